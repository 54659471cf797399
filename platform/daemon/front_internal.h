/* The front's own records, shared by its files: the loops (front.cpp),
 * the connection state machine (front_connection.cpp), the deadlines
 * (front_timers.cpp) and the listeners and TLS set-up (front_listen.cpp).
 *
 * Each loop is one thread with one epoll set; a connection belongs to one
 * loop for its whole life and is touched on that loop's thread only.  What
 * the loops share (the counts behind MaxConnections and
 * MaxConnectionsPerPeer, the refusal log) is under its own lock or atomic.
 */
#ifndef WSD_DAEMON_FRONT_INTERNAL_H
#define WSD_DAEMON_FRONT_INTERNAL_H

#include <glib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "config.h"
#include "http_request.h"
#include "workers.h"
#include "stream.h"

/* What an epoll event's pointer points at: every watched record opens
 * with one of these. */
typedef enum {
    FRONT_WATCH_CONNECTION,
    FRONT_WATCH_LISTENER,
    FRONT_WATCH_CALLS,
} front_watch;

/* The states of a connection.  Each has one row in the state table
 * (front_connection.cpp): its deadline and what its timeout does. */
typedef enum {
    CONN_HANDSHAKE,   /* TLS handshake in progress */
    CONN_IDLE,        /* between requests, nothing of the next one read */
    CONN_READING,     /* reading a request */
    CONN_BUSY,        /* the request is being served (on the loop or a worker) */
    CONN_WRITING,     /* writing a reply or a refusal */
    CONN_LINGER,      /* reply written, write side shut, draining input */
    CONN_STREAM,      /* the reply goes on as a stream (front_stream.cpp) */
    CONN_CLOSED,      /* socket closed; the record goes at the end of the turn */
    CONN_STATES
} conn_state;

typedef struct wsd_connection wsd_connection;
typedef struct front_loop front_loop;

/* The queues of each loop's connections that may give way to a newcomer
 * when there is no room, each longest waiting first: those that have not
 * earned their place (still in the TLS handshake, still sending their
 * request) before those idle between requests. */
typedef enum {
    ROOM_HANDSHAKE,
    ROOM_REQUEST,
    ROOM_IDLE,
    ROOM_QUEUES
} room_queue;

/* The socket's read and write, plain or TLS, chosen once at accept.
 * Both return bytes moved, 0 at the peer's end (recv only), -1 when it
 * would block (with the condition to wait for in @want), -2 on an error. */
typedef struct {
    gssize (*recv)(wsd_connection *conn, guint8 *buffer, gsize size, GIOCondition *want);
    gssize (*send)(wsd_connection *conn, const guint8 *bytes, gsize size, GIOCondition *want);
} front_io;

typedef struct {
    front_watch watch;   /* FRONT_WATCH_LISTENER */
    int fd;
    gboolean tls;
    int loop;            /* the index of the loop that watches it */
    char *url;           /* "http://127.0.0.1:8080/" */
} wsd_listener;

/* A peer address with open connections, shared by every loop (under
 * front.peers_lock). */
typedef struct {
    char *address;       /* owned; also the key of front.peers */
    int connections;
    int handshakes;      /* of those, TLS handshakes in progress */
} wsd_peer;

struct wsd_connection {
    front_watch watch;          /* FRONT_WATCH_CONNECTION */
    front_loop *loop;           /* (transfer none) its loop, for life */
    int fd;
    SSL *ssl;                   /* owned; NULL on plain listeners */
    const front_io *io;
    conn_state state;
    guint32 watched;            /* epoll events asked for; 0: not in the epoll set */
    GList all_link;             /* in loop->all */
    GList room_link;            /* in loop->room[room] */
    int room;                   /* room_queue it is in, -1: none */
    gboolean handshaking;       /* counted in front.handshakes and peer->handshakes */
    wsd_peer *peer;             /* (transfer none) */
    int peer_port;
    char *base;                 /* owned: "http://127.0.0.1:8080", what the client reached */
    wsd_http_request *request;  /* owned: the request being read, NULL between requests */
    GByteArray *pending;        /* owned: bytes read past the request, NULL if none */
    GByteArray *out;            /* owned: being written, NULL if nothing */
    gsize out_done;
    gboolean close_after;       /* close once @out is written */
    int served;                 /* requests answered */
    gint64 since;               /* start of the current state (monotonic us) */
    gint64 last_input;          /* the latest bytes of the request being read */
    gint64 deadline;            /* the timer's: when to look at it next, 0: none */
    int timer_index;            /* in loop->timers, -1: none */
    wsd_stream *stream;         /* owned: the reply goes on as this stream; NULL: none */
};

/* A call handed to a loop from another thread. */
typedef struct {
    void (*function)(front_loop *loop, gpointer data);
    gpointer data;
} front_call;

struct front_loop {
    front_watch watch;          /* FRONT_WATCH_CALLS: the wake-up descriptor's */
    int index;
    GThread *thread;
    int epoll;
    /* Calls other threads hand to the loop (finished jobs, new
     * connections, stop, quit): a queue under a plain lock and one
     * eventfd in the epoll set that wakes the loop. */
    GMutex calls_lock;
    GQueue calls;               /* front_call *, owned; under calls_lock */
    int calls_wake;             /* eventfd */
    gboolean quit;
    gint64 now;                 /* monotonic us, read once a turn */
    GPtrArray *closed;          /* wsd_connection *, closed in this turn, freed at its end */
    GQueue ready;               /* wsd_request_job *, owned: complete requests not yet served */
    GQueue all;                 /* wsd_connection *, in accept order */
    GQueue room[ROOM_QUEUES];   /* wsd_connection *, longest waiting first */
    /* When the head of each room queue entered it (monotonic us), 0: the
     * queue is empty.  Read by the loop that accepts, to pick whose
     * connection makes room; under room_lock. */
    GMutex room_lock;
    gint64 room_oldest[ROOM_QUEUES];
    GPtrArray *timers;          /* wsd_connection *: a binary heap by deadline */
    /* Connections it owns (atomic: written by the loop, read by the loop
     * that accepts, to hand a newcomer to the least loaded). */
    int load;
    guint8 read_buffer[65536];
};

/* The front's shared settings and state. */
typedef struct {
    front_loop **loops;
    int n_loops;
    GPtrArray *listeners;       /* wsd_listener *, owned: a socket of each address for each loop */
    SSL_CTX *tls;               /* owned; NULL without https listeners */
    int stopping;               /* atomic */
    int active;                 /* atomic: open connections, all loops */
    int handshakes;             /* atomic: TLS handshakes in progress, all loops */
    int max_connections;
    int max_per_peer;
    int max_handshakes;
    int max_handshakes_per_peer;
    /* microseconds */
    gint64 header_timeout, request_timeout, recv_timeout, idle_timeout, send_timeout, linger;
    int max_keep_alive;
    int loop_share;             /* FrontLoopShare */
    gsize max_request;
    GMutex peers_lock;
    GHashTable *peers;          /* address -> wsd_peer *, owned; under peers_lock */
    GMutex refusals_lock;
    GHashTable *refusals;       /* "peer reason" -> count; under refusals_lock */
} front_shared;

extern front_shared front;

/* front.cpp */
void front_log_refusal(const char *peer, int status, const char *reason);
void front_peer_release(wsd_peer *peer);
void front_handshake_release(wsd_peer *peer, gboolean keep_place);
void front_call_push(front_loop *loop, void (*function)(front_loop *, gpointer), gpointer data);
void front_room_published(front_loop *loop, room_queue queue);
/* A connection that has taken at least this long over its handshake or
 * its request may give way to a newcomer. */
#define FRONT_UNEARNED_GRACE (G_TIME_SPAN_SECOND)

/* front_connection.cpp: the state machine, on @conn's loop */
/* @handshaking: a TLS connection whose handshake is counted already. */
wsd_connection *front_connection_new(front_loop *loop, int fd, wsd_peer *peer, int peer_port,
                                     gboolean handshaking);
void front_connection_ready(wsd_connection *conn);          /* epoll says the socket is ready */
void front_connection_expired(wsd_connection *conn);        /* its deadline passed */
void front_connection_close(wsd_connection *conn);
/* Closes @conn to make room: its place in MaxConnections, and in the
 * handshakes when @keep_handshake, pass to the caller's newcomer. */
void front_connection_give_way(wsd_connection *conn, gboolean keep_slot, gboolean keep_handshake);
gboolean front_connection_closes_at_stop(const wsd_connection *conn);
void front_serve_ready(front_loop *loop);
void front_reap_closed(front_loop *loop);
GByteArray *front_refusal_bytes(int status, gboolean retry_after);
/* For the states kept in files of their own: asks for @condition on the
 * socket (none: out of the epoll set), and enters @state. */
void front_connection_watch(wsd_connection *conn, GIOCondition condition);
void front_connection_enter(wsd_connection *conn, conn_state state);
/* Writes what is left of conn->out: TRUE once all of it went (conn->out
 * freed); FALSE with *@want the condition to wait for when the socket is
 * full, or with *@want 0 once the connection was closed on an error. */
gboolean front_connection_send_out(wsd_connection *conn, GIOCondition *want);

/* front_stream.cpp: a reply that goes on as a stream, on @conn's loop */
/* The reply @header (transfer full) opens @stream (transfer full). */
void front_stream_begin(wsd_connection *conn, wsd_stream *stream, GByteArray *header);
void front_stream_ready(wsd_connection *conn);     /* the socket is ready */
void front_stream_end(wsd_connection *conn);       /* at the close */

/* front_timers.cpp: each loop's deadlines, a binary heap */
void front_timer_set(front_loop *loop, wsd_connection *conn, gint64 deadline); /* 0: none */
/* Milliseconds until the next deadline, -1: none. */
int front_timer_wait(front_loop *loop);
/* Returns: (transfer none) a connection whose deadline is at or before
 * @now, taken out of the heap; NULL when none. */
wsd_connection *front_timer_take_due(front_loop *loop, gint64 now);

/* front_listen.cpp */
gboolean front_tls_setup(const wsd_config *config, GError **error);
/* Opens @loops listening sockets on @address, for loops 0 to @loops - 1. */
gboolean front_listener_open(const char *address, int loops, GError **error);
void front_listener_free(wsd_listener *listener);
char *front_address_text(const struct sockaddr_storage *address, int *port);
char *front_base_address(int fd, gboolean tls);
void front_raise_file_limit(int connections);

#endif
