/* Why a client call failed, in words an operator can act on: the connect
 * error, the certificate that failed verification (with its subject), the
 * HTTP status the peer answered, or a time-out.
 *
 * Certificate checks run inside the TLS handshake on the calling thread;
 * wsd_client_tls_verify() (installed on every client context by
 * xsoap_new, with the receive wrapper) keeps the subject and reason of the last refused certificate
 * of that thread, and xsoap_failure_cause() reads it back right after the
 * failed call, on the same thread.
 */
#include <errno.h>
#include <string.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "wsd.h"

/* The last refused certificate of this thread; empty when none. */
static thread_local char refused_subject[256];
static thread_local char refused_reason[128];
/* gSOAP reports a peer that hangs up and one that stays silent alike (end
 * of input, no errno): the receive wrapper tells them apart by the time the
 * read took. */
static thread_local gboolean last_receive_timed_out;
static size_t (*gsoap_receive)(struct soap *, char *, size_t);

static size_t
wsd_client_receive(struct soap *soap, char *buffer, size_t length)
{
    gint64 start = g_get_monotonic_time();
    size_t n = gsoap_receive(soap, buffer, length);
    last_receive_timed_out = FALSE;
    if (n == 0 && soap->recv_timeout > 0) {
        gint64 waited = g_get_monotonic_time() - start;
        last_receive_timed_out = waited >= (gint64)soap->recv_timeout * G_TIME_SPAN_SECOND - 100 * 1000;
    }
    return n;
}

void
wsd_client_watch_failures(struct soap *soap)
{
    static gsize saved = 0;
    if (g_once_init_enter(&saved)) {
        gsoap_receive = soap->frecv; /* gSOAP's own, the same for every context */
        g_once_init_leave(&saved, 1);
    }
    soap->frecv = wsd_client_receive;
    soap->fsslverify = wsd_client_tls_verify;
}

int
wsd_client_tls_verify(int ok, X509_STORE_CTX *store)
{
    if (ok) {
        /* A chain that verifies leaves nothing behind from an earlier one. */
        if (X509_STORE_CTX_get_error_depth(store) == 0)
            refused_subject[0] = refused_reason[0] = '\0';
        return ok;
    }
    X509 *certificate = X509_STORE_CTX_get_current_cert(store);
    refused_subject[0] = '\0';
    if (certificate)
        X509_NAME_oneline(X509_get_subject_name(certificate), refused_subject, sizeof refused_subject);
    g_strlcpy(refused_reason, X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)),
              sizeof refused_reason);
    return ok; /* the verdict stays OpenSSL's */
}

static gboolean
is_timeout(const struct soap *soap)
{
    return soap->errnum == ETIMEDOUT || soap->errnum == EAGAIN || soap->errnum == EWOULDBLOCK ||
           soap->errnum == EINPROGRESS;
}

char *
xsoap_failure_cause(struct soap *soap)
{
    g_return_val_if_fail(soap != NULL, g_strdup("no context"));
    int error = soap->error;
    gboolean timed_out = last_receive_timed_out;
    last_receive_timed_out = FALSE;

    if (error == SOAP_SSL_ERROR) {
        if (refused_subject[0] || refused_reason[0]) {
            char *cause = g_strdup_printf("TLS verification failed: %s (certificate subject %s)",
                                          refused_reason[0] ? refused_reason : "refused",
                                          refused_subject[0] ? refused_subject : "unknown");
            refused_subject[0] = refused_reason[0] = '\0';
            return cause;
        }
        const char **text = soap_faultdetail(soap);
        return g_strdup_printf("TLS: %s", text && *text ? *text : "handshake failed");
    }
    if (error == SOAP_TCP_ERROR) {
        if (soap->errnum == 0 || is_timeout(soap))
            return g_strdup("connect: time-out");
        return g_strdup_printf("connect: %s", g_strerror(soap->errnum));
    }
    if (error == SOAP_EOF) {
        if (timed_out || is_timeout(soap))
            return g_strdup("time-out");
        if (soap->errnum == 0)
            return g_strdup("connection closed without an answer");
        return g_strdup_printf("connection lost: %s", g_strerror(soap->errnum));
    }
    if (soap->status >= 300 && soap->status < 600)
        return g_strdup_printf("HTTP status %d", soap->status);
    if (error >= 300 && error < 600)
        return g_strdup_printf("HTTP status %d", error);
    return g_strdup_printf("SOAP error %d", error);
}
