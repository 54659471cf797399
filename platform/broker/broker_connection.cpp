/* One broker connection: the device as an MQTT client of one broker entry.
 *
 * Three kinds of thread meet here:
 *   - the framework's dispatch thread delivers events and withdrawals to
 *     the connection's subscription; it only turns them into publications
 *     and queues them (bounded: the oldest go first, counted), so it never
 *     waits for a broker;
 *   - the MQTT library's own threads call the connect, connection-lost and
 *     disconnect callbacks; they only post a notice to the connection's
 *     main context.  They also report each publication written (QoS 0) or
 *     acknowledged (QoS 1 and 2), and then hand over the next queued
 *     publications themselves (see REFILL_AT), so that a stream of events
 *     costs no wake-up of another thread;
 *   - the connection's thread (a wsd_loop_thread) runs that context: it
 *     connects, reconnects
 *     with a growing back-off, keeps the status and hands the queued
 *     publications to the library once connected (one hand-over at a time,
 *     whichever thread makes it, so they go out in their order).  After every connect it
 *     asks the framework for the current state of every matching property
 *     again, so the broker's retained states are right after an outage.
 *     Each state goes out once: a state the connection queued since it
 *     was last connected (the first states at the subscription, the
 *     changes during an outage) is not queued again by the refresh.
 *
 * Whatever the broker does, what the device holds for it stays bounded:
 * the queue (QueueLimit) plus at most MAX_IN_FLIGHT publications handed
 * to the library and not yet acknowledged (written, for QoS 0).  One of
 * them unacknowledged for longer than the keep-alive counts the connection
 * as lost (a broker that went silent, or stopped reading): it is ended,
 * logged once with the count, and made again.  Publications that were in
 * flight when a connection ended go back to the queue, in their order, and
 * are sent again on the next connection: QoS 1 and 2 are delivered at
 * least once.  The back-off starts again at 1 s only after a connection has
 * stayed up backoff_reset_seconds; a failure that repeats is logged once,
 * then counted.
 *
 * lock guards queue, resend, in_flight, completed, states, status,
 * handing_over, epoch, early_written,
 * dropped and drain_pending; it is a leaf lock, taken by all three kinds of thread and
 * never held while calling out.
 */
#include <string.h>

#include <MQTTAsync.h>

#include "broker_internal.h"
#include "tev/host.h"
#include "wsd_loop_thread.h"

/* Publications handed to the library and not yet acknowledged, at most. */
#define MAX_IN_FLIGHT 16
/* The library's thread refills the window from its completions: at QoS 0
 * (a publication written) once no more than this many are left in flight,
 * to hand over a batch, not one publication a completion; at QoS 1 and 2
 * on every acknowledgement, since a broker that holds back its
 * acknowledgements until it gets more data (Nagle's algorithm, on by
 * default in mosquitto) would stall a window that waits for half of them.
 * With more than this many in flight, what is queued waits for those
 * completions; with fewer, queuing posts a drain to the connection's
 * thread. */
#define REFILL_AT (MAX_IN_FLIGHT / 2)
/* The largest packet the device takes from a broker (announced with MQTT 5;
 * the device subscribes to nothing, so only acknowledgements come). */
#define MAX_INCOMING_PACKET 4096

/* One block: the texts follow the structure (publication_new), so that the
 * thread that frees it, not the one that made it, frees one allocation. */
typedef struct publication {
    char *topic;         /* in the block */
    char *payload;       /* in the block; NULL: a zero-byte message (a withdrawn property) */
    int payload_length;
    gboolean retained;
    guint64 sequence;    /* the order it was raised in */
} publication;

/* One publication the library holds for the connection. */
typedef struct {
    publication *p;      /* owned */
    int token;           /* the library's for it */
    gint64 sent_at;      /* monotonic */
    gboolean handing;    /* being handed over: the hand-over's alone until it settles */
} in_flight;

/* Returns: (transfer full) @topic and @payload (NULL: none) copied into
 * one block. */
static publication *
publication_new(const char *topic, const char *payload, gboolean retained)
{
    gsize topic_size = strlen(topic) + 1, payload_length = payload ? strlen(payload) : 0;
    publication *p =
        static_cast<publication *>(g_malloc(sizeof(publication) + topic_size + (payload ? payload_length + 1 : 0)));
    p->topic = reinterpret_cast<char *>(p + 1);
    memcpy(p->topic, topic, topic_size);
    p->payload = payload ? p->topic + topic_size : NULL;
    if (payload)
        memcpy(p->payload, payload, payload_length + 1);
    p->payload_length = (int)payload_length;
    p->retained = retained;
    p->sequence = 0;
    return p;
}

static void
publication_free(publication *p)
{
    g_free(p);
}

struct event_broker_connection {
    event_broker_entry *entry;         /* owned */
    event_broker_address address;      /* parsed from entry->address */
    subscribe_expression *expression;  /* owned; outlives the subscription */
    event_consumer *consumer;          /* borrowed */
    int subscription;                  /* id in consumer, 0 when none */
    int queue_limit;
    int retry_max_seconds;
    int connect_timeout;
    gboolean verify_certificates;
    char *ca_file;                     /* NULL: the system's */

    MQTTAsync client;
    event_broker_guard *guard;         /* NULL: connects directly; the connection's thread */
    gint stopping;                     /* atomic: the connection is being freed */
    wsd_loop_thread *thread;           /* owned; its mailbox refuses notices after the stop */

    int mqtt_version;                  /* 4 (3.1.1) or 5 */
    int keep_alive;
    int backoff_reset_seconds;

    GMutex lock;
    GQueue queue;                      /* publication *, oldest first */
    GHashTable *states;                /* topic -> payload (both owned): the property states
                                        * queued since the connection was last lost */
    GQueue in_flight;                  /* in_flight *, oldest first */
    GQueue resend;                     /* publication *: sent before the queue, in order; at most MAX_IN_FLIGHT + 1 */
    GHashTable *completed;             /* token -> 1 done, 2 failed: came before its in_flight was kept */
    guint64 sequence;                  /* of the last publication queued */
    event_broker_status status;
    guint64 dropped;                   /* since the last connect */
    gboolean drain_pending;            /* a drain is posted to thread */
    gboolean handing_over;             /* a batch is being handed to the library */
    guint epoch;                       /* connections ended so far */
    guint early_written;               /* QoS 0 completions before their hand-over settled */
    gint64 guard_credit;               /* atomic: credit for the guard from hand-overs on the library's
                                        * threads (event_broker_guard_share_credit) */
    guint64 published;                 /* atomic: messages handed to the library */

    /* The connection's thread only. */
    int backoff_seconds;
    GSource *retry;
    GSource *watch;                    /* while connected: the acknowledgement check */
    gint64 connected_at;               /* monotonic; 0 while not connected */
    gboolean refused;                  /* the broker refused the login last time */
    GHashTable *causes;                /* failure logged since the last steady connection -> times since */
    gboolean drops_reported_in_run;    /* a drop warning was given since the first of causes */

    /* The stop waits here for the DISCONNECT to go out. */
    GMutex done_lock;
    GCond done_cond;
    gboolean disconnect_done;
};

const char *
event_broker_status_text(event_broker_status status)
{
    switch (status) {
    case EVENT_BROKER_CONNECTED:
        return "Connected";
    case EVENT_BROKER_CONNECTING:
        return "Connecting";
    case EVENT_BROKER_OFFLINE:
    default:
        return "Offline";
    }
}

/* ---- the connection's thread -------------------------------------------- */

static void connect_now(event_broker_connection *connection);

/* One warning for the events the queue dropped since the last one.  Within
 * a run of failures only the first such warning is given; the drops after
 * it are counted on until a connection holds. */
static void
report_dropped(event_broker_connection *connection)
{
    if (g_hash_table_size(connection->causes) && connection->drops_reported_in_run)
        return;
    guint64 dropped;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
        dropped = connection->dropped;
        connection->dropped = 0;
    }
    if (dropped) {
        g_autofree char *address = wsd_log_text(connection->entry->address, 0);
        g_warning("event broker %s: %" G_GUINT64_FORMAT " event(s) dropped, the oldest first: the queue keeps %d "
                  "while the broker is away or slow", address, dropped, connection->queue_limit);
        connection->drops_reported_in_run = g_hash_table_size(connection->causes) > 0;
    }
}

/* Lock held.  Puts @p, taken from the queue and handed to the library,
 * back to be sent first, in its order.  They are not the queue's oldest to
 * drop: a publication the broker has not acknowledged is sent again. */
static void
requeue_locked(event_broker_connection *connection, publication *p)
{
    g_queue_insert_sorted(
        &connection->resend, p,
        [](gconstpointer a, gconstpointer b, gpointer) -> gint {
            guint64 x = static_cast<const publication *>(a)->sequence, y = static_cast<const publication *>(b)->sequence;
            return x < y ? -1 : x > y;
        },
        NULL);
}

/* Lock held.  Every publication in flight goes back to the queue: the
 * connection they were sent on is gone.  Returns how many. */
static guint
requeue_in_flight_locked(event_broker_connection *connection)
{
    guint count = 0;
    for (GList *l = connection->in_flight.head, *next; l; l = next) {
        next = l->next;
        in_flight *f = static_cast<in_flight *>(l->data);
        /* One being handed over is its hand-over's: it sees the epoch
         * changed and sends it again. */
        if (f->handing)
            continue;
        g_queue_delete_link(&connection->in_flight, l);
        requeue_locked(connection, f->p);
        g_free(f);
        count++;
    }
    connection->epoch++;
    connection->early_written = 0;
    g_hash_table_remove_all(connection->completed);
    return count;
}

static void schedule_drain_locked(event_broker_connection *connection);
static gboolean drain_due_locked(event_broker_connection *connection);
static void post_drain(event_broker_connection *connection);
static void refill_from_library(event_broker_connection *connection);

/* The token an in_flight has while it is being handed to the library: the
 * library's for a QoS 1 or 2 publication comes back from the hand-over. */
#define TOKEN_HANDING_OVER (-1)

/* From the library's threads: the publication of @token was acknowledged
 * (@done) or failed (the connection went before it was).  At QoS 0 every
 * token is 0 and the library completes them in the order they were handed
 * over: the oldest in flight not still being handed over is the one, and
 * one that completes before its hand-over is settled is counted in
 * early_written.  The library's thread then hands over the next ones
 * itself (refill_from_library, see REFILL_AT); a failure posts a drain. */
static void
publication_completed(event_broker_connection *connection, int token, gboolean done)
{
    gboolean qos0 = connection->entry->qos <= 0;
    in_flight *slot = NULL;
    gboolean found = FALSE, post = FALSE, refill = FALSE;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
        for (GList *l = connection->in_flight.head; l; l = l->next) {
            in_flight *f = static_cast<in_flight *>(l->data);
            if (f->token != token || f->handing)
                continue;
            g_queue_delete_link(&connection->in_flight, l);
            if (!done)
                requeue_locked(connection, f->p);
            slot = f;
            found = TRUE;
            if (done)
                refill = !connection->handing_over && (!qos0 || connection->in_flight.length <= REFILL_AT);
            else
                post = drain_due_locked(connection);
            break;
        }
        if (!found && qos0 && done)
            connection->early_written++;
        /* Before the hand-over returned its token: settling looks here.
         * Tokens of a connection that ended find nothing and are forgotten
         * with it. */
        else if (!found && !qos0 && g_hash_table_size(connection->completed) < 4 * MAX_IN_FLIGHT)
            g_hash_table_insert(connection->completed, GINT_TO_POINTER(token), GINT_TO_POINTER(done ? 1 : 2));
    }
    if (slot) {
        if (done)
            publication_free(slot->p);
        g_free(slot);
    }
    if (refill)
        refill_from_library(connection);
    if (post)
        post_drain(connection);
}

static void
on_published(void *context, MQTTAsync_successData *response)
{
    publication_completed(static_cast<event_broker_connection *>(context), response ? response->token : 0, TRUE);
}

static void
on_publish_failed(void *context, MQTTAsync_failureData *response)
{
    publication_completed(static_cast<event_broker_connection *>(context), response ? response->token : 0, FALSE);
}

static void
on_published5(void *context, MQTTAsync_successData5 *response)
{
    publication_completed(static_cast<event_broker_connection *>(context), response ? response->token : 0, TRUE);
}

static void
on_publish_failed5(void *context, MQTTAsync_failureData5 *response)
{
    publication_completed(static_cast<event_broker_connection *>(context), response ? response->token : 0, FALSE);
}

/* Lock held.  Takes the next publications to send, as many as the bound
 * leaves room for, into @slots: each is in flight from here, marked as
 * being handed over (no completion takes it, no end of the connection
 * frees it: the hand-over owns it until it settles), with the token the
 * library gives QoS 0 (0) or TOKEN_HANDING_OVER.  Returns how many. */
static int
take_batch_locked(event_broker_connection *connection, int qos, in_flight **slots)
{
    int count = 0;
    gint64 now = g_get_monotonic_time();
    while (connection->in_flight.length < MAX_IN_FLIGHT) {
        GQueue *from = g_queue_is_empty(&connection->resend) ? &connection->queue : &connection->resend;
        publication *p = static_cast<publication *>(g_queue_pop_head(from));
        if (!p)
            break;
        in_flight *f = g_new0(in_flight, 1);
        f->p = p;
        f->token = qos > 0 ? TOKEN_HANDING_OVER : 0;
        f->sent_at = now;
        f->handing = TRUE;
        g_queue_push_tail(&connection->in_flight, f);
        slots[count++] = f;
    }
    return count;
}

/* Lock held.  The first @sent of @slots were handed over with @tokens; the
 * rest of the @count were not and go back to be sent first, and so do all
 * of them when the connection ended meanwhile (@ended).  A completion that
 * came before this (QoS 0: early_written; QoS 1 and 2: completed) is
 * applied here; publications done with are added to @finished, to be freed
 * after the lock. */
static void
settle_batch_locked(event_broker_connection *connection, int qos, in_flight **slots, const int *tokens, int sent,
                    int count, gboolean ended, GPtrArray *finished)
{
    for (int i = 0; i < count; i++) {
        in_flight *f = slots[i];
        f->handing = FALSE;
        int outcome = 0;   /* 0: stays in flight, 1: done, 2: sent again */
        if (ended || i >= sent) {
            outcome = 2;
        } else if (qos == 0) {
            if (connection->early_written) {
                connection->early_written--;
                outcome = 1;
            }
        } else {
            f->token = tokens[i];
            gpointer early = NULL;
            if (g_hash_table_steal_extended(connection->completed, GINT_TO_POINTER(f->token), NULL, &early))
                outcome = GPOINTER_TO_INT(early) == 1 ? 1 : 2;
        }
        if (!outcome)
            continue;
        g_queue_remove(&connection->in_flight, f);
        if (outcome == 1)
            g_ptr_array_add(finished, f->p);
        else
            requeue_locked(connection, f->p);
        g_free(f);
    }
}

typedef enum {
    HAND_OVER_SENT,      /* a batch went to the library */
    HAND_OVER_STOP,      /* window full, nothing queued, not connected, or another thread hands over */
    HAND_OVER_REFUSED,   /* the library took fewer than offered; the rest went back */
} hand_over_result;

/* One batch, taken under the lock, handed to the library outside it (one
 * hand-over at a time: handing_over), settled under the lock again.  On
 * the connection's thread (@from_drain: a stop clears drain_pending under
 * the same lock, so that what is queued meanwhile posts a new drain; @out_emptied:
 * the queue ran empty with drops to report) or, at QoS 0, on the library's
 * thread from a completion. */
static hand_over_result
hand_over_batch(event_broker_connection *connection, int qos, gboolean from_drain, int *out_sent,
                gboolean *out_emptied)
{
    in_flight *slots[MAX_IN_FLIGHT];
    int tokens[MAX_IN_FLIGHT];
    int count;
    guint epoch;
    *out_sent = 0;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
        gboolean nothing = g_queue_is_empty(&connection->queue) && g_queue_is_empty(&connection->resend);
        if (connection->handing_over || connection->in_flight.length >= MAX_IN_FLIGHT ||
            connection->status != EVENT_BROKER_CONNECTED || nothing) {
            if (from_drain) {
                connection->drain_pending = FALSE;
                *out_emptied = nothing && connection->status == EVENT_BROKER_CONNECTED && connection->dropped;
            }
            return HAND_OVER_STOP;
        }
        count = take_batch_locked(connection, qos, slots);
        connection->handing_over = TRUE;
        epoch = connection->epoch;
    }
    int sent = 0;
    for (; sent < count; sent++) {
        const publication *p = slots[sent]->p;
        MQTTAsync_message message = MQTTAsync_message_initializer;
        message.payload = p->payload;
        message.payloadlen = p->payload_length;
        message.qos = qos;
        message.retained = p->retained;
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        options.context = connection;
        if (connection->mqtt_version == MQTTVERSION_5) {
            options.onSuccess5 = on_published5;
            options.onFailure5 = on_publish_failed5;
        } else {
            options.onSuccess = on_published;
            options.onFailure = on_publish_failed;
        }
        if (MQTTAsync_sendMessage(connection->client, p->topic, &message, &options) != MQTTASYNC_SUCCESS)
            break;
        tokens[sent] = options.token;
        __atomic_add_fetch(&connection->published, 1, __ATOMIC_RELAXED);
        /* The broker may answer it: so much more it may send.  (QoS 0
         * asks for no answer; the guard is the connection's thread's.) */
        if (qos > 0 && from_drain)
            event_broker_guard_credit(connection->guard, (gsize)qos * EVENT_BROKER_GUARD_PER_ACK);
        else if (qos > 0)
            __atomic_add_fetch(&connection->guard_credit, (gint64)qos * EVENT_BROKER_GUARD_PER_ACK, __ATOMIC_RELEASE);
    }
    *out_sent = sent;
    g_autoptr(GPtrArray) finished = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(publication_free));
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
    connection->handing_over = FALSE;
    settle_batch_locked(connection, qos, slots, tokens, sent, count, epoch != connection->epoch, finished);
    return sent < count ? HAND_OVER_REFUSED : HAND_OVER_SENT;
}

/* On the library's thread after a completion: hands over what is queued
 * while the window has room, with no wake-up of the connection's thread;
 * what the library refuses is left to a drain.  (The library's thread
 * completes nothing meanwhile, so one batch fills the window.) */
static void
refill_from_library(event_broker_connection *connection)
{
    int qos = connection->entry->qos > 0 ? connection->entry->qos : 0;
    int sent = 0;
    gboolean emptied = FALSE;
    hand_over_result result = HAND_OVER_STOP;
    for (int handed = 0; handed < 256; handed += sent)
        if ((result = hand_over_batch(connection, qos, FALSE, &sent, &emptied)) != HAND_OVER_SENT)
            break;
    /* Refused, or 256 handed over: the rest is the drain's. */
    if (result != HAND_OVER_STOP) {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
        schedule_drain_locked(connection);
    }
}

/* Hands queued publications to the library while connected, a batch at a
 * time; at most 256 a turn, so notices are not held up behind a long
 * queue. */
static gboolean
drain(gpointer data)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(data);
    int qos = connection->entry->qos > 0 ? connection->entry->qos : 0;
    for (int handed = 0; handed < 256;) {
        int sent = 0;
        gboolean emptied = FALSE;
        switch (hand_over_batch(connection, qos, TRUE, &sent, &emptied)) {
        case HAND_OVER_SENT:
            handed += sent;
            continue;
        case HAND_OVER_STOP:
            /* As many in flight as allowed: the next acknowledgement
             * schedules the drain again (or, at QoS 0, refills). */
            if (emptied)
                report_dropped(connection);
            return G_SOURCE_REMOVE;
        case HAND_OVER_REFUSED: {
            /* The library holds as many as it takes (messages in flight
             * awaiting their handshakes), or the connection just went and
             * its notice is on the way: the publications were kept, try
             * again shortly. */
            g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
            connection->drain_pending = FALSE;
            if (connection->status == EVENT_BROKER_CONNECTED) {
                connection->drain_pending = TRUE;
                wsd_loop_thread_post_later(connection->thread, 10, drain, connection, NULL);
            }
            return G_SOURCE_REMOVE;
        }
        }
    }
    return G_SOURCE_CONTINUE;
}

/* Lock held.  Whether a drain is to be posted now; if so it counts as
 * posted, and the caller posts it (post_drain), after the lock if it can. */
static gboolean
drain_due_locked(event_broker_connection *connection)
{
    /* With more than REFILL_AT in flight, the completions to come refill
     * (or the end of the connection schedules it): nothing to do per
     * event. */
    if (connection->drain_pending || connection->status != EVENT_BROKER_CONNECTED ||
        connection->in_flight.length > REFILL_AT)
        return FALSE;
    connection->drain_pending = TRUE;
    return TRUE;
}

static void
post_drain(event_broker_connection *connection)
{
    wsd_loop_thread_post(connection->thread, drain, connection, NULL);
}

/* Lock held. */
static void
schedule_drain_locked(event_broker_connection *connection)
{
    if (drain_due_locked(connection))
        post_drain(connection);
}

static void
set_status(event_broker_connection *connection, event_broker_status status)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
    connection->status = status;
    schedule_drain_locked(connection);
}

static gboolean
retry_due(gpointer data)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(data);
    g_clear_pointer(&connection->retry, g_source_unref);
    connect_now(connection);
    return G_SOURCE_REMOVE;
}

static void
schedule_retry(event_broker_connection *connection)
{
    if (connection->retry)
        return;
    int delay = connection->backoff_seconds;
    connection->backoff_seconds = MIN(connection->backoff_seconds * 2, connection->retry_max_seconds);
    connection->retry = g_timeout_source_new_seconds((guint)delay);
    g_source_set_callback(connection->retry, retry_due, connection, NULL);
    wsd_loop_thread_attach(connection->thread, connection->retry);
}

/* Lock held.  What the broker retained may be gone with the connection:
 * the refresh after the next connect sends every state again, but for the
 * states still waiting to go out (sent again, or queued), which it would
 * otherwise send twice. */
static void
forget_states_locked(event_broker_connection *connection)
{
    g_hash_table_remove_all(connection->states);
    for (GQueue *pending : {&connection->resend, &connection->queue})
        for (GList *l = pending->head; l; l = l->next) {
            const publication *p = static_cast<const publication *>(l->data);
            if (p->retained && p->payload)
                g_hash_table_replace(connection->states, g_strdup(p->topic), g_strdup(p->payload));
            else if (p->retained)
                g_hash_table_remove(connection->states, p->topic);
        }
}

/* A failure of @cause: logged the first time, then only counted until a
 * connection stays up. */
static void
note_failure(event_broker_connection *connection, const char *cause, const char *detail)
{
    gpointer times = NULL;
    if (g_hash_table_lookup_extended(connection->causes, cause, NULL, &times)) {
        g_hash_table_insert(connection->causes, g_strdup(cause), GUINT_TO_POINTER(GPOINTER_TO_UINT(times) + 1));
        return;
    }
    g_autofree char *address = wsd_log_text(connection->entry->address, 0);
    g_warning("event broker %s: %s%s%s; retrying (the same again is counted, not logged, until a connection "
              "holds)", address, cause, detail ? ": " : "", detail ? detail : "");
    g_hash_table_insert(connection->causes, g_strdup(cause), GUINT_TO_POINTER(0));
}

/* A connection up for backoff_reset_seconds: the failures before it are
 * over, the back-off starts again at 1 s. */
static void
note_steady(event_broker_connection *connection)
{
    connection->backoff_seconds = 1;
    if (!g_hash_table_size(connection->causes))
        return;
    g_autofree char *address = wsd_log_text(connection->entry->address, 0);
    g_autoptr(GString) counts = g_string_new(NULL);
    GHashTableIter iter;
    gpointer cause, times;
    g_hash_table_iter_init(&iter, connection->causes);
    while (g_hash_table_iter_next(&iter, &cause, &times))
        if (GPOINTER_TO_UINT(times))
            g_string_append_printf(counts, "%s%s, %u time(s) more", counts->len ? "; " : "",
                                   static_cast<const char *>(cause), GPOINTER_TO_UINT(times));
    if (counts->len)
        g_message("event broker %s: connected and steady; before that: %s", address, counts->str);
    else
        g_message("event broker %s: connected and steady", address);
    g_hash_table_remove_all(connection->causes);
    connection->drops_reported_in_run = FALSE;
    report_dropped(connection);
}

static void
stop_watch(event_broker_connection *connection)
{
    if (connection->watch) {
        g_source_destroy(connection->watch);
        g_clear_pointer(&connection->watch, g_source_unref);
    }
}

/* The connection ended (lost, or ended by the device): what was in flight
 * goes back to the queue, the next attempt waits its back-off. */
static void
connection_ended(event_broker_connection *connection)
{
    stop_watch(connection);
    gint64 now = g_get_monotonic_time();
    if (connection->connected_at &&
        now - connection->connected_at >= (gint64)connection->backoff_reset_seconds * G_TIME_SPAN_SECOND)
        note_steady(connection);
    connection->connected_at = 0;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
        requeue_in_flight_locked(connection);
        forget_states_locked(connection);
        connection->status = EVENT_BROKER_CONNECTING;
    }
    schedule_retry(connection);
}

/* Once a second while connected: a publication unacknowledged past the
 * keep-alive ends the connection; one up long enough is steady. */
static gboolean
watch_due(gpointer data)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(data);
    gint64 now = g_get_monotonic_time();
    if (g_hash_table_size(connection->causes) &&
        now - connection->connected_at >= (gint64)connection->backoff_reset_seconds * G_TIME_SPAN_SECOND)
        note_steady(connection);
    guint waiting = 0;
    gint64 oldest = now;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
        waiting = connection->in_flight.length;
        if (waiting)
            oldest = static_cast<in_flight *>(connection->in_flight.head->data)->sent_at;
    }
    if (!waiting || now - oldest < (gint64)connection->keep_alive * G_TIME_SPAN_SECOND)
        return G_SOURCE_CONTINUE;
    g_autofree char *detail = g_strdup_printf("%u publication(s) in flight, the oldest for %d s; sent again on the "
                                              "next connection",
                                              waiting, (int)((now - oldest) / G_TIME_SPAN_SECOND));
    note_failure(connection, "the broker stopped acknowledging: the connection counts as lost", detail);
    g_clear_pointer(&connection->watch, g_source_unref);
    /* Ends the connection (the library frees what it held for it). */
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 0;
    MQTTAsync_disconnect(connection->client, &options);
    connection_ended(connection);
    return G_SOURCE_REMOVE;
}

typedef enum {
    NOTICE_CONNECTED,
    NOTICE_FAILED,
    NOTICE_LOST,
} notice_kind;

typedef struct {
    event_broker_connection *connection;
    notice_kind kind;
    int code;
} notice;

static gboolean
handle_notice(gpointer data)
{
    notice *n = static_cast<notice *>(data);
    event_broker_connection *connection = n->connection;
    /* The address is a client's text: bounded and escaped for the log. */
    g_autofree char *address = wsd_log_text(connection->entry->address, 0);
    switch (n->kind) {
    case NOTICE_CONNECTED: {
        connection->refused = FALSE;
        connection->connected_at = g_get_monotonic_time();
        /* Within a run of failures a connect is no news, nor are the events
         * dropped meanwhile: they are counted on until a connection holds. */
        if (g_hash_table_size(connection->causes))
            g_debug("event broker %s: connected", address);
        else
            g_message("event broker %s: connected", address);
        report_dropped(connection);
        {
            /* What the library said of an earlier connection's tokens is
             * no news of this one's. */
            g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
            g_hash_table_remove_all(connection->completed);
        }
        stop_watch(connection);
        connection->watch = g_timeout_source_new_seconds(1);
        g_source_set_callback(connection->watch, watch_due, connection, NULL);
        wsd_loop_thread_attach(connection->thread, connection->watch);
        /* The broker's retained states again, as they are now: asked for
         * before the status says Connected, so that whatever is raised
         * once a client sees it comes after them. */
        if (connection->subscription)
            event_consumer_refresh(connection->consumer, connection->subscription, 0);
        set_status(connection, EVENT_BROKER_CONNECTED);
        break;
    }
    case NOTICE_FAILED: {
        /* The broker answered and refused (bad user name or password, not
         * authorised, ...: 1..5, or an MQTT 5 reason code from 128): that
         * is no attempt under way. */
        connection->refused = n->code > 0;
        g_autofree char *cause = g_strdup_printf("connect failed (%s, code %d)",
                                                 connection->refused ? "refused by the broker" : "no connection",
                                                 n->code);
        note_failure(connection, cause, NULL);
        set_status(connection, connection->refused ? EVENT_BROKER_OFFLINE : EVENT_BROKER_CONNECTING);
        schedule_retry(connection);
        break;
    }
    case NOTICE_LOST: {
        if (!connection->connected_at)
            break;   /* ended by the device already */
        guint64 overrun = event_broker_guard_take_overrun(connection->guard);
        g_autofree char *detail =
            overrun ? g_strdup_printf("it had sent %" G_GUINT64_FORMAT " bytes with nothing to answer", overrun) : NULL;
        note_failure(connection,
                     overrun ? "the broker sent more than the device takes: connection ended" : "connection lost",
                     detail);
        connection_ended(connection);
        break;
    }
    }
    return G_SOURCE_REMOVE;
}

/* From the library's threads: hand the result to the connection's thread. */
static void
post_notice(event_broker_connection *connection, notice_kind kind, int code)
{
    notice *n = g_new0(notice, 1);
    n->connection = connection;
    n->kind = kind;
    n->code = code;
    wsd_loop_thread_post(connection->thread, handle_notice, n, g_free);
}

static void
on_connect_success(void *context, MQTTAsync_successData *response)
{
    post_notice(static_cast<event_broker_connection *>(context), NOTICE_CONNECTED, 0);
}

static void
on_connect_failure(void *context, MQTTAsync_failureData *response)
{
    int code = response ? response->code : MQTTASYNC_FAILURE;
    post_notice(static_cast<event_broker_connection *>(context), NOTICE_FAILED, code > 0 && code < 128 ? code : -1);
}

static void
on_connect_success5(void *context, MQTTAsync_successData5 *response)
{
    post_notice(static_cast<event_broker_connection *>(context), NOTICE_CONNECTED, 0);
}

static void
on_connect_failure5(void *context, MQTTAsync_failureData5 *response)
{
    int reason = response ? (int)response->reasonCode : 0;
    post_notice(static_cast<event_broker_connection *>(context), NOTICE_FAILED, reason >= 128 ? reason : -1);
}

static void
on_connection_lost(void *context, char *cause)
{
    post_notice(static_cast<event_broker_connection *>(context), NOTICE_LOST, 0);
}

static int
on_message(void *context, char *topic, int length, MQTTAsync_message *message)
{
    /* The device subscribes to nothing; free whatever comes. */
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

static void
connect_now(event_broker_connection *connection)
{
    if (g_atomic_int_get(&connection->stopping))
        return;
    gboolean websocket = connection->address.scheme[0] == 'w';
    gboolean v5 = connection->mqtt_version == MQTTVERSION_5;
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    if (websocket && v5) {
        MQTTAsync_connectOptions ws = MQTTAsync_connectOptions_initializer5_ws;
        options = ws;
    } else if (websocket) {
        MQTTAsync_connectOptions ws = MQTTAsync_connectOptions_initializer_ws;
        options = ws;
    } else if (v5) {
        MQTTAsync_connectOptions five = MQTTAsync_connectOptions_initializer5;
        options = five;
    }
    /* Only the version set: no second attempt in another one. */
    options.MQTTVersion = connection->mqtt_version;
    if (v5)
        options.cleanstart = 1;
    else
        options.cleansession = 1;
    options.keepAliveInterval = connection->keep_alive;
    options.maxInflight = MAX_IN_FLIGHT;
    options.connectTimeout = connection->connect_timeout;
    options.username = connection->entry->user_name;
    options.password = connection->entry->password;
    options.context = connection;
    MQTTProperties properties = MQTTProperties_initializer;
    if (v5) {
        options.onSuccess5 = on_connect_success5;
        options.onFailure5 = on_connect_failure5;
        MQTTProperty largest = {};
        largest.identifier = MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE;
        largest.value.integer4 = MAX_INCOMING_PACKET;
        MQTTProperties_add(&properties, &largest);
        options.connectProperties = &properties;
    } else {
        options.onSuccess = on_connect_success;
        options.onFailure = on_connect_failure;
    }

    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    gboolean tls = event_broker_address_is_tls(&connection->address);
    if (tls) {
        ssl.enableServerCertAuth = connection->verify_certificates;
        ssl.verify = connection->verify_certificates;
        ssl.trustStore = connection->ca_file;
        options.ssl = &ssl;
    }
    /* Through the guard, which bounds what the broker can make the device
     * hold (broker_guard.cpp). */
    if (connection->guard) {
        if (tls)
            options.httpsProxy = event_broker_guard_proxy(connection->guard, TRUE);
        else
            options.httpProxy = event_broker_guard_proxy(connection->guard, FALSE);
    }
    if (!connection->refused)
        set_status(connection, EVENT_BROKER_CONNECTING);
    int rc = MQTTAsync_connect(connection->client, &options);
    MQTTProperties_free(&properties);
    if (rc != MQTTASYNC_SUCCESS) {
        g_autofree char *cause = g_strdup_printf("cannot start a connect (code %d)", rc);
        note_failure(connection, cause, NULL);
        schedule_retry(connection);
    }
}

static gboolean
start_connecting(gpointer data)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(data);
    connection->guard =
        event_broker_guard_new(&connection->address, wsd_loop_thread_get_context(connection->thread));
    event_broker_guard_share_credit(connection->guard, &connection->guard_credit);
    if (!connection->guard) {
        g_autofree char *address = wsd_log_text(connection->entry->address, 0);
        g_warning("event broker %s: no loopback socket for the guard: connecting directly, what the broker sends "
                  "unbounded", address);
    }
    connect_now(connection);
    return G_SOURCE_REMOVE;
}

/* The loop ended: the pending retry, the watch and the guard go. */
static void
connection_exit(gpointer data, gpointer unused)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(data);
    if (connection->retry) {
        g_source_destroy(connection->retry);
        g_clear_pointer(&connection->retry, g_source_unref);
    }
    stop_watch(connection);
    g_clear_pointer(&connection->guard, event_broker_guard_free);
}

/* ---- the framework's dispatch thread -------------------------------------- */

/* @p: (transfer full).  Queues it under the lock; TRUE when a drain is
 * then to be posted (enqueue() posts it after the lock). */
static gboolean
queue_publication(event_broker_connection *connection, publication *p)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
    if (p->retained && p->payload) {
        /* The refresh after a connect delivers states the queue has
         * already (the same event: the same payload). */
        const char *queued = static_cast<const char *>(g_hash_table_lookup(connection->states, p->topic));
        if (g_strcmp0(queued, p->payload) == 0) {
            publication_free(p);
            return FALSE;
        }
        g_hash_table_replace(connection->states, g_strdup(p->topic), g_strdup(p->payload));
    } else if (p->retained) {
        g_hash_table_remove(connection->states, p->topic);
    }
    p->sequence = ++connection->sequence;
    while (g_queue_get_length(&connection->queue) >= (guint)connection->queue_limit) {
        publication *oldest = static_cast<publication *>(g_queue_pop_head(&connection->queue));
        /* A state that never went out is owed by the next refresh. */
        if (oldest->retained && oldest->payload &&
            g_strcmp0(static_cast<const char *>(g_hash_table_lookup(connection->states, oldest->topic)),
                      oldest->payload) == 0)
            g_hash_table_remove(connection->states, oldest->topic);
        publication_free(oldest);
        connection->dropped++;
    }
    g_queue_push_tail(&connection->queue, p);
    return drain_due_locked(connection);
}

/* @p: (transfer full). */
static void
enqueue(event_broker_connection *connection, publication *p)
{
    if (queue_publication(connection, p))
        post_drain(connection);
}

static void
on_event(event *delivered, void *user_data)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(user_data);
    g_autofree char *topic = event_broker_topic(connection->entry->topic_prefix, delivered);
    g_autofree char *payload = event_broker_payload(delivered);
    publication *p = publication_new(topic, payload, event_is_property(delivered));
    event_free(delivered);
    enqueue(connection, p);
}

/* A withdrawn property: its retained state is cleared with a zero-byte
 * retained message on its topic. */
static void
on_withdrawal(event_notification *notification, void *user_data)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(user_data);
    g_autofree char *topic =
        event_broker_topic(connection->entry->topic_prefix, notification_get_declaration(notification));
    publication *p = publication_new(topic, NULL, TRUE);
    notification_free(notification);
    enqueue(connection, p);
}

/* ---- life ----------------------------------------------------------------- */

event_broker_connection *
event_broker_connection_new(const event_broker_entry *entry, subscribe_expression *expression,
                            event_consumer *consumer, const event_broker_settings *settings)
{
    event_broker_connection *connection = g_new0(event_broker_connection, 1);
    connection->entry = event_broker_entry_copy(entry);
    connection->expression = expression;
    connection->consumer = consumer;
    connection->queue_limit = MAX(settings->queue_limit, 1);
    connection->retry_max_seconds = MAX(settings->retry_max_seconds, 1);
    connection->connect_timeout = MAX(settings->connect_timeout, 1);
    connection->verify_certificates = settings->verify_certificates;
    connection->ca_file = g_strdup(settings->ca_file);
    connection->mqtt_version = settings->mqtt_version == MQTTVERSION_5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1;
    connection->keep_alive = settings->keep_alive > 0 ? settings->keep_alive : 30;
    connection->backoff_reset_seconds = settings->backoff_reset_seconds > 0 ? settings->backoff_reset_seconds : 60;
    connection->backoff_seconds = 1;
    connection->status = EVENT_BROKER_CONNECTING;
    connection->completed = g_hash_table_new(NULL, NULL);
    connection->causes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    g_queue_init(&connection->resend);
    g_queue_init(&connection->in_flight);
    g_mutex_init(&connection->lock);
    g_mutex_init(&connection->done_lock);
    g_cond_init(&connection->done_cond);
    g_queue_init(&connection->queue);
    connection->states = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    /* The address was checked before the entry was made. */
    event_broker_address_parse(entry->address, &connection->address, NULL);

    /* One client id per connection: two devices, or two entries of one
     * device, must not take each other's session. */
    g_autofree char *uuid = g_uuid_string_random();
    g_autofree char *client_id = g_strdup_printf("wsd-%.*s", 18, uuid);
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.MQTTVersion = connection->mqtt_version;
    /* The library's own buffer: the connection's queue is the bound. */
    create.maxBufferedMessages = connection->queue_limit;
    int rc = MQTTAsync_createWithOptions(&connection->client, entry->address, client_id,
                                         MQTTCLIENT_PERSISTENCE_NONE, NULL, &create);
    if (rc != MQTTASYNC_SUCCESS) {
        g_autofree char *address = wsd_log_text(entry->address, 0);
        g_warning("event broker %s: the MQTT client cannot be made (code %d)", address, rc);
        connection->client = NULL;
        connection->status = EVENT_BROKER_OFFLINE;
    } else {
        MQTTAsync_setCallbacks(connection->client, connection, on_connection_lost, on_message, NULL);
    }

    connection->thread = wsd_loop_thread_new();
    wsd_loop_thread_start(connection->thread, "event-broker", connection_exit, connection);

    connection->subscription =
        event_consumer_subscribe_full(consumer, expression, on_event, on_withdrawal, connection);
    if (connection->client)
        wsd_loop_thread_post(connection->thread, start_connecting, connection, NULL);
    return connection;
}

event_broker_status
event_broker_connection_status(event_broker_connection *connection)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
    return connection->status;
}

guint64
event_broker_connection_published(event_broker_connection *connection)
{
    return __atomic_load_n(&connection->published, __ATOMIC_RELAXED);
}

static void
on_disconnected(void *context, MQTTAsync_successData *response)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(context);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->done_lock);
    connection->disconnect_done = TRUE;
    g_cond_broadcast(&connection->done_cond);
}

static void
on_disconnect_failed(void *context, MQTTAsync_failureData *response)
{
    on_disconnected(context, NULL);
}

void
event_broker_connection_free(event_broker_connection *connection)
{
    if (!connection)
        return;
    if (connection->subscription)
        event_consumer_unsubscribe(connection->consumer, connection->subscription, 0);

    /* No new attempt from here; the DISCONNECT goes out through the guard,
     * which the connection's thread still serves. */
    g_atomic_int_set(&connection->stopping, 1);
    if (connection->client) {
        /* What is queued is not waited for: a DISCONNECT, then the end. */
        MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
        options.timeout = 1000;
        options.onSuccess = on_disconnected;
        options.onFailure = on_disconnect_failed;
        options.context = connection;
        if (MQTTAsync_isConnected(connection->client) &&
            MQTTAsync_disconnect(connection->client, &options) == MQTTASYNC_SUCCESS) {
            gint64 deadline = g_get_monotonic_time() + 3 * G_TIME_SPAN_SECOND;
            g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->done_lock);
            while (!connection->disconnect_done)
                if (!g_cond_wait_until(&connection->done_cond, &connection->done_lock, deadline))
                    break;
        }
    }

    /* From here the library's late notices are refused; the guard goes
     * with the thread. */
    wsd_loop_thread_stop(connection->thread);

    if (connection->client)
        MQTTAsync_destroy(&connection->client);
    /* Notices posted before the stop and never run go with the mailbox. */
    wsd_loop_thread_free(connection->thread);
    g_queue_clear_full(&connection->queue, reinterpret_cast<GDestroyNotify>(publication_free));
    g_clear_pointer(&connection->states, g_hash_table_unref);
    g_queue_clear_full(&connection->resend, reinterpret_cast<GDestroyNotify>(publication_free));
    for (GList *l = connection->in_flight.head; l; l = l->next) {
        publication_free(static_cast<in_flight *>(l->data)->p);
        g_free(l->data);
    }
    g_queue_clear(&connection->in_flight);
    g_hash_table_unref(connection->completed);
    g_hash_table_unref(connection->causes);
    subscribe_expression_free(connection->expression);
    event_broker_address_clear(&connection->address);
    event_broker_entry_free(connection->entry);
    g_free(connection->ca_file);
    g_mutex_clear(&connection->lock);
    g_mutex_clear(&connection->done_lock);
    g_cond_clear(&connection->done_cond);
    g_free(connection);
}
