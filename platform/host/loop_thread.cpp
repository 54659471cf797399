/* A thread with a main context of its own and a mailbox onto it
 * (wsd_loop_thread.h says who calls what, from which thread).
 *
 * lock guards flushing and every attach that follows its check, so that no
 * post slips in once the stop set it; it is a leaf lock (GLib's context
 * lock, taken by g_source_attach, is the only one taken inside it).
 */
#include "wsd_loop_thread.h"

struct wsd_loop_thread {
    GMutex lock;
    gboolean flushing;
    GMainContext *context;
    GMainLoop *loop;
    GThread *thread;       /* NULL until started, and again once joined */
    GFunc on_exit;
    gpointer on_exit_data;
};

wsd_loop_thread *
wsd_loop_thread_new(void)
{
    wsd_loop_thread *thread = g_new0(wsd_loop_thread, 1);
    g_mutex_init(&thread->lock);
    thread->context = g_main_context_new();
    thread->loop = g_main_loop_new(thread->context, FALSE);
    return thread;
}

static gpointer
thread_main(gpointer data)
{
    wsd_loop_thread *thread = static_cast<wsd_loop_thread *>(data);
    g_main_context_push_thread_default(thread->context);
    g_main_loop_run(thread->loop);
    if (thread->on_exit)
        thread->on_exit(thread->on_exit_data, NULL);
    g_main_context_pop_thread_default(thread->context);
    return NULL;
}

void
wsd_loop_thread_start(wsd_loop_thread *thread, const char *name, GFunc on_exit, gpointer data)
{
    g_return_if_fail(thread != NULL && thread->thread == NULL && !thread->flushing);
    thread->on_exit = on_exit;
    thread->on_exit_data = data;
    thread->thread = g_thread_new(name, thread_main, thread);
}

GMainContext *
wsd_loop_thread_get_context(wsd_loop_thread *thread)
{
    g_return_val_if_fail(thread != NULL, NULL);
    return thread->context;
}

gboolean
wsd_loop_thread_attach(wsd_loop_thread *thread, GSource *source)
{
    g_return_val_if_fail(thread != NULL && source != NULL, FALSE);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&thread->lock);
    if (thread->flushing)
        return FALSE;
    g_source_attach(source, thread->context);
    return TRUE;
}

/* @source: (transfer full). */
static gboolean
post_source(wsd_loop_thread *thread, GSource *source, GSourceFunc func, gpointer data, GDestroyNotify destroy)
{
    g_source_set_callback(source, func, data, destroy);
    gboolean posted = wsd_loop_thread_attach(thread, source);
    /* Refused: the last reference frees @data through @destroy. */
    g_source_unref(source);
    return posted;
}

gboolean
wsd_loop_thread_post(wsd_loop_thread *thread, GSourceFunc func, gpointer data, GDestroyNotify destroy)
{
    g_return_val_if_fail(thread != NULL && func != NULL, FALSE);
    return post_source(thread, g_idle_source_new(), func, data, destroy);
}

gboolean
wsd_loop_thread_post_later(wsd_loop_thread *thread, guint interval_ms, GSourceFunc func, gpointer data,
                           GDestroyNotify destroy)
{
    g_return_val_if_fail(thread != NULL && func != NULL, FALSE);
    return post_source(thread, g_timeout_source_new(interval_ms), func, data, destroy);
}

static gboolean
quit_loop(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_REMOVE;
}

void
wsd_loop_thread_stop(wsd_loop_thread *thread)
{
    g_return_if_fail(thread != NULL);
    g_return_if_fail(thread->thread == NULL || thread->thread != g_thread_self());
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&thread->lock);
        thread->flushing = TRUE;
        if (!thread->thread)
            return;
        /* Quit from inside the context: it cannot come before the loop runs. */
        GSource *quit = g_idle_source_new();
        g_source_set_callback(quit, quit_loop, thread->loop, NULL);
        g_source_attach(quit, thread->context);
        g_source_unref(quit);
    }
    g_thread_join(g_steal_pointer(&thread->thread));
}

void
wsd_loop_thread_free(wsd_loop_thread *thread)
{
    if (!thread)
        return;
    wsd_loop_thread_stop(thread);
    g_main_loop_unref(thread->loop);
    g_main_context_unref(thread->context);
    g_mutex_clear(&thread->lock);
    g_free(thread);
}
