/* One client connection of the front, from accept to close: the state
 * machine that reads each request whole (http_request.cpp frames it),
 * serves it on the loop or hands it to a worker, and writes the reply.
 *
 * Every state has one row of the state table below: the deadline it
 * starts and what passing that deadline does.  Entering a state arms the
 * connection's timer (front_timers.cpp); nothing sweeps the connections.
 * The socket's read and write, plain or TLS, are chosen once at accept.
 *
 * A reply that is a long stream the front drains (no worker behind it)
 * would be one more state here: written as its producer hands bytes to
 * the loop, with the SendTimeout of the write in progress as its deadline
 * and the stop closing it.
 *
 * Runs on the connection's loop thread only; job_done() is the one entry
 * from a worker's thread, and it hands the job back to the loop.
 */
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wsd.h"
#include "front.h"
#include "front_internal.h"
#include "xml_bounds.h"

/* Retry-After of a refusal for lack of room. */
#define RETRY_AFTER_SECONDS 1

static void conn_read(wsd_connection *conn);
static void conn_write(wsd_connection *conn);
static void conn_handshake(wsd_connection *conn);
static void conn_linger(wsd_connection *conn);
static void conn_refuse(wsd_connection *conn, int status, const char *reason);
static void expire_close(wsd_connection *conn);
static void expire_handshake(wsd_connection *conn);
static void expire_reading(wsd_connection *conn);
static void expire_writing(wsd_connection *conn);

/* ---- the state table ------------------------------------------------------------ */

typedef struct {
    const char *name;
    /* The deadline entering the state starts, from the time of entry:
     * one of the front's limits, NULL for none. */
    const gint64 *timeout;
    /* What the socket's readiness does in the state; NULL: nothing. */
    void (*ready)(wsd_connection *conn);
    /* What passing the deadline does. */
    void (*expire)(wsd_connection *conn);
    /* The stop closes a connection in this state at once; the others
     * close once their reply is written. */
    gboolean closes_at_stop;
} conn_state_row;

/* In the order of conn_state. */
static const conn_state_row states[CONN_STATES] = {
    {"handshake", &front.header_timeout, conn_handshake, expire_handshake, TRUE},
    {"idle", &front.idle_timeout, conn_read, expire_close, TRUE},
    /* HeaderTimeout for the header block, RequestTimeout for the whole,
     * RecvTimeout of silence; expire_reading looks at which passed. */
    {"reading", &front.header_timeout, conn_read, expire_reading, TRUE},
    {"busy", NULL, NULL, NULL, FALSE},
    {"writing", &front.send_timeout, conn_write, expire_writing, FALSE},
    {"linger", &front.linger, conn_linger, expire_close, TRUE},
    /* A stream has no deadline: it lasts as long as its client. */
    {"stream", NULL, front_stream_ready, NULL, TRUE},
    {"closed", NULL, NULL, NULL, FALSE},
};

/* ---- the socket, plain or TLS ------------------------------------------------------ */

static gssize
plain_recv(wsd_connection *conn, guint8 *buffer, gsize size, GIOCondition *want)
{
    *want = G_IO_IN;
    for (;;) {
        gssize n = recv(conn->fd, buffer, size, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

static gssize
plain_send(wsd_connection *conn, const guint8 *bytes, gsize size, GIOCondition *want)
{
    *want = G_IO_OUT;
    for (;;) {
        gssize n = send(conn->fd, bytes, size, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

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

static gssize
tls_recv(wsd_connection *conn, guint8 *buffer, gsize size, GIOCondition *want)
{
    *want = G_IO_IN;
    ERR_clear_error();
    int n = SSL_read(conn->ssl, buffer, (int)MIN(size, (gsize)G_MAXINT));
    return n > 0 ? n : tls_outcome(conn->ssl, n, want);
}

static gssize
tls_send(wsd_connection *conn, const guint8 *bytes, gsize size, GIOCondition *want)
{
    *want = G_IO_OUT;
    ERR_clear_error();
    int n = SSL_write(conn->ssl, bytes, (int)MIN(size, (gsize)G_MAXINT));
    if (n > 0)
        return n;
    /* A peer's close_notify ends the reply too: nothing more goes out. */
    gssize outcome = tls_outcome(conn->ssl, n, want);
    return outcome == 0 ? -2 : outcome;
}

static const front_io plain_io = {plain_recv, plain_send};
static const front_io tls_io = {tls_recv, tls_send};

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
        epoll_ctl(conn->loop->epoll, EPOLL_CTL_DEL, conn->fd, &event);
    else
        epoll_ctl(conn->loop->epoll, conn->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn->fd, &event);
    conn->watched = events;
}

/* ---- states ------------------------------------------------------------------------ */

/* The room queue each state puts a connection in, -1: none. */
static int
room_of(const wsd_connection *conn, conn_state state)
{
    switch (state) {
    case CONN_HANDSHAKE:
        return ROOM_HANDSHAKE;
    case CONN_READING:
        return ROOM_REQUEST;
    case CONN_IDLE:
        return ROOM_IDLE;
    default:
        return -1;
    }
}

static void
room_leave(wsd_connection *conn)
{
    if (conn->room < 0)
        return;
    GQueue *queue = &conn->loop->room[conn->room];
    gboolean oldest = queue->head == &conn->room_link;
    g_queue_unlink(queue, &conn->room_link);
    if (oldest)
        front_room_published(conn->loop, static_cast<room_queue>(conn->room));
    conn->room = -1;
}

static void
room_join(wsd_connection *conn, int room)
{
    if (conn->room == room)
        return;
    room_leave(conn);
    if (room < 0)
        return;
    GQueue *queue = &conn->loop->room[room];
    conn->room_link.data = conn;
    g_queue_push_tail_link(queue, &conn->room_link);
    conn->room = room;
    if (queue->head == &conn->room_link)
        front_room_published(conn->loop, static_cast<room_queue>(room));
}

/* Enters @state: its deadline starts now. */
static void
conn_enter(wsd_connection *conn, conn_state state)
{
    front_loop *loop = conn->loop;
    if (conn->handshaking && state != CONN_HANDSHAKE) {
        conn->handshaking = FALSE;
        front_handshake_release(conn->peer, FALSE);
    }
    conn->state = state;
    conn->since = loop->now;
    room_join(conn, room_of(conn, state));
    const gint64 *timeout = states[state].timeout;
    front_timer_set(loop, conn, timeout ? conn->since + *timeout : 0);
}

void
front_connection_watch(wsd_connection *conn, GIOCondition condition)
{
    conn_watch(conn, condition);
}

void
front_connection_enter(wsd_connection *conn, conn_state state)
{
    conn_enter(conn, state);
}

gboolean
front_connection_closes_at_stop(const wsd_connection *conn)
{
    return states[conn->state].closes_at_stop;
}

/* Waits for the next request. */
static void
conn_await_request(wsd_connection *conn)
{
    g_clear_pointer(&conn->request, wsd_http_request_free);
    conn_enter(conn, CONN_IDLE);
    conn_watch(conn, G_IO_IN);
}

/* Queues @bytes (transfer full) for writing; the connection closes after
 * them when @close. */
static void
conn_reply(wsd_connection *conn, GByteArray *bytes, gboolean close)
{
    g_clear_pointer(&conn->out, g_byte_array_unref);
    conn->out = bytes;
    conn->out_done = 0;
    conn->close_after = close;
    conn_enter(conn, CONN_WRITING);
    conn_write(conn);
}

GByteArray *
front_refusal_bytes(int status, gboolean retry_after)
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
    front_log_refusal(conn->peer->address, status, reason);
    g_clear_pointer(&conn->pending, g_byte_array_unref);
    conn_reply(conn, front_refusal_bytes(status, status == 503), TRUE);
}

/* ---- deadlines ------------------------------------------------------------------------ */

static void
expire_close(wsd_connection *conn)
{
    front_connection_close(conn);
}

static void
expire_handshake(wsd_connection *conn)
{
    front_log_refusal(conn->peer->address, 0, "TLS handshake not complete in time");
    front_connection_close(conn);
}

static void
expire_writing(wsd_connection *conn)
{
    front_log_refusal(conn->peer->address, 0, "reply not read in time");
    front_connection_close(conn);
}

/* The deadline of the request being read: its header block's, then the
 * whole request's. */
static gint64
reading_deadline(const wsd_connection *conn)
{
    if (wsd_http_request_headers_done(conn->request))
        return conn->since + front.request_timeout;
    return conn->since + MIN(front.header_timeout, front.request_timeout);
}

/* The timer of a request being read looks at the request's deadline and
 * at its silence; input moves the silence's end without touching the
 * timer, so a timer that finds neither passed is set again. */
static void
expire_reading(wsd_connection *conn)
{
    gint64 now = conn->loop->now;
    gint64 deadline = reading_deadline(conn);
    gint64 silence_end = conn->last_input + front.recv_timeout;
    gboolean silent = now >= silence_end;
    if (!silent && now < deadline) {
        front_timer_set(conn->loop, conn, MIN(deadline, silence_end));
        return;
    }
    if (!wsd_http_request_started(conn->request)) {
        front_connection_close(conn);
        return;
    }
    conn_refuse(conn, 408, silent ? "request stalled"
                           : wsd_http_request_headers_done(conn->request)
                               ? "request not complete in time"
                               : "header block not complete in time");
}

void
front_connection_expired(wsd_connection *conn)
{
    if (states[conn->state].expire)
        states[conn->state].expire(conn);
}

/* ---- requests ---------------------------------------------------------------------------- */

/* On the loop's thread: @job (transfer full) is answered. */
static void
job_finish(wsd_request_job *job)
{
    wsd_connection *conn = static_cast<wsd_connection *>(job->connection);
    GByteArray *reply = g_steal_pointer(&job->reply);
    gboolean keep_alive = job->keep_alive && !wsd_server_stopping();
    wsd_stream *stream = static_cast<wsd_stream *>(g_steal_pointer(&job->stream));
    g_byte_array_unref(job->request);
    g_free(job);
    conn->served++;
    if (stream) {
        front_stream_begin(conn, stream, reply);
        return;
    }
    if (reply->len == 0) {
        /* gSOAP answered nothing (a request it took for a close). */
        g_byte_array_unref(reply);
        front_connection_close(conn);
        return;
    }
    conn_reply(conn, reply, !keep_alive);
}

static void
job_returned(front_loop *loop, gpointer data)
{
    job_finish(static_cast<wsd_request_job *>(data));
}

/* Called on the worker's thread. */
static void
job_done(wsd_request_job *job)
{
    front_call_push(static_cast<wsd_connection *>(job->connection)->loop, job_returned, job);
}

/* At the end of each turn of the loop: the requests that became complete
 * in it are served right here, one per connection, each as a worker
 * would; the next of a pipelined batch waits for the next turn, after the
 * sockets that are ready, so that a pipelining peer holds up no other
 * connection of the loop.  A request whose operation may wait or reaches
 * outside the process goes to a worker (wsd_workers_serve_here leaves
 * it). */
void
front_serve_ready(front_loop *loop)
{
    if (g_queue_is_empty(&loop->ready))
        return;
    GQueue round = loop->ready;
    g_queue_init(&loop->ready);
    while (wsd_request_job *job = static_cast<wsd_request_job *>(g_queue_pop_head(&round))) {
        if (wsd_workers_serve_here(job)) {
            job_finish(job);
            continue;
        }
        conn_watch(static_cast<wsd_connection *>(job->connection), (GIOCondition)0);
        wsd_workers_push(job);
    }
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
    conn_enter(conn, CONN_BUSY);
    /* The socket stays in the epoll set until the turn ends: no event of
     * it comes before, and one served on the loop never leaves it. */
    g_queue_push_tail(&conn->loop->ready, job);
}

/* Feeds @length bytes of input to the request being read. */
static void
conn_feed(wsd_connection *conn, const guint8 *bytes, gsize length)
{
    if (!conn->request) {
        conn->request = wsd_http_request_new(front.max_request);
        conn_enter(conn, CONN_READING);
        conn->last_input = conn->since;
        front_timer_set(conn->loop, conn, MIN(reading_deadline(conn), conn->last_input + front.recv_timeout));
    }
    conn->last_input = conn->loop->now;
    gsize consumed = 0;
    wsd_http_status status =
        wsd_http_request_feed(conn->request, reinterpret_cast<const char *>(bytes), length, &consumed);
    if (status == WSD_HTTP_REFUSED) {
        const char *reason = NULL;
        int code = wsd_http_request_refusal(conn->request, &reason);
        conn_refuse(conn, code, reason ? reason : "malformed request");
        return;
    }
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
        if (conn->io->send(conn, reinterpret_cast<const guint8 *>(go_on), strlen(go_on), &want) !=
            (gssize)strlen(go_on)) {
            front_connection_close(conn);
            return;
        }
    }
}

static gboolean
conn_reads(const wsd_connection *conn)
{
    return conn->state == CONN_IDLE || conn->state == CONN_READING;
}

/* Reads what there is, until the request is complete or the socket has no
 * more; also takes bytes of a pipelined request read before. */
static void
conn_read(wsd_connection *conn)
{
    if (conn->pending) {
        g_autoptr(GByteArray) pending = g_steal_pointer(&conn->pending);
        conn_feed(conn, pending->data, pending->len);
        if (!conn_reads(conn))
            return;
    }
    guint8 *buffer = conn->loop->read_buffer;
    for (;;) {
        GIOCondition want;
        gssize n = conn->io->recv(conn, buffer, sizeof conn->loop->read_buffer, &want);
        if (n == -1) {
            conn_watch(conn, want);
            return;
        }
        if (n <= 0) {
            /* The client closed (or the socket failed): nothing to answer. */
            front_connection_close(conn);
            return;
        }
        conn_feed(conn, buffer, n);
        if (!conn_reads(conn))
            return;
    }
}

gboolean
front_connection_send_out(wsd_connection *conn, GIOCondition *want)
{
    while (conn->out_done < conn->out->len) {
        gssize n = conn->io->send(conn, conn->out->data + conn->out_done, conn->out->len - conn->out_done, want);
        if (n == -1)
            return FALSE;
        /* 0 for a TLS connection the peer closed: nothing more goes out. */
        if (n <= 0) {
            *want = (GIOCondition)0;
            front_connection_close(conn);
            return FALSE;
        }
        conn->out_done += n;
    }
    g_clear_pointer(&conn->out, g_byte_array_unref);
    return TRUE;
}

static void
conn_write(wsd_connection *conn)
{
    GIOCondition want;
    if (!front_connection_send_out(conn, &want)) {
        if (want)
            conn_watch(conn, want);
        return;
    }
    if (wsd_server_stopping()) {
        front_connection_close(conn);
        return;
    }
    if (conn->close_after) {
        /* Shut the write side and read what still comes, so that the
         * answer is not lost to a reset of unread input. */
        if (conn->ssl)
            SSL_shutdown(conn->ssl);
        shutdown(conn->fd, SHUT_WR);
        conn_enter(conn, CONN_LINGER);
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
    guint8 *buffer = conn->loop->read_buffer;
    for (;;) {
        gssize n = recv(conn->fd, buffer, sizeof conn->loop->read_buffer, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        front_connection_close(conn);
        return;
    }
}

/* The TLS record layer: a record's header is 5 bytes, its body at most
 * 16 KiB and a little. */
#define TLS_RECORD_HEADER 5
#define TLS_RECORD_MAX (16384 + 2048)
#define TLS_HANDSHAKE_RECORD 0x16

/* Before a TLS connection's first record is whole, it has no TLS object
 * (tens of KiB each): its bytes wait in the socket, which reports them
 * only once the record is whole (SO_RCVLOWAT).  A connection that opens
 * with plain HTTP gets the plain 400 that web servers give it.  Returns
 * TRUE once the TLS object is there, to go on with the handshake. */
static gboolean
conn_hello(wsd_connection *conn)
{
    guint8 head[TLS_RECORD_HEADER];
    gssize n;
    do
        n = recv(conn->fd, head, sizeof head, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        conn_watch(conn, G_IO_IN);
        return FALSE;
    }
    if (n <= 0) {
        front_connection_close(conn);
        return FALSE;
    }
    if (head[0] != TLS_HANDSHAKE_RECORD) {
        if (g_ascii_isupper(head[0])) {
            /* A request line; the answer is plain, as the client speaks. */
            conn->io = &plain_io;
            conn_refuse(conn, 400, "plain HTTP sent to the TLS port");
            return FALSE;
        }
        front_log_refusal(conn->peer->address, 0, "not a TLS handshake");
        front_connection_close(conn);
        return FALSE;
    }
    int want = TLS_RECORD_HEADER;
    if (n == TLS_RECORD_HEADER)
        want += MIN(head[3] << 8 | head[4], TLS_RECORD_MAX);
    int available = 0;
    if (ioctl(conn->fd, FIONREAD, &available) != 0 || available < want) {
        setsockopt(conn->fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
        conn_watch(conn, G_IO_IN);
        return FALSE;
    }
    int one = 1;
    setsockopt(conn->fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    conn->ssl = SSL_new(front.tls);
    if (!conn->ssl || !SSL_set_fd(conn->ssl, conn->fd)) {
        front_connection_close(conn);
        return FALSE;
    }
    SSL_set_accept_state(conn->ssl);
    return TRUE;
}

static void
conn_handshake(wsd_connection *conn)
{
    if (!conn->ssl && !conn_hello(conn))
        return;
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
        front_log_refusal(conn->peer->address, 0, "TLS handshake failed");
        front_connection_close(conn);
        return;
    }
}

void
front_connection_ready(wsd_connection *conn)
{
    if (states[conn->state].ready)
        states[conn->state].ready(conn);
}

/* ---- a connection's life -------------------------------------------------------------- */

/* Frees the records of the connections closed in this turn: a record
 * outlives its socket until whatever handled it has returned. */
void
front_reap_closed(front_loop *loop)
{
    for (guint i = 0; i < loop->closed->len; i++)
        g_free(loop->closed->pdata[i]);
    g_ptr_array_set_size(loop->closed, 0);
}

static void
conn_close(wsd_connection *conn, gboolean keep_slot, gboolean keep_handshake)
{
    if (conn->state == CONN_CLOSED)
        return;
    front_loop *loop = conn->loop;
    /* Its place is free before it leaves its room queue: the loop that
     * accepts, finding no place, then finds it there, and that loop takes
     * the place (front.cpp, adopt). */
    if (!keep_slot)
        g_atomic_int_add(&front.active, -1);
    if (conn->handshaking)
        front_handshake_release(conn->peer, keep_handshake);
    conn->handshaking = FALSE;
    room_leave(conn);
    front_stream_end(conn);
    front_timer_set(loop, conn, 0);
    g_queue_unlink(&loop->all, &conn->all_link);
    conn_watch(conn, (GIOCondition)0);
    if (conn->ssl)
        SSL_free(conn->ssl);
    conn->ssl = NULL;
    close(conn->fd);
    conn->fd = -1;
    front_peer_release(conn->peer);
    conn->peer = NULL;
    g_clear_pointer(&conn->request, wsd_http_request_free);
    g_clear_pointer(&conn->pending, g_byte_array_unref);
    g_clear_pointer(&conn->out, g_byte_array_unref);
    g_clear_pointer(&conn->base, g_free);
    conn->state = CONN_CLOSED;
    g_atomic_int_add(&loop->load, -1);
    g_ptr_array_add(loop->closed, conn);
}

/* Closes @conn whatever it is doing.  Its callers never close one whose
 * request is with a worker: the reply comes back to the record. */
void
front_connection_close(wsd_connection *conn)
{
    conn_close(conn, FALSE, FALSE);
}

void
front_connection_give_way(wsd_connection *conn, gboolean keep_slot, gboolean keep_handshake)
{
    conn_close(conn, keep_slot, keep_handshake);
}

/* Takes @fd (transfer full), whose place in the limits (@peer's count,
 * MaxConnections, and the handshakes when @handshaking) and in @loop's
 * load is taken already, onto @loop.  A TLS connection gets its TLS record only once its first
 * record is whole (conn_hello). */
wsd_connection *
front_connection_new(front_loop *loop, int fd, wsd_peer *peer, int peer_port, gboolean handshaking)
{
    wsd_connection *conn = g_new0(wsd_connection, 1);
    conn->watch = FRONT_WATCH_CONNECTION;
    conn->loop = loop;
    conn->fd = fd;
    conn->peer = peer;
    conn->peer_port = peer_port;
    conn->timer_index = -1;
    conn->room = -1;
    conn->handshaking = handshaking;
    conn->io = handshaking ? &tls_io : &plain_io;
    conn->base = front_base_address(fd, handshaking);
    conn->all_link.data = conn;
    g_queue_push_tail_link(&loop->all, &conn->all_link);
    if (!handshaking) {
        conn_await_request(conn);
        return conn;
    }
    conn_enter(conn, CONN_HANDSHAKE);
    conn_handshake(conn);
    return conn;
}
