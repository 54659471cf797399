/* Topic texts: a path of segments separated by "/", each "prefix:name" or
 * "name"; a segment without prefix is in the namespace of the segment
 * before it, and the first segment must carry one.  The canonical text,
 * under which a topic is declared and which every event raised on it
 * carries, writes each segment's prefix only where it changes and uses the
 * first prefix bound to each namespace:
 * "tns1:RuleEngine/tns1:CellMotionDetector/Motion" becomes
 * "tns1:RuleEngine/CellMotionDetector/Motion".
 *
 * Called from any thread; takes only the namespace lock.
 */
#include <string.h>

#include "framework_internal.h"

static gboolean
is_name(const char *text)
{
    const guchar *p = reinterpret_cast<const guchar *>(text);
    if (!*p || !(g_ascii_isalpha(*p) || *p == '_' || *p >= 0x80))
        return FALSE;
    for (; *p; p++)
        if (!(g_ascii_isalnum(*p) || *p == '_' || *p == '-' || *p == '.' || *p >= 0x80))
            return FALSE;
    return TRUE;
}

static void
topic_segment_free(gpointer data)
{
    topic_segment *segment = static_cast<topic_segment *>(data);
    g_free(segment->prefix);
    g_free(segment->name);
    g_free(segment);
}

GPtrArray *
topic_split(const char *text, const namespace_overlay *overlay, GError **error)
{
    if (!text || !*text) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                    "empty topic");
        return NULL;
    }
    g_autoptr(GPtrArray) segments = g_ptr_array_new_with_free_func(topic_segment_free);
    g_auto(GStrv) parts = g_strsplit(text, "/", -1);
    const char *prefix = NULL;
    for (char **part = parts; *part; part++) {
        const char *colon = strchr(*part, ':');
        g_autofree char *own_prefix = colon ? g_strndup(*part, colon - *part) : NULL;
        const char *name = colon ? colon + 1 : *part;
        if ((own_prefix && !is_name(own_prefix)) || !is_name(name)) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                        "'%s' is not a topic path (segment '%s')", text, *part);
            return NULL;
        }
        if (own_prefix) {
            const char *uri = event_framework_lookup_namespace(own_prefix);
            if (!uri && overlay)
                uri = static_cast<const char *>(g_hash_table_lookup(overlay->uri_by_prefix, own_prefix));
            if (!uri) {
                g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                            "topic '%s' uses the unbound prefix '%s'", text, own_prefix);
                return NULL;
            }
            prefix = event_framework_lookup_prefix(uri);
            if (!prefix && overlay)
                prefix = static_cast<const char *>(g_hash_table_lookup(overlay->prefix_by_uri, uri));
        } else if (!prefix) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                        "topic '%s' has no namespace prefix", text);
            return NULL;
        }
        topic_segment *segment = g_new0(topic_segment, 1);
        segment->prefix = g_strdup(prefix);
        segment->name = g_strdup(name);
        g_ptr_array_add(segments, segment);
    }
    return static_cast<GPtrArray *>(g_steal_pointer(&segments));
}

char *
topic_normalize(const char *text, const namespace_overlay *overlay, GError **error)
{
    g_autoptr(GPtrArray) segments = topic_split(text, overlay, error);
    if (!segments)
        return NULL;
    GString *out = g_string_new(NULL);
    const char *previous = NULL;
    for (guint i = 0; i < segments->len; i++) {
        const topic_segment *segment = static_cast<const topic_segment *>(g_ptr_array_index(segments, i));
        if (i > 0)
            g_string_append_c(out, '/');
        if (g_strcmp0(previous, segment->prefix) != 0)
            g_string_append_printf(out, "%s:", segment->prefix);
        g_string_append(out, segment->name);
        previous = segment->prefix;
    }
    return g_string_free(out, FALSE);
}

/* Events raised by the framework carry the canonical text already. */
char *
wse_event_get_topic(const event *event)
{
    return event ? g_strdup(event->topic) : NULL;
}
