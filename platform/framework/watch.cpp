/* The live views of the control socket: `watch [FILTER]`, which streams
 * every event the framework takes (that FILTER's topic expression matches)
 * to one connection until it closes, and the commands the daemon adds to
 * the protocol (event_control_set_command).
 *
 * A watch is a consumer of its own: its callback runs on the dispatch
 * thread and only formats the event into a queue; the connection's thread
 * writes the lines.  A reader that cannot keep up loses lines (counted,
 * and said in the stream), never slows the dispatch thread.
 */
#include <string.h>

#include <gio/gio.h>

#include "framework_internal.h"
#include "stdsoap2.h"
#include "subscribe_expression.h"

/* ---- commands the daemon adds --------------------------------------------- */

typedef struct {
    event_control_command_fn fn;
    gpointer data;
} control_command;

static GMutex commands_lock;       /* guards commands */
static GHashTable *commands;       /* name (owned) -> control_command* (owned) */

void
event_control_set_command(const char *name, event_control_command_fn fn, gpointer data)
{
    g_return_if_fail(name != NULL);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&commands_lock);
    if (!commands)
        commands = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    if (!fn) {
        g_hash_table_remove(commands, name);
        return;
    }
    control_command *command = g_new0(control_command, 1);
    command->fn = fn;
    command->data = data;
    g_hash_table_replace(commands, g_strdup(name), command);
}

/* Returns: (transfer full) the reply, or NULL when no such command was
 * added.  The command runs under the lock, so that removing it waits for a
 * call in progress. */
char *
event_control_run_added(int argc, char **argv)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&commands_lock);
    control_command *command =
        commands ? static_cast<control_command *>(g_hash_table_lookup(commands, argv[0])) : NULL;
    if (!command)
        return NULL;
    return command->fn(argc, argv, command->data);
}

/* ---- the filter of a watch ------------------------------------------------- */

subscribe_expression *
event_watch_filter_parse(const char *text, GError **error)
{
    subscribe_expression *expression = subscribe_expression_new();
    if (!text || !*text)
        return expression;

    /* A ConcreteSet topic expression whose prefixes are the framework's
     * own ("tns1:VideoSource//.|tns1:RuleEngine//."). */
    struct soap_dom_element element = {};
    element.text = const_cast<char *>(text);
    g_autoptr(GPtrArray) attributes = g_ptr_array_new_with_free_func(g_free);
    g_autoptr(GPtrArray) names = g_ptr_array_new_with_free_func(g_free);
    for (const char *p = text; *p;) {
        const char *start = p;
        while (g_ascii_isalnum(*p) || *p == '_' || *p == '-' || *p == '.')
            p++;
        if (*p == ':' && p > start) {
            g_autofree char *prefix = g_strndup(start, (gsize)(p - start));
            const char *uri = event_framework_lookup_namespace(prefix);
            if (uri) {
                struct soap_dom_attribute *att = g_new0(struct soap_dom_attribute, 1);
                char *name = g_strconcat("xmlns:", prefix, NULL);
                g_ptr_array_add(names, name);
                att->name = name;
                att->text = const_cast<char *>(uri);
                att->next = element.atts;
                element.atts = att;
                g_ptr_array_add(attributes, att);
            }
        }
        if (*p)
            p++;
    }

    g_autoptr(GPtrArray) declared = event_framework_list_declarations();
    g_autoptr(GPtrArray) topics =
        g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(g_array_unref));
    for (guint i = 0; i < declared->len; i++) {
        GArray *topic =
            topic_text_split(event_get_topic_text(static_cast<const event *>(g_ptr_array_index(declared, i))));
        if (topic)
            g_ptr_array_add(topics, topic);
    }
    topic_expression *topic = NULL;
    g_autofree char *description = NULL;
    if (topic_expression_parse(&element, FALSE, topics, &topic, &description) != TOPIC_EXPRESSION_OK) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, 0, "%s", description ? description : "not a topic expression");
        subscribe_expression_free(expression);
        return NULL;
    }
    subscribe_expression_add_topic(expression, topic);
    subscribe_expression_note_text(expression, "topic", text);
    return expression;
}

/* ---- one watching connection ------------------------------------------------ */

#define WATCH_QUEUE_MAX 1024  /* lines waiting for a slow reader */

typedef struct {
    GAsyncQueue *lines;  /* char* (owned) */
    gint lost;           /* lines dropped since the last one written; atomic */
} watch_state;

/* One line: the event's time (UTC, microseconds), its topic and its items
 * as NAME=VALUE, quoted as a shell would when they need it. */
char *
event_watch_format(const event *event)
{
    struct timeval time = {};
    event_get_timestamp(&time, event);
    g_autoptr(GDateTime) at = g_date_time_new_from_unix_utc(time.tv_sec);
    g_autofree char *stamp = at ? g_date_time_format(at, "%Y-%m-%dT%H:%M:%S") : g_strdup("?");
    GString *line = g_string_new(NULL);
    g_string_append_printf(line, "%s.%06ldZ %s", stamp, (long)time.tv_usec, event_get_topic_text(event));
    int n = event_get_key_count(event);
    for (int i = 0; i < n; i++) {
        g_autofree char *item = g_strdup_printf("%s=%s", event_get_key_at(event, i),
                                                event_get_value_at(event, i) ? event_get_value_at(event, i) : "");
        gboolean plain = TRUE;
        for (const char *c = item; *c; c++)
            if (!(g_ascii_isalnum(*c) || strchr("=:_-./+,@", *c)))
                plain = FALSE;
        g_autofree char *shown = plain ? g_strdup(item) : g_shell_quote(item);
        g_string_append_c(line, ' ');
        g_string_append(line, shown);
    }
    for (gsize i = 0; i < line->len; i++)
        if (line->str[i] == '\n' || line->str[i] == '\r')
            line->str[i] = ' ';
    return g_string_free(line, FALSE);
}

/* @event: (transfer full). */
static void
watch_event_cb(event *event, void *data)
{
    watch_state *state = static_cast<watch_state *>(data);
    if (g_async_queue_length(state->lines) >= WATCH_QUEUE_MAX)
        g_atomic_int_inc(&state->lost);
    else
        g_async_queue_push(state->lines, event_watch_format(event));
    event_free(event);
}

static void
watch_notification_cb(event_notification *notification, void *data)
{
    notification_free(notification);
}

static gboolean
write_line(GOutputStream *output, const char *line)
{
    g_autofree char *text = g_strconcat(line, "\n", NULL);
    return g_output_stream_write_all(output, text, strlen(text), NULL, NULL, NULL);
}

void
event_watch_serve(GSocketConnection *connection, subscribe_expression *expression,
                  const gint *stopping)
{
    GSocket *socket = g_socket_connection_get_socket(connection);
    GOutputStream *output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    watch_state state = {g_async_queue_new_full(g_free), 0};
    event_consumer *consumer = event_consumer_new("watch");
    int id = event_consumer_subscribe_full(consumer, expression, watch_event_cb, watch_notification_cb, &state);

    gboolean open = write_line(output, "ok watching");
    while (open && !g_atomic_int_get(stopping)) {
        char *line = static_cast<char *>(g_async_queue_timeout_pop(state.lines, 200 * 1000));
        int lost = g_atomic_int_and(&state.lost, 0);
        if (lost) {
            g_autofree char *note = g_strdup_printf("# %d event%s not shown: the reader was too slow", lost,
                                                    lost == 1 ? "" : "s");
            open = write_line(output, note);
        }
        if (line) {
            open = open && write_line(output, line);
            g_free(line);
            continue;
        }
        /* Nothing to write: has the client gone? */
        GIOCondition condition = g_socket_condition_check(socket, (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR));
        if (condition & (G_IO_HUP | G_IO_ERR))
            break;
        if (condition & G_IO_IN) {
            char buffer[256];
            gssize n = g_socket_receive(socket, buffer, sizeof buffer, NULL, NULL);
            if (n <= 0)
                break; /* closed; anything it sends meanwhile is ignored */
        }
    }

    event_consumer_unsubscribe(consumer, id, 0);
    event_consumer_free(consumer);
    subscribe_expression_free(expression);
    g_async_queue_unref(state.lines);
}
