/* The dispatch thread: the one thread on which the framework calls the
 * consumers' callbacks.  Raises, withdrawals, subscribes and refreshes
 * queue work items under the framework lock, so the queue's order is the
 * order in which the property state changed; the thread matches each item
 * against the subscriptions and calls their callbacks with no lock held.
 *
 * Before it enters a callback the thread marks the subscription "running"
 * under the framework lock, after checking that it is not removed;
 * event_consumer_unsubscribe() marks it removed under the same lock and
 * waits for the mark to clear.  So once unsubscribe returned, no callback
 * of that subscription runs or will run.
 */
#include "framework_internal.h"

typedef enum {
    WORK_EVENT,      /* a raised event, for every subscription */
    WORK_WITHDRAWAL, /* a withdrawn instance, for every subscription that had it */
    WORK_STATES,     /* current states, for one subscription */
    WORK_FLUSH,      /* wake whoever waits in event_framework_flush() */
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

static gboolean
enter_callback(fw_subscription *subscription)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    if (subscription->removed)
        return FALSE;
    framework.running = subscription;
    return TRUE;
}

static void
leave_callback(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    framework.running = NULL;
    g_cond_broadcast(&framework.callback_left);
}

/* Between enter and leave: the expression is valid (it outlives the
 * subscription) and only this thread touches the subscription's seen set. */
static void
deliver_event(fw_subscription *subscription, const event *event)
{
    if (!enter_callback(subscription))
        return;
    if (subscribe_expression_matches(subscription->expression, event)) {
        if (event_is_property(event))
            g_hash_table_add(subscription->seen, event_instance_key(event));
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

static GPtrArray *
subscriptions_for(guint64 sequence)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    return consumers_subscriptions_for_locked(sequence);
}

static gpointer
dispatch_main(gpointer data)
{
    GAsyncQueue *work = static_cast<GAsyncQueue *>(data);
    for (;;) {
        work_item *item = static_cast<work_item *>(g_async_queue_pop(work));
        if (item->kind == WORK_STOP) {
            work_item_free(item);
            break;
        }
        switch (item->kind) {
        case WORK_EVENT: {
            g_autoptr(GPtrArray) subscriptions = subscriptions_for(item->sequence);
            for (guint i = 0; i < subscriptions->len; i++)
                deliver_event(static_cast<fw_subscription *>(g_ptr_array_index(subscriptions, i)), item->event);
            break;
        }
        case WORK_WITHDRAWAL: {
            g_autoptr(GPtrArray) subscriptions = subscriptions_for(item->sequence);
            for (guint i = 0; i < subscriptions->len; i++)
                deliver_withdrawal(static_cast<fw_subscription *>(g_ptr_array_index(subscriptions, i)),
                                   item->notification);
            break;
        }
        case WORK_STATES:
            for (guint i = 0; i < item->states->len; i++)
                deliver_event(item->target, static_cast<const event *>(g_ptr_array_index(item->states, i)));
            break;
        case WORK_FLUSH:
        case WORK_STOP:
            break;
        }
        work_item_free(item);
    }
    g_async_queue_unref(work);
    return NULL;
}

void
event_framework_flush(void)
{
    gboolean flushed = FALSE;
    work_item *item = g_new0(work_item, 1);
    item->kind = WORK_FLUSH;
    item->flushed = &flushed;
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    if (!framework.started || !framework.work) {
        g_free(item);
        return;
    }
    g_async_queue_push(framework.work, item);
    while (!flushed)
        g_cond_wait(&flush_done, &framework.lock);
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
