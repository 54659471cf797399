/* One HTTP request as the front reads it: fed the bytes that arrive, it
 * frames the request (http-parser: keep-alive, pipelining, chunked bodies,
 * 100-continue), enforces the header and body bounds, and hands over the
 * request as gSOAP reads it.  Owned by one connection, used on the front's
 * thread only.
 */
#ifndef WSD_DAEMON_HTTP_REQUEST_H
#define WSD_DAEMON_HTTP_REQUEST_H

#include <glib.h>

/* The header block of a request, and its fields. */
#define WSD_MAX_HEADER_BYTES (16 * 1024)
#define WSD_MAX_HEADER_FIELDS 100

typedef struct wsd_http_request wsd_http_request;
typedef enum {
    WSD_HTTP_MORE,       /* the request goes on */
    WSD_HTTP_COMPLETE,   /* it ended; bytes past *consumed are the next one's */
    WSD_HTTP_REFUSED,    /* answer wsd_http_request_refusal() and close */
} wsd_http_status;

/* Returns: (transfer full) a request of at most @max_body body bytes. */
wsd_http_request *wsd_http_request_new(gsize max_body);
void wsd_http_request_free(wsd_http_request *request);
wsd_http_status wsd_http_request_feed(wsd_http_request *request, const char *bytes, gsize length,
                                      gsize *consumed);
gboolean wsd_http_request_started(const wsd_http_request *request);
gboolean wsd_http_request_headers_done(const wsd_http_request *request);
/* TRUE once, when the client waits for 100 Continue before its body. */
gboolean wsd_http_request_wants_continue(wsd_http_request *request);
/* The HTTP status to refuse with (0: none); @reason: (transfer none). */
int wsd_http_request_refusal(const wsd_http_request *request, const char **reason);
/* The client's framing allows a further request on the connection. */
gboolean wsd_http_request_keep_alive(const wsd_http_request *request);
/* (transfer none) the decoded body */
const GByteArray *wsd_http_request_body(const wsd_http_request *request);
/* Returns: (transfer full) the complete request as gSOAP reads it: the
 * request line and fields as sent, the framing fields replaced by one
 * Content-Length, and the decoded body. */
GByteArray *wsd_http_request_take(wsd_http_request *request);

#endif
