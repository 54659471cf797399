/* The daemon's network front: every client socket, from accept to close.
 *
 * One thread runs its own GMainContext.  It accepts connections, does TLS
 * handshakes, reads each request whole (http_request.cpp frames it), hands
 * the complete request on (serve_ready) and writes the reply; all
 * sockets are non-blocking, so an idle
 * keep-alive connection, a request that trickles in and a client that
 * reads its reply slowly or never cost a socket and a small record, never
 * a thread.  While its request is with a worker a connection is not read
 * (bytes of a pipelined next request wait in the kernel or in the
 * connection's pending bytes).
 *
 * Limits, from the configuration: MaxConnections over all peers (when it
 * is reached the connection idle the longest is closed to make room, and
 * with none idle the new one is refused), MaxConnectionsPerPeer, and the
 * deadlines HeaderTimeout (whole header block), RequestTimeout (whole
 * request), RecvTimeout (silence within a request), IdleTimeout (between
 * requests) and SendTimeout (whole reply),
 * checked by one timer that sweeps the connections.  Refusals are HTTP
 * answers written by the front, logged once per peer and reason.
 *
 * main() starts and stops the front from its thread: the stop closes the
 * listeners and every connection that has no request with a worker; the
 * others close once their reply is written.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wsd.h"
#include "front.h"
#include "config.h"
#include "http_request.h"
#include "xml_bounds.h"
#include "workers.h"
#include "daemon_error.h"

/* The sweep of deadlines runs this often. */
#define SWEEP_INTERVAL_MS 100
/* A closing connection reads what the client still sends for this long,
 * so that its last answer is not lost to a reset. */
#define LINGER_SECONDS 2
/* Retry-After of a refusal for lack of room. */
#define RETRY_AFTER_SECONDS 1
/* Refusal log entries kept; past that the record starts again. */
#define REFUSALS_REMEMBERED 4096

typedef enum {
    CONN_HANDSHAKE,   /* TLS handshake in progress */
    CONN_READING,     /* waiting for, or reading, a request */
    CONN_BUSY,        /* the request is being served (on the front or a worker) */
    CONN_WRITING,     /* writing a reply or a refusal */
    CONN_LINGER,      /* reply written, write side shut, draining input */
    CONN_CLOSED,      /* socket closed; the record goes at the end of the dispatch */
} conn_state;

typedef struct wsd_listener {
    int fd;
    gboolean tls;
    char *url;        /* "http://127.0.0.1:8080/" */
    GSource *source;
} wsd_listener;

typedef struct wsd_peer {
    char *address;    /* owned; also the key of front.peers */
    int connections;
} wsd_peer;

typedef struct wsd_connection {
    int fd;
    SSL *ssl;                   /* owned; NULL on plain listeners */
    conn_state state;
    guint32 watched;            /* epoll events asked for; 0: not in the epoll set */
    GList all_link;             /* in front.all */
    GList idle_link;            /* in front.idle while idle */
    wsd_peer *peer;             /* (transfer none) */
    int peer_port;
    char *base;                 /* owned: "http://127.0.0.1:8080", what the client reached */
    wsd_http_request *request;  /* owned: the request being read, NULL between requests */
    GByteArray *pending;        /* owned: bytes read past the request, NULL if none */
    GByteArray *out;            /* owned: being written, NULL if nothing */
    gsize out_done;
    gboolean close_after;       /* close once @out is written */
    gboolean keep_alive;        /* the request being served may be followed by another */
    int served;                 /* requests answered */
    gint64 since;               /* start of the current phase (monotonic us) */
    gint64 request_started;
    gint64 last_input;          /* the latest bytes of the request being read */
    gint64 deadline;            /* end of the current phase, 0: none */
} wsd_connection;

static struct {
    GMainContext *context;      /* owned: the front's */
    GMainLoop *loop;
    GThread *thread;
    GPtrArray *listeners;       /* wsd_listener *, owned */
    int epoll;                  /* the connections' sockets; one source of the context watches it */
    GSource *epoll_source;      /* owned */
    /* Calls other threads hand to the front (finished jobs, stop, quit):
     * a queue under a plain lock and one eventfd that wakes the front.
     * Not g_main_context_invoke(): its hand-off happens inside GLib, where
     * race checkers cannot see it. */
    GMutex calls_lock;
    GQueue calls;               /* front_call *, owned; under calls_lock */
    int calls_wake;             /* eventfd */
    GSource *calls_source;      /* owned */
    GPtrArray *closed;          /* wsd_connection *, closed in this dispatch, freed at its end */
    GQueue ready;               /* wsd_request_job *, owned: complete requests not yet handed on */
    GQueue all;                 /* wsd_connection *, in accept order */
    GQueue idle;                /* wsd_connection *, longest idle first */
    GHashTable *peers;          /* address -> wsd_peer *, owned */
    GHashTable *refusals;       /* "peer reason" -> count */
    SSL_CTX *tls;               /* owned; NULL without https listeners */
    int stopping;               /* atomic */
    int active;                 /* atomic: open connections */
    int max_connections;
    int max_per_peer;
    /* microseconds */
    gint64 header_timeout, request_timeout, recv_timeout, idle_timeout, send_timeout;
    int max_keep_alive;
    gsize max_request;
    GMutex stop_lock;
    GCond stop_cond;
    gboolean stop_done;
} front;

static guint8 read_buffer[65536];   /* the front thread's only */

static void conn_close(wsd_connection *conn);
static void conn_process(wsd_connection *conn);
static void conn_write(wsd_connection *conn);
static void reap_closed(void);
static void dispatch_end(void);
static void serve_ready(void);

gboolean
wsd_server_stopping(void)
{
    return g_atomic_int_get(&front.stopping) != 0;
}

int
wsd_server_active_connections(void)
{
    return g_atomic_int_get(&front.active);
}

/* ---- logging refusals ---------------------------------------------------------- */

/* Logs the first refusal of each peer and reason; later ones are counted. */
static void
log_refusal(const char *peer, int status, const char *reason)
{
    g_autofree char *key = g_strdup_printf("%s %d %s", peer, status, reason);
    gpointer count = g_hash_table_lookup(front.refusals, key);
    if (count) {
        g_hash_table_replace(front.refusals, g_steal_pointer(&key), GINT_TO_POINTER(GPOINTER_TO_INT(count) + 1));
        return;
    }
    if (g_hash_table_size(front.refusals) >= REFUSALS_REMEMBERED)
        g_hash_table_remove_all(front.refusals);
    if (status)
        g_message("refused a request from %s: %s (HTTP %d); further refusals of this peer for this "
                  "reason are not logged", peer, reason, status);
    else
        g_message("closed a connection from %s: %s; further closes of this peer for this reason are "
                  "not logged", peer, reason);
    g_hash_table_insert(front.refusals, g_steal_pointer(&key), GINT_TO_POINTER(1));
}

/* ---- the socket, plain or TLS ---------------------------------------------------- */

/* What a TLS read or write that returned @n (not above 0) means: -1 to wait
 * for the condition in @want, 0 at the peer's close, -2 on an error. */
static gssize
tls_outcome(SSL *ssl, int n, GIOCondition *want)
{
    switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ:
        *want = G_IO_IN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        *want = G_IO_OUT;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        return -2;
    }
}

/* Returns bytes read, 0 at the end of input, -1 when it would block (with
 * the condition to wait for in @want), -2 on an error. */
static gssize
conn_recv(wsd_connection *conn, guint8 *buffer, gsize size, GIOCondition *want)
{
    *want = G_IO_IN;
    if (!conn->ssl) {
        for (;;) {
            gssize n = recv(conn->fd, buffer, size, 0);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        }
    }
    ERR_clear_error();
    int n = SSL_read(conn->ssl, buffer, (int)MIN(size, (gsize)G_MAXINT));
    return n > 0 ? n : tls_outcome(conn->ssl, n, want);
}

static gssize
conn_send(wsd_connection *conn, const guint8 *bytes, gsize size, GIOCondition *want)
{
    *want = G_IO_OUT;
    if (!conn->ssl) {
        for (;;) {
            gssize n = send(conn->fd, bytes, size, MSG_NOSIGNAL);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        }
    }
    ERR_clear_error();
    int n = SSL_write(conn->ssl, bytes, (int)MIN(size, (gsize)G_MAXINT));
    if (n > 0)
        return n;
    /* A peer's close_notify ends the reply too: nothing more goes out. */
    gssize outcome = tls_outcome(conn->ssl, n, want);
    return outcome == 0 ? -2 : outcome;
}

/* Asks for @condition on the socket; none takes it out of the epoll set
 * (a hang-up is reported even to a socket that asks for nothing, and a
 * connection whose request is with a worker must not hear it). */
static void
conn_watch(wsd_connection *conn, GIOCondition condition)
{
    guint32 events = 0;
    if (condition & G_IO_IN)
        events |= EPOLLIN;
    if (condition & G_IO_OUT)
        events |= EPOLLOUT;
    if (events == conn->watched)
        return;
    struct epoll_event event = {};
    event.events = events;
    event.data.ptr = conn;
    if (!events)
        epoll_ctl(front.epoll, EPOLL_CTL_DEL, conn->fd, &event);
    else
        epoll_ctl(front.epoll, conn->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn->fd, &event);
    conn->watched = events;
}

/* ---- phases ------------------------------------------------------------------------ */

static void
conn_set_deadline(wsd_connection *conn, gint64 timeout)
{
    conn->since = g_get_monotonic_time();
    conn->deadline = timeout ? conn->since + timeout : 0;
}

static void
idle_enter(wsd_connection *conn)
{
    if (!conn->idle_link.data) {
        conn->idle_link.data = conn;
        g_queue_push_tail_link(&front.idle, &conn->idle_link);
    }
}

static void
idle_leave(wsd_connection *conn)
{
    if (conn->idle_link.data) {
        g_queue_unlink(&front.idle, &conn->idle_link);
        conn->idle_link.data = NULL;
    }
}

/* Waits for the next request. */
static void
conn_await_request(wsd_connection *conn)
{
    conn->state = CONN_READING;
    g_clear_pointer(&conn->request, wsd_http_request_free);
    conn_set_deadline(conn, front.idle_timeout);
    idle_enter(conn);
    conn_watch(conn, G_IO_IN);
}

/* Queues @bytes (transfer full) for writing; the connection closes after
 * them when @close. */
static void
conn_reply(wsd_connection *conn, GByteArray *bytes, gboolean close)
{
    idle_leave(conn);
    g_clear_pointer(&conn->out, g_byte_array_unref);
    conn->out = bytes;
    conn->out_done = 0;
    conn->close_after = close;
    conn->state = CONN_WRITING;
    conn_set_deadline(conn, front.send_timeout);
    conn_write(conn);
}

static GByteArray *
refusal_bytes(int status, gboolean retry_after)
{
    const char *text = status == 400   ? "Bad Request"
                       : status == 408 ? "Request Timeout"
                       : status == 413 ? "Content Too Large"
                       : status == 415 ? "Unsupported Media Type"
                       : status == 417 ? "Expectation Failed"
                       : status == 431 ? "Request Header Fields Too Large"
                       : status == 503 ? "Service Unavailable"
                                       : "Error";
    g_autofree char *retry = retry_after ? g_strdup_printf("Retry-After: %d\r\n", RETRY_AFTER_SECONDS)
                                         : g_strdup("");
    g_autofree char *head = g_strdup_printf("HTTP/1.1 %d %s\r\n%sContent-Type: text/plain\r\n"
                                            "Content-Length: %zu\r\nConnection: close\r\n\r\n%s\n",
                                            status, text, retry, strlen(text) + 1, text);
    GByteArray *bytes = g_byte_array_new();
    g_byte_array_append(bytes, reinterpret_cast<const guint8 *>(head), strlen(head));
    return bytes;
}

/* Answers with an HTTP refusal and closes the connection after it. */
static void
conn_refuse(wsd_connection *conn, int status, const char *reason)
{
    log_refusal(conn->peer->address, status, reason);
    g_clear_pointer(&conn->pending, g_byte_array_unref);
    conn_reply(conn, refusal_bytes(status, status == 503), TRUE);
}

/* ---- calls handed to the front -------------------------------------------------------- */

typedef struct {
    GSourceFunc function;
    gpointer data;
} front_call;

/* Any thread: @function(@data) runs on the front's thread, after the calls
 * handed over before it. */
static void
front_call_push(GSourceFunc function, gpointer data)
{
    front_call *call = g_new(front_call, 1);
    call->function = function;
    call->data = data;
    gboolean was_empty;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&front.calls_lock);
        was_empty = g_queue_is_empty(&front.calls);
        g_queue_push_tail(&front.calls, call);
    }
    /* One wake-up for a batch: the front empties the whole queue. */
    if (was_empty) {
        guint64 one = 1;
        while (write(front.calls_wake, &one, sizeof one) < 0 && errno == EINTR)
            ;
    }
}

static gboolean
calls_source_dispatch(GSource *source, GSourceFunc callback, gpointer data)
{
    guint64 count;
    while (read(front.calls_wake, &count, sizeof count) < 0 && errno == EINTR)
        ;
    GQueue batch = G_QUEUE_INIT;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&front.calls_lock);
        batch = front.calls;
        g_queue_init(&front.calls);
    }
    while (front_call *call = static_cast<front_call *>(g_queue_pop_head(&batch))) {
        call->function(call->data);
        g_free(call);
    }
    dispatch_end();
    return G_SOURCE_CONTINUE;
}

static GSourceFuncs calls_source_funcs = {NULL, NULL, calls_source_dispatch, NULL, NULL, NULL};

/* ---- requests to the workers -------------------------------------------------------- */

/* On the front's thread: @job (transfer full) is answered. */
static void
job_finish(wsd_request_job *job)
{
    wsd_connection *conn = static_cast<wsd_connection *>(job->connection);
    GByteArray *reply = g_steal_pointer(&job->reply);
    gboolean keep_alive = job->keep_alive && !wsd_server_stopping();
    g_byte_array_unref(job->request);
    g_free(job);
    conn->served++;
    if (reply->len == 0) {
        /* gSOAP answered nothing (a request it took for a close). */
        g_byte_array_unref(reply);
        conn->state = CONN_WRITING;
        conn_close(conn);
        return;
    }
    conn_reply(conn, reply, !keep_alive);
}

/* Runs on the front's thread once the worker is done with @job. */
static gboolean
job_returned(gpointer data)
{
    job_finish(static_cast<wsd_request_job *>(data));
    reap_closed();
    return G_SOURCE_REMOVE;
}

/* Called on the worker's thread. */
static void
job_done(wsd_request_job *job)
{
    front_call_push(job_returned, job);
}

/* Wakes the front's loop for another turn. */
static void
front_wake(void)
{
    guint64 one = 1;
    while (write(front.calls_wake, &one, sizeof one) < 0 && errno == EINTR)
        ;
}

/* At the end of each dispatch: the requests that became complete in it go
 * on.  The only one, with every worker idle, is served right here: handing
 * it over would cost two thread wake-ups (to the worker and back) and buy
 * nothing.  Several go to the workers, which run them on every core and
 * leave the front free for the sockets.  A request whose operation may
 * wait or reaches outside the process goes to a worker in any case
 * (wsd_workers_serve_here leaves it). */
static void
serve_ready(void)
{
    if (g_queue_is_empty(&front.ready))
        return;
    GQueue round = front.ready;
    g_queue_init(&front.ready);
    gboolean here = round.length == 1 && wsd_workers_idle();
    while (wsd_request_job *job = static_cast<wsd_request_job *>(g_queue_pop_head(&round))) {
        if (here && wsd_workers_serve_here(job)) {
            job_finish(job);
            continue;
        }
        conn_watch(static_cast<wsd_connection *>(job->connection), (GIOCondition)0);
        wsd_workers_push(job);
    }
    /* A request that completed meanwhile (the next of a pipelined batch)
     * waits for the next turn, after the sockets that are ready. */
    if (!g_queue_is_empty(&front.ready))
        front_wake();
}

/* The end of every dispatch of the front's sources. */
static void
dispatch_end(void)
{
    serve_ready();
    reap_closed();
}

static void
conn_dispatch(wsd_connection *conn)
{
    const GByteArray *body = wsd_http_request_body(conn->request);
    const char *shape = wsd_xml_bounds_check(body->data, body->len);
    if (shape) {
        conn_refuse(conn, 400, shape);
        return;
    }
    wsd_request_job *job = g_new0(wsd_request_job, 1);
    job->request = wsd_http_request_take(conn->request);
    job->reply = g_byte_array_new();
    job->keep_alive = wsd_http_request_keep_alive(conn->request) &&
                      conn->served + 1 < front.max_keep_alive && !wsd_server_stopping();
    job->tls = conn->ssl != NULL;
    g_strlcpy(job->peer, conn->peer->address, sizeof job->peer);
    job->peer_port = conn->peer_port;
    job->base = conn->base;
    job->connection = conn;
    job->done = job_done;
    g_clear_pointer(&conn->request, wsd_http_request_free);
    conn->state = CONN_BUSY;
    conn->deadline = 0;
    /* The socket stays in the epoll set until this dispatch ends: no event
     * of it comes before, and one served here never leaves it. */
    g_queue_push_tail(&front.ready, job);
}

/* Feeds @length bytes of input to the request being read. */
static void
conn_feed(wsd_connection *conn, const guint8 *bytes, gsize length)
{
    if (!conn->request) {
        idle_leave(conn);
        conn->request = wsd_http_request_new(front.max_request);
        conn->request_started = g_get_monotonic_time();
        conn->since = conn->request_started;
        conn->deadline = conn->request_started + MIN(front.header_timeout, front.request_timeout);
    }
    conn->last_input = g_get_monotonic_time();
    gboolean had_headers = wsd_http_request_headers_done(conn->request);
    gsize consumed = 0;
    wsd_http_status status =
        wsd_http_request_feed(conn->request, reinterpret_cast<const char *>(bytes), length, &consumed);
    if (status == WSD_HTTP_REFUSED) {
        const char *reason = NULL;
        int code = wsd_http_request_refusal(conn->request, &reason);
        conn_refuse(conn, code, reason ? reason : "malformed request");
        return;
    }
    if (!had_headers && wsd_http_request_headers_done(conn->request))
        conn->deadline = conn->request_started + front.request_timeout;
    if (status == WSD_HTTP_COMPLETE) {
        if (consumed < length) {
            GByteArray *rest = g_byte_array_new();
            g_byte_array_append(rest, bytes + consumed, length - consumed);
            if (conn->pending)
                g_byte_array_append(rest, conn->pending->data, conn->pending->len);
            g_clear_pointer(&conn->pending, g_byte_array_unref);
            conn->pending = rest;
        }
        conn_dispatch(conn);
        return;
    }
    if (wsd_http_request_wants_continue(conn->request)) {
        static const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
        GIOCondition want;
        /* Nothing else is being written while a request is read. */
        if (conn_send(conn, reinterpret_cast<const guint8 *>(go_on), strlen(go_on), &want) !=
            (gssize)strlen(go_on)) {
            conn_close(conn);
            return;
        }
    }
}

/* Reads what there is, until the request is complete or the socket has no
 * more; also takes bytes of a pipelined request read before. */
static void
conn_read(wsd_connection *conn)
{
    if (conn->pending) {
        g_autoptr(GByteArray) pending = g_steal_pointer(&conn->pending);
        conn_feed(conn, pending->data, pending->len);
        if (conn->state != CONN_READING)
            return;
    }
    for (;;) {
        GIOCondition want;
        gssize n = conn_recv(conn, read_buffer, sizeof read_buffer, &want);
        if (n == -1) {
            conn_watch(conn, want);
            return;
        }
        if (n <= 0) {
            /* The client closed (or the socket failed): nothing to answer. */
            conn_close(conn);
            return;
        }
        conn_feed(conn, read_buffer, n);
        if (conn->state != CONN_READING)
            return;
    }
}

static void
conn_write(wsd_connection *conn)
{
    while (conn->out_done < conn->out->len) {
        GIOCondition want;
        gssize n = conn_send(conn, conn->out->data + conn->out_done, conn->out->len - conn->out_done, &want);
        if (n == -1) {
            conn_watch(conn, want);
            return;
        }
        if (n < 0) {
            conn_close(conn);
            return;
        }
        conn->out_done += n;
    }
    g_clear_pointer(&conn->out, g_byte_array_unref);
    if (wsd_server_stopping()) {
        conn_close(conn);
        return;
    }
    if (conn->close_after) {
        /* Shut the write side and read what still comes, so that the
         * answer is not lost to a reset of unread input. */
        if (conn->ssl)
            SSL_shutdown(conn->ssl);
        shutdown(conn->fd, SHUT_WR);
        conn->state = CONN_LINGER;
        conn_set_deadline(conn, LINGER_SECONDS * G_TIME_SPAN_SECOND);
        conn_watch(conn, G_IO_IN);
        return;
    }
    conn_await_request(conn);
    /* Input may already wait where the epoll set does not see it:
     * pipelined bytes read before, or TLS records held by the TLS layer.
     * What waits in the socket, the epoll set reports. */
    if (conn->pending || conn->ssl)
        conn_read(conn);
}

static void
conn_linger(wsd_connection *conn)
{
    for (;;) {
        gssize n = recv(conn->fd, read_buffer, sizeof read_buffer, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        conn_close(conn);
        return;
    }
}

static void
conn_handshake(wsd_connection *conn)
{
    ERR_clear_error();
    int result = SSL_do_handshake(conn->ssl);
    if (result == 1) {
        conn_await_request(conn);
        conn_read(conn);
        return;
    }
    switch (SSL_get_error(conn->ssl, result)) {
    case SSL_ERROR_WANT_READ:
        conn_watch(conn, G_IO_IN);
        return;
    case SSL_ERROR_WANT_WRITE:
        conn_watch(conn, G_IO_OUT);
        return;
    default:
        log_refusal(conn->peer->address, 0, "TLS handshake failed");
        conn_close(conn);
        return;
    }
}

static void
conn_process(wsd_connection *conn)
{
    switch (conn->state) {
    case CONN_HANDSHAKE:
        conn_handshake(conn);
        break;
    case CONN_READING:
        conn_read(conn);
        break;
    case CONN_WRITING:
        conn_write(conn);
        break;
    case CONN_LINGER:
        conn_linger(conn);
        break;
    case CONN_BUSY:
    case CONN_CLOSED:
        break;
    }
}

/* ---- a connection's life -------------------------------------------------------------- */

/* Frees the records of the connections closed since the last call: a
 * record outlives its socket until whatever handled it has returned. */
static void
reap_closed(void)
{
    for (guint i = 0; i < front.closed->len; i++)
        g_free(front.closed->pdata[i]);
    g_ptr_array_set_size(front.closed, 0);
}

/* The one source of every connection socket: the epoll set's descriptor.
 * The main loop polls a handful of descriptors however many connections
 * are open; epoll says which are ready. */
static gboolean
epoll_source_dispatch(GSource *source, GSourceFunc callback, gpointer data)
{
    struct epoll_event events[256];
    int n = epoll_wait(front.epoll, events, G_N_ELEMENTS(events), 0);
    for (int i = 0; i < n; i++) {
        wsd_connection *conn = static_cast<wsd_connection *>(events[i].data.ptr);
        if (conn->state != CONN_CLOSED)
            conn_process(conn);
    }
    dispatch_end();
    return G_SOURCE_CONTINUE;
}

static GSourceFuncs epoll_source_funcs = {NULL, NULL, epoll_source_dispatch, NULL, NULL, NULL};

static void
peer_release(wsd_peer *peer)
{
    if (--peer->connections == 0)
        g_hash_table_remove(front.peers, peer->address);
}

static void
conn_close(wsd_connection *conn)
{
    if (conn->state == CONN_BUSY || conn->state == CONN_CLOSED) {
        /* Busy: its worker still answers it, and the reply closes it. */
        return;
    }
    idle_leave(conn);
    g_queue_unlink(&front.all, &conn->all_link);
    conn_watch(conn, (GIOCondition)0);
    if (conn->ssl)
        SSL_free(conn->ssl);
    conn->ssl = NULL;
    close(conn->fd);
    conn->fd = -1;
    peer_release(conn->peer);
    conn->peer = NULL;
    g_clear_pointer(&conn->request, wsd_http_request_free);
    g_clear_pointer(&conn->pending, g_byte_array_unref);
    g_clear_pointer(&conn->out, g_byte_array_unref);
    g_clear_pointer(&conn->base, g_free);
    conn->state = CONN_CLOSED;
    g_ptr_array_add(front.closed, conn);
    g_atomic_int_add(&front.active, -1);
}

static char *
address_text(const struct sockaddr_storage *address, int *port)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        *port = ntohs(in6->sin6_port);
    } else if (address->ss_family == AF_INET) {
        const struct sockaddr_in *in4 = reinterpret_cast<const struct sockaddr_in *>(address);
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        *port = ntohs(in4->sin_port);
    }
    return g_strdup(text);
}

/* "http://HOST:PORT" of the local end of @fd. */
static char *
base_address(int fd, gboolean tls)
{
    struct sockaddr_storage local;
    socklen_t size = sizeof local;
    int port = 0;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &size) != 0)
        return g_strdup(tls ? "https://127.0.0.1" : "http://127.0.0.1");
    g_autofree char *host = address_text(&local, &port);
    gboolean v6 = strchr(host, ':') != NULL;
    return g_strdup_printf("%s://%s%s%s:%d", tls ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "",
                           port);
}

/* Makes room for one more connection: closes the one idle the longest.
 * Returns FALSE when none is idle. */
static gboolean
evict_idle(void)
{
    GList *oldest = g_queue_peek_head_link(&front.idle);
    if (!oldest)
        return FALSE;
    conn_close(static_cast<wsd_connection *>(oldest->data));
    return TRUE;
}

/* Answers a connection that gets no room with 503 and closes it, without
 * waiting for anything. */
static void
refuse_at_once(int fd, const char *peer, const char *reason)
{
    log_refusal(peer, 503, reason);
    g_autoptr(GByteArray) bytes = refusal_bytes(503, TRUE);
    if (send(fd, bytes->data, bytes->len, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        /* It goes without an answer. */
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

static void
accept_one(wsd_listener *listener, int fd, const struct sockaddr_storage *address)
{
    int port = 0;
    g_autofree char *peer_text = address_text(address, &port);
    if (wsd_server_stopping()) {
        close(fd);
        return;
    }
    wsd_peer *peer = static_cast<wsd_peer *>(g_hash_table_lookup(front.peers, peer_text));
    if (peer && peer->connections >= front.max_per_peer) {
        refuse_at_once(fd, peer_text, "too many connections from this peer");
        return;
    }
    while (g_atomic_int_get(&front.active) >= front.max_connections)
        if (!evict_idle()) {
            refuse_at_once(fd, peer_text, "too many connections");
            return;
        }
    /* Eviction may have closed the peer's last other connection. */
    peer = static_cast<wsd_peer *>(g_hash_table_lookup(front.peers, peer_text));
    if (!peer) {
        peer = g_new0(wsd_peer, 1);
        peer->address = g_steal_pointer(&peer_text);
        g_hash_table_insert(front.peers, peer->address, peer);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    wsd_connection *conn = g_new0(wsd_connection, 1);
    conn->fd = fd;
    conn->peer = peer;
    peer->connections++;
    conn->peer_port = port;
    conn->base = base_address(fd, listener->tls);
    conn->all_link.data = conn;
    g_queue_push_tail_link(&front.all, &conn->all_link);
    g_atomic_int_inc(&front.active);
    if (listener->tls) {
        conn->ssl = SSL_new(front.tls);
        if (!conn->ssl || !SSL_set_fd(conn->ssl, fd)) {
            conn->state = CONN_HANDSHAKE;
            conn_close(conn);
            return;
        }
        SSL_set_accept_state(conn->ssl);
        conn->state = CONN_HANDSHAKE;
        conn_set_deadline(conn, front.header_timeout);
        conn_handshake(conn);
        return;
    }
    conn_await_request(conn);
}

static gboolean
listener_ready(gint fd, GIOCondition condition, gpointer data)
{
    wsd_listener *listener = static_cast<wsd_listener *>(data);
    /* A bounded batch, so that one busy listener does not starve the rest. */
    for (int i = 0; i < 64; i++) {
        struct sockaddr_storage address;
        socklen_t size = sizeof address;
        int s = accept4(listener->fd, reinterpret_cast<struct sockaddr *>(&address), &size,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE) {
                /* Out of descriptors: make room if anything is idle. */
                if (evict_idle())
                    continue;
                g_warning("accept on %s: %s", listener->url, g_strerror(errno));
            }
            break;
        }
        accept_one(listener, s, &address);
    }
    dispatch_end();
    return G_SOURCE_CONTINUE;
}

/* ---- deadlines -------------------------------------------------------------------------- */

static gboolean
sweep(gpointer data)
{
    gint64 now = g_get_monotonic_time();
    for (GList *l = front.all.head; l;) {
        wsd_connection *conn = static_cast<wsd_connection *>(l->data);
        l = l->next;
        gboolean silent = conn->state == CONN_READING && conn->request &&
                          now - conn->last_input >= front.recv_timeout;
        if (!silent && (!conn->deadline || now < conn->deadline))
            continue;
        switch (conn->state) {
        case CONN_READING:
            if (conn->request && wsd_http_request_started(conn->request))
                conn_refuse(conn, 408, silent ? "request stalled"
                                       : wsd_http_request_headers_done(conn->request)
                                           ? "request not complete in time"
                                           : "header block not complete in time");
            else
                conn_close(conn);   /* idle past IdleTimeout */
            break;
        case CONN_HANDSHAKE:
            log_refusal(conn->peer->address, 0, "TLS handshake not complete in time");
            conn_close(conn);
            break;
        case CONN_WRITING:
            log_refusal(conn->peer->address, 0, "reply not read in time");
            conn_close(conn);
            break;
        case CONN_LINGER:
            conn_close(conn);
            break;
        case CONN_BUSY:
        case CONN_CLOSED:
            break;
        }
    }
    reap_closed();
    return G_SOURCE_CONTINUE;
}

/* ---- listeners ---------------------------------------------------------------------------- */

/* Splits "host:port", "[v6]:port" or ":port" (every IPv4 address), with
 * an optional "http://" or "https://" in front and "/" after. */
static gboolean
parse_address(const char *text, char **host, int *port, gboolean *tls)
{
    g_autofree char *copy = NULL;
    *tls = FALSE;
    if (g_str_has_prefix(text, "https://")) {
        *tls = TRUE;
        text += strlen("https://");
    } else if (g_str_has_prefix(text, "http://")) {
        text += strlen("http://");
    }
    copy = g_strdup(text);
    if (g_str_has_suffix(copy, "/"))
        copy[strlen(copy) - 1] = '\0';
    const char *colon;
    const char *start = copy;
    if (start[0] == '[') {
        const char *end = strchr(start, ']');
        if (!end || end[1] != ':')
            return FALSE;
        *host = g_strndup(start + 1, end - start - 1);
        colon = end + 1;
    } else {
        colon = strrchr(start, ':');
        if (!colon || strchr(start, ':') != colon)
            return FALSE;
        *host = colon == start ? NULL : g_strndup(start, colon - start);
    }
    char *end = NULL;
    long value = strtol(colon + 1, &end, 10);
    if (!colon[1] || *end || value < 0 || value > 65535) {
        g_clear_pointer(host, g_free);
        return FALSE;
    }
    *port = (int)value;
    return TRUE;
}

static gboolean
open_listener(const char *address, GError **error)
{
    g_autofree char *host = NULL;
    int port = 0;
    gboolean tls = FALSE;
    if (!parse_address(address, &host, &port, &tls)) {
        g_set_error(error, WSD_DAEMON_ERROR, 0,
                    "not a listen address ([http://|https://]host:port or [v6]:port): %s", address);
        return FALSE;
    }
    if (tls && !front.tls) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "%s: https needs TLSCertificateFile and TLSKeyFile",
                    address);
        return FALSE;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo *found = NULL;
    g_autofree char *service = g_strdup_printf("%d", port);
    int rc = getaddrinfo(host, service, &hints, &found);
    if (rc != 0) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot listen on %s: %s", address, gai_strerror(rc));
        return FALSE;
    }
    /* Without a host, every IPv4 address (as ":port" always meant). */
    struct addrinfo *use = found;
    for (struct addrinfo *a = found; !host && a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            use = a;
            break;
        }
    int fd = socket(use->ai_family, use->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, use->ai_protocol);
    int one = 1;
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (use->ai_family == AF_INET6)   /* [::]:port serves IPv6 only; list 0.0.0.0 too for both */
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (fd < 0 || bind(fd, use->ai_addr, use->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
        int saved = errno;
        if (fd >= 0)
            close(fd);
        freeaddrinfo(found);
        g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot listen on %s: %s", address, g_strerror(saved));
        return FALSE;
    }
    freeaddrinfo(found);
    wsd_listener *listener = g_new0(wsd_listener, 1);
    listener->fd = fd;
    listener->tls = tls;
    g_autofree char *base = base_address(fd, tls);
    listener->url = g_strdup_printf("%s/", base);
    g_ptr_array_add(front.listeners, listener);
    return TRUE;
}

static void
listener_free(wsd_listener *listener)
{
    if (listener->source) {
        g_source_destroy(listener->source);
        g_source_unref(listener->source);
    }
    close(listener->fd);
    g_free(listener->url);
    g_free(listener);
}

/* ---- TLS -------------------------------------------------------------------------------------- */

static gboolean
tls_setup(const wsd_config *config, GError **error)
{
    gboolean wanted = FALSE;
    for (guint i = 0; i < config->listen->len; i++)
        if (g_str_has_prefix(static_cast<char *>(config->listen->pdata[i]), "https://"))
            wanted = TRUE;
    if (!wanted)
        return TRUE;
    if (!config->tls_certificate || !config->tls_key) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "https listeners need TLSCertificateFile and TLSKeyFile");
        return FALSE;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot make a TLS context");
        return FALSE;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    /* Idle connections keep no record buffers. */
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_ENABLE_PARTIAL_WRITE);
    const char *failed = NULL;
    if (SSL_CTX_use_certificate_chain_file(ctx, config->tls_certificate) != 1)
        failed = config->tls_certificate;
    else if (SSL_CTX_use_PrivateKey_file(ctx, config->tls_key, SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1)
        failed = config->tls_key;
    else if (config->tls_client_ca) {
        if (SSL_CTX_load_verify_locations(ctx, config->tls_client_ca, NULL) != 1)
            failed = config->tls_client_ca;
        else
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, NULL);
    }
    if (failed) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot use %s: %s", failed, text);
        SSL_CTX_free(ctx);
        return FALSE;
    }
    front.tls = ctx;
    return TRUE;
}

/* ---- start and stop ------------------------------------------------------------------------------ */

/* Room for the connections the limits allow, plus the daemon's own files. */
static void
raise_file_limit(int connections)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = (rlim_t)connections + 1024;
    if (limit.rlim_cur >= wanted)
        return;
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = MIN(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
        g_warning("open files are limited to %lu, fewer than MaxConnections=%d needs (%lu); "
                  "raise the hard limit (LimitNOFILE=)", (unsigned long)limit.rlim_cur, connections,
                  (unsigned long)wanted);
    else
        g_debug("open files limit raised from %lu to %lu", (unsigned long)before,
                (unsigned long)limit.rlim_cur);
}

static gpointer
front_main(gpointer data)
{
    g_main_context_push_thread_default(front.context);
    g_main_loop_run(front.loop);
    g_main_context_pop_thread_default(front.context);
    return NULL;
}

gboolean
wsd_server_start(const wsd_config *config, GError **error)
{
    front.max_connections = config->max_connections;
    front.max_per_peer = config->max_connections_per_peer;
    front.header_timeout = (gint64)config->header_timeout * G_TIME_SPAN_SECOND;
    front.request_timeout = (gint64)config->request_timeout * G_TIME_SPAN_SECOND;
    front.recv_timeout = (gint64)config->recv_timeout * G_TIME_SPAN_SECOND;
    front.idle_timeout = (gint64)config->idle_timeout * G_TIME_SPAN_SECOND;
    front.send_timeout = (gint64)config->send_timeout * G_TIME_SPAN_SECOND;
    front.max_keep_alive = config->max_keep_alive;
    front.max_request = config->max_request_bytes;
    front.listeners = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(listener_free));
    front.peers = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, [](gpointer p) {
        wsd_peer *peer = static_cast<wsd_peer *>(p);
        g_free(peer->address);
        g_free(peer);
    });
    front.refusals = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    raise_file_limit(config->max_connections);

    if (config->listen->len == 0) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "no listen address configured");
        return FALSE;
    }
    if (!tls_setup(config, error))
        return FALSE;
    for (guint i = 0; i < config->listen->len; i++)
        if (!open_listener(static_cast<char *>(config->listen->pdata[i]), error))
            return FALSE;
    if (!wsd_workers_start(config, error))
        return FALSE;

    front.context = g_main_context_new();
    front.loop = g_main_loop_new(front.context, FALSE);
    front.closed = g_ptr_array_new();
    front.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (front.epoll < 0) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "epoll: %s", g_strerror(errno));
        return FALSE;
    }
    front.calls_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (front.calls_wake < 0) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "eventfd: %s", g_strerror(errno));
        return FALSE;
    }
    /* Both sources may "recurse": nothing in them runs the context again,
     * and GLib then keeps their descriptors in the poll set while they
     * dispatch instead of taking them out and back, which would signal the
     * context's own wake-up twice on every dispatch. */
    front.calls_source = g_source_new(&calls_source_funcs, sizeof(GSource));
    g_source_add_unix_fd(front.calls_source, front.calls_wake, G_IO_IN);
    g_source_set_can_recurse(front.calls_source, TRUE);
    g_source_attach(front.calls_source, front.context);
    front.epoll_source = g_source_new(&epoll_source_funcs, sizeof(GSource));
    g_source_add_unix_fd(front.epoll_source, front.epoll, G_IO_IN);
    g_source_set_can_recurse(front.epoll_source, TRUE);
    g_source_attach(front.epoll_source, front.context);
    for (guint i = 0; i < front.listeners->len; i++) {
        wsd_listener *listener = static_cast<wsd_listener *>(front.listeners->pdata[i]);
        listener->source = g_unix_fd_source_new(listener->fd, G_IO_IN);
        g_source_set_callback(listener->source,
                              reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)(void)>(listener_ready)),
                              listener, NULL);
        g_source_attach(listener->source, front.context);
    }
    GSource *timer = g_timeout_source_new(SWEEP_INTERVAL_MS);
    g_source_set_callback(timer, sweep, NULL, NULL);
    g_source_attach(timer, front.context);
    g_source_unref(timer);
    front.thread = g_thread_new("front", front_main, NULL);
    for (guint i = 0; i < front.listeners->len; i++)
        g_message("listening on %s", static_cast<wsd_listener *>(front.listeners->pdata[i])->url);
    return TRUE;
}

int
wsd_server_port(void)
{
    if (!front.listeners || front.listeners->len == 0)
        return 0;
    const char *url = static_cast<wsd_listener *>(front.listeners->pdata[0])->url;
    const char *colon = url ? strrchr(url, ':') : NULL;
    return colon ? atoi(colon + 1) : 0;
}

/* On the front's thread: closes the listeners and every connection that
 * no worker holds. */
static gboolean
stop_on_front(gpointer data)
{
    /* Requests complete but not handed on go on now, while the pool is
     * still there. */
    serve_ready();
    g_ptr_array_set_size(front.listeners, 0);
    for (GList *l = front.all.head; l;) {
        wsd_connection *conn = static_cast<wsd_connection *>(l->data);
        l = l->next;
        if (conn->state == CONN_READING || conn->state == CONN_HANDSHAKE || conn->state == CONN_LINGER)
            conn_close(conn);
    }
    reap_closed();
    g_mutex_lock(&front.stop_lock);
    front.stop_done = TRUE;
    g_cond_signal(&front.stop_cond);
    g_mutex_unlock(&front.stop_lock);
    return G_SOURCE_REMOVE;
}

void
wsd_server_stop_accepting(void)
{
    if (!front.listeners)
        return;
    g_atomic_int_set(&front.stopping, 1);
    if (!front.thread) {
        g_clear_pointer(&front.listeners, g_ptr_array_unref);
        return;
    }
    front_call_push(stop_on_front, NULL);
    g_mutex_lock(&front.stop_lock);
    while (!front.stop_done)
        g_cond_wait(&front.stop_cond, &front.stop_lock);
    g_mutex_unlock(&front.stop_lock);
}

static gboolean
quit_front(gpointer data)
{
    /* What is left (connections still writing) closes now. */
    while (front.all.head) {
        wsd_connection *conn = static_cast<wsd_connection *>(front.all.head->data);
        conn->state = CONN_WRITING;
        conn_close(conn);
    }
    reap_closed();
    g_main_loop_quit(front.loop);
    return G_SOURCE_REMOVE;
}

void
wsd_server_join(void)
{
    wsd_workers_join();
    if (front.thread) {
        /* After the replies that the workers handed back: they are ahead
         * of it in the queue. */
        front_call_push(quit_front, NULL);
        g_thread_join(g_steal_pointer(&front.thread));
    }
    if (front.epoll_source) {
        g_source_destroy(front.epoll_source);
        g_clear_pointer(&front.epoll_source, g_source_unref);
    }
    if (front.epoll > 0)
        close(front.epoll);
    front.epoll = -1;
    if (front.calls_source) {
        g_source_destroy(front.calls_source);
        g_clear_pointer(&front.calls_source, g_source_unref);
    }
    if (front.calls_wake > 0)
        close(front.calls_wake);
    front.calls_wake = -1;
    g_clear_pointer(&front.closed, g_ptr_array_unref);
    g_clear_pointer(&front.loop, g_main_loop_unref);
    g_clear_pointer(&front.context, g_main_context_unref);
    g_clear_pointer(&front.listeners, g_ptr_array_unref);
    g_clear_pointer(&front.peers, g_hash_table_unref);
    g_clear_pointer(&front.refusals, g_hash_table_unref);
    g_clear_pointer(&front.tls, SSL_CTX_free);
}
