/* ThreadSanitizer's view of GLib's synchronisation, for the TSan build of
 * every test program and of the daemon (tev_tsan_shim() in the build).
 *
 * GLib is not instrumented, and its GMutex and GCond are futex-based, so
 * TSan sees neither a lock nor the happens-before that GAsyncQueue and the
 * main context give.  Every race report would be noise.  This file
 * interposes the GLib entry points that the service and the framework call
 * through the PLT and tells TSan what they do: GMutex as a mutex (so lock
 * order inversions are reported too), GCond waits as unlock + lock, queue
 * pushes as releases that the matching pops acquire, and adding an idle or
 * timeout source as a release that its callback acquires.  Behaviour does
 * not change: each wrapper ends in the real function (idle and timeout
 * sources through their _full variants, with the same priorities).
 * The suppressions below cover what happens inside GLib's queue code.
 */
#include <dlfcn.h>
#include <glib.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <typename F>
F
real(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol)
        abort();
    return reinterpret_cast<F>(symbol);
}

#define REAL(name) static const auto real_##name = real<decltype(&::name)>(#name)

} // namespace

extern "C" {

void
g_mutex_init(GMutex *mutex)
{
    REAL(g_mutex_init);
    real_g_mutex_init(mutex);
    __tsan_mutex_create(mutex, __tsan_mutex_not_static);
}

void
g_mutex_clear(GMutex *mutex)
{
    REAL(g_mutex_clear);
    __tsan_mutex_destroy(mutex, __tsan_mutex_not_static);
    real_g_mutex_clear(mutex);
}

void
g_mutex_lock(GMutex *mutex)
{
    REAL(g_mutex_lock);
    __tsan_mutex_pre_lock(mutex, 0);
    real_g_mutex_lock(mutex);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

gboolean
g_mutex_trylock(GMutex *mutex)
{
    REAL(g_mutex_trylock);
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    gboolean locked = real_g_mutex_trylock(mutex);
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed),
                           0);
    return locked;
}

void
g_mutex_unlock(GMutex *mutex)
{
    REAL(g_mutex_unlock);
    __tsan_mutex_pre_unlock(mutex, 0);
    real_g_mutex_unlock(mutex);
    __tsan_mutex_post_unlock(mutex, 0);
}

void
g_cond_wait(GCond *cond, GMutex *mutex)
{
    REAL(g_cond_wait);
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    real_g_cond_wait(cond, mutex);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

gboolean
g_cond_wait_until(GCond *cond, GMutex *mutex, gint64 end_time)
{
    REAL(g_cond_wait_until);
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    gboolean signalled = real_g_cond_wait_until(cond, mutex, end_time);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    return signalled;
}

void
g_async_queue_push(GAsyncQueue *queue, gpointer data)
{
    REAL(g_async_queue_push);
    __tsan_release(queue);
    real_g_async_queue_push(queue, data);
}

void
g_async_queue_push_front(GAsyncQueue *queue, gpointer data)
{
    REAL(g_async_queue_push_front);
    __tsan_release(queue);
    real_g_async_queue_push_front(queue, data);
}

gpointer
g_async_queue_pop(GAsyncQueue *queue)
{
    REAL(g_async_queue_pop);
    gpointer data = real_g_async_queue_pop(queue);
    __tsan_acquire(queue);
    return data;
}

gpointer
g_async_queue_try_pop(GAsyncQueue *queue)
{
    REAL(g_async_queue_try_pop);
    gpointer data = real_g_async_queue_try_pop(queue);
    __tsan_acquire(queue);
    return data;
}

gpointer
g_async_queue_timeout_pop(GAsyncQueue *queue, guint64 timeout)
{
    REAL(g_async_queue_timeout_pop);
    gpointer data = real_g_async_queue_timeout_pop(queue, timeout);
    __tsan_acquire(queue);
    return data;
}

/* A source's callback runs after the source was attached: each callback
 * goes through a trampoline that acquires what the attaching thread
 * released. */
struct source_call {
    GSourceFunc function;
    gpointer data;
};

static gboolean
source_trampoline(gpointer data)
{
    auto *call = static_cast<source_call *>(data);
    __tsan_acquire(call);
    return call->function(call->data);
}

static void
source_call_free(gpointer data)
{
    delete static_cast<source_call *>(data);
}

guint
g_idle_add(GSourceFunc function, gpointer data)
{
    auto *call = new source_call{function, data};
    __tsan_release(call);
    REAL(g_idle_add_full);
    return real_g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, source_trampoline, call, source_call_free);
}

guint
g_timeout_add_seconds(guint interval, GSourceFunc function, gpointer data)
{
    auto *call = new source_call{function, data};
    __tsan_release(call);
    return g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, interval, source_trampoline, call,
                                      source_call_free);
}

/* The _full variants and explicit callbacks: the same trampoline, keeping
 * the caller's destroy notify for its data. */
struct source_call_full {
    GSourceFunc function;
    gpointer data;
    GDestroyNotify notify;
};

static gboolean
source_full_trampoline(gpointer data)
{
    auto *call = static_cast<source_call_full *>(data);
    __tsan_acquire(call);
    return call->function(call->data);
}

static void
source_call_full_free(gpointer data)
{
    auto *call = static_cast<source_call_full *>(data);
    if (call->notify)
        call->notify(call->data);
    delete call;
}

static source_call_full *
source_call_full_new(GSourceFunc function, gpointer data, GDestroyNotify notify)
{
    auto *call = new source_call_full{function, data, notify};
    __tsan_release(call);
    return call;
}

guint
g_idle_add_full(gint priority, GSourceFunc function, gpointer data, GDestroyNotify notify)
{
    REAL(g_idle_add_full);
    return real_g_idle_add_full(priority, source_full_trampoline,
                                source_call_full_new(function, data, notify), source_call_full_free);
}

guint
g_timeout_add_full(gint priority, guint interval, GSourceFunc function, gpointer data,
                   GDestroyNotify notify)
{
    REAL(g_timeout_add_full);
    return real_g_timeout_add_full(priority, interval, source_full_trampoline,
                                   source_call_full_new(function, data, notify), source_call_full_free);
}

guint
g_timeout_add(guint interval, GSourceFunc function, gpointer data)
{
    return g_timeout_add_full(G_PRIORITY_DEFAULT, interval, function, data, NULL);
}

void
g_main_context_invoke_full(GMainContext *context, gint priority, GSourceFunc function, gpointer data,
                           GDestroyNotify notify)
{
    REAL(g_main_context_invoke_full);
    /* GLib adds the source under the context's own lock: threads invoking
     * on one context at once are serialised there. */
    GMainContext *lock = context ? context : g_main_context_default();
    __tsan_acquire(lock);
    real_g_main_context_invoke_full(context, priority, source_full_trampoline,
                                    source_call_full_new(function, data, notify), source_call_full_free);
    __tsan_release(lock);
}

void
g_main_context_invoke(GMainContext *context, GSourceFunc function, gpointer data)
{
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, function, data, NULL);
}

/* GLib counts the references of its strings and arrays with atomics inside
 * the library: each release is a release of the block, and the thread that
 * drops the last one (it frees the block) must acquire every earlier one.
 * Which release is the last is not known outside, so every release also
 * acquires: that orders a little more than GLib does, never less. */
#define TSAN_UNREF(type, name)                                                                    \
    void name(type *object)                                                                       \
    {                                                                                             \
        REAL(name);                                                                               \
        if (object) {                                                                             \
            __tsan_release(object);                                                               \
            __tsan_acquire(object);                                                               \
        }                                                                                         \
        real_##name(object);                                                                      \
    }

TSAN_UNREF(char, g_ref_string_release)
TSAN_UNREF(GPtrArray, g_ptr_array_unref)
TSAN_UNREF(GHashTable, g_hash_table_unref)

/* g_once_init_enter()/_leave() publish a value through an atomic store
 * inside GLib: the store that leaves releases the location, and the
 * threads that find it set (in the inline check or in the slow path that
 * waited) acquire it. */
#undef g_once_init_enter
#undef g_once_init_leave

gboolean
g_once_init_enter(volatile void *location)
{
    REAL(g_once_init_enter);
    gboolean enter = real_g_once_init_enter(location);
    if (!enter)
        __tsan_acquire(const_cast<void *>(location));
    return enter;
}

void
g_once_init_leave(volatile void *location, gsize result)
{
    REAL(g_once_init_leave);
    __tsan_release(const_cast<void *>(location));
    real_g_once_init_leave(location, result);
}

/* A thread pool hands each pushed item to one of its threads through a
 * queue inside GLib: the push releases the item, the pool's function
 * acquires it first. */
struct pool_call {
    GFunc function;
    gpointer user_data;
};

static void
pool_trampoline(gpointer data, gpointer user_data)
{
    auto *call = static_cast<pool_call *>(user_data);
    __tsan_acquire(data);
    call->function(data, call->user_data);
}

GThreadPool *
g_thread_pool_new(GFunc function, gpointer user_data, gint max_threads, gboolean exclusive,
                  GError **error)
{
    REAL(g_thread_pool_new);
    /* Lives as long as the process: pools are few and made once. */
    auto *call = new pool_call{function, user_data};
    return real_g_thread_pool_new(pool_trampoline, call, max_threads, exclusive, error);
}

gboolean
g_thread_pool_push(GThreadPool *pool, gpointer data, GError **error)
{
    REAL(g_thread_pool_push);
    __tsan_release(data);
    return real_g_thread_pool_push(pool, data, error);
}

/* GAsyncQueue keeps its items in a GQueue whose list nodes are allocated
 * inside the push and freed inside the pop, under GLib's own lock; wrapping
 * the calls cannot order what happens inside them. */
const char *
__tsan_default_suppressions(void)
{
    return "race:g_queue_pop_tail\n"
           "race:g_queue_pop_head\n"
           "race:g_queue_push_head\n"
           "race:g_queue_push_head_link\n"
           /* GLib's slice allocator carves small blocks out of chunks it
            * gets with posix_memalign and hands them between threads through
            * its own locks: a block freed on one thread and given out on
            * another looks like a race with the chunk's allocation.  The
            * runs set G_SLICE=always-malloc; this covers what GLib slices
            * before reading it. */
           "race:posix_memalign\n";
}

const char *
__tsan_default_options(void)
{
    return "second_deadlock_stack=1 halt_on_error=1";
}

} // extern "C"
