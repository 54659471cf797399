/* Event intake: the two callbacks through which the framework hands a
 * subscription its matching events and its withdrawn property declarations.
 *
 * The framework calls them on its dispatch thread, possibly while a reader
 * pops the same queue and while operations run on worker threads, and
 * possibly before the table has stored the subscription's framework id.
 * They take only the subscription lock (inside the serializer calls), never
 * the table lock, and never wait on the queue.
 */
#include "tev/service.h"
#include "tev/store.h"

/* How the queue-full warning names the subscription.  The id string may
 * not be made yet (the framework delivers before the table stored the id):
 * making it here would make it from id 0, and that string would become the
 * table key.  Fall back to the framework id, or "(new)" before that. */
static const char *
tev_subscription_log_name(const tev_subscription *subscription, char *buffer, gsize size)
{
    const char *id = tev_subscription_peek_id(subscription);
    if (id)
        return id;
    int consumer_id = tev_subscription_get_consumer_subscription_id(subscription);
    if (consumer_id == 0)
        return "(new)";
    g_snprintf(buffer, size, "%d", consumer_id);
    return buffer;
}

/* Drops the oldest items until fewer than @limit remain (all of them for a
 * limit of 0 or less), so that the next push keeps the newest messages. */
static void
tev_subscription_make_room(tev_subscription *subscription, int limit)
{
    GAsyncQueue *queue = tev_subscription_get_queue(subscription);
    int dropped = 0;

    while (g_async_queue_length(queue) >= limit) {
        tev_queue_item *item = static_cast<tev_queue_item *>(g_async_queue_try_pop(queue));
        if (!item)
            break; /* a reader emptied it meanwhile */
        tev_queue_item_free(item);
        dropped++;
    }

    if (dropped != 0) {
        tev_subscription_count_dropped(subscription, (guint)dropped);
        char buffer[16];
        g_warning("notification message queue for subscription '%s' is full, dropping %d message%s",
                  tev_subscription_log_name(subscription, buffer, sizeof buffer), dropped,
                  dropped < 2 ? "" : "s");
    }
}

/* @event: (transfer full), freed here on every path. */
void
tev_subscription_event_cb(event *event, void *data)
{
    tev_subscription *subscription = static_cast<tev_subscription *>(data);

    int code = tev_subscription_handle_event_property(subscription, event);
    if (code == TEV_PROPERTY_SKIP) {
        event_free(event);
        return;
    }

    int limit = tev_get_message_queue_limit();
    tev_subscription_make_room(subscription, limit);
    g_async_queue_push(tev_subscription_get_queue(subscription),
                       tev_queue_item_new_message(
                           event, code, tev_subscription_get_producer_reference(subscription)));
    event_free(event);
}

/* @notification: (transfer full), freed here on every path. */
void
tev_subscription_notification_cb(event_notification *notification, void *data)
{
    tev_subscription *subscription = static_cast<tev_subscription *>(data);

    int code = tev_subscription_handle_notification_property(subscription, notification);
    if (code != TEV_PROPERTY_DELETED) {
        notification_free(notification);
        return;
    }

    int limit = tev_get_message_queue_limit();
    event *deleted = event_declaration_generate_event(notification_get_declaration(notification));
    tev_subscription_make_room(subscription, limit);
    g_async_queue_push(tev_subscription_get_queue(subscription),
                       tev_queue_item_new_message(
                           deleted, TEV_PROPERTY_DELETED,
                           tev_subscription_get_producer_reference(subscription)));
    /* After the push: a new instance of the property starts as Initialized. */
    tev_subscription_remove_event_property(subscription, deleted);
    event_free(deleted);
    notification_free(notification);
}
