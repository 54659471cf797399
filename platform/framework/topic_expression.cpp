/* Topic expressions of a Filter, in the two dialects the device offers:
 *
 *   Concrete     one topic path, "tns1:RuleEngine/CellMotionDetector/Motion";
 *   ConcreteSet  one or more paths joined by "|", each of which may end in
 *                "//." to take the topic together with its whole subtree:
 *                "tns1:RuleEngine//.|tns1:Device/Trigger/Relay".
 *
 * A segment is "prefix:name" or "name"; the prefix is resolved with the
 * namespace declarations in scope at the TopicExpression element, a first
 * segment without prefix takes the default namespace there, and a later one
 * inherits the namespace of the segment before it.  Paths are kept as
 * (namespace URI, local name) segments, so any prefixes a client chose match
 * the topics the framework declared under its own.
 *
 * Parsed on the service's worker thread that handles the subscribe request;
 * matched on the dispatch thread, once per event and expression, at a cost
 * bounded by the expression's size and the topic's length.
 */
#include <string.h>

#include "stdsoap2.h"

#include "subscribe_expression.h"
#include "tev/event_namespaces.h"

#define XML_WHITESPACE " \t\r\n"

static void
topic_path_free(gpointer data)
{
    topic_path *path = static_cast<topic_path *>(data);
    g_free(path->uris); /* the URIs are interned */
    g_strfreev(path->names);
    g_free(path);
}

void
topic_expression_free(topic_expression *expression)
{
    if (!expression)
        return;
    g_clear_pointer(&expression->alternatives, g_ptr_array_unref);
    g_free(expression);
}

/* An XML NCName, kept to ASCII's rules for ASCII characters; any other
 * character of a UTF-8 text is let through. */
static gboolean
is_ncname(const char *text, gsize length)
{
    const guchar *p = reinterpret_cast<const guchar *>(text);
    if (length == 0 || !(g_ascii_isalpha(p[0]) || p[0] == '_' || p[0] >= 0x80))
        return FALSE;
    for (gsize i = 1; i < length; i++)
        if (!(g_ascii_isalnum(p[i]) || p[i] == '_' || p[i] == '-' || p[i] == '.' || p[i] >= 0x80))
            return FALSE;
    return TRUE;
}

static gboolean
same_uri(const char *a, const char *b)
{
    return a == b || (a && b && strcmp(a, b) == 0);
}

/* ---- topic texts of the framework ---------------------------------------- */

GArray *
topic_text_split(const char *text)
{
    if (!text || !*text)
        return NULL;
    GArray *segments = g_array_sized_new(FALSE, FALSE, sizeof(topic_text_segment), 8);
    const char *uri = NULL;
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, '/');
        gsize length = end ? gsize(end - p) : strlen(p);
        if (length == 0) {
            g_array_free(segments, TRUE);
            return NULL;
        }
        const char *colon = static_cast<const char *>(memchr(p, ':', length));
        topic_text_segment segment;
        if (colon) {
            /* Prefixes are short: no allocation per event for them. */
            char buffer[64];
            gsize prefix_length = colon - p;
            g_autofree char *heap = NULL;
            char *prefix = buffer;
            if (prefix_length >= sizeof buffer)
                prefix = heap = static_cast<char *>(g_malloc(prefix_length + 1));
            memcpy(prefix, p, prefix_length);
            prefix[prefix_length] = '\0';
            uri = event_framework_lookup_namespace(prefix);
            segment.name = colon + 1;
            segment.name_length = length - (colon + 1 - p);
        } else {
            segment.name = p;
            segment.name_length = length;
        }
        segment.uri = uri;
        g_array_append_val(segments, segment);
        if (!end)
            break;
        p = end + 1;
    }
    return segments;
}

/* Non-zero when @topic is @path, or lies in its subtree when the path takes
 * one; with @as_subtree also when @topic lies under @path in any case. */
static gboolean
path_matches(const topic_path *path, const GArray *topic, gboolean as_subtree)
{
    if (topic->len < path->n_segments)
        return FALSE;
    if (topic->len > path->n_segments && !path->subtree && !as_subtree)
        return FALSE;
    for (guint i = 0; i < path->n_segments; i++) {
        const topic_text_segment *segment = &g_array_index(topic, topic_text_segment, i);
        if (!segment->uri || !same_uri(segment->uri, path->uris[i]))
            return FALSE;
        if (strncmp(segment->name, path->names[i], segment->name_length) != 0 ||
            path->names[i][segment->name_length] != '\0')
            return FALSE;
    }
    return TRUE;
}

gboolean
topic_expression_matches(const topic_expression *expression, const GArray *topic)
{
    for (guint i = 0; i < expression->alternatives->len; i++)
        if (path_matches(static_cast<const topic_path *>(g_ptr_array_index(expression->alternatives, i)),
                         topic, FALSE))
            return TRUE;
    return FALSE;
}

/* ---- parsing ----------------------------------------------------------------- */

/* Parses one alternative (white space already trimmed).  Returns: (transfer
 * full) the path, or NULL with *@why (transfer full) set. */
static topic_path *
parse_path(const struct soap_dom_element *element, const char *text, gboolean concrete, char **why)
{
    g_autofree char *body = g_strdup(text);
    gboolean subtree = FALSE;
    if (g_str_has_suffix(body, "//.")) {
        if (concrete) {
            *why = g_strdup("the Concrete dialect names a single topic, without \"//.\"");
            return NULL;
        }
        subtree = TRUE;
        body[strlen(body) - 3] = '\0';
    }
    g_auto(GStrv) parts = g_strsplit(body, "/", -1);
    guint n = g_strv_length(parts);
    if (n == 0) {
        *why = g_strdup("\"//.\" follows no topic");
        return NULL;
    }
    topic_path *path = g_new0(topic_path, 1);
    path->subtree = subtree;
    path->uris = g_new0(char *, n + 1);
    path->names = g_new0(char *, n + 1);
    const char *uri = NULL;
    for (guint i = 0; i < n; i++) {
        const char *part = parts[i];
        const char *colon = strchr(part, ':');
        const char *name = colon ? colon + 1 : part;
        if (!*part) {
            *why = g_strdup(i == 0 && n > 1 ? "a topic path does not start with \"/\""
                                            : "a topic path has an empty segment");
            topic_path_free(path);
            return NULL;
        }
        if ((colon && !is_ncname(part, colon - part)) || !is_ncname(name, strlen(name))) {
            g_autofree char *named = filter_quote_text(part);
            *why = g_strdup_printf("\"%s\" is not a topic name", named);
            topic_path_free(path);
            return NULL;
        }
        if (colon || i == 0) {
            g_autofree char *prefix = colon ? g_strndup(part, colon - part) : g_strdup("");
            const char *bound = filter_lookup_namespace(element, prefix);
            if (colon && (!bound || !*bound)) {
                g_autofree char *named = filter_quote_text(prefix);
                *why = g_strdup_printf("the prefix \"%s\" is not bound to a namespace", named);
                topic_path_free(path);
                return NULL;
            }
            uri = bound ? bound : "";
        }
        path->uris[i] = const_cast<char *>(g_intern_string(uri));
        path->names[i] = g_strdup(name);
        path->n_segments++;
    }
    return path;
}

/* Non-zero when some declared topic is @path or lies under it. */
static gboolean
path_is_declared(const topic_path *path, const GPtrArray *declared)
{
    for (guint i = 0; declared && i < declared->len; i++)
        if (path_matches(path, static_cast<const GArray *>(g_ptr_array_index(declared, i)), TRUE))
            return TRUE;
    return FALSE;
}

TopicExpressionStatus
topic_expression_parse(const struct soap_dom_element *element, gboolean concrete,
                       const GPtrArray *declared, topic_expression **out_expression,
                       char **out_description)
{
    const char *dialect = concrete ? "Concrete" : "ConcreteSet";
    const char *raw = element->text ? element->text : "";
    g_autofree char *text = g_strstrip(g_strdup(raw));
    g_autofree char *quoted = filter_quote_text(text);
    if (element->elts || !*text) {
        *out_description = g_strdup_printf("the TopicExpression of the %s dialect %s", dialect,
                                           element->elts ? "holds elements" : "is empty");
        return TOPIC_EXPRESSION_MALFORMED;
    }
    if (strlen(text) > FILTER_MAX_TEXT) {
        *out_description = g_strdup_printf("the TopicExpression is longer than the %d bytes the "
                                           "device accepts", FILTER_MAX_TEXT);
        return TOPIC_EXPRESSION_MALFORMED;
    }
    guint bars = 0;
    for (const char *p = text; *p; p++)
        bars += *p == '|';
    if (bars >= FILTER_MAX_ALTERNATIVES) {
        *out_description = g_strdup_printf("the TopicExpression has %u alternatives; the device "
                                           "accepts at most %d", bars + 1, FILTER_MAX_ALTERNATIVES);
        return TOPIC_EXPRESSION_MALFORMED;
    }
    if (concrete && strchr(text, '|')) {
        *out_description = g_strdup_printf(
            "the TopicExpression \"%s\" is not of the Concrete dialect: it names a single topic, "
            "without \"|\"", quoted);
        return TOPIC_EXPRESSION_MALFORMED;
    }

    topic_expression *expression = g_new0(topic_expression, 1);
    expression->alternatives = g_ptr_array_new_with_free_func(topic_path_free);
    g_auto(GStrv) alternatives = g_strsplit(text, "|", -1);
    for (char **alternative = alternatives; *alternative; alternative++) {
        g_strstrip(*alternative);
        g_autofree char *why = NULL;
        topic_path *path = *alternative[0] ? parse_path(element, *alternative, concrete, &why) : NULL;
        if (!path) {
            *out_description = g_strdup_printf(
                "the TopicExpression \"%s\" is not of the %s dialect: %s", quoted, dialect,
                why ? why : "an alternative is empty");
            topic_expression_free(expression);
            return TOPIC_EXPRESSION_MALFORMED;
        }
        g_ptr_array_add(expression->alternatives, path);
        if (!path_is_declared(path, declared)) {
            g_autofree char *named = filter_quote_text(*alternative);
            *out_description = g_strdup_printf(
                "the device declares no event on the topic \"%s\", nor under it", named);
            topic_expression_free(expression);
            return TOPIC_EXPRESSION_NOT_SUPPORTED;
        }
    }
    *out_expression = expression;
    return TOPIC_EXPRESSION_OK;
}
