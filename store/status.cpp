/* The table's report for the host's live view: one record per subscription
 * in the table, made under the table lock on the thread of whoever looks
 * (a control connection of the daemon).
 *
 * The host reaches the report only through the function the table hands
 * it (tev_subscriptions_table_new) and takes back (..._free).  The counters
 * it reads are written on the event path with relaxed atomics; reading
 * them here costs that path nothing.
 */
#include "tev/host.h"
#include "tev/push.h"
#include "tev/store.h"

static guint64
tev_counter(const guint64 *counter)
{
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

void
tev_subscriptions_table_report(wsd_status_list *list, void *data)
{
    tev_subscriptions_table *table = static_cast<tev_subscriptions_table *>(data);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, table->subscriptions);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        tev_subscription *subscription = static_cast<tev_subscription *>(value);
        struct soap *context = tev_subscription_get_push_context(subscription);
        g_autofree char *filter = subscribe_expression_to_text(subscription->expression);
        wsd_subscription_status status = {};
        status.id = tev_subscription_get_id(subscription);
        status.kind = tev_subscription_is_pull(subscription) ? "pull" : "push";
        status.consumer = context ? tev_consumer_context_get_endpoint(context) : NULL;
        status.filter = filter;
        status.account = tev_subscription_get_owner(subscription);
        status.peer = tev_subscription_get_peer(subscription);
        gint depth = g_async_queue_length(tev_subscription_get_queue(subscription));
        status.queue_depth = depth > 0 ? (unsigned int)depth : 0;
        status.delivered = tev_counter(&subscription->delivered);
        status.dropped = tev_counter(&subscription->dropped);
        status.failed = tev_counter(&subscription->failed);
        status.termination_time = tev_subscription_get_termination_time(subscription);
        status.reader_attached = tev_subscription_is_attached(subscription);
        wsd_status_add_subscription(list, &status);
    }
}
