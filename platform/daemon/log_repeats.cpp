/* The event service's queue-full warnings, folded (log.h).
 *
 * The plug-in warns each time it drops messages from a subscription's
 * full queue ("notification message queue for subscription '%s' is full,
 * dropping %d message%s"): once per event while a consumer is slow, which
 * fills a small device's flash.  The daemon's log writer hands each such
 * warning here.  The first of an episode is written as it is; what the
 * following ones drop is added up and written in the same words with the
 * sum: once the queue had room again (no drop for a second: the consumer
 * caught up, or the subscription ended), or, while it stays full, every
 * QueueFullLogInterval seconds.  So a subscription costs at most two lines
 * an interval, and the counts of its lines add up to what it dropped.
 *
 * Threads: take runs on any thread that logs (the framework's dispatch);
 * the look runs once a second on the daemon's main loop; start and stop on
 * the main thread, which alone touches look_source.  repeats_lock guards
 * the table; it is a leaf lock, and no line is written while it is held.
 */
#include <string.h>

#include "log.h"

#define QUEUE_FULL_PREFIX "notification message queue for subscription '"
#define QUEUE_FULL_MIDDLE "' is full, dropping "
/* A second without a drop: the queue has room again. */
#define QUIET_US G_USEC_PER_SEC

typedef struct repeat {
    gint64 last_line;   /* monotonic, when a line was last written for it */
    gint64 last_drop;
    guint64 pending;    /* dropped since that line, not written yet */
    gboolean closed;    /* that line was the one written when the queue had room */
} repeat;

static GMutex repeats_lock;
static GHashTable *repeats;    /* subscription name (owned) -> repeat* (owned); NULL: not folding */
static gint64 interval_us;
static guint look_source;

/* @name and the count in the plug-in's words.  (transfer full) */
static char *
queue_full_text(const char *name, guint64 dropped)
{
    return g_strdup_printf(QUEUE_FULL_PREFIX "%s" QUEUE_FULL_MIDDLE "%" G_GUINT64_FORMAT " message%s", name, dropped,
                           dropped < 2 ? "" : "s");
}

/* TRUE when @message is a queue-full warning: *@out_name (transfer full)
 * and *@out_dropped filled. */
static gboolean
queue_full_parse(const char *message, char **out_name, guint64 *out_dropped)
{
    if (!g_str_has_prefix(message, QUEUE_FULL_PREFIX))
        return FALSE;
    const char *name = message + strlen(QUEUE_FULL_PREFIX);
    const char *middle = g_strrstr(name, QUEUE_FULL_MIDDLE);
    if (!middle)
        return FALSE;
    const char *count = middle + strlen(QUEUE_FULL_MIDDLE);
    if (!g_ascii_isdigit(*count))
        return FALSE;
    char *end = NULL;
    guint64 dropped = g_ascii_strtoull(count, &end, 10);
    if (dropped == 0 || (strcmp(end, " message") != 0 && strcmp(end, " messages") != 0))
        return FALSE;
    *out_name = g_strndup(name, (gsize)(middle - name));
    *out_dropped = dropped;
    return TRUE;
}

gboolean
wsd_log_repeats_take(const char *message, char **out_message)
{
    *out_message = NULL;
    g_autofree char *name = NULL;
    guint64 dropped = 0;
    if (!queue_full_parse(message, &name, &dropped))
        return FALSE;
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&repeats_lock);
    if (!repeats)
        return FALSE;
    gint64 now = g_get_monotonic_time();
    repeat *r = static_cast<repeat *>(g_hash_table_lookup(repeats, name));
    if (!r) {
        /* The first of an episode: written as it came. */
        r = g_new0(repeat, 1);
        r->last_line = r->last_drop = now;
        g_hash_table_insert(repeats, g_steal_pointer(&name), r);
        *out_message = g_strdup(message);
        return TRUE;
    }
    r->pending += dropped;
    r->last_drop = now;
    if (now - r->last_line >= interval_us) {
        *out_message = queue_full_text(name, r->pending);
        r->pending = 0;
        r->last_line = now;
        r->closed = FALSE;
    }
    return TRUE;
}

/* Under the lock: the lines due now, (transfer full) into @lines; every
 * count when @all. */
static void
collect_locked(GPtrArray *lines, gboolean all)
{
    gint64 now = g_get_monotonic_time();
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, repeats);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        repeat *r = static_cast<repeat *>(value);
        gboolean quiet = now - r->last_drop >= QUIET_US;
        gboolean due = now - r->last_line >= interval_us;
        if (r->pending > 0 && (all || due || (quiet && !r->closed))) {
            g_ptr_array_add(lines, queue_full_text(static_cast<const char *>(key), r->pending));
            r->pending = 0;
            r->last_line = now;
            r->closed = quiet;
        } else if (r->pending == 0 && due) {
            /* Nothing dropped for an interval: the episode is over. */
            g_hash_table_iter_remove(&iter);
        }
    }
}

static void
write_lines(GPtrArray *lines)
{
    for (guint i = 0; i < lines->len; i++)
        wsd_log_write_warning(static_cast<const char *>(lines->pdata[i]));
}

static gboolean
look(gpointer data)
{
    g_autoptr(GPtrArray) lines = g_ptr_array_new_with_free_func(g_free);
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&repeats_lock);
        if (repeats)
            collect_locked(lines, FALSE);
    }
    write_lines(lines);
    return G_SOURCE_CONTINUE;
}

void
wsd_log_repeats_start(int interval_seconds)
{
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&repeats_lock);
        if (repeats)
            return;
        interval_us = (gint64)MAX(interval_seconds, 1) * G_USEC_PER_SEC;
        repeats = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    }
    /* Outside the lock: attaching takes the main context's lock, which a
     * thread that logs may hold. */
    look_source = g_timeout_add_seconds(1, look, NULL);
}

void
wsd_log_repeats_stop(void)
{
    g_autoptr(GPtrArray) lines = g_ptr_array_new_with_free_func(g_free);
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&repeats_lock);
        if (!repeats)
            return;
        collect_locked(lines, TRUE);
        g_clear_pointer(&repeats, g_hash_table_unref);
    }
    if (look_source)
        g_source_remove(look_source);
    look_source = 0;
    write_lines(lines);
}
