/* Consumers and their subscriptions.  A consumer (the event service opens
 * one) holds subscriptions, each an expression with two callbacks that
 * the dispatch thread calls (dispatch.cpp).
 *
 * subscribe_full and refresh are called on the service's worker threads
 * while they hold the service's table lock, so they never call a callback
 * themselves: they queue the current property states for the dispatch
 * thread.  unsubscribe is called on the GLib main-loop thread (and at
 * shutdown); it returns only when the dispatch thread is not inside, and
 * will not enter, a callback of that subscription.
 */
#include "framework_internal.h"

struct event_consumer {
    char *name;
    int last_id;
    GHashTable *subscriptions; /* id -> fw_subscription* (a reference); framework lock */
};

fw_subscription *
fw_subscription_ref(fw_subscription *subscription)
{
    g_atomic_int_inc(&subscription->refcount);
    return subscription;
}

void
fw_subscription_unref(fw_subscription *subscription)
{
    if (!subscription || !g_atomic_int_dec_and_test(&subscription->refcount))
        return;
    g_hash_table_unref(subscription->seen);
    g_free(subscription);
}

event_consumer *
event_consumer_new(const char *name)
{
    framework_ensure_started();
    event_consumer *consumer = g_new0(event_consumer, 1);
    consumer->name = g_strdup(name);
    consumer->subscriptions = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL,
                                                    reinterpret_cast<GDestroyNotify>(fw_subscription_unref));
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    framework.consumers = g_list_prepend(framework.consumers, consumer);
    return consumer;
}

/* Framework lock held.  Marks @subscription removed and waits until the
 * dispatch thread is not inside its callback; the dispatch thread reads
 * the mark after it published the callback it is about to enter
 * (dispatch.cpp), so it enters none afterwards. */
static void
subscription_remove_locked(fw_subscription *subscription)
{
    g_atomic_int_inc(&framework.unsubscribe_waiters);
    g_atomic_int_set(&subscription->removed, TRUE);
    if (framework.dispatch_thread && g_thread_self() == framework.dispatch_thread) {
        /* From a callback: this thread checks the mark before each call. */
        if (g_atomic_pointer_get(&framework.running) == subscription)
            g_critical("event subscription %d unsubscribed from inside its own callback", subscription->id);
    } else {
        while (g_atomic_pointer_get(&framework.running) == subscription)
            g_cond_wait(&framework.callback_left, &framework.lock);
    }
    g_atomic_int_add(&framework.unsubscribe_waiters, -1);
}

void
event_consumer_free(event_consumer *consumer)
{
    if (!consumer)
        return;
    GHashTable *subscriptions;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
        GHashTableIter iter;
        gpointer value;
        g_hash_table_iter_init(&iter, consumer->subscriptions);
        while (g_hash_table_iter_next(&iter, NULL, &value))
            subscription_remove_locked(static_cast<fw_subscription *>(value));
        framework.consumers = g_list_remove(framework.consumers, consumer);
        subscriptions = g_steal_pointer(&consumer->subscriptions);
    }
    g_hash_table_unref(subscriptions);
    g_free(consumer->name);
    g_free(consumer);
}

int
event_consumer_subscribe_full(event_consumer *consumer, const subscribe_expression *expression,
                              event_consumer_event_cb event_cb,
                              event_consumer_notification_cb notification_cb, void *user_data)
{
    g_return_val_if_fail(consumer != NULL, 0);
    framework_ensure_started();
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);

    /* Ids count up from 1; after a wrap, skip the ones still in use. */
    int id = consumer->last_id;
    do {
        id = id >= G_MAXINT ? 1 : id + 1;
    } while (g_hash_table_contains(consumer->subscriptions, GINT_TO_POINTER(id)));
    consumer->last_id = id;

    fw_subscription *subscription = g_new0(fw_subscription, 1);
    subscription->refcount = 1;
    subscription->consumer = consumer;
    subscription->id = id;
    subscription->expression = expression;
    subscription->event_cb = event_cb;
    subscription->notification_cb = notification_cb;
    subscription->user_data = user_data;
    subscription->since = framework.sequence;
    subscription->seen = g_hash_table_new_full(g_str_hash, g_str_equal,
                                               reinterpret_cast<GDestroyNotify>(g_ref_string_release), NULL);
    g_hash_table_insert(consumer->subscriptions, GINT_TO_POINTER(id), subscription);

    /* Broadcasts queued before now do not reach it; the states they left
     * do, from this snapshot, in queue order with what follows. */
    GPtrArray *states = property_state_snapshot_locked();
    dispatch_queue_states_locked(subscription, states);
    return id;
}

/* Returns: (transfer none) the subscription @id of @consumer, or NULL.
 * The framework lock is held. */
static fw_subscription *
consumer_lookup_locked(event_consumer *consumer, int id)
{
    return static_cast<fw_subscription *>(
        g_hash_table_lookup(consumer->subscriptions, GINT_TO_POINTER(id)));
}

void
event_consumer_unsubscribe(event_consumer *consumer, int id, int flags)
{
    g_return_if_fail(consumer != NULL);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    fw_subscription *subscription = consumer_lookup_locked(consumer, id);
    if (!subscription)
        return;
    subscription_remove_locked(subscription);
    g_hash_table_remove(consumer->subscriptions, GINT_TO_POINTER(id));
}

void
event_consumer_refresh(event_consumer *consumer, int id, int flags)
{
    g_return_if_fail(consumer != NULL);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    fw_subscription *subscription = consumer_lookup_locked(consumer, id);
    if (!subscription)
        return;
    dispatch_queue_states_locked(subscription, property_state_snapshot_locked());
}

GPtrArray *
consumers_live_subscriptions_locked(void)
{
    GPtrArray *out = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(fw_subscription_unref));
    for (GList *l = framework.consumers; l; l = l->next) {
        event_consumer *consumer = static_cast<event_consumer *>(l->data);
        GHashTableIter iter;
        gpointer value;
        g_hash_table_iter_init(&iter, consumer->subscriptions);
        while (g_hash_table_iter_next(&iter, NULL, &value)) {
            fw_subscription *subscription = static_cast<fw_subscription *>(value);
            if (!g_atomic_int_get(&subscription->removed))
                g_ptr_array_add(out, fw_subscription_ref(subscription));
        }
    }
    return out;
}
