/* The store's writer: a thread of its own that commits the events the
 * intake queued, all of them in one transaction per CommitInterval, then
 * trims the database to MaxAge and MaxSize.
 *
 * An event stays in the queue until its commit returned, so that a Seek
 * finds it in memory or in the database, never in neither.  A commit that
 * fails (a full disk, a write error) changes nothing: the events stay
 * queued and the next interval tries again.  Each cause of failure is
 * logged once, with the number of times it repeated when the cause changes
 * or writes succeed again; events lost to a full queue are logged the same
 * way.  The live service never waits for any of it.
 */
#include "event_store_internal.h"

typedef struct {
    char *cause;        /* of the failures in a row; NULL while writes succeed */
    guint64 repeats;
    guint64 overflowed_reported;
    guint64 stretch_start;   /* the count when the losses in progress began */
    gboolean losing;
} writer_log;

static void
log_failure(writer_log *log, const char *cause, guint pending)
{
    if (log->cause && g_strcmp0(log->cause, cause) == 0) {
        log->repeats++;
        return;
    }
    if (log->cause)
        g_warning("event store: the failure before (%s) repeated %" G_GUINT64_FORMAT " times", log->cause,
                  log->repeats);
    g_warning("event store: cannot write %s (%s); %u events wait in memory, trying again every interval",
              store.settings.path, cause, pending);
    g_free(log->cause);
    log->cause = g_strdup(cause);
    log->repeats = 1;
}

static void
log_success(writer_log *log)
{
    if (!log->cause)
        return;
    g_message("event store: writing %s again after %" G_GUINT64_FORMAT " failed attempts (%s)",
              store.settings.path, log->repeats, log->cause);
    g_clear_pointer(&log->cause, g_free);
    log->repeats = 0;
}

static void
log_overflow(writer_log *log)
{
    guint64 overflowed = __atomic_load_n(&store.overflowed, __ATOMIC_RELAXED);
    if (overflowed != log->overflowed_reported) {
        /* Once per stretch of losses: the first loss is told at once, the
         * count of the stretch when it ends. */
        if (!log->losing)
            g_warning("event store: events are lost, the oldest first: the writer is behind%s%s%s",
                      log->cause ? " (" : "", log->cause ? log->cause : "", log->cause ? ")" : "");
        if (!log->losing)
            log->stretch_start = log->overflowed_reported;
        log->losing = TRUE;
        log->overflowed_reported = overflowed;
    } else if (log->losing) {
        g_warning("event store: %" G_GUINT64_FORMAT " events lost while the writer was behind",
                  overflowed - log->stretch_start);
        log->losing = FALSE;
    }
}

/* Lock held.  (transfer full) copies of every queued event. */
static GPtrArray *
take_batch_locked(void)
{
    GPtrArray *batch = g_ptr_array_new_full(g_queue_get_length(&store.pending),
                                            reinterpret_cast<GDestroyNotify>(event_store_pending_free));
    for (GList *l = store.pending.head; l; l = l->next)
        g_ptr_array_add(batch, event_store_pending_copy(static_cast<event_store_pending *>(l->data)));
    return batch;
}

/* Lock held: the events through @sequence are in the database. */
static void
forget_committed_locked(guint64 sequence)
{
    while (!g_queue_is_empty(&store.pending) &&
           static_cast<event_store_pending *>(g_queue_peek_head(&store.pending))->sequence <= sequence)
        event_store_pending_free(static_cast<event_store_pending *>(g_queue_pop_head(&store.pending)));
    if (sequence > store.committed)
        store.committed = sequence;
}

static gpointer
writer_main(gpointer data)
{
    writer_log log = {};
    gint64 interval = (gint64)MAX(store.settings.commit_interval_ms, 1) * 1000;
    gint64 last_trim = 0;
    for (;;) {
        g_mutex_lock(&store.lock);
        /* Idle, it wakes once a second all the same, for MaxAge. */
        gint64 idle_until = g_get_monotonic_time() + G_USEC_PER_SEC;
        while (!store.stopping && !store.sync_wanted && g_queue_is_empty(&store.pending) &&
               g_get_monotonic_time() < idle_until)
            g_cond_wait_until(&store.wake, &store.lock, idle_until);
        /* One transaction per interval: the first event waits for the
         * others of its interval. */
        gint64 deadline = g_get_monotonic_time() + interval;
        while (!store.stopping && !store.sync_wanted && !g_queue_is_empty(&store.pending) &&
               g_get_monotonic_time() < deadline)
            g_cond_wait_until(&store.wake, &store.lock, deadline);
        gboolean stopping = store.stopping;
        store.sync_wanted = FALSE;
        g_autoptr(GPtrArray) batch = take_batch_locked();
        g_mutex_unlock(&store.lock);

        guint64 through = batch->len ? static_cast<event_store_pending *>(batch->pdata[batch->len - 1])->sequence : 0;
        g_autofree char *cause = NULL;
        gboolean written = batch->len == 0 || event_store_db_write(store.db, batch, &cause);
        if (written) {
            __atomic_add_fetch(&store.written, batch->len, __ATOMIC_RELAXED);
            log_success(&log);
        } else {
            __atomic_add_fetch(&store.failed, 1, __ATOMIC_RELAXED);
            log_failure(&log, cause, batch->len);
        }
        gint64 now = g_get_monotonic_time();
        if (written && (batch->len || now - last_trim >= G_USEC_PER_SEC)) {
            g_autofree char *trim_cause = NULL;
            guint64 by_age = 0, by_size = 0;
            gboolean trimmed = event_store_db_trim(store.db, store.settings.max_bytes, store.settings.max_age_seconds,
                                                   &by_age, &by_size, &trim_cause);
            __atomic_add_fetch(&store.trimmed_by_age, by_age, __ATOMIC_RELAXED);
            __atomic_add_fetch(&store.trimmed_by_size, by_size, __ATOMIC_RELAXED);
            if (!trimmed)
                log_failure(&log, trim_cause, 0);
            last_trim = now;
        }
        log_overflow(&log);

        g_mutex_lock(&store.lock);
        if (written && through)
            forget_committed_locked(through);
        if (through > store.attempted)
            store.attempted = through;
        g_cond_broadcast(&store.committed_cond);
        g_mutex_unlock(&store.lock);
        /* A failed commit is tried again after the next interval's wait. */
        if (stopping)
            break;
    }
    if (log.cause)
        g_warning("event store: stopped with %u events not written (%s, %" G_GUINT64_FORMAT " attempts)",
                  g_queue_get_length(&store.pending), log.cause, log.repeats);
    g_free(log.cause);
    return NULL;
}

void
event_store_writer_start(void)
{
    store.writer = g_thread_new("event-store", writer_main, NULL);
}

void
event_store_writer_stop(void)
{
    if (!store.writer)
        return;
    g_mutex_lock(&store.lock);
    store.stopping = TRUE;
    g_cond_broadcast(&store.wake);
    g_mutex_unlock(&store.lock);
    g_thread_join(g_steal_pointer(&store.writer));
}

void
event_store_sync(void)
{
    guint64 target = event_store_last_sequence();
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&store.lock);
    if (!store.writer)
        return;
    store.sync_wanted = TRUE;
    g_cond_broadcast(&store.wake);
    while (store.writer && !store.stopping && store.attempted < target && store.committed < target)
        g_cond_wait(&store.committed_cond, &store.lock);
}
