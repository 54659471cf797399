/* Client contexts for the requests the daemon's services send themselves
 * (Notify to push consumers), with the daemon's time-outs.
 *
 * wsd_client_set_timeouts and wsd_client_set_tls run at start-up (and on
 * reload); xsoap_new on any thread (worker threads in Subscribe, push
 * sender threads).
 *
 * https:// consumers are authenticated by their certificate and host name,
 * against the system's CA certificates or a configured CA file; a device
 * whose consumers use self-signed certificates either names their CA in the
 * configuration or turns verification off there, knowingly.
 *
 * The CA certificates are loaded once, into one TLS context that every
 * https consumer shares, and only when the first https consumer is
 * contacted: a context for an http:// consumer costs no TLS set-up at all.
 * Each client context holds one reference to the shared TLS context while
 * it uses it (the "wsd-tls" plug-in below keeps the count right across
 * soap_copy and soap_free).
 *
 * Every connection is checked against the consumer destinations the daemon
 * allows (consumer_address.cpp): all the addresses the consumer's host
 * resolves to before connecting, and the peer actually connected after.
 */
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include "wsd.h"

/* Seconds; atomics, read by every xsoap_new. */
static gint connect_timeout = 10;
static gint send_timeout = 10;
static gint recv_timeout = 10;

#define WSD_SYSTEM_CA_FILE "/etc/ssl/certs/ca-certificates.crt"
#define WSD_SYSTEM_CA_PATH "/etc/ssl/certs"

/* Guards the TLS settings and the shared TLS context. */
static GMutex tls_lock;
static gboolean tls_verify = TRUE;
static char *tls_ca_file = NULL;
static SSL_CTX *tls_shared = NULL;        /* one reference ours; NULL until needed */
static struct soap *tls_template = NULL;  /* the context that loaded it, kept with it */

/* The connection opener of gSOAP, which consumer_open() wraps. */
static SOAP_SOCKET (*default_open)(struct soap *, const char *, const char *, int) = NULL;

static void
tls_drop_shared_locked(void)
{
    g_clear_pointer(&tls_shared, SSL_CTX_free);
    if (tls_template) {
        soap_end(tls_template);
        soap_free(tls_template);
        tls_template = NULL;
    }
}

void
wsd_client_set_tls(gboolean verify, const char *ca_file)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&tls_lock);
    tls_verify = verify;
    g_free(tls_ca_file);
    tls_ca_file = g_strdup(ca_file);
    /* Contexts that hold the old one keep their reference. */
    tls_drop_shared_locked();
}

void
wsd_client_set_timeouts(int connect_seconds, int send_seconds, int recv_seconds)
{
    g_atomic_int_set(&connect_timeout, connect_seconds);
    g_atomic_int_set(&send_timeout, send_seconds);
    g_atomic_int_set(&recv_timeout, recv_seconds);
}

/* gSOAP calls this before an https connection of a context that has no TLS
 * context yet.  Returns SOAP_OK with soap->ctx holding a reference to the
 * shared one. */
static int
shared_tls_auth(struct soap *soap)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&tls_lock);
    if (!tls_shared) {
        struct soap *loader = soap_new1(SOAP_IO_DEFAULT);
        if (!loader)
            return soap->error = SOAP_EOM;
        /* The shared context's certificate check, which names a refused
         * certificate for xsoap_failure_cause(). */
        loader->fsslverify = wsd_client_tls_verify;
        const char *ca_file = tls_verify ? (tls_ca_file ? tls_ca_file : WSD_SYSTEM_CA_FILE) : NULL;
        const char *ca_path = tls_verify && !tls_ca_file ? WSD_SYSTEM_CA_PATH : NULL;
        if (soap_ssl_client_context(loader, soap->ssl_flags & ~SOAP_SSL_CLIENT, NULL, NULL, ca_file,
                                    ca_path, NULL) ||
            !loader->ctx) {
            g_warning("Failed to set up TLS for https consumers (SOAP error %d)", loader->error);
            soap_end(loader);
            soap_free(loader);
            return soap->error = SOAP_SSL_ERROR;
        }
        SSL_CTX_up_ref(loader->ctx);
        tls_shared = loader->ctx;
        tls_template = loader;
    }
    SSL_CTX_up_ref(tls_shared);
    soap->ctx = tls_shared;
    return SOAP_OK;
}

/* ---- the "wsd-tls" plug-in: one reference per context ------------------- */

static const char tls_plugin_id[] = "wsd-tls";

static int
tls_plugin_copy(struct soap *soap, struct soap_plugin *dst, struct soap_plugin *src)
{
    *dst = *src;
    /* The copy starts with the original's TLS context: a reference of its own. */
    if (soap->ctx)
        SSL_CTX_up_ref(soap->ctx);
    return SOAP_OK;
}

static void
tls_plugin_delete(struct soap *soap, struct soap_plugin *p)
{
    /* Runs in soap_done: our reference goes, and gSOAP finds none to free. */
    if (soap->ctx) {
        SSL_CTX_free(soap->ctx);
        soap->ctx = NULL;
    }
}

static int
tls_plugin(struct soap *soap, struct soap_plugin *p, void *arg)
{
    p->id = tls_plugin_id;
    p->data = NULL;
    p->fcopy = tls_plugin_copy;
    p->fdelete = tls_plugin_delete;
    return SOAP_OK;
}

/* ---- connections --------------------------------------------------------- */

static SOAP_SOCKET
refuse_destination(struct soap *soap, const char *host)
{
    g_autofree char *shown = wsd_log_text(host, 0);
    g_warning("Consumer host %s is outside the allowed networks: not connecting", shown);
    soap->errnum = EACCES;
    soap->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
}

static SOAP_SOCKET
consumer_open(struct soap *soap, const char *endpoint, const char *host, int port)
{
    gboolean restricted = wsd_consumer_destinations_restricted();
    if (restricted) {
        struct addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *found = NULL;
        if (getaddrinfo(host, NULL, &hints, &found) == 0) {
            gboolean allowed = TRUE;
            for (struct addrinfo *a = found; a; a = a->ai_next)
                allowed = allowed && wsd_consumer_destination_allowed(a->ai_addr);
            freeaddrinfo(found);
            if (!allowed)
                return refuse_destination(soap, host);
        }
        /* A name that does not resolve: gSOAP's own open reports it. */
    }
    SOAP_SOCKET s = default_open(soap, endpoint, host, port);
    if (!restricted || !soap_valid_socket(s))
        return s;
    /* The name may resolve differently the second time: judge the peer. */
    struct sockaddr_storage peer;
    socklen_t length = sizeof peer;
    if (getpeername(s, reinterpret_cast<struct sockaddr *>(&peer), &length) == 0 &&
        wsd_consumer_destination_allowed(reinterpret_cast<struct sockaddr *>(&peer)))
        return s;
    soap->socket = s;
    soap->keep_alive = 0;
    soap_closesock(soap);
    soap->socket = SOAP_INVALID_SOCKET;
    return refuse_destination(soap, host);
}

struct soap *
xsoap_new(void)
{
    static gsize ssl_ready = 0;
    if (g_once_init_enter(&ssl_ready)) {
        soap_ssl_init();
        /* gSOAP's own opener, the same for every context. */
        struct soap probe;
        soap_init(&probe);
        default_open = probe.fopen;
        soap_done(&probe);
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
    wsd_client_watch_failures(soap);

    /* TLS is set up only when an https consumer is contacted. */
    gboolean verify;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&tls_lock);
        verify = tls_verify;
    }
    soap->ssl_flags = SOAP_SSL_CLIENT | (verify ? SOAP_SSL_DEFAULT : SOAP_SSL_NO_AUTHENTICATION);
    soap->fsslauth = shared_tls_auth;
    if (soap_register_plugin(soap, tls_plugin) != SOAP_OK) {
        soap_free(soap);
        return NULL;
    }
    soap->fopen = consumer_open;
    return soap;
}
