/* The live state as the console shows it, as JSON: the subscriptions (from
 * the event service's report), the event brokers and their Status, the
 * discovery counts, the front's connections and refusals, the declared
 * topics with their items, and one event.  Called on the console's thread
 * and on the threads that serve its requests.
 */
#include <string.h>

#include "console_internal.h"
#include "counts.h"
#include "front.h"
#if WSD_WITH_BROKER
#include "event_broker.h"
#endif
#if WSD_WITH_DISCOVERY
#include "discovery.h"
#endif

char *
console_state_subscriptions(void)
{
    g_autoptr(GPtrArray) list = wsd_status_list_subscriptions();
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_array(b);
    for (guint i = 0; i < list->len; i++) {
        const wsd_subscription_status *s = static_cast<const wsd_subscription_status *>(list->pdata[i]);
        json_builder_begin_object(b);
        console_json_add_text(b, "id", s->id);
        console_json_add_text(b, "kind", s->kind);
        console_json_add_text(b, "consumer", s->consumer);
        console_json_add_text(b, "filter", s->filter);
        console_json_add_text(b, "account", s->account);
        console_json_add_text(b, "peer", s->peer);
        console_json_add_count(b, "queue", s->queue_depth);
        console_json_add_count(b, "delivered", s->delivered);
        console_json_add_count(b, "dropped", s->dropped);
        console_json_add_count(b, "failed", s->failed);
        console_json_add_bool(b, "reader", s->reader_attached);
        g_autoptr(GDateTime) at = g_date_time_new_from_unix_utc((gint64)s->termination_time);
        g_autofree char *terminates = at ? g_date_time_format(at, "%Y-%m-%dT%H:%M:%SZ") : NULL;
        console_json_add_text(b, "terminates", terminates);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    return console_json_text(b);
}

char *
console_state_brokers(void)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_array(b);
#if WSD_WITH_BROKER
    g_autoptr(GPtrArray) list = event_broker_list_summaries();
    for (guint i = 0; i < list->len; i++) {
        const event_broker_summary *s = static_cast<const event_broker_summary *>(list->pdata[i]);
        json_builder_begin_object(b);
        console_json_add_text(b, "address", s->address);
        console_json_add_text(b, "prefix", s->topic_prefix);
        console_json_add_text(b, "status", s->status);
        console_json_add_count(b, "published", s->published);
        json_builder_end_object(b);
    }
#endif
    json_builder_end_array(b);
    return console_json_text(b);
}

char *
console_state_discovery(void)
{
#if WSD_WITH_DISCOVERY
    g_autofree char *endpoint = NULL;
    wsd_discovery_counters c = {};
    gboolean running = wsd_discovery_snapshot(&endpoint, &c);
#else
    gboolean running = FALSE;
    struct {
        guint64 received, probes_answered, resolves_answered, not_matched, malformed, oversized, over_rate;
    } c = {};
    const char *endpoint = NULL;
#endif
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    console_json_add_text(b, "endpoint", endpoint);
    console_json_add_text(b, "mode", running ? console_settings()->discovery_mode : "off");
    console_json_add_count(b, "received", c.received);
    console_json_add_count(b, "probes_answered", c.probes_answered);
    console_json_add_count(b, "resolves_answered", c.resolves_answered);
    console_json_add_count(b, "not_matched", c.not_matched);
    console_json_add_count(b, "malformed", c.malformed);
    console_json_add_count(b, "oversized", c.oversized);
    console_json_add_count(b, "over_rate", c.over_rate);
    json_builder_end_object(b);
    return console_json_text(b);
}

static void
add_refusal(const char *reason, guint64 count, gpointer data)
{
    console_json_add_count(static_cast<JsonBuilder *>(data), reason, count);
}

char *
console_state_front(void)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    console_json_add_count(b, "connections", (guint64)MAX(wsd_server_active_connections(), 0));
    console_json_add_count(b, "streams", console_stream_count());
    json_builder_set_member_name(b, "refusals");
    json_builder_begin_object(b);
    wsd_counts_foreach_refusal(add_refusal, b);
    json_builder_end_object(b);
    json_builder_end_object(b);
    return console_json_text(b);
}

/* The group of item @i: Source, Key or Data. */
static const char *
item_group(const event *e, int i)
{
    if (event_has_tag_at(e, i, "onvif-source"))
        return "Source";
    if (event_has_tag_at(e, i, "onvif-key"))
        return "Key";
    return "Data";
}

char *
console_state_topics(void)
{
    g_autoptr(GPtrArray) declared = event_framework_list_declarations();
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_array(b);
    for (guint i = 0; i < declared->len; i++) {
        const event *d = static_cast<const event *>(declared->pdata[i]);
        json_builder_begin_object(b);
        console_json_add_text(b, "topic", event_get_topic_text(d));
        console_json_add_bool(b, "property", event_is_property(d));
        json_builder_set_member_name(b, "items");
        json_builder_begin_array(b);
        int n = event_get_key_count(d);
        for (int k = 0; k < n; k++) {
            json_builder_begin_object(b);
            console_json_add_text(b, "name", event_get_key_at(d, k));
            console_json_add_text(b, "group", item_group(d, k));
            int type = event_get_type_at(d, k);
            console_json_add_text(b, "type", type == EVENT_TYPE_INT       ? "integer"
                                             : type == EVENT_TYPE_BOOLEAN ? "boolean"
                                             : type == EVENT_TYPE_DOUBLE  ? "number"
                                                                          : "string");
            json_builder_end_object(b);
        }
        json_builder_end_array(b);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    return console_json_text(b);
}

char *
console_state_event(const event *e, const char *operation)
{
    struct timeval time = {};
    event_get_timestamp(&time, e);
    g_autoptr(GDateTime) at = g_date_time_new_from_unix_utc(time.tv_sec);
    g_autofree char *stamp = at ? g_date_time_format(at, "%Y-%m-%dT%H:%M:%S") : g_strdup("?");
    g_autofree char *when = g_strdup_printf("%s.%06ldZ", stamp, (long)time.tv_usec);
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    console_json_add_text(b, "time", when);
    console_json_add_text(b, "topic", event_get_topic_text(e));
    console_json_add_text(b, "operation", operation);
    static const char *const groups[] = {"Source", "Key", "Data"};
    int n = event_get_key_count(e);
    for (const char *group : groups) {
        g_autofree char *name = g_ascii_strdown(group, -1);
        json_builder_set_member_name(b, name);
        json_builder_begin_object(b);
        for (int k = 0; k < n; k++) {
            if (strcmp(item_group(e, k), group) != 0)
                continue;
            g_autofree char *key = g_utf8_make_valid(event_get_key_at(e, k), -1);
            console_json_add_text(b, key, event_get_value_at(e, k) ? event_get_value_at(e, k) : "");
        }
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
    return console_json_text(b);
}
