/* One broker connection: the device as an MQTT client of one broker entry.
 *
 * Three kinds of thread meet here:
 *   - the framework's dispatch thread delivers events and withdrawals to
 *     the connection's subscription; it only turns them into publications
 *     and queues them (bounded: the oldest go first, counted), so it never
 *     waits for a broker;
 *   - the MQTT library's own threads call the connect, connection-lost and
 *     disconnect callbacks; they only post a notice to the connection's
 *     main context;
 *   - the connection's thread (a wsd_loop_thread) runs that context: it
 *     connects, reconnects
 *     with a growing back-off, keeps the status and hands the queued
 *     publications to the library once connected.  After every connect it
 *     asks the framework for the current state of every matching property
 *     again, so the broker's retained states are right after an outage.
 *     Each state goes out once: a state the connection queued since it
 *     was last connected (the first states at the subscription, the
 *     changes during an outage) is not queued again by the refresh.
 *
 * lock guards queue, states, status, dropped and drain_pending; it is a leaf lock,
 * taken by all three kinds of thread and never held while calling out.
 */
#include <string.h>

#include <MQTTAsync.h>

#include "broker_internal.h"
#include "tev/host.h"
#include "wsd_loop_thread.h"

typedef struct publication {
    char *topic;
    char *payload;       /* NULL: a zero-byte message (a withdrawn property) */
    gboolean retained;
} publication;

static void
publication_free(publication *p)
{
    g_free(p->topic);
    g_free(p->payload);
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
    wsd_loop_thread *thread;           /* owned; its mailbox refuses notices after the stop */

    GMutex lock;
    GQueue queue;                      /* publication *, oldest first */
    GHashTable *states;                /* topic -> payload (both owned): the property states
                                        * queued since the connection was last lost */
    event_broker_status status;
    guint64 dropped;                   /* since the last connect */
    gboolean drain_pending;            /* a drain is posted to thread */
    guint64 published;                 /* atomic: messages handed to the library */

    /* The connection's thread only. */
    int backoff_seconds;
    GSource *retry;
    gboolean refused;                  /* the broker refused the login last time */
    int last_failure;                  /* code of the last failed attempt, logged once */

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

/* One warning for the events the queue dropped since the last one. */
static void
report_dropped(event_broker_connection *connection)
{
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
    }
}

/* Hands queued publications to the library while connected; a batch at a
 * time, so notices are not held up behind a long queue. */
static gboolean
drain(gpointer data)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(data);
    int qos = connection->entry->qos > 0 ? connection->entry->qos : 0;
    for (int n = 0; n < 256; n++) {
        publication *p;
        {
            g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
            if (connection->status != EVENT_BROKER_CONNECTED || g_queue_is_empty(&connection->queue)) {
                connection->drain_pending = FALSE;
                gboolean emptied = connection->status == EVENT_BROKER_CONNECTED && connection->dropped;
                g_clear_pointer(&locker, g_mutex_locker_free);
                if (emptied)
                    report_dropped(connection);
                return G_SOURCE_REMOVE;
            }
            p = static_cast<publication *>(g_queue_pop_head(&connection->queue));
        }
        MQTTAsync_message message = MQTTAsync_message_initializer;
        message.payload = p->payload;
        message.payloadlen = p->payload ? (int)strlen(p->payload) : 0;
        message.qos = qos;
        message.retained = p->retained;
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        int rc = MQTTAsync_sendMessage(connection->client, p->topic, &message, &options);
        if (rc != MQTTASYNC_SUCCESS) {
            /* The library holds as many as it takes (messages in flight
             * awaiting their handshakes), or the connection just went and
             * its notice is on the way: keep the publication, try again
             * shortly. */
            g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
            g_queue_push_head(&connection->queue, p);
            connection->drain_pending = FALSE;
            if (connection->status == EVENT_BROKER_CONNECTED) {
                connection->drain_pending = TRUE;
                wsd_loop_thread_post_later(connection->thread, 10, drain, connection, NULL);
            }
            return G_SOURCE_REMOVE;
        }
        __atomic_add_fetch(&connection->published, 1, __ATOMIC_RELAXED);
        publication_free(p);
    }
    return G_SOURCE_CONTINUE;
}

/* Lock held. */
static void
schedule_drain_locked(event_broker_connection *connection)
{
    if (connection->drain_pending || connection->status != EVENT_BROKER_CONNECTED)
        return;
    connection->drain_pending = TRUE;
    wsd_loop_thread_post(connection->thread, drain, connection, NULL);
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

/* What the broker retained may be gone with the connection: the refresh
 * after the next connect sends every state again. */
static void
forget_states(event_broker_connection *connection)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
    g_hash_table_remove_all(connection->states);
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
        connection->backoff_seconds = 1;
        connection->refused = FALSE;
        connection->last_failure = 0;
        g_message("event broker %s: connected", address);
        report_dropped(connection);
        /* The broker's retained states again, as they are now: asked for
         * before the status says Connected, so that whatever is raised
         * once a client sees it comes after them. */
        if (connection->subscription)
            event_consumer_refresh(connection->consumer, connection->subscription, 0);
        set_status(connection, EVENT_BROKER_CONNECTED);
        break;
    }
    case NOTICE_FAILED:
        /* 1..5: the broker answered and refused (bad user name or password,
         * not authorised, ...): that is no attempt under way. */
        connection->refused = n->code > 0 && n->code < 128;
        if (n->code != connection->last_failure)
            g_warning("event broker %s: connect failed (%s, code %d); retrying", address,
                      connection->refused ? "refused by the broker" : "no connection", n->code);
        connection->last_failure = n->code;
        set_status(connection, connection->refused ? EVENT_BROKER_OFFLINE : EVENT_BROKER_CONNECTING);
        schedule_retry(connection);
        break;
    case NOTICE_LOST:
        g_warning("event broker %s: connection lost; reconnecting", address);
        forget_states(connection);
        connection->backoff_seconds = 1;
        connection->last_failure = 0;
        set_status(connection, EVENT_BROKER_CONNECTING);
        schedule_retry(connection);
        break;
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
    post_notice(static_cast<event_broker_connection *>(context), NOTICE_FAILED,
                response ? response->code : MQTTASYNC_FAILURE);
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
    gboolean websocket = connection->address.scheme[0] == 'w';
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    if (websocket) {
        MQTTAsync_connectOptions ws = MQTTAsync_connectOptions_initializer_ws;
        options = ws;
    }
    options.cleansession = 1;
    options.connectTimeout = connection->connect_timeout;
    options.username = connection->entry->user_name;
    options.password = connection->entry->password;
    options.onSuccess = on_connect_success;
    options.onFailure = on_connect_failure;
    options.context = connection;

    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (event_broker_address_is_tls(&connection->address)) {
        ssl.enableServerCertAuth = connection->verify_certificates;
        ssl.verify = connection->verify_certificates;
        ssl.trustStore = connection->ca_file;
        options.ssl = &ssl;
    }
    if (!connection->refused)
        set_status(connection, EVENT_BROKER_CONNECTING);
    int rc = MQTTAsync_connect(connection->client, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        if (rc != connection->last_failure) {
            g_autofree char *address = wsd_log_text(connection->entry->address, 0);
            g_warning("event broker %s: cannot start a connect (code %d); retrying", address, rc);
        }
        connection->last_failure = rc;
        schedule_retry(connection);
    }
}

static gboolean
start_connecting(gpointer data)
{
    connect_now(static_cast<event_broker_connection *>(data));
    return G_SOURCE_REMOVE;
}

/* The loop ended: the pending retry goes. */
static void
connection_exit(gpointer data, gpointer unused)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(data);
    if (connection->retry) {
        g_source_destroy(connection->retry);
        g_clear_pointer(&connection->retry, g_source_unref);
    }
}

/* ---- the framework's dispatch thread -------------------------------------- */

/* @p: (transfer full). */
static void
enqueue(event_broker_connection *connection, publication *p)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&connection->lock);
    if (p->retained && p->payload) {
        /* The refresh after a connect delivers states the queue has
         * already (the same event: the same payload). */
        const char *queued = static_cast<const char *>(g_hash_table_lookup(connection->states, p->topic));
        if (g_strcmp0(queued, p->payload) == 0) {
            publication_free(p);
            return;
        }
        g_hash_table_replace(connection->states, g_strdup(p->topic), g_strdup(p->payload));
    } else if (p->retained) {
        g_hash_table_remove(connection->states, p->topic);
    }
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
    schedule_drain_locked(connection);
}

static void
on_event(event *delivered, void *user_data)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(user_data);
    publication *p = g_new0(publication, 1);
    p->topic = event_broker_topic(connection->entry->topic_prefix, delivered);
    p->payload = event_broker_payload(delivered);
    p->retained = event_is_property(delivered);
    event_free(delivered);
    enqueue(connection, p);
}

/* A withdrawn property: its retained state is cleared with a zero-byte
 * retained message on its topic. */
static void
on_withdrawal(event_notification *notification, void *user_data)
{
    event_broker_connection *connection = static_cast<event_broker_connection *>(user_data);
    publication *p = g_new0(publication, 1);
    p->topic = event_broker_topic(connection->entry->topic_prefix, notification_get_declaration(notification));
    p->retained = TRUE;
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
    connection->backoff_seconds = 1;
    connection->status = EVENT_BROKER_CONNECTING;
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
    create.MQTTVersion = MQTTVERSION_3_1_1;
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
    /* From here the library's late notices are refused. */
    wsd_loop_thread_stop(connection->thread);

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
        MQTTAsync_destroy(&connection->client);
    }
    /* Notices posted before the stop and never run go with the mailbox. */
    wsd_loop_thread_free(connection->thread);
    g_queue_clear_full(&connection->queue, reinterpret_cast<GDestroyNotify>(publication_free));
    g_clear_pointer(&connection->states, g_hash_table_unref);
    subscribe_expression_free(connection->expression);
    event_broker_address_clear(&connection->address);
    event_broker_entry_free(connection->entry);
    g_free(connection->ca_file);
    g_mutex_clear(&connection->lock);
    g_mutex_clear(&connection->done_lock);
    g_cond_clear(&connection->done_cond);
    g_free(connection);
}
