/* Queue items: one entry of a subscription's message queue.
 *
 * The intake callbacks make message items on the framework's dispatch
 * thread; finalisation makes stop items on the main loop.  Readers
 * (PullMessages on a host worker thread, the push sender on its own thread)
 * pop them and free them.  An item belongs to the queue while it is queued
 * and to whoever popped it afterwards; an item is never shared (only its
 * read-only event is), so nothing here takes a lock.
 */
#include "tev/store.h"

tev_queue_item *
tev_queue_item_new_message(const event *event, int property_operation,
                           const char *producer_reference)
{
    tev_queue_item *item = g_new0(tev_queue_item, 1);
    item->kind = TEV_QUEUE_ITEM_MESSAGE;
    /* Our own reference: the framework's event is immutable once raised,
     * so the subscriptions it reaches share it rather than copy it. */
    item->event = event_copy(event);
    item->property_operation = property_operation;
    item->producer_reference = g_strdup(producer_reference);
    return item;
}

tev_queue_item *
tev_queue_item_new_stop(void)
{
    tev_queue_item *item = g_new0(tev_queue_item, 1);
    item->kind = TEV_QUEUE_ITEM_STOP;
    return item;
}

void
tev_queue_item_free(tev_queue_item *item)
{
    if (!item)
        return;
    if (item->event)
        event_free(g_steal_pointer(&item->event));
    g_clear_pointer(&item->topic, g_free);
    g_clear_pointer(&item->producer_reference, g_free);
    g_free(item);
}

const char *
tev_queue_item_get_topic(tev_queue_item *item)
{
    /* Made on first use only: most items are rendered once, by one reader. */
    if (!item->topic)
        item->topic = wse_event_get_topic(item->event);
    return item->topic;
}

int
tev_queue_item_get_kind(const tev_queue_item *item)
{
    return item->kind;
}

const char *
tev_queue_item_get_producer_reference(const tev_queue_item *item)
{
    return item->producer_reference;
}
