/* The framework's one state record, its start and stop, and the producer
 * reference.
 *
 * The daemon calls event_framework_init() at start and
 * event_framework_shutdown() at exit, on its main thread; the first
 * consumer, declaration or raise starts the framework as well, so tests
 * and tools need no ceremony.  Neither may be called from inside a
 * consumer callback (shutdown waits for the dispatch thread to end).
 */
#include "framework_internal.h"

G_DEFINE_QUARK(event-framework-error-quark, event_framework_error)

framework_state framework;

void
event_framework_init(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    if (framework.started)
        return;
    if (!framework.declarations) {
        framework.declarations = g_ptr_array_new();
        framework.by_topic = g_hash_table_new(g_str_hash, g_str_equal);
    }
    framework.work = g_async_queue_new();
    framework.dispatch_thread = dispatch_thread_start(framework.work);
    framework.started = TRUE;
}

void
framework_ensure_started(void)
{
    event_framework_init();
}

/* Consumers stay registered (their owners free them); their subscriptions
 * keep working after the next init. */
void
event_framework_shutdown(void)
{
    GThread *thread;
    GAsyncQueue *work;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
        if (!framework.started)
            return;
        framework.started = FALSE;
        thread = g_steal_pointer(&framework.dispatch_thread);
        work = g_steal_pointer(&framework.work);
    }
    /* Without the lock: the last callbacks may need it. */
    dispatch_thread_stop(thread, work);
    g_async_queue_unref(work);

    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    declarations_clear_locked();
    g_clear_pointer(&framework.producer_reference, g_free);
    namespaces_reset();
}

void
event_framework_set_producer_reference(const char *uri)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    g_free(framework.producer_reference);
    framework.producer_reference = g_strdup(uri && *uri ? uri : NULL);
}

char *
wse_event_get_producer_reference(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    return g_strdup(framework.producer_reference);
}
