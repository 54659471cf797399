/* The dispatch thread: the one thread on which the framework calls the
 * consumers' callbacks.  Raises, withdrawals, subscribes and refreshes
 * queue work items under the framework lock, so the queue's order is the
 * order in which the property state changed; the thread matches each item
 * against the subscriptions and calls their callbacks with no lock held.
 *
 * The thread takes the framework lock once per work item, to take the
 * subscriptions the item reaches; each delivery then runs without it.
 * Before a callback the thread publishes the subscription as "running"
 * and only then reads its "removed" mark; event_consumer_unsubscribe()
 * sets the mark first and only then reads "running", waiting while it
 * names the subscription (all of it sequentially consistent atomics).  So
 * either the thread sees the mark and skips the callback, or unsubscribe
 * sees the callback and waits for it: once unsubscribe returned, no
 * callback of that subscription runs or will run.  The thread takes the
 * lock after a callback only when an unsubscribe waits, to wake it.
 *
 * Events reach the callbacks by reference (event_copy() of a sealed
 * event): a delivery makes no copy.
 *
 * A burst of raises is delivered in batches: the thread takes the items
 * already waiting (up to a bound of deliveries) with one lock, then hands
 * each subscription all of the batch's items for it before it goes on to
 * the next subscription.  A reader woken by a subscription's first
 * message then finds the rest of the batch queued behind it, instead of
 * being woken once per message.  Each subscription still sees its items in
 * queue order; only the order across subscriptions changes within a
 * batch, and that is not promised.  A lone item is delivered at once.
 *
 * After a burst the thread gives the memory it freed back to the system
 * once the queue has been quiet a moment (pop_or_trim()).
 */
#include "framework_internal.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

typedef enum {
    WORK_EVENT,      /* a raised event, for every subscription */
    WORK_WITHDRAWAL, /* a withdrawn instance, for every subscription that had it */
    WORK_STATES,     /* current states, for one subscription */
    WORK_FLUSH,      /* wake whoever waits in event_framework_flush(); may run a call first */
    WORK_STOP,
} work_kind;

typedef struct {
    work_kind kind;
    guint64 sequence;                  /* broadcasts: reach subscriptions made before */
    struct event *event;               /* WORK_EVENT, owned */
    event_notification *notification;  /* WORK_WITHDRAWAL, owned */
    fw_subscription *target;           /* WORK_STATES, a reference */
    GPtrArray *states;                 /* WORK_STATES, owned events */
    gboolean *flushed;                 /* WORK_FLUSH: set under the lock, then signalled */
    void (*call)(gpointer data);       /* WORK_FLUSH: run on the thread before the waiter is woken */
    gpointer call_data;
} work_item;

static GCond flush_done;

/* Also for items dropped unhandled: a flush waiter is released all the same. */
static void
work_item_free(work_item *item)
{
    if (item->flushed) {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
        *item->flushed = TRUE;
        g_cond_broadcast(&flush_done);
    }
    event_free(item->event);
    notification_free(item->notification);
    fw_subscription_unref(item->target);
    if (item->states)
        g_ptr_array_unref(item->states);
    g_free(item);
}

/* Framework lock held.  A stopped framework dispatches nothing. */
static void
queue_locked(work_item *item)
{
    if (!framework.started || !framework.work) {
        work_item_free(item);
        return;
    }
    g_async_queue_push(framework.work, item);
}

/* Returns: (transfer full) a broadcast work item of @kind, next in queue order. */
static work_item *
work_item_new_locked(work_kind kind)
{
    work_item *item = g_new0(work_item, 1);
    item->kind = kind;
    item->sequence = ++framework.sequence;
    return item;
}

void
dispatch_queue_event_locked(event *event)
{
    work_item *item = work_item_new_locked(WORK_EVENT);
    item->event = event;
    queue_locked(item);
}

void
dispatch_queue_withdrawal_locked(event_notification *notification)
{
    work_item *item = work_item_new_locked(WORK_WITHDRAWAL);
    item->notification = notification;
    queue_locked(item);
}

void
dispatch_queue_states_locked(fw_subscription *subscription, GPtrArray *states)
{
    if (states->len == 0) {
        g_ptr_array_unref(states);
        return;
    }
    work_item *item = g_new0(work_item, 1);   /* aimed at one subscription: no sequence */
    item->kind = WORK_STATES;
    item->target = fw_subscription_ref(subscription);
    item->states = states;
    queue_locked(item);
}

static void
leave_callback(void)
{
    g_atomic_pointer_set(&framework.running, NULL);
    if (g_atomic_int_get(&framework.unsubscribe_waiters) > 0) {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
        g_cond_broadcast(&framework.callback_left);
    }
}

/* FALSE when @subscription was unsubscribed: no callback may start.  Its
 * unsubscribe may have seen it "running" meanwhile and be waiting: it is
 * woken as after a callback. */
static gboolean
enter_callback(fw_subscription *subscription)
{
    g_atomic_pointer_set(&framework.running, subscription);
    if (!g_atomic_int_get(&subscription->removed))
        return TRUE;
    leave_callback();
    return FALSE;
}

/* Only this thread touches the subscription's seen set.  The expression
 * is its subscriber's, who may free it as soon as unsubscribe returned: it
 * is matched only inside enter_callback(), where unsubscribe waits. */
static void
deliver_event(fw_subscription *subscription, const event *event)
{
    if (g_atomic_int_get(&subscription->removed))
        return;
    if (!enter_callback(subscription))
        return;
    if (subscribe_expression_matches(subscription->expression, event)) {
        if (event_is_property(event))
            g_hash_table_add(subscription->seen, event_ref_instance_key(event));
        if (subscription->event_cb)
            subscription->event_cb(event_copy(event), subscription->user_data);
    }
    leave_callback();
}

static void
deliver_withdrawal(fw_subscription *subscription, const event_notification *notification)
{
    if (!enter_callback(subscription))
        return;
    if (g_hash_table_remove(subscription->seen, notification->instance_key) && subscription->notification_cb)
        subscription->notification_cb(notification_copy(notification), subscription->user_data);
    leave_callback();
}

/* Bounds of one batch: the deliveries the thread makes before it comes
 * back to the first subscription (which bounds how long the batch delays
 * the later subscriptions' first message), and the items. */
static const guint BATCH_DELIVERIES = 1024;
static const guint BATCH_ITEMS = 64;

/* Non-zero when @item is for @subscription: a broadcast queued after it
 * subscribed, or its own states. */
static gboolean
item_reaches(const work_item *item, const fw_subscription *subscription)
{
    if (item->kind == WORK_STATES)
        return item->target == subscription;
    return subscription->since < item->sequence;
}

static void
deliver_item(fw_subscription *subscription, const work_item *item)
{
    switch (item->kind) {
    case WORK_EVENT:
        deliver_event(subscription, item->event);
        break;
    case WORK_WITHDRAWAL:
        deliver_withdrawal(subscription, item->notification);
        break;
    case WORK_STATES:
        for (guint j = 0; j < item->states->len; j++)
            deliver_event(subscription, static_cast<const event *>(g_ptr_array_index(item->states, j)));
        break;
    default:
        break;
    }
}

/* @first: (transfer full) the item just popped, a delivery.  Takes the
 * framework lock once: for the live subscriptions (transfer full, into
 * @subscriptions) and for the items queued behind @first, up to the
 * bounds.  @first and those items go into @batch, which owns them; a
 * flush or stop item met on the way ends the batch and is returned
 * (transfer full), to be handled after it.
 *
 * Items are queued under the framework lock, so every item taken here was
 * queued before the subscriptions were listed: a subscription made later
 * has no item in the batch. */
static work_item *
take_batch(GAsyncQueue *work, work_item *first, GPtrArray *batch, GPtrArray **subscriptions)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    *subscriptions = consumers_live_subscriptions_locked();
    g_ptr_array_add(batch, first);
    guint items = BATCH_DELIVERIES / MAX((*subscriptions)->len, 1u);
    items = CLAMP(items, 1u, BATCH_ITEMS);
    while (batch->len < items) {
        work_item *item = static_cast<work_item *>(g_async_queue_try_pop(work));
        if (!item)
            break;
        if (item->kind == WORK_FLUSH || item->kind == WORK_STOP)
            return item;
        g_ptr_array_add(batch, item);
    }
    return NULL;
}

/* Delivers @batch subscription by subscription, each in queue order. */
static void
deliver_batch(const GPtrArray *batch, const GPtrArray *subscriptions)
{
    for (guint i = 0; i < subscriptions->len; i++) {
        fw_subscription *subscription = static_cast<fw_subscription *>(g_ptr_array_index(subscriptions, i));
        for (guint j = 0; j < batch->len; j++) {
            const work_item *item = static_cast<const work_item *>(g_ptr_array_index(batch, j));
            if (item_reaches(item, subscription))
                deliver_item(subscription, item);
        }
    }
}

/* Items delivered since the last trim before one is worth it, and how long
 * the queue must stay empty first (so that a burst is over, not paused). */
static const guint TRIM_AFTER_ITEMS = 1024;
static const guint64 TRIM_QUIET_US = 200 * 1000;

/* Returns: (transfer full) the next work item.  The events of a burst are
 * allocated on the raisers' threads and freed here, into the raiser's
 * malloc arena; the C library gives an arena's memory back only from a
 * free top, and the small chunks left in its fast bins count as in use
 * until the arena is consolidated, holding the free memory below them: a
 * burst's high water (the events raised faster than they were delivered)
 * would stay resident.  After TRIM_AFTER_ITEMS items (counted
 * in @since_trim) and a quiet moment every free page goes back
 * (malloc_trim: about a millisecond, never while items wait). */
static work_item *
pop_or_trim(GAsyncQueue *work, guint *since_trim)
{
#if defined(__GLIBC__)
    if (*since_trim >= TRIM_AFTER_ITEMS) {
        work_item *item = static_cast<work_item *>(g_async_queue_timeout_pop(work, TRIM_QUIET_US));
        if (item)
            return item;
        malloc_trim(0);
        *since_trim = 0;
    }
#endif
    return static_cast<work_item *>(g_async_queue_pop(work));
}

static gpointer
dispatch_main(gpointer data)
{
    GAsyncQueue *work = static_cast<GAsyncQueue *>(data);
    g_autoptr(GPtrArray) batch =
        g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(work_item_free));
    guint since_trim = 0;
    for (;;) {
        work_item *item = pop_or_trim(work, &since_trim);
        if (item->kind != WORK_FLUSH && item->kind != WORK_STOP) {
            g_autoptr(GPtrArray) subscriptions = NULL;
            work_item *after = take_batch(work, item, batch, &subscriptions);
            deliver_batch(batch, subscriptions);
            since_trim += batch->len;
            /* Frees them, releasing their references before a flush
             * waiter is told the batch is done. */
            g_ptr_array_set_size(batch, 0);
            if (!after)
                continue;
            item = after;
        }
        gboolean stop = item->kind == WORK_STOP;
        if (item->call)
            item->call(item->call_data);
        work_item_free(item);
        if (stop)
            break;
    }
    g_async_queue_unref(work);
    return NULL;
}

/* A flush item: it ends the batch it is taken in, so whatever it runs
 * runs after every delivery of the items queued before it, and before any
 * delivery of the items queued after. */
static gboolean
flush_with(void (*call)(gpointer), gpointer data)
{
    gboolean flushed = FALSE;
    work_item *item = g_new0(work_item, 1);
    item->kind = WORK_FLUSH;
    item->flushed = &flushed;
    item->call = call;
    item->call_data = data;
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    if (!framework.started || !framework.work) {
        g_free(item);
        return FALSE;
    }
    g_async_queue_push(framework.work, item);
    while (!flushed)
        g_cond_wait(&flush_done, &framework.lock);
    return TRUE;
}

void
event_framework_flush(void)
{
    flush_with(NULL, NULL);
}

gboolean
event_framework_call_between_events(void (*fn)(gpointer data), gpointer data)
{
    g_return_val_if_fail(fn != NULL, FALSE);
    return flush_with(fn, data);
}

GThread *
dispatch_thread_start(GAsyncQueue *work)
{
    return g_thread_new("event-dispatch", dispatch_main, g_async_queue_ref(work));
}

void
dispatch_thread_stop(GThread *thread, GAsyncQueue *work)
{
    /* Behind what is queued: the thread delivers that first, as the
     * framework took it before it stopped. */
    work_item *stop = g_new0(work_item, 1);
    stop->kind = WORK_STOP;
    g_async_queue_push(work, stop);
    g_thread_join(thread);
    /* Nothing can be queued behind the stop item (the framework is marked
     * stopped first); empty the queue all the same. */
    while (work_item *item = static_cast<work_item *>(g_async_queue_try_pop(work)))
        work_item_free(item);
}
