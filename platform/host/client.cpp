/* Client contexts for the requests the daemon's services send themselves
 * (Notify to push consumers), with the daemon's time-outs.
 *
 * wsd_client_set_timeouts runs at start-up; xsoap_new on any thread (push
 * sender threads).
 *
 * https:// consumers are reached without verifying their certificate:
 * consumers are typically video management systems with self-signed
 * certificates and no name the device could check, so the channel is
 * encrypted but the peer is not authenticated.
 */
#include "wsd.h"

/* Seconds; atomics, read by every xsoap_new. */
static gint connect_timeout = 10;
static gint send_timeout = 10;
static gint recv_timeout = 10;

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
    if (soap_ssl_client_context(soap, SOAP_SSL_NO_AUTHENTICATION, NULL, NULL, NULL, NULL, NULL)) {
        g_warning("Failed to set up TLS for a client context (SOAP error %d)", soap->error);
        soap->error = SOAP_OK;
    }
    return soap;
}
