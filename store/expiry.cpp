/* Expiry timers and deferred removal, on the default main context.
 *
 * Every live subscription has one pending one-shot timer, armed for the
 * seconds it has left.  Removal has two steps: any thread takes the
 * subscription out of the table under the table lock
 * (tev_subscriptions_table_remove_locked), and the main loop finalises it
 * here.  Finalisation destroys a subscription only when no reader is
 * attached; otherwise it closes it and the reader destroys it as it
 * detaches.  All three callbacks run on the main-loop thread only, one at a
 * time, which is what keeps a subscription found under the table lock valid
 * after the lock is released.
 */
#include "tev/store.h"

/* Destroys the pending expiry source of @subscription, if it still exists. */
static void
tev_subscription_destroy_expiry_source(tev_subscription *subscription)
{
    guint source_id = tev_subscription_get_expiry_source_id(subscription);
    if (source_id == 0)
        return;
    GSource *source = g_main_context_find_source_by_id(g_main_context_default(), source_id);
    if (source)
        g_source_destroy(source);
    tev_subscription_set_expiry_source_id(subscription, 0);
}

gboolean
tev_subscription_expiry_cb(gpointer data)
{
    tev_subscription *subscription = static_cast<tev_subscription *>(data);
    tev_subscriptions_table *table = tev_subscription_get_table(subscription);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);

    /* This source ends when we return; forget its id so that nothing later
     * destroys a source that GLib may have given the same id. */
    tev_subscription_set_expiry_source_id(subscription, 0);

    /* A pull point never expires while its PullMessages waits. */
    if (tev_subscription_is_pull(subscription) && tev_subscription_is_attached(subscription))
        tev_subscription_extend_for_pull(subscription);

    time_t remaining = tev_subscription_get_termination_time(subscription) - time(NULL);
    if (remaining < 1) {
        /* Already removed by a client: the id is gone and nothing happens. */
        if (tev_subscriptions_table_remove_locked(table, tev_subscription_get_id(subscription)))
            tev_log_subscription_expired(subscription);
    } else {
        tev_subscription_set_expiry_source_id(
            subscription, g_timeout_add_seconds(static_cast<guint>(remaining),
                                                tev_subscription_expiry_cb, subscription));
    }
    return G_SOURCE_REMOVE;
}

/* @data: (transfer full) a tev_rearm_request from tev_subscriptions_table_renew(). */
gboolean
tev_subscription_rearm_cb(gpointer data)
{
    tev_rearm_request *request = static_cast<tev_rearm_request *>(data);
    tev_subscriptions_table *table = request->table;
    tev_subscription *subscription;

    g_mutex_lock(&table->lock);
    subscription =
        static_cast<tev_subscription *>(g_hash_table_lookup(table->subscriptions, request->id));
    g_mutex_unlock(&table->lock);

    /* Still valid without the lock: only finalisation, on this thread,
     * destroys a subscription that has no reader. */
    guint source_id = subscription ? tev_subscription_get_expiry_source_id(subscription) : 0;
    GSource *source =
        source_id ? g_main_context_find_source_by_id(g_main_context_default(), source_id) : NULL;
    if (source) {
        g_source_destroy(source);
        time_t termination_time = tev_subscription_get_termination_time(subscription);
        time_t now = time(NULL);
        guint delay = now < termination_time ? static_cast<guint>(termination_time - now) : 0;
        tev_subscription_set_expiry_source_id(
            subscription, g_timeout_add_seconds(delay, tev_subscription_expiry_cb, subscription));
    }

    g_free(request->id);
    g_free(request);
    return G_SOURCE_REMOVE;
}

/* @data: the subscription, already out of the table. */
gboolean
tev_subscription_finalize_cb(gpointer data)
{
    tev_subscription *subscription = static_cast<tev_subscription *>(data);
    tev_subscriptions_table *table = tev_subscription_get_table(subscription);

    /* Without the table lock: the framework may be inside an intake
     * callback of this subscription, and waits for it to return.  From here
     * on the intake no longer sees the subscription. */
    event_consumer_unsubscribe(table->consumer,
                               tev_subscription_get_consumer_subscription_id(subscription), 0);
    tev_subscription_destroy_expiry_source(subscription);

    /* The same lock hold under which detach reads closing. */
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
    if (tev_subscription_is_attached(subscription))
        tev_subscription_close(subscription); /* the reader destroys it */
    else
        tev_subscription_free(subscription);
    return G_SOURCE_REMOVE;
}
