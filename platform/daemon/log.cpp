/* The daemon's log writer.
 *
 * Every record goes to the journal when stderr is connected to it (with
 * all its fields: journalctl SUBSCRIPTION_ID=12), else to stderr as one
 * line that starts with its time; stdout stays free for whoever runs the
 * daemon.  The event service's queue-full warnings go through
 * log_repeats.cpp, which folds them into sums.  Any thread logs; the
 * threshold (LogLevel) is set at start and on reload and read atomically.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "log.h"
#include "config.h"

static const char *
level_name(GLogLevelFlags level)
{
    if (level & G_LOG_LEVEL_ERROR)
        return "error";
    if (level & G_LOG_LEVEL_CRITICAL)
        return "critical";
    if (level & G_LOG_LEVEL_WARNING)
        return "warning";
    if (level & G_LOG_LEVEL_MESSAGE)
        return "message";
    if (level & G_LOG_LEVEL_INFO)
        return "info";
    return "debug";
}

/* The rank in wsd_config_log_levels of the least severe level written
 * (LogLevel); set at start and on reload, read by every thread. */
static gint log_threshold = 2;

static int
level_rank(GLogLevelFlags level)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return 0;
    if (level & G_LOG_LEVEL_WARNING)
        return 1;
    if (level & G_LOG_LEVEL_MESSAGE)
        return 2;
    if (level & G_LOG_LEVEL_INFO)
        return 3;
    return 4;
}

void
wsd_log_set_level(const char *name)
{
    for (int i = 0; wsd_config_log_levels[i]; i++)
        if (g_strcmp0(wsd_config_log_levels[i], name) == 0)
            g_atomic_int_set(&log_threshold, i);
}

/* Written when at least as severe as LogLevel; G_MESSAGES_DEBUG still
 * selects info and debug records of its domains. */
static gboolean
log_wanted(GLogLevelFlags level, const char *domain)
{
    int rank = level_rank(level);
    if (rank <= g_atomic_int_get(&log_threshold))
        return TRUE;
    return rank >= 3 && !g_log_writer_default_would_drop(level, domain);
}

/* @message in place of the record's own MESSAGE field. */
static GLogWriterOutput
write_record(GLogLevelFlags level, const GLogField *fields, gsize n_fields, const char *domain,
             const char *message)
{
    if (g_log_writer_is_journald(fileno(stderr))) {
        GLogField *copy = g_newa(GLogField, n_fields);
        for (gsize i = 0; i < n_fields; i++) {
            copy[i] = fields[i];
            if (strcmp(fields[i].key, "MESSAGE") == 0) {
                copy[i].value = message;
                copy[i].length = -1;
            }
        }
        if (g_log_writer_journald(level, copy, n_fields, NULL) == G_LOG_WRITER_HANDLED)
            return G_LOG_WRITER_HANDLED;
    }
    /* One line a record, so that readers of the log can match lines, with
     * the time (UTC, milliseconds) that the journal would otherwise keep. */
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    g_autofree char *stamp = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S");
    g_autofree char *line = g_strdup_printf("%s.%03dZ wsd[%d]: %s%s%s: %s\n", stamp,
                                            g_date_time_get_microsecond(now) / 1000, (int)getpid(),
                                            domain ? domain : "", domain ? " " : "", level_name(level),
                                            message);
    fputs(line, stderr);
    fflush(stderr);
    return G_LOG_WRITER_HANDLED;
}

static GLogWriterOutput
log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
    const char *domain = NULL;
    const char *message = "";
    for (gsize i = 0; i < n_fields; i++) {
        if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = static_cast<const char *>(fields[i].value);
        else if (strcmp(fields[i].key, "MESSAGE") == 0)
            message = static_cast<const char *>(fields[i].value);
    }
    if (!log_wanted(level, domain))
        return G_LOG_WRITER_HANDLED;
    /* The plug-in's queue-full warnings (no domain) are folded. */
    g_autofree char *folded = NULL;
    if (!domain && (level & G_LOG_LEVEL_WARNING) && wsd_log_repeats_take(message, &folded)) {
        if (!folded)
            return G_LOG_WRITER_HANDLED;
        message = folded;
    }
    return write_record(level, fields, n_fields, domain, message);
}

void
wsd_log_write_warning(const char *message)
{
    if (!log_wanted(G_LOG_LEVEL_WARNING, NULL))
        return;
    const GLogField fields[] = {
        {"MESSAGE", message, -1},
        {"PRIORITY", "4", -1},
    };
    write_record(G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields), NULL, message);
}

void
wsd_log_init(void)
{
    g_log_set_writer_func(log_writer, NULL, NULL);
}
