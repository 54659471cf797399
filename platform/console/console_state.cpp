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
    GString *out = g_string_new("[");
    for (guint i = 0; i < list->len; i++) {
        const wsd_subscription_status *s = static_cast<const wsd_subscription_status *>(list->pdata[i]);
        gboolean first = TRUE;
        g_string_append(out, i ? ",{" : "{");
        console_json_text(out, "id", s->id, &first);
        console_json_text(out, "kind", s->kind, &first);
        console_json_text(out, "consumer", s->consumer, &first);
        console_json_text(out, "filter", s->filter, &first);
        console_json_text(out, "account", s->account, &first);
        console_json_text(out, "peer", s->peer, &first);
        g_string_append_printf(out, ",\"queue\":%u,\"delivered\":%" G_GUINT64_FORMAT ",\"dropped\":%" G_GUINT64_FORMAT
                               ",\"failed\":%" G_GUINT64_FORMAT ",\"reader\":%s",
                               s->queue_depth, s->delivered, s->dropped, s->failed,
                               s->reader_attached ? "true" : "false");
        g_autoptr(GDateTime) at = g_date_time_new_from_unix_utc((gint64)s->termination_time);
        g_autofree char *terminates = at ? g_date_time_format(at, "%Y-%m-%dT%H:%M:%SZ") : NULL;
        console_json_text(out, "terminates", terminates, &first);
        g_string_append_c(out, '}');
    }
    g_string_append_c(out, ']');
    return g_string_free(out, FALSE);
}

char *
console_state_brokers(void)
{
#if WSD_WITH_BROKER
    g_autoptr(GPtrArray) list = event_broker_list_summaries();
    GString *out = g_string_new("[");
    for (guint i = 0; i < list->len; i++) {
        const event_broker_summary *b = static_cast<const event_broker_summary *>(list->pdata[i]);
        gboolean first = TRUE;
        g_string_append(out, i ? ",{" : "{");
        console_json_text(out, "address", b->address, &first);
        console_json_text(out, "prefix", b->topic_prefix, &first);
        console_json_text(out, "status", b->status, &first);
        g_string_append_printf(out, ",\"published\":%" G_GUINT64_FORMAT "}", b->published);
    }
    g_string_append_c(out, ']');
    return g_string_free(out, FALSE);
#else
    return g_strdup("[]");
#endif
}

char *
console_state_discovery(void)
{
    GString *out = g_string_new("{");
    gboolean first = TRUE;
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
    console_json_text(out, "endpoint", endpoint, &first);
    console_json_text(out, "mode", running ? console_settings()->discovery_mode : "off", &first);
    g_string_append_printf(out, ",\"received\":%" G_GUINT64_FORMAT ",\"probes_answered\":%" G_GUINT64_FORMAT
                           ",\"resolves_answered\":%" G_GUINT64_FORMAT ",\"not_matched\":%" G_GUINT64_FORMAT
                           ",\"malformed\":%" G_GUINT64_FORMAT ",\"oversized\":%" G_GUINT64_FORMAT
                           ",\"over_rate\":%" G_GUINT64_FORMAT "}",
                           c.received, c.probes_answered, c.resolves_answered, c.not_matched, c.malformed,
                           c.oversized, c.over_rate);
    return g_string_free(out, FALSE);
}

static void
add_refusal(const char *reason, guint64 count, gpointer data)
{
    GString *out = static_cast<GString *>(data);
    if (out->str[out->len - 1] != '{')
        g_string_append_c(out, ',');
    console_json_string(out, reason);
    g_string_append_printf(out, ":%" G_GUINT64_FORMAT, count);
}

char *
console_state_front(void)
{
    GString *out = g_string_new(NULL);
    g_string_append_printf(out, "{\"connections\":%d,\"streams\":%u,\"refusals\":{",
                           wsd_server_active_connections(), console_stream_count());
    wsd_counts_foreach_refusal(add_refusal, out);
    g_string_append(out, "}}");
    return g_string_free(out, FALSE);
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
    GString *out = g_string_new("[");
    for (guint i = 0; i < declared->len; i++) {
        const event *d = static_cast<const event *>(declared->pdata[i]);
        gboolean first = TRUE;
        g_string_append(out, i ? ",{" : "{");
        console_json_text(out, "topic", event_get_topic_text(d), &first);
        g_string_append_printf(out, ",\"property\":%s,\"items\":[", event_is_property(d) ? "true" : "false");
        int n = event_get_key_count(d);
        for (int k = 0; k < n; k++) {
            gboolean item_first = TRUE;
            g_string_append(out, k ? ",{" : "{");
            console_json_text(out, "name", event_get_key_at(d, k), &item_first);
            console_json_text(out, "group", item_group(d, k), &item_first);
            int type = event_get_type_at(d, k);
            console_json_text(out, "type", type == EVENT_TYPE_INT       ? "integer"
                                     : type == EVENT_TYPE_BOOLEAN ? "boolean"
                                     : type == EVENT_TYPE_DOUBLE  ? "number"
                                                                  : "string", &item_first);
            g_string_append_c(out, '}');
        }
        g_string_append(out, "]}");
    }
    g_string_append_c(out, ']');
    return g_string_free(out, FALSE);
}

char *
console_state_event(const event *e, const char *operation)
{
    struct timeval time = {};
    event_get_timestamp(&time, e);
    g_autoptr(GDateTime) at = g_date_time_new_from_unix_utc(time.tv_sec);
    g_autofree char *stamp = at ? g_date_time_format(at, "%Y-%m-%dT%H:%M:%S") : g_strdup("?");
    g_autofree char *when = g_strdup_printf("%s.%06ldZ", stamp, (long)time.tv_usec);
    GString *out = g_string_new("{");
    gboolean first = TRUE;
    console_json_text(out, "time", when, &first);
    console_json_text(out, "topic", event_get_topic_text(e), &first);
    console_json_text(out, "operation", operation, &first);
    static const char *const groups[] = {"Source", "Key", "Data"};
    int n = event_get_key_count(e);
    for (const char *group : groups) {
        g_autofree char *member = g_ascii_strdown(group, -1);
        console_json_member(out, member, &first);
        g_string_append_c(out, '{');
        gboolean item_first = TRUE;
        for (int k = 0; k < n; k++) {
            if (strcmp(item_group(e, k), group) != 0)
                continue;
            console_json_member(out, event_get_key_at(e, k), &item_first);
            console_json_string(out, event_get_value_at(e, k) ? event_get_value_at(e, k) : "");
        }
        g_string_append_c(out, '}');
    }
    g_string_append_c(out, '}');
    return g_string_free(out, FALSE);
}
