/* Subscribe expressions: what one subscription of a consumer wants to see.
 *
 * An expression holds the topic expressions and message content filters of
 * a subscription's Filter, parsed once by filters_parse.cpp when the
 * subscription is made; an event matches when it matches every one of them,
 * so the expression made by subscribe_expression_new(), with none, matches
 * every event.
 *
 * Made and freed on the service's worker threads (or the main loop, when a
 * subscription is finalised); matched on the framework's dispatch thread
 * with no lock held, because matching looks the topic's namespaces up.
 */
#include "subscribe_expression.h"

subscribe_expression *
subscribe_expression_new(void)
{
    subscribe_expression *expression = g_new0(subscribe_expression, 1);
    expression->topics =
        g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(topic_expression_free));
    expression->contents =
        g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(item_filter_free));
    return expression;
}

void
subscribe_expression_free(subscribe_expression *expression)
{
    if (!expression)
        return;
    g_clear_pointer(&expression->topics, g_ptr_array_unref);
    g_clear_pointer(&expression->contents, g_ptr_array_unref);
    if (expression->text)
        g_string_free(expression->text, TRUE);
    g_free(expression);
}

/* Texts are kept short and on one line: the live view shows one line a
 * subscription. */
#define EXPRESSION_TEXT_MAX 512

void
subscribe_expression_note_text(subscribe_expression *expression, const char *kind,
                               const char *text)
{
    if (!expression->text)
        expression->text = g_string_new(NULL);
    else
        g_string_append(expression->text, " and ");
    g_autofree char *stripped = g_strstrip(g_strdup(text ? text : ""));
    g_string_append_printf(expression->text, "%s(%s)", kind, stripped);
    for (gsize i = 0; i < expression->text->len; i++)
        if (expression->text->str[i] == '\n' || expression->text->str[i] == '\r' ||
            expression->text->str[i] == '\t')
            expression->text->str[i] = ' ';
    if (expression->text->len > EXPRESSION_TEXT_MAX) {
        g_string_truncate(expression->text, EXPRESSION_TEXT_MAX);
        /* Cut at a character boundary. */
        const char *end = NULL;
        if (!g_utf8_validate(expression->text->str, (gssize)expression->text->len, &end))
            g_string_truncate(expression->text, (gsize)(end - expression->text->str));
        g_string_append(expression->text, "...");
    }
}

char *
subscribe_expression_to_text(const subscribe_expression *expression)
{
    if (!expression || !expression->text)
        return g_strdup("");
    return g_strdup(expression->text->str);
}

void
subscribe_expression_add_topic(subscribe_expression *expression, topic_expression *topic)
{
    g_ptr_array_add(expression->topics, topic);
}

void
subscribe_expression_add_content(subscribe_expression *expression, item_filter *content)
{
    g_ptr_array_add(expression->contents, content);
}

/* The topic is split once per event, however many topic expressions there
 * are; content filters need no topic. */
gboolean
subscribe_expression_matches(const subscribe_expression *expression, const event *event)
{
    if (!expression)
        return TRUE;
    if (!event)
        return FALSE;
    if (expression->topics->len > 0) {
        g_autoptr(GArray) topic = topic_text_split(event_get_topic_text(event));
        if (!topic)
            return FALSE;
        for (guint i = 0; i < expression->topics->len; i++)
            if (!topic_expression_matches(
                    static_cast<const topic_expression *>(g_ptr_array_index(expression->topics, i)),
                    topic))
                return FALSE;
    }
    for (guint i = 0; i < expression->contents->len; i++)
        if (!item_filter_matches(
                static_cast<const item_filter *>(g_ptr_array_index(expression->contents, i)),
                event))
            return FALSE;
    return TRUE;
}
