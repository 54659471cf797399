/* A thread with a main context of its own and a mailbox onto it
 * (wsd_loop_thread.h says who calls what, from which thread).
 *
 * The mailbox is a queue of posts and one source on the context that runs
 * them: a post appends under lock and wakes the context, so that posting
 * from another thread touches no GLib state but the wake-up.  The source
 * has the idle priority, as the idle sources posts once were: timers and
 * sockets of the thread go first.
 *
 * lock guards flushing and posts, and every attach that follows the check
 * of flushing, so that nothing slips in once the stop set it; it is a leaf
 * lock (GLib's context lock, taken by g_source_attach, is the only one taken
 * inside it), never held while a post runs.
 */
#include "wsd_loop_thread.h"

typedef struct {
    GSourceFunc func;
    gpointer data;
    GDestroyNotify destroy;
} post;

struct wsd_loop_thread {
    GMutex lock;
    gboolean flushing;
    GQueue posts;          /* post *, oldest first */
    GMainContext *context;
    GMainLoop *loop;
    GSource *mailbox;      /* runs posts on the context */
    GThread *thread;       /* NULL until started, and again once joined */
    GFunc on_exit;
    gpointer on_exit_data;
};

typedef struct {
    GSource source;
    wsd_loop_thread *owner;
} mailbox_source;

static void
post_free(post *p)
{
    if (p->destroy)
        p->destroy(p->data);
    g_free(p);
}

static gboolean
posts_waiting(GSource *source)
{
    wsd_loop_thread *thread = reinterpret_cast<mailbox_source *>(source)->owner;
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&thread->lock);
    return !g_queue_is_empty(&thread->posts);
}

static gboolean
mailbox_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return posts_waiting(source);
}

/* Runs what was posted when the turn began, in order; a post that asks to
 * run again goes behind what was posted meanwhile. */
static gboolean
mailbox_dispatch(GSource *source, GSourceFunc unused_func, gpointer unused_data)
{
    wsd_loop_thread *thread = reinterpret_cast<mailbox_source *>(source)->owner;
    GQueue turn = G_QUEUE_INIT;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&thread->lock);
        turn = thread->posts;
        g_queue_init(&thread->posts);
    }
    while (post *p = static_cast<post *>(g_queue_pop_head(&turn))) {
        if (p->func(p->data) == G_SOURCE_REMOVE) {
            post_free(p);
            continue;
        }
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&thread->lock);
        g_queue_push_tail(&thread->posts, p);
    }
    return G_SOURCE_CONTINUE;
}

static GSourceFuncs mailbox_funcs = {mailbox_prepare, posts_waiting, mailbox_dispatch, NULL, NULL, NULL};

wsd_loop_thread *
wsd_loop_thread_new(void)
{
    wsd_loop_thread *thread = g_new0(wsd_loop_thread, 1);
    g_mutex_init(&thread->lock);
    g_queue_init(&thread->posts);
    thread->context = g_main_context_new();
    thread->loop = g_main_loop_new(thread->context, FALSE);
    thread->mailbox = g_source_new(&mailbox_funcs, sizeof(mailbox_source));
    reinterpret_cast<mailbox_source *>(thread->mailbox)->owner = thread;
    g_source_set_priority(thread->mailbox, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_name(thread->mailbox, "wsd-loop-thread mailbox");
    g_source_attach(thread->mailbox, thread->context);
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

/* @p: (transfer full).  @force: even when flushing (the stop's own quit). */
static gboolean
enqueue(wsd_loop_thread *thread, post *p, gboolean force)
{
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&thread->lock);
        if (!thread->flushing || force) {
            g_queue_push_tail(&thread->posts, p);
            p = NULL;
        }
    }
    if (p) {
        post_free(p);
        return FALSE;
    }
    g_main_context_wakeup(thread->context);
    return TRUE;
}

gboolean
wsd_loop_thread_post(wsd_loop_thread *thread, GSourceFunc func, gpointer data, GDestroyNotify destroy)
{
    g_return_val_if_fail(thread != NULL && func != NULL, FALSE);
    post *p = g_new0(post, 1);
    p->func = func;
    p->data = data;
    p->destroy = destroy;
    return enqueue(thread, p, FALSE);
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

gboolean
wsd_loop_thread_post_later(wsd_loop_thread *thread, guint interval_ms, GSourceFunc func, gpointer data,
                           GDestroyNotify destroy)
{
    g_return_val_if_fail(thread != NULL && func != NULL, FALSE);
    GSource *timer = g_timeout_source_new(interval_ms);
    g_source_set_callback(timer, func, data, destroy);
    gboolean posted = wsd_loop_thread_attach(thread, timer);
    /* Refused: the last reference frees @data through @destroy. */
    g_source_unref(timer);
    return posted;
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
    }
    if (!thread->thread)
        return;
    /* Quit from inside the context, behind what was posted before: it
     * cannot come before the loop runs. */
    post *quit = g_new0(post, 1);
    quit->func = quit_loop;
    quit->data = thread->loop;
    enqueue(thread, quit, TRUE);
    g_thread_join(g_steal_pointer(&thread->thread));
}

void
wsd_loop_thread_free(wsd_loop_thread *thread)
{
    if (!thread)
        return;
    wsd_loop_thread_stop(thread);
    g_queue_clear_full(&thread->posts, reinterpret_cast<GDestroyNotify>(post_free));
    g_source_destroy(thread->mailbox);
    g_source_unref(thread->mailbox);
    g_main_loop_unref(thread->loop);
    g_main_context_unref(thread->context);
    g_mutex_clear(&thread->lock);
    g_free(thread);
}
