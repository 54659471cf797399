/* Client contexts for the requests the daemon's services send themselves
 * (Notify to push consumers), with the daemon's time-outs.
 *
 * wsd_client_set_timeouts runs at start-up; xsoap_new on any thread (push
 * sender threads).
 *
 * https:// consumers are authenticated by their certificate and host name,
 * against the system's CA certificates or a configured CA file; a device
 * whose consumers use self-signed certificates either names their CA in the
 * configuration or turns verification off there, knowingly.
 */
#include "wsd.h"

/* Seconds; atomics, read by every xsoap_new. */
static gint connect_timeout = 10;
static gint send_timeout = 10;
static gint recv_timeout = 10;

#define WSD_SYSTEM_CA_FILE "/etc/ssl/certs/ca-certificates.crt"
#define WSD_SYSTEM_CA_PATH "/etc/ssl/certs"

/* Set once at start-up, before any sender runs. */
static gboolean tls_verify = TRUE;
static char *tls_ca_file = NULL;

void
wsd_client_set_tls(gboolean verify, const char *ca_file)
{
    tls_verify = verify;
    g_free(tls_ca_file);
    tls_ca_file = g_strdup(ca_file);
}

void
wsd_client_set_timeouts(int connect_seconds, int send_seconds, int recv_seconds)
{
    g_atomic_int_set(&connect_timeout, connect_seconds);
    g_atomic_int_set(&send_timeout, send_seconds);
    g_atomic_int_set(&recv_timeout, recv_seconds);
}

struct soap *
xsoap_new(void)
{
    static gsize ssl_ready = 0;
    if (g_once_init_enter(&ssl_ready)) {
        soap_ssl_init();
        g_once_init_leave(&ssl_ready, 1);
    }

    /* One request per connection: a consumer is contacted once per
     * message, and a kept connection would outlive the consumer's own. */
    struct soap *soap = soap_new1(SOAP_IO_DEFAULT | SOAP_C_UTFSTRING);
    if (!soap)
        return NULL;
    soap->omode &= ~SOAP_IO_KEEPALIVE;
    soap->imode &= ~SOAP_IO_KEEPALIVE;
    soap_set_version(soap, 2);
    soap->connect_timeout = g_atomic_int_get(&connect_timeout);
    soap->send_timeout = g_atomic_int_get(&send_timeout);
    soap->recv_timeout = g_atomic_int_get(&recv_timeout);
    int tls_flags = tls_verify ? SOAP_SSL_DEFAULT : SOAP_SSL_NO_AUTHENTICATION;
    const char *ca_file = tls_verify ? (tls_ca_file ? tls_ca_file : WSD_SYSTEM_CA_FILE) : NULL;
    const char *ca_path = tls_verify && !tls_ca_file ? WSD_SYSTEM_CA_PATH : NULL;
    if (soap_ssl_client_context(soap, tls_flags, NULL, NULL, ca_file, ca_path, NULL)) {
        g_warning("Failed to set up TLS for a client context (SOAP error %d)", soap->error);
        soap->error = SOAP_OK;
    }
    return soap;
}
