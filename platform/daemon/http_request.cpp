/* One HTTP request as the front reads it: framing by http-parser, then the
 * request rebuilt for gSOAP.
 *
 * The front feeds the bytes of a connection as they come; the parser finds
 * where the request ends (Content-Length, chunked body, none), refuses what
 * cannot be framed safely, and stops at the end of the request so that
 * bytes of a pipelined next request stay with the connection.  The request
 * handed to a worker is the request line and the header fields as sent,
 * without the framing fields (Content-Length, Transfer-Encoding, Expect),
 * followed by one Content-Length for the decoded body: gSOAP parses every
 * other field itself, exactly as it does on a socket.
 *
 * Used on the thread of the front loop that owns the connection.
 */
#include <string.h>

#include <http_parser.h>

#include "http_request.h"

typedef enum {
    FIELD_NONE,
    FIELD_NAME,
    FIELD_VALUE,
} field_part;

struct wsd_http_request {
    http_parser parser;
    GString *head;            /* request line and kept fields, CRLF-separated */
    GByteArray *body;         /* decoded body */
    gsize field_start;        /* where the current field begins in @head */
    gsize value_start;        /* where its value begins */
    field_part part;
    gsize header_bytes;       /* bytes of the header block read so far */
    gsize fed;                /* bytes of the request read so far */
    int fields;
    gsize max_body;
    int refusal;              /* HTTP status to refuse with, 0 when none */
    const char *reason;       /* why, for the log */
    gboolean headers_done;
    gboolean complete;
    gboolean expect_continue;
};

static int on_url(http_parser *parser, const char *at, size_t length);
static int on_header_field(http_parser *parser, const char *at, size_t length);
static int on_header_value(http_parser *parser, const char *at, size_t length);
static int on_headers_complete(http_parser *parser);
static int on_body(http_parser *parser, const char *at, size_t length);
static int on_message_complete(http_parser *parser);

static const http_parser_settings settings = {
    NULL,                    /* on_message_begin */
    on_url,
    NULL,                    /* on_status */
    on_header_field,
    on_header_value,
    on_headers_complete,
    on_body,
    on_message_complete,
    NULL,                    /* on_chunk_header */
    NULL,                    /* on_chunk_complete */
};

static wsd_http_request *
request_of(http_parser *parser)
{
    return static_cast<wsd_http_request *>(parser->data);
}

static int
refuse(wsd_http_request *request, int status, const char *reason)
{
    request->refusal = status;
    request->reason = reason;
    return 1;
}

static int
count_header_bytes(wsd_http_request *request, size_t length)
{
    request->header_bytes += length;
    if (request->header_bytes > WSD_MAX_HEADER_BYTES)
        return refuse(request, 431, "header block too large");
    return 0;
}

static int
on_url(http_parser *parser, const char *at, size_t length)
{
    wsd_http_request *request = request_of(parser);
    if (count_header_bytes(request, length))
        return 1;
    if (request->head->len == 0)
        g_string_append_printf(request->head, "%s ", http_method_str(static_cast<http_method>(parser->method)));
    g_string_append_len(request->head, at, length);
    return 0;
}

static gboolean
name_is(const char *name, gsize length, const char *wanted)
{
    return length == strlen(wanted) && g_ascii_strncasecmp(name, wanted, length) == 0;
}

/* The field that just ended: framing fields are dropped, the ones the
 * front acts on are looked at. */
static int
end_field(wsd_http_request *request)
{
    if (request->part != FIELD_VALUE)
        return 0;
    request->part = FIELD_NONE;
    const char *name = request->head->str + request->field_start;
    gsize name_length = request->value_start - 2 - request->field_start;
    g_autofree char *value =
        g_strstrip(g_strndup(request->head->str + request->value_start,
                             request->head->len - request->value_start));
    if (name_is(name, name_length, "Content-Encoding")) {
        /* A compressed body would be inflated by gSOAP past every size
         * limit: it is refused before any of it is parsed. */
        if (*value && g_ascii_strcasecmp(value, "identity") != 0)
            return refuse(request, 415, "compressed request body");
    } else if (name_is(name, name_length, "Expect")) {
        if (g_ascii_strcasecmp(value, "100-continue") != 0)
            return refuse(request, 417, "unknown expectation");
        request->expect_continue = TRUE;
    } else if (!name_is(name, name_length, "Content-Length") &&
               !name_is(name, name_length, "Transfer-Encoding")) {
        return 0;
    }
    /* The field goes, with the line break before it. */
    g_string_truncate(request->head, request->field_start - 2);
    return 0;
}

static int
on_header_field(http_parser *parser, const char *at, size_t length)
{
    wsd_http_request *request = request_of(parser);
    if (count_header_bytes(request, length))
        return 1;
    if (request->part != FIELD_NAME) {
        if (end_field(request))
            return 1;
        if (++request->fields > WSD_MAX_HEADER_FIELDS)
            return refuse(request, 431, "too many header fields");
        g_string_append(request->head, "\r\n");
        request->field_start = request->head->len;
        request->part = FIELD_NAME;
    }
    g_string_append_len(request->head, at, length);
    return 0;
}

static int
on_header_value(http_parser *parser, const char *at, size_t length)
{
    wsd_http_request *request = request_of(parser);
    if (count_header_bytes(request, length))
        return 1;
    if (request->part != FIELD_VALUE) {
        g_string_append(request->head, ": ");
        request->value_start = request->head->len;
        request->part = FIELD_VALUE;
    }
    g_string_append_len(request->head, at, length);
    return 0;
}

static int
on_headers_complete(http_parser *parser)
{
    wsd_http_request *request = request_of(parser);
    if (end_field(request))
        return -1;
    /* The request line was cut at its target; its version follows. */
    gsize line_end = strcspn(request->head->str, "\r");
    g_autofree char *version = g_strdup_printf(" HTTP/%u.%u", parser->http_major, parser->http_minor);
    g_string_insert(request->head, line_end, version);
    if ((parser->flags & F_CONTENTLENGTH) && parser->content_length > request->max_body) {
        refuse(request, 413, "request body too large");
        return -1;
    }
    /* HTTP/1.0 clients know nothing of 100 Continue. */
    if (parser->http_major == 1 && parser->http_minor == 0)
        request->expect_continue = FALSE;
    if (!(parser->flags & (F_CONTENTLENGTH | F_CHUNKED)) || parser->content_length == 0)
        request->expect_continue = FALSE;
    request->headers_done = TRUE;
    return 0;
}

static int
on_body(http_parser *parser, const char *at, size_t length)
{
    wsd_http_request *request = request_of(parser);
    if (request->body->len + length > request->max_body)
        return refuse(request, 413, "request body too large");
    g_byte_array_append(request->body, reinterpret_cast<const guint8 *>(at), length);
    return 0;
}

static int
on_message_complete(http_parser *parser)
{
    wsd_http_request *request = request_of(parser);
    request->complete = TRUE;
    /* Stop here: what follows belongs to the next request. */
    http_parser_pause(parser, 1);
    return 0;
}

wsd_http_request *
wsd_http_request_new(gsize max_body)
{
    wsd_http_request *request = g_new0(wsd_http_request, 1);
    http_parser_init(&request->parser, HTTP_REQUEST);
    request->parser.data = request;
    request->head = g_string_new(NULL);
    request->body = g_byte_array_new();
    request->max_body = max_body;
    return request;
}

void
wsd_http_request_free(wsd_http_request *request)
{
    if (!request)
        return;
    g_string_free(request->head, TRUE);
    g_byte_array_unref(request->body);
    g_free(request);
}

wsd_http_status
wsd_http_request_feed(wsd_http_request *request, const char *bytes, gsize length, gsize *consumed)
{
    gsize parsed = http_parser_execute(&request->parser, &settings, bytes, length);
    *consumed = parsed;
    request->fed += parsed;
    enum http_errno error = HTTP_PARSER_ERRNO(&request->parser);
    if (request->complete)
        return WSD_HTTP_COMPLETE;
    if (request->refusal)
        return WSD_HTTP_REFUSED;
    if (error != HPE_OK) {
        /* Content-Length next to Transfer-Encoding (a smuggling attempt
         * at worst), a malformed chunk or header: nothing can be framed
         * after that. */
        request->refusal = error == HPE_HEADER_OVERFLOW ? 431 : 400;
        request->reason = http_errno_description(error);
        return WSD_HTTP_REFUSED;
    }
    if (request->parser.upgrade) {
        request->refusal = 400;
        request->reason = "protocol upgrade";
        return WSD_HTTP_REFUSED;
    }
    return WSD_HTTP_MORE;
}

gboolean
wsd_http_request_started(const wsd_http_request *request)
{
    return request->fed > 0;
}

gboolean
wsd_http_request_headers_done(const wsd_http_request *request)
{
    return request->headers_done;
}

gboolean
wsd_http_request_wants_continue(wsd_http_request *request)
{
    gboolean wants = request->expect_continue;
    request->expect_continue = FALSE;
    return wants;
}

int
wsd_http_request_refusal(const wsd_http_request *request, const char **reason)
{
    if (reason)
        *reason = request->reason;
    return request->refusal;
}

gboolean
wsd_http_request_keep_alive(const wsd_http_request *request)
{
    return http_should_keep_alive(&request->parser) != 0;
}

const GByteArray *
wsd_http_request_body(const wsd_http_request *request)
{
    return request->body;
}

GByteArray *
wsd_http_request_take(wsd_http_request *request)
{
    GByteArray *bytes = g_byte_array_sized_new(request->head->len + request->body->len + 32);
    g_autofree char *length = g_strdup_printf("\r\nContent-Length: %u\r\n\r\n", request->body->len);
    g_byte_array_append(bytes, reinterpret_cast<const guint8 *>(request->head->str), request->head->len);
    g_byte_array_append(bytes, reinterpret_cast<const guint8 *>(length), strlen(length));
    g_byte_array_append(bytes, request->body->data, request->body->len);
    return bytes;
}
