/* The store's intake: its consumer of the event framework, one
 * subscription that matches every event.  The callbacks run on the
 * framework's dispatch thread; they decide the property operation (as a
 * pull point that saw every event would: Initialized at the first sight of
 * an instance, Changed for a new value, the same value again skipped,
 * Deleted when withdrawn), number the event and hand it to the writer's
 * queue.  Nothing here waits: a full queue loses its oldest event, counted
 * (the writer says so in the log).
 */
#include "event_store_internal.h"

event_store_pending *
event_store_pending_copy(const event_store_pending *pending)
{
    event_store_pending *copy = g_new(event_store_pending, 1);
    *copy = *pending;
    copy->event = event_copy(pending->event);
    return copy;
}

void
event_store_pending_free(event_store_pending *pending)
{
    if (!pending)
        return;
    event_free(pending->event);
    g_free(pending);
}

/* @e: (transfer full). */
static void
take(event *e, int property_operation)
{
    event_store_pending *pending = g_new(event_store_pending, 1);
    pending->property_operation = property_operation;
    pending->event = e;
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&store.lock);
    /* Numbered under the lock, so the queue is in sequence order. */
    pending->sequence = store.last_sequence + 1;
    __atomic_store_n(&store.last_sequence, pending->sequence, __ATOMIC_RELEASE);
    __atomic_add_fetch(&store.taken, 1, __ATOMIC_RELAXED);
    while (g_queue_get_length(&store.pending) >= (guint)store.settings.pending_limit) {
        event_store_pending_free(static_cast<event_store_pending *>(g_queue_pop_head(&store.pending)));
        __atomic_add_fetch(&store.overflowed, 1, __ATOMIC_RELAXED);
    }
    g_queue_push_tail(&store.pending, pending);
    g_cond_signal(&store.wake);
}

static void
on_event(event *e, void *user_data)
{
    int operation = wse_event_serializer_handle_property(store.serializer, e);
    if (operation == EVENT_PROPERTY_SKIP) {
        event_free(e);
        return;
    }
    take(e, operation);
}

static void
on_withdrawal(event_notification *notification, void *user_data)
{
    if (wse_notification_serializer_handle_property(store.notification_serializer, notification) !=
        EVENT_PROPERTY_DELETED) {
        notification_free(notification);
        return;
    }
    event *deleted = event_declaration_generate_event(notification_get_declaration(notification));
    /* A new instance of the property starts as Initialized again. */
    wse_event_serializer_remove_from_list(store.serializer, deleted);
    take(deleted, EVENT_PROPERTY_DELETED);
    notification_free(notification);
}

static subscribe_expression *everything;

void
event_store_intake_start(void)
{
    store.serializer = wse_event_serializer_new();
    store.notification_serializer = wse_notification_serializer_new();
    store.consumer = event_consumer_new("event-store");
    everything = subscribe_expression_new();
    store.subscription = event_consumer_subscribe_full(store.consumer, everything, on_event, on_withdrawal, NULL);
}

void
event_store_intake_stop(void)
{
    if (store.consumer && store.subscription)
        event_consumer_unsubscribe(store.consumer, store.subscription, 0);
    store.subscription = 0;
    g_clear_pointer(&store.consumer, event_consumer_free);
    g_clear_pointer(&everything, subscribe_expression_free);
    g_clear_pointer(&store.serializer, wse_event_serializer_free);
    g_clear_pointer(&store.notification_serializer, wse_notification_serializer_free);
}

guint64
event_store_last_sequence(void)
{
    return __atomic_load_n(&store.last_sequence, __ATOMIC_ACQUIRE);
}
