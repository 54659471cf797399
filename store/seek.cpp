/* Seek, the pull point's side: the table's seek function, which the host
 * calls from the platform's Seek operation on a worker thread.
 *
 * The Seek holds the pull point as its reader (a PullMessages that waits
 * is answered first), so nothing pops its queue meanwhile.  On the
 * framework's dispatch thread, between two deliveries, everything queued
 * for the pull point is dropped (messages in progress, initial property
 * states); the platform then hands over the stored messages up to that
 * cut, and they go ahead of the queue into the pull point's replay list,
 * which PullMessages empties first.  Events after the cut reach the queue
 * as they always do: each event comes once, in order, replay or live.
 */
#include "tev/frame.h"
#include "tev/host.h"
#include "tev/store.h"

/* On the dispatch thread, with the pull point held by the Seek. */
static void
tev_seek_cut(void *data)
{
    tev_subscription *subscription = static_cast<tev_subscription *>(data);
    GAsyncQueue *queue = tev_subscription_get_queue(subscription);
    while (tev_queue_item *item = static_cast<tev_queue_item *>(g_async_queue_try_pop(queue)))
        tev_queue_item_free(item);
}

typedef struct {
    GQueue items;                     /* tev_queue_item* (owned), delivery order */
    const char *producer_reference;   /* the subscription's */
} tev_seek_collect;

static void
tev_seek_add(void *data, const struct event *event, int property_operation)
{
    tev_seek_collect *collect = static_cast<tev_seek_collect *>(data);
    g_queue_push_tail(&collect->items,
                      tev_queue_item_new_message(event, property_operation, collect->producer_reference));
}

int
tev_subscriptions_table_seek(void *data, struct soap *soap, const char *id, wsd_seek_replay *replay)
{
    tev_subscriptions_table *table = static_cast<tev_subscriptions_table *>(data);
    if (!id)
        return WSD_SEEK_UNKNOWN;
    tev_requester requester;
    tev_get_requester(soap, &requester);
    g_autoptr(GError) error = NULL;
    tev_subscription *subscription = tev_subscriptions_table_attach_seek(table, id, &requester, &error);
    if (!subscription)
        return g_error_matches(error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_ALREADY_ATTACHED) ? WSD_SEEK_BUSY
                                                                                           : WSD_SEEK_UNKNOWN;

    /* From here until the detach the Seek is the subscription's reader. */
    tev_seek_collect collect = {G_QUEUE_INIT, tev_subscription_get_producer_reference(subscription)};
    if (replay->at_cut(replay, tev_seek_cut, subscription) == 0)
        replay->messages(replay, subscription->expression, tev_seek_add, &collect);
    /* What an earlier Seek left unread gives way to this one's. */
    g_queue_clear_full(&subscription->replay, reinterpret_cast<GDestroyNotify>(tev_queue_item_free));
    subscription->replay = collect.items;

    /* Destroys the subscription when it was removed meanwhile. */
    tev_subscriptions_table_detach(table, subscription);
    return WSD_SEEK_DONE;
}
