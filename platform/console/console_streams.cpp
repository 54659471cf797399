/* The console's live side: the registry of its streams, the events each
 * one gets through a framework subscription of its own (its topic filter,
 * in the framework's ConcreteSet syntax), and the console's thread, which
 * every second sends each stream what changed (subscriptions, brokers,
 * discovery, front) and the events per topic of that second, and ends
 * the streams whose client went.
 *
 * Threads: streams are opened on the threads that serve requests; event
 * callbacks run on the framework's dispatch thread and only format and
 * queue (wsd_stream_push never waits); the console's thread is a
 * wsd_loop_thread.  registry.lock guards the registry and the
 * rates; it is a leaf lock.
 */
#include <string.h>

#include "console_internal.h"
#include "stream.h"
#include "wsd_loop_thread.h"

/* Seconds of event rates shown by the plot; the ring holds one more, the
 * second under way. */
#define RATE_SECONDS 600
#define RATE_RING (RATE_SECONDS + 1)
/* A comment line this often keeps idle streams alive through proxies. */
#define HEARTBEAT_SECONDS 15
/* Topics whose rates are kept; further topics count under "other". */
#define RATE_TOPICS_MAX 64

typedef struct console_stream {
    wsd_stream *stream;                 /* owned ref */
    subscribe_expression *expression;   /* owned; outlives the subscription */
    int subscription;                   /* in registry.consumer */
    GMutex lock;                        /* guards serializers (the dispatch thread and the reaper) */
    wse_event_serializer *properties;   /* owned */
    wse_notification_serializer *withdrawals; /* owned */
} console_stream;

typedef struct topic_rate {
    guint counts[RATE_RING];            /* events per second, ring by second */
} topic_rate;

static struct {
    GMutex lock;
    gboolean running;
    wsd_console_settings settings;      /* texts owned */
    event_consumer *consumer;           /* owned */
    GPtrArray *streams;                 /* console_stream * */
    /* rates */
    int rate_subscription;
    subscribe_expression *everything;   /* owned */
    GHashTable *rates;                  /* topic (owned) -> topic_rate * (owned) */
    gint64 rate_second;                 /* the second (unix) the ring's newest slot stands for */
    wsd_loop_thread *thread;            /* owned: the console's thread */
    /* what the streams were told last (the console's thread only) */
    char *last[4];
    int heartbeat;
} registry;

static const char *const part_names[4] = {"subscriptions", "brokers", "discovery", "front"};
static char *(*const part_functions[4])(void) = {console_state_subscriptions, console_state_brokers,
                                                  console_state_discovery, console_state_front};

const wsd_console_settings *
console_settings(void)
{
    return &registry.settings;
}

/* A message of the stream: "event: NAME\ndata: JSON\n\n". */
static char *
message(const char *name, const char *json)
{
    return g_strdup_printf("event: %s\ndata: %s\n\n", name, json);
}

/* ---- rates ------------------------------------------------------------------ */

/* Lock held: the ring moves on to @second, clearing the slots it passes. */
static void
rates_advance_locked(gint64 second)
{
    if (second <= registry.rate_second)
        return;
    gint64 steps = MIN(second - registry.rate_second, (gint64)RATE_RING);
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, registry.rates);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        topic_rate *rate = static_cast<topic_rate *>(value);
        for (gint64 s = 1; s <= steps; s++)
            rate->counts[(registry.rate_second + s) % RATE_RING] = 0;
    }
    registry.rate_second = second;
}

/* The dispatch thread: one event of @e's topic now. */
static void
rate_event_cb(event *e, void *data)
{
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
        gint64 now = g_get_real_time() / G_USEC_PER_SEC;
        rates_advance_locked(now);
        const char *topic = event_get_topic_text(e);
        topic_rate *rate = static_cast<topic_rate *>(g_hash_table_lookup(registry.rates, topic));
        if (!rate) {
            if (g_hash_table_size(registry.rates) >= RATE_TOPICS_MAX)
                topic = "other";
            rate = static_cast<topic_rate *>(g_hash_table_lookup(registry.rates, topic));
        }
        if (!rate) {
            rate = g_new0(topic_rate, 1);
            g_hash_table_insert(registry.rates, g_strdup(topic), rate);
        }
        rate->counts[now % RATE_RING]++;
    }
    event_free(e);
}

static void
rate_notification_cb(event_notification *notification, void *data)
{
    notification_free(notification);
}

/* Returns: (transfer full) {"end": SECOND, "topics": {TOPIC: [counts, oldest
 * first]}} over the @seconds seconds before the current one. */
static char *
rates_json(int seconds)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
    gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    rates_advance_locked(now);
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    console_json_add_count(b, "end", (guint64)(now - 1));
    json_builder_set_member_name(b, "topics");
    json_builder_begin_object(b);
    GList *topics = g_list_sort(g_hash_table_get_keys(registry.rates), reinterpret_cast<GCompareFunc>(strcmp));
    for (GList *l = topics; l; l = l->next) {
        const topic_rate *rate = static_cast<const topic_rate *>(g_hash_table_lookup(registry.rates, l->data));
        g_autofree char *topic = g_utf8_make_valid(static_cast<const char *>(l->data), -1);
        json_builder_set_member_name(b, topic);
        json_builder_begin_array(b);
        for (int s = seconds; s >= 1; s--)
            console_json_add_count(b, NULL, rate->counts[(now - s) % RATE_RING]);
        json_builder_end_array(b);
    }
    g_list_free(topics);
    json_builder_end_object(b);
    json_builder_end_object(b);
    return console_json_text(b);
}

/* ---- one stream's events ------------------------------------------------------- */

static const char *
operation_text(int operation)
{
    switch (operation) {
    case EVENT_PROPERTY_INITIALIZED:
        return "Initialized";
    case EVENT_PROPERTY_CHANGED:
        return "Changed";
    case EVENT_PROPERTY_DELETED:
        return "Deleted";
    case EVENT_PROPERTY_SKIP:
        return "Unchanged";
    default:
        return "";
    }
}

/* The dispatch thread. */
static void
stream_event_cb(event *e, void *data)
{
    console_stream *cs = static_cast<console_stream *>(data);
    int operation;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&cs->lock);
        operation = wse_event_serializer_handle_property(cs->properties, e);
    }
    g_autofree char *json = console_state_event(e, operation_text(operation));
    g_autofree char *text = message("event", json);
    wsd_stream_push(cs->stream, text);
    event_free(e);
}

static void
stream_notification_cb(event_notification *notification, void *data)
{
    console_stream *cs = static_cast<console_stream *>(data);
    int operation;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&cs->lock);
        operation = wse_notification_serializer_handle_property(cs->withdrawals, notification);
    }
    if (operation == EVENT_PROPERTY_DELETED) {
        g_autoptr(event) e = event_declaration_generate_event(notification_get_declaration(notification));
        g_autofree char *json = console_state_event(e, "Deleted");
        g_autofree char *text = message("event", json);
        wsd_stream_push(cs->stream, text);
    }
    notification_free(notification);
}

/* Not on the dispatch thread: no callback of @cs runs after it. */
static void
console_stream_free(console_stream *cs)
{
    event_consumer_unsubscribe(registry.consumer, cs->subscription, 0);
    wsd_stream_close(cs->stream);
    wsd_stream_unref(cs->stream);
    subscribe_expression_free(cs->expression);
    wse_event_serializer_free(cs->properties);
    wse_notification_serializer_free(cs->withdrawals);
    g_mutex_clear(&cs->lock);
    g_free(cs);
}

guint
console_stream_count(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
    return registry.streams ? registry.streams->len : 0;
}

gpointer
console_stream_open(const char *filter, int *status, const char **reason, char **error_text)
{
    g_autoptr(GError) error = NULL;
    subscribe_expression *expression = event_watch_filter_parse(filter, &error);
    if (!expression) {
        *status = 400;
        *reason = "topic filter refused";
        *error_text = g_strdup(error ? error->message : "not a topic expression");
        return NULL;
    }
    console_stream *cs = g_new0(console_stream, 1);
    cs->stream = wsd_stream_new((guint)registry.settings.stream_queue);
    cs->expression = expression;
    g_mutex_init(&cs->lock);
    cs->properties = wse_event_serializer_new();
    cs->withdrawals = wse_notification_serializer_new();
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
        if (!registry.running || registry.streams->len >= (guint)registry.settings.max_streams) {
            g_clear_pointer(&locker, g_mutex_locker_free);
            *status = 503;
            *reason = registry.running ? "too many console streams" : "console stopping";
            wsd_stream_unref(cs->stream);
            subscribe_expression_free(cs->expression);
            wse_event_serializer_free(cs->properties);
            wse_notification_serializer_free(cs->withdrawals);
            g_mutex_clear(&cs->lock);
            g_free(cs);
            return NULL;
        }
        g_ptr_array_add(registry.streams, cs);
    }
    /* The state first, then the events (the subscription queues the
     * current state of every matching property at once). */
    g_autofree char *opening = g_strdup_printf("retry: 2000\n\n");
    wsd_stream_push(cs->stream, opening);
    for (int i = 0; i < 4; i++) {
        g_autofree char *json = part_functions[i]();
        g_autofree char *text = message(part_names[i], json);
        wsd_stream_push(cs->stream, text);
    }
    {
        g_autofree char *json = console_state_topics();
        g_autofree char *text = message("topics", json);
        wsd_stream_push(cs->stream, text);
    }
    {
        g_autofree char *json = rates_json(RATE_SECONDS);
        g_autofree char *text = message("rates", json);
        wsd_stream_push(cs->stream, text);
    }
    cs->subscription = event_consumer_subscribe_full(registry.consumer, cs->expression, stream_event_cb,
                                                     stream_notification_cb, cs);
    return wsd_stream_ref(cs->stream);
}

/* ---- the console's thread ------------------------------------------------------- */

/* Sends @text to every stream. */
static void
broadcast(const char *text)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
    for (guint i = 0; i < registry.streams->len; i++)
        wsd_stream_push(static_cast<console_stream *>(registry.streams->pdata[i])->stream, text);
}

/* Ends the streams whose client went. */
static void
reap_streams(gboolean all)
{
    g_autoptr(GPtrArray) gone = g_ptr_array_new();
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
        for (guint i = 0; i < registry.streams->len;) {
            console_stream *cs = static_cast<console_stream *>(registry.streams->pdata[i]);
            if (all || wsd_stream_closed(cs->stream)) {
                g_ptr_array_add(gone, cs);
                g_ptr_array_remove_index_fast(registry.streams, i);
            } else {
                i++;
            }
        }
    }
    for (guint i = 0; i < gone->len; i++)
        console_stream_free(static_cast<console_stream *>(gone->pdata[i]));
}

static gboolean
tick(gpointer data)
{
    reap_streams(FALSE);
    console_metrics_observe();
    if (console_stream_count() == 0) {
        /* Nobody to tell: the next stream gets everything anyway. */
        for (char *&last : registry.last)
            g_clear_pointer(&last, g_free);
        return G_SOURCE_CONTINUE;
    }
    for (int i = 0; i < 4; i++) {
        g_autofree char *json = part_functions[i]();
        if (g_strcmp0(json, registry.last[i]) == 0)
            continue;
        g_autofree char *text = message(part_names[i], json);
        broadcast(text);
        g_free(registry.last[i]);
        registry.last[i] = g_steal_pointer(&json);
    }
    {
        g_autofree char *json = rates_json(1);
        g_autofree char *text = message("rates", json);
        broadcast(text);
    }
    if (++registry.heartbeat >= HEARTBEAT_SECONDS) {
        registry.heartbeat = 0;
        broadcast(": still here\n\n");
    }
    return G_SOURCE_CONTINUE;
}

void
wsd_console_start(const wsd_console_settings *settings)
{
    console_files_register(TRUE);
    registry.settings = *settings;
    registry.settings.metrics_access = g_strdup(settings->metrics_access ? settings->metrics_access : "administrator");
    registry.settings.discovery_mode = g_strdup(settings->discovery_mode);
    registry.consumer = event_consumer_new("console");
    registry.streams = g_ptr_array_new();
    registry.rates = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    registry.rate_second = g_get_real_time() / G_USEC_PER_SEC;
    registry.everything = subscribe_expression_new();
    registry.rate_subscription = event_consumer_subscribe_full(registry.consumer, registry.everything, rate_event_cb,
                                                               rate_notification_cb, NULL);
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
        registry.running = TRUE;
    }
    registry.thread = wsd_loop_thread_new();
    wsd_loop_thread_post_later(registry.thread, 1000, tick, NULL, NULL);
    wsd_loop_thread_start(registry.thread, "console", NULL, NULL);
}

void
wsd_console_stop(void)
{
    if (!registry.thread)
        return;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
        registry.running = FALSE;
    }
    wsd_loop_thread_stop(registry.thread);
    g_clear_pointer(&registry.thread, wsd_loop_thread_free);
    reap_streams(TRUE);
    event_consumer_unsubscribe(registry.consumer, registry.rate_subscription, 0);
    g_clear_pointer(&registry.everything, subscribe_expression_free);
    g_clear_pointer(&registry.consumer, event_consumer_free);
    g_clear_pointer(&registry.streams, g_ptr_array_unref);
    g_clear_pointer(&registry.rates, g_hash_table_unref);
    for (char *&last : registry.last)
        g_clear_pointer(&last, g_free);
    g_free(const_cast<char *>(registry.settings.metrics_access));
    g_free(const_cast<char *>(registry.settings.discovery_mode));
    registry.settings = {};
    console_files_register(FALSE);
}
