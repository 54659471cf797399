/* The guard: what a broker may send the device, bounded.
 *
 * The MQTT library reads whatever a broker sends and holds a packet whole
 * before it looks at it: a packet announced at 256 MiB is 256 MiB of the
 * device's memory.  The device subscribes to nothing, so a broker has
 * only small things to send: CONNACK, acknowledgements, PINGRESP (and the
 * TLS and websocket handshakes before them).  The library connects through
 * the guard, a relay on loopback that it is given as its HTTP proxy; the
 * guard makes the connection to the broker itself and counts the broker's
 * bytes against a budget: 64 KiB to begin with, refilled by what the device
 * gives it cause to send (EVENT_BROKER_GUARD_PER_ACK for each
 * acknowledgement a publication asks for, a little each second for the
 * keep-alive), never above 64 KiB.  A broker past its budget has its
 * connection ended: the library sees the connection lost.  TLS passes
 * through end to end (the library checks the broker's certificate and
 * name as before), so the guard counts bytes, not packets.
 *
 * One per broker connection; everything runs on that connection's thread
 * and main context, but for the credit counter it may share
 * (event_broker_guard_share_credit), which the MQTT library's threads add
 * to atomically and the guard takes in before each read.
 */
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>

#include "broker_internal.h"

#define BUDGET_MAX (64 * 1024)
#define BUDGET_PER_SECOND 256
#define BUFFER_SIZE 16384
#define MAX_REQUEST 2048   /* the library's CONNECT request */

typedef enum { RELAY_REQUEST, RELAY_CONNECTING, RELAY_OPEN } relay_state;

typedef struct {
    GSource base;
    gpointer inner_tag;        /* the library's side */
    gpointer outer_tag;        /* the broker's side; NULL before the connect */
} relay_source;

struct event_broker_guard {
    GMainContext *context;     /* borrowed */
    char *host;
    int port;
    int listen_fd;
    GSource *listening;
    char proxy[64];
    char tls_proxy[64];

    /* The one relay (the library makes one connection at a time). */
    relay_source *relay;
    relay_state state;
    int inner, outer;
    char up[BUFFER_SIZE];      /* library -> broker */
    gsize up_length;
    char down[BUFFER_SIZE];    /* broker -> library */
    gsize down_length;
    gint64 budget;
    gint64 refilled_at;        /* monotonic */
    guint64 received;          /* from the broker, this relay */
    gboolean outer_done;       /* the broker closed: pass on what is left, then end */
    guint64 overrun;           /* bytes received when the budget ran out; 0: none */
    gint64 *shared_credit;     /* (transfer none) atomic, added to from any thread; NULL: none */
};

static void
relay_close(event_broker_guard *guard)
{
    if (guard->relay) {
        g_source_destroy(&guard->relay->base);
        g_source_unref(&guard->relay->base);
        guard->relay = NULL;
    }
    if (guard->inner >= 0)
        close(guard->inner);
    if (guard->outer >= 0)
        close(guard->outer);
    guard->inner = guard->outer = -1;
    guard->up_length = guard->down_length = 0;
    guard->outer_done = FALSE;
}

static void
refill(event_broker_guard *guard)
{
    if (guard->shared_credit) {
        gint64 credit = __atomic_exchange_n(guard->shared_credit, 0, __ATOMIC_ACQ_REL);
        guard->budget = MIN(guard->budget + credit, BUDGET_MAX);
    }
    gint64 now = g_get_monotonic_time();
    gint64 seconds = (now - guard->refilled_at) / G_TIME_SPAN_SECOND;
    if (seconds > 0) {
        guard->budget = MIN(guard->budget + seconds * BUDGET_PER_SECOND, BUDGET_MAX);
        guard->refilled_at += seconds * G_TIME_SPAN_SECOND;
    }
}

void
event_broker_guard_credit(event_broker_guard *guard, gsize bytes)
{
    if (guard)
        guard->budget = MIN(guard->budget + (gint64)bytes, BUDGET_MAX);
}

void
event_broker_guard_share_credit(event_broker_guard *guard, gint64 *credit)
{
    if (guard)
        guard->shared_credit = credit;
}

guint64
event_broker_guard_take_overrun(event_broker_guard *guard)
{
    if (!guard)
        return 0;
    guint64 overrun = guard->overrun;
    guard->overrun = 0;
    return overrun;
}

/* Connects to the broker; the library's CONNECT names it too, but the
 * guard goes only where the entry says. */
static gboolean
connect_outer(event_broker_guard *guard)
{
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *found = NULL;
    char port[16];
    g_snprintf(port, sizeof port, "%d", guard->port);
    if (getaddrinfo(guard->host, port, &hints, &found) != 0 || !found)
        return FALSE;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    gboolean ok = fd >= 0 && (connect(fd, found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS);
    freeaddrinfo(found);
    if (!ok) {
        if (fd >= 0)
            close(fd);
        return FALSE;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    guard->outer = fd;
    guard->relay->outer_tag = g_source_add_unix_fd(&guard->relay->base, fd, G_IO_OUT);
    guard->state = RELAY_CONNECTING;
    return TRUE;
}

static void
update_conditions(event_broker_guard *guard)
{
    relay_source *source = guard->relay;
    int inner = 0, outer = 0;
    if (guard->state == RELAY_REQUEST) {
        inner = G_IO_IN;
    } else if (guard->state == RELAY_CONNECTING) {
        if (guard->up_length < sizeof guard->up)
            inner |= G_IO_IN;
        if (guard->down_length)
            inner |= G_IO_OUT;
        outer = G_IO_OUT;
    } else {
        if (guard->up_length < sizeof guard->up)
            inner |= G_IO_IN;
        if (guard->down_length)
            inner |= G_IO_OUT;
        if (guard->down_length < sizeof guard->down && !guard->outer_done)
            outer |= G_IO_IN;
        if (guard->up_length)
            outer |= G_IO_OUT;
    }
    g_source_modify_unix_fd(&source->base, source->inner_tag, (GIOCondition)inner);
    if (source->outer_tag)
        g_source_modify_unix_fd(&source->base, source->outer_tag, (GIOCondition)outer);
}

/* The broker cannot be reached: the library is told so at once with a
 * refusal.  (It waits up to 10 s for the proxy's first 12 bytes, holding
 * its own lock, and takes a bare close for no answer yet: a delete or a
 * stop would wait that long behind it.)  Returns FALSE: the relay is over. */
static gboolean
refuse_request(event_broker_guard *guard)
{
    static const char refused[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    ssize_t sent = send(guard->inner, refused, sizeof refused - 1, MSG_NOSIGNAL);
    (void)sent;   /* best effort: a few bytes to an empty loopback socket */
    return FALSE;
}

/* Moves what can move; FALSE when the relay is over. */
static gboolean
relay_step(event_broker_guard *guard, GIOCondition inner_ready, GIOCondition outer_ready)
{
    if (inner_ready & (G_IO_ERR | G_IO_NVAL))
        return FALSE;
    if (guard->state == RELAY_OPEN && (outer_ready & (G_IO_ERR | G_IO_NVAL)))
        return FALSE;
    if (guard->state == RELAY_REQUEST) {
        ssize_t n = recv(guard->inner, guard->up + guard->up_length, MAX_REQUEST - guard->up_length, 0);
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        guard->up_length += (gsize)n;
        if (!g_strstr_len(guard->up, (gssize)guard->up_length, "\r\n\r\n"))
            return guard->up_length < MAX_REQUEST;
        guard->up_length = 0;   /* the request goes no further */
        if (!connect_outer(guard))
            return refuse_request(guard);
        /* Answered at once: the library waits for this answer holding its
         * own lock, the broker's TCP connect may take long.  What the
         * library sends meanwhile waits here; a connect that fails ends
         * the relay, which the library sees as a connection that ended. */
        static const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        memcpy(guard->down, established, sizeof established - 1);
        guard->down_length = sizeof established - 1;
    } else if (guard->state == RELAY_CONNECTING && (outer_ready & (G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL))) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(guard->outer, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return FALSE;
        guard->state = RELAY_OPEN;
        outer_ready = (GIOCondition)0;
    }
    if (guard->state != RELAY_REQUEST && (inner_ready & G_IO_IN) && guard->up_length < sizeof guard->up) {
        ssize_t n = recv(guard->inner, guard->up + guard->up_length, sizeof guard->up - guard->up_length, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return FALSE;
        if (n > 0)
            guard->up_length += (gsize)n;
    }
    if (guard->state == RELAY_OPEN && (outer_ready & (G_IO_IN | G_IO_HUP)) && !guard->outer_done &&
        guard->down_length < sizeof guard->down) {
        refill(guard);
        gsize room = sizeof guard->down - guard->down_length;
        /* Never read past the budget: what is not read is not held. */
        gsize allowed = guard->budget > 0 ? MIN(room, (gsize)guard->budget + 1) : 1;
        ssize_t n = recv(guard->outer, guard->down + guard->down_length, allowed, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            guard->outer_done = TRUE;
        if (n > 0) {
            guard->received += (guint64)n;
            guard->budget -= n;
            if (guard->budget < 0) {
                guard->overrun = guard->received;
                return FALSE;
            }
            guard->down_length += (gsize)n;
        }
    }
    /* Sends are tried whenever there is something to send (the sockets do
     * not block): a broker's last words reach the library before the end. */
    if (guard->state == RELAY_OPEN && guard->up_length && !guard->outer_done) {
        ssize_t n = send(guard->outer, guard->up, guard->up_length, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            guard->outer_done = TRUE;
        if (n > 0) {
            memmove(guard->up, guard->up + n, guard->up_length - (gsize)n);
            guard->up_length -= (gsize)n;
        }
    }
    if (guard->down_length) {
        ssize_t n = send(guard->inner, guard->down, guard->down_length, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return FALSE;
        if (n > 0) {
            memmove(guard->down, guard->down + n, guard->down_length - (gsize)n);
            guard->down_length -= (gsize)n;
        }
    }
    if (inner_ready & G_IO_HUP)
        return FALSE;
    return !(guard->outer_done && guard->down_length == 0);
}

static gboolean
relay_dispatch(GSource *base, GSourceFunc callback, gpointer data)
{
    relay_source *source = reinterpret_cast<relay_source *>(base);
    event_broker_guard *guard = static_cast<event_broker_guard *>(data);
    GIOCondition inner = g_source_query_unix_fd(base, source->inner_tag);
    GIOCondition outer = source->outer_tag ? g_source_query_unix_fd(base, source->outer_tag) : (GIOCondition)0;
    if (!relay_step(guard, inner, outer)) {
        relay_close(guard);
        return G_SOURCE_REMOVE;
    }
    update_conditions(guard);
    return G_SOURCE_CONTINUE;
}

static GSourceFuncs relay_funcs = {NULL, NULL, relay_dispatch, NULL, NULL, NULL};

static gboolean
accept_ready(gint fd, GIOCondition condition, gpointer data)
{
    event_broker_guard *guard = static_cast<event_broker_guard *>(data);
    int inner = accept4(fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (inner < 0)
        return G_SOURCE_CONTINUE;
    relay_close(guard);   /* the library gave up the one before */
    guard->inner = inner;
    guard->state = RELAY_REQUEST;
    guard->budget = BUDGET_MAX;
    guard->refilled_at = g_get_monotonic_time();
    guard->received = 0;
    guard->relay = reinterpret_cast<relay_source *>(g_source_new(&relay_funcs, sizeof(relay_source)));
    g_source_set_callback(&guard->relay->base, NULL, guard, NULL);
    guard->relay->inner_tag = g_source_add_unix_fd(&guard->relay->base, inner, G_IO_IN);
    g_source_attach(&guard->relay->base, guard->context);
    return G_SOURCE_CONTINUE;
}

event_broker_guard *
event_broker_guard_new(const event_broker_address *address, GMainContext *context)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NULL;
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr *)&local, &length) != 0) {
        close(fd);
        return NULL;
    }
    event_broker_guard *guard = g_new0(event_broker_guard, 1);
    guard->context = context;
    guard->host = g_strdup(address->host);
    guard->port = address->port;
    guard->listen_fd = fd;
    guard->inner = guard->outer = -1;
    g_snprintf(guard->proxy, sizeof guard->proxy, "http://127.0.0.1:%d", ntohs(local.sin_port));
    g_snprintf(guard->tls_proxy, sizeof guard->tls_proxy, "https://127.0.0.1:%d", ntohs(local.sin_port));
    guard->listening = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(guard->listening, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)(void)>(accept_ready)),
                          guard, NULL);
    g_source_attach(guard->listening, context);
    return guard;
}

const char *
event_broker_guard_proxy(event_broker_guard *guard, gboolean tls)
{
    return tls ? guard->tls_proxy : guard->proxy;
}

void
event_broker_guard_free(event_broker_guard *guard)
{
    if (!guard)
        return;
    /* The library may be waiting for the proxy's answer, holding its own
     * lock (which the connection's end then waits for): everyone it may be
     * waiting on is told no, the relay's and those still in the backlog. */
    if (guard->relay && guard->state == RELAY_REQUEST)
        refuse_request(guard);
    relay_close(guard);
    int waiting;
    while ((waiting = accept4(guard->listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        guard->inner = waiting;
        refuse_request(guard);
        close(waiting);
        guard->inner = -1;
    }
    g_source_destroy(guard->listening);
    g_source_unref(guard->listening);
    close(guard->listen_fd);
    g_free(guard->host);
    g_free(guard);
}
