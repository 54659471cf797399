/* The daemon's network front: every client socket, from accept to close.
 *
 * FrontThreads loops (by default one per core), each a thread blocked in
 * its own epoll set, own a share of the connections.  Each loop has a
 * listening socket of its own on every address (SO_REUSEPORT: the kernel
 * spreads the connections over them); it accepts, takes the connection's
 * place in the limits and keeps the connection for its whole life, or
 * hands it to a loop that is below its share, two a loop while there are
 * few (loop_to_take); the loop that owns a connection keeps it
 * (front_connection.cpp: TLS handshake, reading each request whole,
 * serving it, writing the reply).  All sockets are non-blocking, so an
 * idle keep-alive connection, a request that trickles in and a client
 * that reads its reply slowly or never cost a socket and a small record,
 * never a thread.  Each loop serves the requests complete on its
 * connections itself; what may wait or reaches outside the process goes
 * to the worker pool (workers.cpp), whose reply comes back to the loop.
 *
 * Limits, from the configuration, hold over all loops together:
 * MaxConnections, MaxConnectionsPerPeer, MaxTLSHandshakes and
 * MaxTLSHandshakesPerPeer (when there is no room, a connection of any
 * loop gives way: see "making room" below).  The deadlines
 * (HeaderTimeout, RequestTimeout, RecvTimeout, IdleTimeout, SendTimeout)
 * are each loop's timers, one per connection.  Refusals are HTTP answers
 * written by the front, logged once per peer and reason.
 * A reply that opens a stream (the console's Server-Sent Events) keeps its
 * connection on its loop without a worker (front_stream.cpp); a stream is
 * never made to give way.
 *
 * main() starts and stops the front from its thread: the stop closes the
 * listeners and every connection that has no request with a worker; the
 * others close once their reply is written.
 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wsd.h"
#include "front.h"
#include "front_internal.h"
#include "counts.h"
#include "daemon_error.h"

/* A closing connection reads what the client still sends for this long,
 * so that its last answer is not lost to a reset. */
#define LINGER_SECONDS 2
/* Refusal log entries kept; past that the record starts again. */
#define REFUSALS_REMEMBERED 4096
/* Events taken from the epoll set in one turn. */
#define EVENTS_PER_TURN 256

front_shared front;

static struct {
    GMutex lock;
    GCond cond;
    int loops_stopped;          /* under lock */
    GQueue waiting;             /* loop 0's: front_adoption *, owned: newcomers that found no room yet */
} control;

/* A newcomer that finds no room waits this long, looked at again this
 * often, before it is turned away: a connection of another loop that is
 * about to be idle or closed (its last reply written, its client gone)
 * counts as neither for a moment, where one thread would have seen it
 * done before the next accept. */
#define ROOM_WAIT (100 * G_TIME_SPAN_MILLISECOND)
#define ROOM_RETRY_MS 5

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

/* ---- what the loops share ---------------------------------------------------------- */

/* Logs the first refusal of each peer and reason; later ones are counted. */
void
front_log_refusal(const char *peer, int status, const char *reason)
{
    wsd_count_refusal(reason);
    g_autofree char *key = g_strdup_printf("%s %d %s", peer, status, reason);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&front.refusals_lock);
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

/* Counts one more connection of @address, and one more TLS handshake
 * when @tls, unless it has its MaxConnectionsPerPeer (or its
 * MaxTLSHandshakesPerPeer).  Returns: (transfer none) the peer, or NULL
 * with @refusal set (transfer none). */
static wsd_peer *
peer_take(char *address, gboolean tls, const char **refusal)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&front.peers_lock);
    wsd_peer *peer = static_cast<wsd_peer *>(g_hash_table_lookup(front.peers, address));
    if (peer && peer->connections >= front.max_per_peer) {
        *refusal = "too many connections from this peer";
        return NULL;
    }
    if (peer && tls && peer->handshakes >= front.max_handshakes_per_peer) {
        *refusal = "too many TLS handshakes from this peer";
        return NULL;
    }
    if (!peer) {
        peer = g_new0(wsd_peer, 1);
        peer->address = g_strdup(address);
        g_hash_table_insert(front.peers, peer->address, peer);
    }
    peer->connections++;
    if (tls)
        peer->handshakes++;
    return peer;
}

void
front_peer_release(wsd_peer *peer)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&front.peers_lock);
    if (--peer->connections == 0)
        g_hash_table_remove(front.peers, peer->address);
}

/* A TLS handshake of @peer ends (done, or its connection closed); its
 * place of MaxTLSHandshakes goes too unless @keep_place (it passes to a
 * newcomer). */
void
front_handshake_release(wsd_peer *peer, gboolean keep_place)
{
    if (!keep_place)
        g_atomic_int_add(&front.handshakes, -1);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&front.peers_lock);
    peer->handshakes--;
}

/* Takes one place of @limit in the atomic @count; FALSE when all are
 * taken. */
static gboolean
place_take(int *count, int limit)
{
    int n = g_atomic_int_get(count);
    while (n < limit) {
        if (g_atomic_int_compare_and_exchange(count, n, n + 1))
            return TRUE;
        n = g_atomic_int_get(count);
    }
    return FALSE;
}

static gboolean
slot_take(void)
{
    return place_take(&front.active, front.max_connections);
}

/* ---- making room ------------------------------------------------------------------------ */

/* When there is no room for a newcomer, a connection gives way: for a
 * TLS handshake past MaxTLSHandshakes, the longest in its handshake; for
 * a place of MaxConnections, the longest still in its handshake or still
 * sending its request, then the longest idle.  A handshake or a request
 * gives way only once it has taken FRONT_UNEARNED_GRACE: a client that is
 * just starting is not pushed out by the next one (the requests of this
 * device's clients are a few KiB, there in milliseconds).  Each loop publishes when
 * the head of each of its room queues got there; the newcomer goes to the
 * loop of the one that gives way, which closes it and takes the newcomer
 * in its place. */

/* On @loop's thread, when the head of @queue changed. */
void
front_room_published(front_loop *loop, room_queue queue)
{
    GList *head = g_queue_peek_head_link(&loop->room[queue]);
    gint64 since = head ? static_cast<const wsd_connection *>(head->data)->since : 0;
    g_mutex_lock(&loop->room_lock);
    loop->room_oldest[queue] = since;
    g_mutex_unlock(&loop->room_lock);
}

/* Of the heads @oldest of one loop's room queues, the one that would give
 * way, its time in *@since; -1 for none. */
static int
room_choice(const gint64 *oldest, gboolean handshake, gint64 now, gint64 *since)
{
    int found = -1;
    *since = 0;
    for (int q = ROOM_HANDSHAKE; q <= (handshake ? ROOM_HANDSHAKE : ROOM_REQUEST); q++)
        if (oldest[q] && oldest[q] <= now - FRONT_UNEARNED_GRACE && (found < 0 || oldest[q] < *since)) {
            found = q;
            *since = oldest[q];
        }
    if (found < 0 && !handshake && oldest[ROOM_IDLE]) {
        found = ROOM_IDLE;
        *since = oldest[ROOM_IDLE];
    }
    return found;
}

/* The loop that holds the connection to give way, NULL when none may. */
static front_loop *
loop_to_make_room(gboolean handshake)
{
    gint64 now = g_get_monotonic_time();
    front_loop *found = NULL;
    gint64 found_since = 0;
    int found_queue = -1;
    for (int i = 0; i < front.n_loops; i++) {
        front_loop *loop = front.loops[i];
        gint64 oldest[ROOM_QUEUES];
        g_mutex_lock(&loop->room_lock);
        memcpy(oldest, loop->room_oldest, sizeof oldest);
        g_mutex_unlock(&loop->room_lock);
        gint64 since;
        int queue = room_choice(oldest, handshake, now, &since);
        if (queue < 0)
            continue;
        /* An unearned one before any idle one, then the longest. */
        gboolean better = !found || (queue != ROOM_IDLE && found_queue == ROOM_IDLE) ||
                          ((queue == ROOM_IDLE) == (found_queue == ROOM_IDLE) && since < found_since);
        if (better) {
            found = loop;
            found_since = since;
            found_queue = queue;
        }
    }
    return found;
}

/* On @loop's thread: the connection of its own that gives way, NULL when
 * none may. */
static wsd_connection *
local_to_make_room(front_loop *loop, gboolean handshake)
{
    gint64 oldest[ROOM_QUEUES];
    for (int q = 0; q < ROOM_QUEUES; q++) {
        GList *head = g_queue_peek_head_link(&loop->room[q]);
        oldest[q] = head ? static_cast<const wsd_connection *>(head->data)->since : 0;
    }
    gint64 since;
    int queue = room_choice(oldest, handshake, g_get_monotonic_time(), &since);
    return queue < 0 ? NULL : static_cast<wsd_connection *>(g_queue_peek_head(&loop->room[queue]));
}

/* ---- calls handed to a loop ------------------------------------------------------------- */

static void
loop_wake(front_loop *loop)
{
    guint64 one = 1;
    while (write(loop->calls_wake, &one, sizeof one) < 0 && errno == EINTR)
        ;
}

/* Any thread: @function(@loop, @data) runs on @loop's thread, after the
 * calls handed over before it. */
void
front_call_push(front_loop *loop, void (*function)(front_loop *, gpointer), gpointer data)
{
    front_call *call = g_new(front_call, 1);
    call->function = function;
    call->data = data;
    gboolean was_empty;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&loop->calls_lock);
        was_empty = g_queue_is_empty(&loop->calls);
        g_queue_push_tail(&loop->calls, call);
    }
    /* One wake-up for a batch: the loop empties the whole queue. */
    if (was_empty)
        loop_wake(loop);
}

static void
calls_run(front_loop *loop)
{
    guint64 count;
    while (read(loop->calls_wake, &count, sizeof count) < 0 && errno == EINTR)
        ;
    GQueue batch = G_QUEUE_INIT;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&loop->calls_lock);
        batch = loop->calls;
        g_queue_init(&loop->calls);
    }
    while (front_call *call = static_cast<front_call *>(g_queue_pop_head(&batch))) {
        call->function(loop, call->data);
        g_free(call);
    }
}

/* ---- accepting ------------------------------------------------------------------------------ */

/* Turns away a connection that gets no room, without waiting for
 * anything: a plain connection with 503, a TLS one with a close (a TLS
 * client cannot read a plaintext answer). */
static void
refuse_at_once(int fd, gboolean tls, const char *peer, const char *reason)
{
    front_log_refusal(peer, tls ? 0 : 503, reason);
    if (!tls) {
        g_autoptr(GByteArray) bytes = front_refusal_bytes(503, TRUE);
        if (send(fd, bytes->data, bytes->len, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            /* It goes without an answer. */
        }
        shutdown(fd, SHUT_WR);
    }
    close(fd);
}

/* A connection accepted on loop 0 for another loop. */
typedef struct {
    int fd;
    wsd_peer *peer;          /* (transfer full): its counts taken */
    int port;
    gboolean tls;
    gboolean need_slot;      /* no place of MaxConnections taken: one that gives way passes its own */
    gboolean need_handshake; /* no place of MaxTLSHandshakes taken: likewise */
    gint64 until;            /* how long it may wait for room */
    gboolean counted;        /* in the load of the loop it was sent to (loop_to_take) */
} front_adoption;

static void wait_for_room(front_loop *loop, gpointer data);

/* Turns the newcomer away (@reason NULL: closed without a word) and
 * gives back what it had taken. */
static void
adoption_refuse(front_adoption *adoption, const char *reason)
{
    if (reason)
        refuse_at_once(adoption->fd, adoption->tls, adoption->peer->address, reason);
    else
        close(adoption->fd);
    if (!adoption->need_slot)
        g_atomic_int_add(&front.active, -1);
    if (adoption->tls)
        front_handshake_release(adoption->peer, adoption->need_handshake);
    front_peer_release(adoption->peer);
}

/* On @loop's thread: takes the accepted connection @data (transfer full). */
static void
adopt(front_loop *loop, gpointer data)
{
    g_autofree front_adoption *adoption = static_cast<front_adoption *>(data);
    if (wsd_server_stopping()) {
        if (adoption->counted)
            g_atomic_int_add(&loop->load, -1);
        adoption_refuse(adoption, NULL);
        return;
    }
    if (adoption->need_slot || adoption->need_handshake) {
        wsd_connection *victim = local_to_make_room(loop, adoption->need_handshake);
        if (victim) {
            front_connection_give_way(victim, adoption->need_slot,
                                      adoption->need_handshake && victim->handshaking);
        } else if ((adoption->need_slot && !slot_take()) ||
                   (adoption->need_handshake && !place_take(&front.handshakes, front.max_handshakes))) {
            /* What would have given way is busy now (when it closed
             * instead, its place is free and taken above): the newcomer
             * waits on loop 0 again. */
            front_call_push(front.loops[0], wait_for_room, g_steal_pointer(&adoption));
            return;
        }
    }
    if (!adoption->counted)
        g_atomic_int_inc(&loop->load);
    front_connection_new(loop, adoption->fd, adoption->peer, adoption->port, adoption->tls);
}

/* On @loop's thread: closes its longest idle connection, to free a
 * descriptor. */
static void
evict_one(front_loop *loop, gpointer data)
{
    GList *oldest = g_queue_peek_head_link(&loop->room[ROOM_IDLE]);
    if (oldest)
        front_connection_close(static_cast<wsd_connection *>(oldest->data));
}

static front_loop *
loop_with_oldest_idle(void)
{
    front_loop *found = NULL;
    gint64 oldest = 0;
    for (int i = 0; i < front.n_loops; i++) {
        front_loop *loop = front.loops[i];
        g_mutex_lock(&loop->room_lock);
        gint64 since = loop->room_oldest[ROOM_IDLE];
        g_mutex_unlock(&loop->room_lock);
        if (since && (!oldest || since < oldest)) {
            oldest = since;
            found = loop;
        }
    }
    return found;
}

/* The loop that takes a newcomer accepted on @loop, which has room: the
 * kernel spreads connections over the loops' listeners by a hash of their
 * addresses, which may put several kept-alive clients on one loop while
 * others have none, or each of a few clients on a loop of its own.  Each
 * loop's share is the connections per loop, at least FrontLoopShare
 * (front.loop_share): a loop that serves two kept-alive clients often
 * finds the next request there when it has written a reply, where a loop
 * of one client is woken for every request.  Measured with 8 clients on 15
 * loops (bench/round_trip_bench.cpp), two a loop against one: about 1.15x
 * the requests per second at 0.75x the CPU per request; three a loop is
 * slower than either.  A
 * loop below its share that has some keeps the newcomer, else the fullest
 * loop below its share takes it (an empty one only when every loop with
 * connections is full), else the least loaded.  The newcomer is counted
 * in the load of the loop picked at once (and the pick made again when
 * that load moved meanwhile), so loops accepting at the same moment see
 * each other's newcomers. */
static front_loop *
loop_to_take(front_loop *loop)
{
    for (;;) {
        int own = g_atomic_int_get(&loop->load);
        int total = 1;
        for (int i = 0; i < front.n_loops; i++)
            total += g_atomic_int_get(&front.loops[i]->load);
        int share = MAX(front.loop_share, (total + front.n_loops - 1) / front.n_loops);
        front_loop *target = loop;
        int seen = own;
        if (own <= 0 || own >= share) {
            front_loop *fullest = NULL, *least = loop;
            int fullest_load = 0, least_load = own;
            for (int i = 0; i < front.n_loops; i++) {
                int load = g_atomic_int_get(&front.loops[i]->load);
                if (load > fullest_load && load < share) {
                    fullest = front.loops[i];
                    fullest_load = load;
                }
                if (load < least_load) {
                    least = front.loops[i];
                    least_load = load;
                }
            }
            if (fullest) {
                target = fullest;
                seen = fullest_load;
            } else if (own >= share) {
                target = least;
                seen = least_load;
            }
        }
        /* The newcomer counts in its loop's load from here, so that the
         * next newcomer, on any loop, sees it. */
        if (g_atomic_int_compare_and_exchange(&target->load, seen, seen + 1))
            return target;
    }
}

/* Sends the newcomer @adoption (copied) to the loop that has room for it.
 * FALSE when none has yet. */
static gboolean
adoption_place(front_loop *loop, front_adoption *adoption)
{
    if (adoption->need_slot && slot_take())
        adoption->need_slot = FALSE;
    if (adoption->need_handshake && place_take(&front.handshakes, front.max_handshakes))
        adoption->need_handshake = FALSE;
    front_loop *target;
    if (!adoption->need_slot && !adoption->need_handshake) {
        target = loop_to_take(loop);
        adoption->counted = TRUE;
    } else {
        target = loop_to_make_room(adoption->need_handshake);
        if (!target)
            return FALSE;
        adoption->counted = FALSE;
    }
    if (target == loop)
        adopt(loop, g_memdup2(adoption, sizeof *adoption));
    else
        front_call_push(target, adopt, g_memdup2(adoption, sizeof *adoption));
    return TRUE;
}

/* On loop 0: @data (transfer full), a front_adoption, waits for room. */
static void
wait_for_room(front_loop *loop, gpointer data)
{
    g_queue_push_tail(&control.waiting, data);
}

/* On loop 0, each turn while newcomers wait for room. */
static void
waiting_retry(front_loop *loop)
{
    for (GList *l = control.waiting.head; l;) {
        GList *next = l->next;
        front_adoption *waiting = static_cast<front_adoption *>(l->data);
        gboolean stopping = wsd_server_stopping();
        if (stopping || !adoption_place(loop, waiting)) {
            if (!stopping && loop->now < waiting->until) {
                l = next;
                continue;
            }
            adoption_refuse(waiting, stopping ? NULL
                                     : waiting->need_handshake ? "too many TLS handshakes"
                                                               : "too many connections");
        }
        g_queue_delete_link(&control.waiting, l);
        g_free(waiting);
        l = next;
    }
}

static void
accept_one(front_loop *loop, wsd_listener *listener, int fd, const struct sockaddr_storage *address)
{
    int port = 0;
    g_autofree char *peer_text = front_address_text(address, &port);
    if (wsd_server_stopping()) {
        close(fd);
        return;
    }
    const char *refusal = NULL;
    wsd_peer *peer = peer_take(peer_text, listener->tls, &refusal);
    if (!peer) {
        refuse_at_once(fd, listener->tls, peer_text, refusal);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    front_adoption adoption = {fd, peer, port, listener->tls, TRUE, listener->tls, loop->now + ROOM_WAIT, FALSE};
    if (adoption_place(loop, &adoption))
        return;
    /* Newcomers wait on loop 0. */
    if (loop == front.loops[0])
        wait_for_room(loop, g_memdup2(&adoption, sizeof adoption));
    else
        front_call_push(front.loops[0], wait_for_room, g_memdup2(&adoption, sizeof adoption));
}

static void
listener_ready(front_loop *loop, wsd_listener *listener)
{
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
                front_loop *target = loop_with_oldest_idle();
                if (target == loop) {
                    evict_one(loop, NULL);
                    continue;
                }
                if (target)
                    front_call_push(target, evict_one, NULL);
                else
                    g_warning("accept on %s: %s", listener->url, g_strerror(errno));
            }
            break;
        }
        accept_one(loop, listener, s, &address);
    }
}

/* ---- the loop ---------------------------------------------------------------------------------- */

static void
watch_add(front_loop *loop, int fd, gpointer record)
{
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = record;
    epoll_ctl(loop->epoll, EPOLL_CTL_ADD, fd, &event);
}

/* Each turn: the sockets that are ready, the calls handed over, the
 * deadlines that passed, then the requests that became complete. */
static gpointer
loop_main(gpointer data)
{
    front_loop *loop = static_cast<front_loop *>(data);
    struct epoll_event events[EVENTS_PER_TURN];
    while (!loop->quit) {
        /* Requests left for the next turn (pipelined ones) do not wait. */
        int wait = g_queue_is_empty(&loop->ready) ? front_timer_wait(loop) : 0;
        if (loop->index == 0 && !g_queue_is_empty(&control.waiting) && (wait < 0 || wait > ROOM_RETRY_MS))
            wait = ROOM_RETRY_MS;
        int n = epoll_wait(loop->epoll, events, EVENTS_PER_TURN, wait);
        loop->now = g_get_monotonic_time();
        for (int i = 0; i < n; i++) {
            front_watch *watch = static_cast<front_watch *>(events[i].data.ptr);
            switch (*watch) {
            case FRONT_WATCH_CONNECTION: {
                wsd_connection *conn = reinterpret_cast<wsd_connection *>(watch);
                front_connection_ready(conn);
                break;
            }
            case FRONT_WATCH_LISTENER:
                listener_ready(loop, reinterpret_cast<wsd_listener *>(watch));
                break;
            case FRONT_WATCH_CALLS:
                calls_run(loop);
                break;
            }
        }
        while (wsd_connection *conn = front_timer_take_due(loop, loop->now))
            front_connection_expired(conn);
        if (loop->index == 0 && !g_queue_is_empty(&control.waiting))
            waiting_retry(loop);
        front_serve_ready(loop);
        front_reap_closed(loop);
    }
    return NULL;
}

static front_loop *
loop_new(int index, GError **error)
{
    front_loop *loop = g_new0(front_loop, 1);
    loop->watch = FRONT_WATCH_CALLS;
    loop->index = index;
    g_mutex_init(&loop->calls_lock);
    g_mutex_init(&loop->room_lock);
    loop->closed = g_ptr_array_new();
    loop->timers = g_ptr_array_new();
    loop->epoll = epoll_create1(EPOLL_CLOEXEC);
    loop->calls_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->epoll < 0 || loop->calls_wake < 0) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "front loop: %s", g_strerror(errno));
        return loop;
    }
    watch_add(loop, loop->calls_wake, loop);
    return loop;
}

static void
loop_free(front_loop *loop)
{
    if (loop->epoll >= 0)
        close(loop->epoll);
    if (loop->calls_wake >= 0)
        close(loop->calls_wake);
    while (front_call *call = static_cast<front_call *>(g_queue_pop_head(&loop->calls)))
        g_free(call);
    g_ptr_array_unref(loop->closed);
    g_ptr_array_unref(loop->timers);
    g_mutex_clear(&loop->calls_lock);
    g_mutex_clear(&loop->room_lock);
    g_free(loop);
}

/* ---- start and stop ------------------------------------------------------------------------------ */

gboolean
wsd_server_start(const wsd_config *config, GError **error)
{
    front.max_connections = config->max_connections;
    front.max_per_peer = config->max_connections_per_peer;
    front.max_handshakes = config->max_tls_handshakes;
    front.max_handshakes_per_peer = config->max_tls_handshakes_per_peer;
    front.header_timeout = (gint64)config->header_timeout * G_TIME_SPAN_SECOND;
    front.request_timeout = (gint64)config->request_timeout * G_TIME_SPAN_SECOND;
    front.recv_timeout = (gint64)config->recv_timeout * G_TIME_SPAN_SECOND;
    front.idle_timeout = (gint64)config->idle_timeout * G_TIME_SPAN_SECOND;
    front.send_timeout = (gint64)config->send_timeout * G_TIME_SPAN_SECOND;
    front.linger = LINGER_SECONDS * G_TIME_SPAN_SECOND;
    front.max_keep_alive = config->max_keep_alive;
    front.loop_share = MAX(config->front_loop_share, 1);
    front.max_request = config->max_request_bytes;
    front.listeners = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(front_listener_free));
    front.peers = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, [](gpointer p) {
        wsd_peer *peer = static_cast<wsd_peer *>(p);
        g_free(peer->address);
        g_free(peer);
    });
    front.refusals = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    front_raise_file_limit(config->max_connections);

    if (config->listen->len == 0) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "no listen address configured");
        return FALSE;
    }
    if (!front_tls_setup(config, error))
        return FALSE;
    front.n_loops = config->front_threads > 0 ? config->front_threads : (int)g_get_num_processors();
    front.n_loops = MAX(front.n_loops, 1);
    for (guint i = 0; i < config->listen->len; i++)
        if (!front_listener_open(static_cast<char *>(config->listen->pdata[i]), front.n_loops, error))
            return FALSE;
    if (!wsd_workers_start(config, error))
        return FALSE;

    front.loops = g_new0(front_loop *, front.n_loops);
    for (int i = 0; i < front.n_loops; i++) {
        front.loops[i] = loop_new(i, error);
        if (error && *error)
            return FALSE;
    }
    for (guint i = 0; i < front.listeners->len; i++) {
        wsd_listener *listener = static_cast<wsd_listener *>(front.listeners->pdata[i]);
        watch_add(front.loops[listener->loop], listener->fd, listener);
    }
    for (int i = 0; i < front.n_loops; i++) {
        g_autofree char *name = g_strdup_printf("front-%d", i);
        front.loops[i]->thread = g_thread_new(name, loop_main, front.loops[i]);
    }
    for (guint i = 0; i < front.listeners->len; i++) {
        const wsd_listener *listener = static_cast<wsd_listener *>(front.listeners->pdata[i]);
        if (listener->loop == 0)
            g_message("listening on %s", listener->url);
    }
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

/* On each loop's thread: closes the listeners (loop 0's) and every
 * connection that no worker holds. */
static void
stop_loop(front_loop *loop, gpointer data)
{
    /* Requests complete but not served go on now, while the pool is
     * still there. */
    front_serve_ready(loop);
    /* Its own listeners close here; the records go at the end. */
    for (guint i = 0; i < front.listeners->len; i++) {
        wsd_listener *listener = static_cast<wsd_listener *>(front.listeners->pdata[i]);
        if (listener->loop == loop->index && listener->fd >= 0) {
            epoll_ctl(loop->epoll, EPOLL_CTL_DEL, listener->fd, NULL);
            close(listener->fd);
            listener->fd = -1;
        }
    }
    if (loop->index == 0)
        waiting_retry(loop);   /* turned away, as stopping */
    for (GList *l = loop->all.head; l;) {
        wsd_connection *conn = static_cast<wsd_connection *>(l->data);
        l = l->next;
        if (front_connection_closes_at_stop(conn))
            front_connection_close(conn);
    }
    front_reap_closed(loop);
    g_mutex_lock(&control.lock);
    control.loops_stopped++;
    g_cond_signal(&control.cond);
    g_mutex_unlock(&control.lock);
}

void
wsd_server_stop_accepting(void)
{
    if (!front.listeners)
        return;
    g_atomic_int_set(&front.stopping, 1);
    if (!front.loops) {
        g_clear_pointer(&front.listeners, g_ptr_array_unref);
        return;
    }
    for (int i = 0; i < front.n_loops; i++)
        front_call_push(front.loops[i], stop_loop, NULL);
    g_mutex_lock(&control.lock);
    while (control.loops_stopped < front.n_loops)
        g_cond_wait(&control.cond, &control.lock);
    g_mutex_unlock(&control.lock);
}

static void
quit_loop(front_loop *loop, gpointer data)
{
    /* What is left (connections still writing) closes now. */
    while (loop->all.head)
        front_connection_close(static_cast<wsd_connection *>(loop->all.head->data));
    front_reap_closed(loop);
    loop->quit = TRUE;
}

void
wsd_server_join(void)
{
    wsd_workers_join();
    for (int i = 0; front.loops && i < front.n_loops; i++) {
        front_loop *loop = front.loops[i];
        if (!loop->thread)
            continue;
        /* After the replies that the workers handed back: they are ahead
         * of it in the queue. */
        front_call_push(loop, quit_loop, NULL);
        g_thread_join(g_steal_pointer(&loop->thread));
    }
    for (int i = 0; front.loops && i < front.n_loops; i++)
        if (front.loops[i])
            loop_free(front.loops[i]);
    g_clear_pointer(&front.loops, g_free);
    g_clear_pointer(&front.listeners, g_ptr_array_unref);
    g_clear_pointer(&front.peers, g_hash_table_unref);
    g_clear_pointer(&front.refusals, g_hash_table_unref);
    g_clear_pointer(&front.tls, SSL_CTX_free);
}
