/* The table of the service's live subscriptions.
 *
 * The host makes one table at start-up and frees it at shutdown.  The
 * operations reach it from the host's worker threads; the main loop reaches
 * it from the expiry and finalisation callbacks (expiry.cpp); readers
 * (PullMessages, the push sender) attach and detach through it.  The table
 * owns the one framework consumer through which every subscription
 * receives its events.
 *
 * Every subscription belongs to the account that made it.  Lookups on
 * behalf of a requester below Administrator see only that account's own
 * subscriptions: another account's id answers as one that is not in the
 * table, so ids cannot be probed.  The table counts what each account holds
 * and refuses an account below Administrator more than its share of the
 * subscriptions limit.
 *
 * The table lock guards membership, the per-account counts and the
 * attached and closing flags of every subscription.  It is taken before any subscription lock; the intake
 * callbacks take no table lock, so the framework may call them from inside
 * event_consumer_subscribe_full() or event_consumer_refresh().
 */
#include "tev/host.h"
#include "tev/service.h"
#include "tev/store.h"

G_DEFINE_QUARK(SubscriptionsTableError, tev_subscriptions_table_error)

tev_subscriptions_table *
tev_subscriptions_table_new(void)
{
    tev_subscriptions_table *table = g_new0(tev_subscriptions_table, 1);
    g_mutex_init(&table->lock);
    /* Keys are the subscriptions' own id strings: no destroy functions. */
    table->subscriptions = g_hash_table_new(g_str_hash, g_str_equal);
    table->accounts = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    table->consumer = event_consumer_new("wsd");
    /* The host's live view asks the table for its subscriptions, and the
     * platform's Seek for a pull point. */
    wsd_status_set_subscriptions_report(tev_subscriptions_table_report, table);
    wsd_events_set_pull_point_seek(tev_subscriptions_table_seek, table);
    return table;
}

/* Called once, last, when nothing uses the table any more.  Subscriptions
 * already taken out of the table (waiting for finalisation or for their
 * reader) are not ours to destroy here. */
void
tev_subscriptions_table_free(tev_subscriptions_table *table)
{
    if (!table)
        return;
    /* Waits for a report or a seek in progress: nothing reads the table
     * after this. */
    wsd_status_set_subscriptions_report(NULL, table);
    wsd_events_set_pull_point_seek(NULL, table);

    GList *subscriptions = g_hash_table_get_values(table->subscriptions);
    for (GList *l = subscriptions; l; l = l->next) {
        tev_subscription *subscription = static_cast<tev_subscription *>(l->data);
        event_consumer_unsubscribe(table->consumer,
                                   tev_subscription_get_consumer_subscription_id(subscription), 0);
        tev_subscription_free(subscription);
    }
    g_list_free(subscriptions);
    g_clear_pointer(&table->subscriptions, g_hash_table_unref);
    g_clear_pointer(&table->accounts, g_hash_table_unref);
    g_clear_pointer(&table->consumer, event_consumer_free);
    g_mutex_clear(&table->lock);
    g_free(table);
}

/* Caller holds the table lock. */
static guint
tev_subscriptions_table_held_by(tev_subscriptions_table *table, const char *account)
{
    return GPOINTER_TO_UINT(g_hash_table_lookup(table->accounts, account));
}

static void
tev_subscriptions_table_count(tev_subscriptions_table *table, const char *account, int delta)
{
    guint held = tev_subscriptions_table_held_by(table, account);
    if (delta > 0)
        g_hash_table_replace(table->accounts, g_strdup(account), GUINT_TO_POINTER(held + 1));
    else if (held > 1)
        g_hash_table_replace(table->accounts, g_strdup(account), GUINT_TO_POINTER(held - 1));
    else
        g_hash_table_remove(table->accounts, account);
}

gint64
tev_subscriptions_account_limit(int limit)
{
    /* A negative limit is no limit (see add), and neither is its share. */
    if (limit < 0)
        return -1;
    wsd_subscription_caps caps;
    wsd_get_subscription_caps(&caps);
    gint64 share = (gint64)limit * caps.account_share_percent / 100;
    /* A small limit still leaves every account one subscription. */
    return limit > 0 && share < 1 ? 1 : share;
}

/* Whether @subscription reached its termination time, whether or not its
 * expiry timer (whole seconds, on the main loop) has run yet.  A pull point
 * whose PullMessages waits is extended by that timer rather than ended.
 * Table lock held. */
static gboolean
tev_subscription_has_ended(tev_subscription *subscription)
{
    if (tev_subscription_is_pull(subscription) && tev_subscription_is_attached(subscription))
        return FALSE;
    return tev_subscription_get_termination_time(subscription) <= time(NULL);
}

/* Caller holds the table lock.  Returns: (transfer none) the subscription
 * @id when @requester may act on it, else NULL.  From its termination time
 * on a subscription is unknown to every operation. */
static tev_subscription *
tev_subscriptions_table_lookup(tev_subscriptions_table *table, const char *id,
                               const tev_requester *requester)
{
    tev_subscription *subscription =
        static_cast<tev_subscription *>(g_hash_table_lookup(table->subscriptions, id));
    if (subscription && tev_subscription_has_ended(subscription))
        return NULL;
    if (subscription && requester && !requester->is_administrator &&
        g_strcmp0(tev_subscription_get_owner(subscription), requester->account) != 0)
        return NULL;
    return subscription;
}

int
tev_subscriptions_table_add(tev_subscriptions_table *table, subscribe_expression *expression,
                            int interval_seconds, char **out_id,
                            tev_subscription **out_subscription, int is_push,
                            const tev_requester *requester)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);

    /* Unsigned on purpose: a limit of -1 means "no limit". */
    int configured = tev_get_subscriptions_limit();
    guint32 limit = static_cast<guint32>(configured);
    if (static_cast<guint32>(g_hash_table_size(table->subscriptions)) >= limit)
        return FALSE; /* @expression stays the caller's */

    const char *owner = requester && requester->account ? requester->account : "";
    if (requester && !requester->is_administrator) {
        gint64 share = tev_subscriptions_account_limit(configured);
        if (share >= 0 && (gint64)tev_subscriptions_table_held_by(table, owner) >= share)
            return FALSE;
    }

    tev_subscription *subscription =
        tev_subscription_new(table, time(NULL) + interval_seconds, expression, is_push);
    subscription->owner = g_strdup(owner);
    tev_subscriptions_table_count(table, owner, +1);
    subscription->peer = g_strdup(requester ? requester->peer : NULL);

    int id = event_consumer_subscribe_full(table->consumer, expression, tev_subscription_event_cb,
                                           tev_subscription_notification_cb, subscription);
    tev_subscription_set_consumer_subscription_id(subscription, id);

    /* First call of get_id: the id string is made here, under the lock, and
     * becomes the key. */
    g_hash_table_insert(table->subscriptions, const_cast<char *>(tev_subscription_get_id(subscription)),
                        subscription);

    /* A lifetime that is already over (a negative duration) expires at the
     * next main-loop iteration rather than in 136 years. */
    guint delay = interval_seconds > 0 ? static_cast<guint>(interval_seconds) : 0;
    tev_subscription_set_expiry_source_id(
        subscription, g_timeout_add_seconds(delay, tev_subscription_expiry_cb, subscription));

    /* The push sender is the reader of a push subscription from the start. */
    /* A push subscription is logged by Subscribe once its consumer is
     * known; its sender keeps it alive until then. */
    if (is_push)
        tev_subscription_set_attached(subscription);
    else
        tev_log_subscription_created(subscription);

    if (out_id)
        *out_id = g_strdup(tev_subscription_get_id(subscription)); /* (transfer full) */
    if (out_subscription)
        *out_subscription = subscription; /* (transfer none) */
    return TRUE;
}

char *
tev_subscriptions_table_refusal_reason(tev_subscriptions_table *table,
                                       const tev_requester *requester)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
    int configured = tev_get_subscriptions_limit();
    if (static_cast<guint32>(g_hash_table_size(table->subscriptions)) >= static_cast<guint32>(configured))
        return g_strdup_printf("the subscriptions limit is reached (EventSubscriptionsLimit=%d)",
                               configured);
    return g_strdup_printf("the account's share of the subscriptions limit is reached (%" G_GINT64_FORMAT
                           " of EventSubscriptionsLimit=%d)",
                           tev_subscriptions_account_limit(configured), configured);
}

/* Caller holds the table lock.  Only takes the subscription out of the
 * table; finalisation on the main loop ends and destroys it. */
int
tev_subscriptions_table_remove_locked(tev_subscriptions_table *table, const char *id)
{
    tev_subscription *subscription =
        static_cast<tev_subscription *>(g_hash_table_lookup(table->subscriptions, id));
    if (!subscription)
        return FALSE;

    if (!g_hash_table_remove(table->subscriptions, id))
        g_warning("Subscription not found when unsubscribing.");
    tev_subscriptions_table_count(table, tev_subscription_get_owner(subscription), -1);

    g_idle_add(tev_subscription_finalize_cb, subscription);
    return TRUE;
}

/* A client's removal (Unsubscribe, or an operation taking back what it
 * could not answer); expiry goes through remove_locked. */
int
tev_subscriptions_table_remove(tev_subscriptions_table *table, const char *id,
                               const tev_requester *requester)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
    tev_subscription *subscription = tev_subscriptions_table_lookup(table, id, requester);
    if (!subscription)
        return FALSE;
    tev_log_subscription_ended(subscription); /* still ours: the lock is held */
    return tev_subscriptions_table_remove_locked(table, id);
}

/* The new time is in force at once; the pending timer is replaced on the
 * main loop (tev_subscription_rearm_cb), and a timer that fires before that
 * already reads the new time. */
int
tev_subscriptions_table_renew(tev_subscriptions_table *table, const char *id,
                              time_t termination_time, const tev_requester *requester)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
    tev_subscription *subscription = tev_subscriptions_table_lookup(table, id, requester);
    if (!subscription)
        return FALSE;

    tev_subscription_set_termination_time(subscription, termination_time);
    tev_rearm_request *request = g_new0(tev_rearm_request, 1);
    request->table = table;
    request->id = g_strdup(id);
    g_idle_add(tev_subscription_rearm_cb, request); /* (transfer full) request */
    return TRUE;
}

int
tev_subscriptions_table_set_synchronization_point(tev_subscriptions_table *table, const char *id,
                                                  const tev_requester *requester)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
    tev_subscription *subscription = tev_subscriptions_table_lookup(table, id, requester);
    if (!subscription)
        return FALSE;

    tev_subscription_reset_properties(subscription);
    /* Outside the subscription lock: the framework redelivers through the
     * intake, which takes that lock. */
    event_consumer_refresh(table->consumer,
                           tev_subscription_get_consumer_subscription_id(subscription), 0);
    return TRUE;
}

/* Returns: (transfer none) the subscription, which the caller may use
 * without the table lock until it calls tev_subscriptions_table_detach(). */
tev_subscription *
tev_subscriptions_table_attach_pull(tev_subscriptions_table *table, const char *id,
                                    int pull_timeout, const tev_requester *requester,
                                    GError **out_error)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
    tev_subscription *subscription = tev_subscriptions_table_lookup(table, id, requester);
    if (!subscription) {
        g_set_error(out_error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_NOT_FOUND,
                    "Subscriptions table do not contain subscription with id: %s", id);
        return NULL;
    }
    if (tev_subscription_is_attached(subscription)) {
        g_set_error(out_error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_ALREADY_ATTACHED,
                    "Consumer is already attached to subscription id: %s", id);
        return NULL;
    }
    tev_subscription_set_pull_timeout(subscription, pull_timeout);
    tev_subscription_set_attached(subscription);
    return subscription;
}

tev_subscription *
tev_subscriptions_table_attach_seek(tev_subscriptions_table *table, const char *id,
                                    const tev_requester *requester, GError **out_error)
{
    gint64 woken_at = 0;
    gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
    for (;;) {
        {
            g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
            tev_subscription *subscription = tev_subscriptions_table_lookup(table, id, requester);
            if (!subscription || !tev_subscription_is_pull(subscription)) {
                g_set_error(out_error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_NOT_FOUND,
                            "Subscriptions table do not contain subscription with id: %s", id);
                return NULL;
            }
            if (!tev_subscription_is_attached(subscription)) {
                tev_subscription_set_attached(subscription);
                return subscription;
            }
            /* A stop item answers a waiting PullMessages with what it has
             * (again every 100 ms, for a client that pulls again at once);
             * what stays queued, the Seek's cut drops. */
            gint64 now = g_get_monotonic_time();
            if (now - woken_at >= G_USEC_PER_SEC / 10) {
                g_async_queue_push(tev_subscription_get_queue(subscription), tev_queue_item_new_stop());
                woken_at = now;
            }
        }
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(1000);
    }
    g_set_error(out_error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_ALREADY_ATTACHED,
                "Consumer is already attached to subscription id: %s", id);
    return NULL;
}

/* Called once by the reader when it is done.  A subscription that was
 * finalised while the reader held it is destroyed here; the caller must not
 * touch it afterwards. */
void
tev_subscriptions_table_detach(tev_subscriptions_table *table, tev_subscription *subscription)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
    if (tev_subscription_is_closing(subscription))
        tev_subscription_free(subscription);
    else
        tev_subscription_clear_attached(subscription);
}

GNode *
tev_subscriptions_table_get_declaration_tree(tev_subscriptions_table *table)
{
    event_query *query = event_query_new(table);
    GNode *tree = event_query_get_declaration_type_tree(query);
    event_query_free(query);
    return tree; /* (transfer full) */
}
