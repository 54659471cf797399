/* The event store's life: start opens and checks the database, declares
 * the store's topic and starts the intake and the writer; stop takes no
 * more events, commits what was taken and closes the database.  Both run
 * on the daemon's start-up thread (or a test's), never at the same time as
 * each other.
 */
#include <glib/gstdio.h>

#include "event_store_internal.h"
#include "tev/host.h"

G_DEFINE_QUARK(event-store-error-quark, event_store_error)

event_store_state store;

gboolean
event_store_start(const event_store_settings *settings, GError **error)
{
    g_return_val_if_fail(settings && settings->path, FALSE);
    if (g_atomic_int_get(&store.running))
        return TRUE;
    event_framework_init();
    store.settings = *settings;
    store.settings.path = g_strdup(settings->path);
    if (store.settings.pending_limit <= 0)
        store.settings.pending_limit = EVENT_STORE_PENDING_DEFAULT;

    store.db = event_store_db_open(store.settings.path, TRUE, error);
    if (store.db)
        store.read_db = event_store_db_open(store.settings.path, FALSE, error);
    if (!store.read_db)
        goto failed;

    {
        /* Numbers go on from the last stored event. */
        guint64 last = event_store_db_last_sequence(store.db);
        store.last_sequence = last;
        store.committed = last;
        store.attempted = last;
        store.stopping = FALSE;
        store.sync_wanted = FALSE;
    }
    if (!event_framework_is_declared(EVENT_STORE_BEGIN_TOPIC)) {
        GError *local = NULL;
        if (!event_framework_declare(event_new(EVENT_STORE_BEGIN_TOPIC), &local)) {
            g_set_error(error, EVENT_STORE_ERROR, EVENT_STORE_ERROR_FRAMEWORK, "the event store's topic %s: %s",
                        EVENT_STORE_BEGIN_TOPIC, local->message);
            g_error_free(local);
            goto failed;
        }
    }
    event_store_intake_start();
    event_store_writer_start();
    g_atomic_int_set(&store.running, TRUE);
    return TRUE;

failed:
    g_clear_pointer(&store.read_db, event_store_db_close);
    g_clear_pointer(&store.db, event_store_db_close);
    g_clear_pointer(const_cast<char **>(&store.settings.path), g_free);
    return FALSE;
}

gboolean
event_store_running(void)
{
    return g_atomic_int_get(&store.running);
}

void
event_store_stop(void)
{
    if (!g_atomic_int_get(&store.running))
        return;
    /* A Seek still running (a stop that could not wait for the workers)
     * finds an empty store from here on. */
    g_atomic_int_set(&store.running, FALSE);
    event_store_intake_stop();
    event_store_writer_stop();
    g_mutex_lock(&store.read_lock);
    g_clear_pointer(&store.read_db, event_store_db_close);
    g_mutex_unlock(&store.read_lock);
    g_clear_pointer(&store.db, event_store_db_close);
    g_mutex_lock(&store.lock);
    g_queue_clear_full(&store.pending, reinterpret_cast<GDestroyNotify>(event_store_pending_free));
    g_mutex_unlock(&store.lock);
    /* The topic goes with the store (a framework that outlives it). */
    event_framework_withdraw(EVENT_STORE_BEGIN_TOPIC, NULL);
    g_clear_pointer(const_cast<char **>(&store.settings.path), g_free);
    store.taken = store.written = store.overflowed = store.failed = 0;
    store.trimmed_by_age = store.trimmed_by_size = 0;
}

void
event_store_get_counters(event_store_counters *out)
{
    out->taken = __atomic_load_n(&store.taken, __ATOMIC_RELAXED);
    out->written = __atomic_load_n(&store.written, __ATOMIC_RELAXED);
    out->overflowed = __atomic_load_n(&store.overflowed, __ATOMIC_RELAXED);
    out->failed = __atomic_load_n(&store.failed, __ATOMIC_RELAXED);
    out->trimmed_by_age = __atomic_load_n(&store.trimmed_by_age, __ATOMIC_RELAXED);
    out->trimmed_by_size = __atomic_load_n(&store.trimmed_by_size, __ATOMIC_RELAXED);
    out->trimmed = out->trimmed_by_age + out->trimmed_by_size;
    g_mutex_lock(&store.lock);
    out->waiting = g_queue_get_length(&store.pending);
    g_mutex_unlock(&store.lock);
}

guint64
event_store_disk_bytes(void)
{
    if (!event_store_running())
        return 0;
    guint64 bytes = 0;
    for (const char *suffix : {"", "-wal"}) {
        g_autofree char *file = g_strconcat(store.settings.path, suffix, NULL);
        GStatBuf st;
        if (g_stat(file, &st) == 0)
            bytes += (guint64)st.st_size;
    }
    return bytes;
}

char *
event_store_status_line(void)
{
    if (!event_store_running())
        return g_strdup("off");
    event_store_counters c;
    event_store_get_counters(&c);
    gint64 oldest = event_store_oldest_utc_us();
    g_autofree char *oldest_text = NULL;
    if (oldest >= 0) {
        g_autoptr(GDateTime) when = g_date_time_new_from_unix_utc(oldest / G_USEC_PER_SEC);
        oldest_text = when ? g_date_time_format(when, "%Y-%m-%dT%H:%M:%SZ") : NULL;
    }
    g_autofree char *path = wsd_log_text(store.settings.path, 0);
    return g_strdup_printf("path=%s taken=%" G_GUINT64_FORMAT " written=%" G_GUINT64_FORMAT " waiting=%" G_GUINT64_FORMAT
                           " lost=%" G_GUINT64_FORMAT " failed_commits=%" G_GUINT64_FORMAT " trimmed=%" G_GUINT64_FORMAT
                           " oldest=%s",
                           path, c.taken, c.written, c.waiting, c.overflowed, c.failed, c.trimmed,
                           oldest_text ? oldest_text : "-");
}
