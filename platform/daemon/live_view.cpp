/* The daemon's live view on the control socket: `subscriptions` lists every
 * subscription the event service holds, one line each, as
 *
 *   id=12 kind=push consumer=http://... filter=... queue=0 delivered=3
 *   dropped=0 failed=1 terminates=2026-12-24T23:40:00Z reader=yes
 *   account=- peer=127.0.0.1
 *
 * (one line; a value with blanks or quotes is quoted as a shell would,
 * "-" stands for none).  Runs on the control socket's connection threads.
 */
#include <string.h>

#include "live_view.h"
#include "eventfw.h"

/* A value as one word: client texts are escaped (wsd_log_text) and quoted
 * when they hold blanks. */
static void
append_value(GString *line, const char *key, const char *value)
{
    g_autofree char *shown = value && *value ? wsd_log_text(value, 0) : g_strdup("-");
    gboolean plain = TRUE;
    for (const char *c = shown; *c; c++)
        if (*c == ' ' || *c == '"' || *c == '\'' || *c == '\\')
            plain = FALSE;
    g_autofree char *word = plain ? g_strdup(shown) : g_shell_quote(shown);
    g_string_append_printf(line, "%s%s=%s", line->len ? " " : "", key, word);
}

char *
wsd_live_view_subscription_line(const wsd_subscription_status *status)
{
    GString *line = g_string_new(NULL);
    append_value(line, "id", status->id);
    append_value(line, "kind", status->kind);
    append_value(line, "consumer", status->consumer);
    append_value(line, "filter", status->filter);
    g_string_append_printf(line, " queue=%u delivered=%" G_GUINT64_FORMAT " dropped=%" G_GUINT64_FORMAT
                           " failed=%" G_GUINT64_FORMAT,
                           status->queue_depth, status->delivered, status->dropped, status->failed);
    g_autoptr(GDateTime) at = g_date_time_new_from_unix_utc((gint64)status->termination_time);
    g_autofree char *terminates = at ? g_date_time_format(at, "%Y-%m-%dT%H:%M:%SZ") : g_strdup("-");
    g_string_append_printf(line, " terminates=%s reader=%s", terminates,
                           status->reader_attached ? "yes" : "no");
    append_value(line, "account", status->account);
    append_value(line, "peer", status->peer);
    return g_string_free(line, FALSE);
}

static char *
command_subscriptions(int argc, char **argv, gpointer data)
{
    if (argc != 1)
        return g_strdup("error usage: subscriptions");
    g_autoptr(GPtrArray) subscriptions = wsd_status_list_subscriptions();
    GString *reply = g_string_new(NULL);
    g_string_append_printf(reply, "ok %u", subscriptions->len);
    for (guint i = 0; i < subscriptions->len; i++) {
        g_autofree char *line = wsd_live_view_subscription_line(
            static_cast<const wsd_subscription_status *>(g_ptr_array_index(subscriptions, i)));
        g_string_append_printf(reply, "\n%s", line);
    }
    return g_string_free(reply, FALSE);
}

void
wsd_live_view_start(void)
{
    event_control_set_command("subscriptions", command_subscriptions, NULL);
}

void
wsd_live_view_stop(void)
{
    event_control_set_command("subscriptions", NULL, NULL);
}
