/* The record of one client subscription, pull point or push: its identity
 * towards the client and the framework, its lifetime, its filter, its
 * property state and its message queue.
 *
 * Only the subscriptions table makes and destroys subscriptions.  The
 * accessors run on every thread that touches a subscription: host worker
 * threads (operations), the main loop (expiry, finalisation), the
 * framework's dispatch thread (intake) and the readers.  Each accessor says
 * which lock it takes; the table lock, where the caller needs it, is always
 * taken before the subscription lock.
 */
#include "tev/push.h"
#include "tev/store.h"

tev_subscription *
tev_subscription_new(tev_subscriptions_table *table, time_t termination_time,
                     subscribe_expression *expression, int is_push)
{
    tev_subscription *subscription = g_new0(tev_subscription, 1);
    subscription->is_push = is_push ? 1 : 0;
    subscription->queue = g_async_queue_new();
    subscription->termination_time = termination_time;
    subscription->table = table;
    subscription->expression = expression; /* (transfer full) */
    subscription->event_serializer = wse_event_serializer_new();
    subscription->notification_serializer = wse_notification_serializer_new();
    g_mutex_init(&subscription->lock);
    subscription->producer_reference = wse_event_get_producer_reference();
    return subscription;
}

/* The caller guarantees that no other thread can reach @subscription any
 * more: it is out of the table, its framework subscription has ended and no
 * reader is attached (or the caller is that reader). */
void
tev_subscription_free(tev_subscription *subscription)
{
    if (!subscription)
        return;

    tev_queue_item *item;
    while ((item = static_cast<tev_queue_item *>(g_async_queue_try_pop(subscription->queue))))
        tev_queue_item_free(item);
    g_clear_pointer(&subscription->queue, g_async_queue_unref);
    g_queue_clear_full(&subscription->replay, reinterpret_cast<GDestroyNotify>(tev_queue_item_free));
    g_clear_pointer(&subscription->id_string, g_free);
    if (subscription->push_context)
        tev_consumer_context_free(g_steal_pointer(&subscription->push_context));
    g_clear_pointer(&subscription->expression, subscribe_expression_free);
    g_clear_pointer(&subscription->notification_serializer, wse_notification_serializer_free);
    g_clear_pointer(&subscription->event_serializer, wse_event_serializer_free);
    g_mutex_clear(&subscription->lock);
    g_clear_pointer(&subscription->producer_reference, g_free);
    g_clear_pointer(&subscription->owner, g_free);
    g_clear_pointer(&subscription->peer, g_free);
    g_free(subscription);
}

/* ---- identity ------------------------------------------------------------ */

/* The first call, by tev_subscriptions_table_add under the table lock right
 * after it stored the framework id, makes the string; it never changes
 * afterwards.  The store is atomic because the intake may peek at the field
 * from the dispatch thread while the table makes it. */
const char *
tev_subscription_get_id(tev_subscription *subscription)
{
    char *id = static_cast<char *>(g_atomic_pointer_get(&subscription->id_string));
    if (!id) {
        id = g_strdup_printf("%d", tev_subscription_get_consumer_subscription_id(subscription));
        g_atomic_pointer_set(&subscription->id_string, id);
    }
    return id;
}

const char *
tev_subscription_peek_id(const tev_subscription *subscription)
{
    return static_cast<const char *>(
        g_atomic_pointer_get(const_cast<char **>(&subscription->id_string)));
}

/* ---- accessors ----------------------------------------------------------- */

const char *
tev_subscription_get_owner(const tev_subscription *subscription)
{
    return subscription->owner ? subscription->owner : "";
}

tev_subscriptions_table *
tev_subscription_get_table(const tev_subscription *subscription)
{
    return subscription->table;
}

int
tev_subscription_is_pull(const tev_subscription *subscription)
{
    return subscription->is_push == 0;
}

/* Caller holds the table lock.  Atomic because the framework may already
 * deliver events (and the intake read the id) while the table stores it. */
void
tev_subscription_set_consumer_subscription_id(tev_subscription *subscription, int id)
{
    g_atomic_int_set(&subscription->consumer_subscription_id, id);
}

int
tev_subscription_get_consumer_subscription_id(const tev_subscription *subscription)
{
    return g_atomic_int_get(&subscription->consumer_subscription_id);
}

/* attached and closing: caller holds the table lock. */
void
tev_subscription_set_attached(tev_subscription *subscription)
{
    subscription->attached = 1;
}

void
tev_subscription_clear_attached(tev_subscription *subscription)
{
    subscription->attached = 0;
}

int
tev_subscription_is_attached(const tev_subscription *subscription)
{
    return subscription->attached;
}

int
tev_subscription_is_closing(const tev_subscription *subscription)
{
    return subscription->closing;
}

void
tev_subscription_set_pull_timeout(tev_subscription *subscription, int pull_timeout)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&subscription->lock);
    subscription->pull_timeout = pull_timeout;
}

time_t
tev_subscription_get_termination_time(tev_subscription *subscription)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&subscription->lock);
    return subscription->termination_time;
}

void
tev_subscription_set_termination_time(tev_subscription *subscription, time_t termination_time)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&subscription->lock);
    subscription->termination_time = termination_time;
}

/* Written by the table under its lock before any main-loop callback can see
 * the subscription, afterwards only on the main-loop thread. */
void
tev_subscription_set_expiry_source_id(tev_subscription *subscription, guint source_id)
{
    subscription->expiry_source_id = source_id;
}

guint
tev_subscription_get_expiry_source_id(const tev_subscription *subscription)
{
    return subscription->expiry_source_id;
}

/* Returns: (transfer none) the queue; thread-safe by itself. */
GAsyncQueue *
tev_subscription_get_queue(const tev_subscription *subscription)
{
    return subscription->queue;
}

/* Set once by Subscribe before the push sender starts. */
void
tev_subscription_set_push_context(tev_subscription *subscription, struct soap *context)
{
    subscription->push_context = context;
}

struct soap *
tev_subscription_get_push_context(const tev_subscription *subscription)
{
    return subscription->push_context;
}

const char *
tev_subscription_get_producer_reference(const tev_subscription *subscription)
{
    return subscription->producer_reference;
}

/* ---- lifetime and closing ------------------------------------------------ */

/* A pull point stays alive at least for the Timeout of the PullMessages that
 * waits on it; the lifetime is never shortened here. */
/* Set once by the table before the subscription is filed. */
const char *
tev_subscription_get_peer(const tev_subscription *subscription)
{
    return subscription->peer;
}

/* Relaxed atomics: a counter is only read by the live view, which needs no
 * ordering with the queue; on the event path this is one locked add. */
void
tev_subscription_count_delivered(tev_subscription *subscription, guint n)
{
    __atomic_fetch_add(&subscription->delivered, n, __ATOMIC_RELAXED);
}

void
tev_subscription_count_dropped(tev_subscription *subscription, guint n)
{
    __atomic_fetch_add(&subscription->dropped, n, __ATOMIC_RELAXED);
}

void
tev_subscription_count_failed(tev_subscription *subscription)
{
    __atomic_fetch_add(&subscription->failed, 1, __ATOMIC_RELAXED);
}

time_t
tev_subscription_extend_for_pull(tev_subscription *subscription)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&subscription->lock);
    time_t candidate = time(NULL) + subscription->pull_timeout;
    if (subscription->termination_time < candidate)
        subscription->termination_time = candidate;
    return subscription->termination_time;
}

/* Caller holds the table lock and has ended the framework subscription, so
 * the stop item is the last item the reader will see. */
void
tev_subscription_close(tev_subscription *subscription)
{
    subscription->closing = 1;
    g_async_queue_push(subscription->queue, tev_queue_item_new_stop());
}

/* ---- property state: the serializers are not thread-safe --------------- */

int
tev_subscription_handle_event_property(tev_subscription *subscription, const event *event)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&subscription->lock);
    return wse_event_serializer_handle_property(subscription->event_serializer, event);
}

void
tev_subscription_remove_event_property(tev_subscription *subscription, const event *event)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&subscription->lock);
    wse_event_serializer_remove_from_list(subscription->event_serializer, event);
}

int
tev_subscription_handle_notification_property(tev_subscription *subscription,
                                              const event_notification *notification)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&subscription->lock);
    return wse_notification_serializer_handle_property(subscription->notification_serializer,
                                                       notification);
}

void
tev_subscription_reset_properties(tev_subscription *subscription)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&subscription->lock);
    wse_event_serializer_reset_properties(subscription->event_serializer);
}
