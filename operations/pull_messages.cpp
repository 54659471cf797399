/* PullMessages: hands a pull-point client the messages queued for it.
 *
 * Called by the host on one of its worker threads.  While the call runs it
 * is the subscription's attached reader: expiry extends the pull point
 * instead of ending it, an Unsubscribe wakes the wait with a stop item, and a
 * second concurrent PullMessages on the same subscription is refused.  Only
 * the first pop may wait (up to Timeout); the rest of the batch is whatever
 * is queued by then.  No lock is held while waiting.
 */
#include <time.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/operations.h"
#include "tev/render.h"
#include "tev/service.h"
#include "tev/uris.h"

/* A Timeout beyond the longest wait granted: the fault names that wait
 * and the most messages one call returns. */
static int
tev_pull_messages_refuse_timeout(struct soap *soap, int max_timeout_seconds)
{
    tev_set_reply_header(soap, TEV_ACTION_PULL_MESSAGES_FAULT, SOAP_FAULT);
    soap_sender_fault(soap, NULL, NULL);

    struct _tev__PullMessagesFaultResponse *fault =
        static_cast<struct _tev__PullMessagesFaultResponse *>(xsoap_malloc0(soap, sizeof *fault));
    struct SOAP_ENV__Detail *detail =
        static_cast<struct SOAP_ENV__Detail *>(xsoap_malloc0(soap, sizeof *detail));
    if (!fault || !detail || !soap->fault)
        return SOAP_FAULT;
    char text[32];
    g_snprintf(text, sizeof text, "PT%dS", max_timeout_seconds);
    int queue_limit = tev_get_message_queue_limit();
    fault->MaxTimeout = xsoap_strdup(soap, text);
    fault->MaxMessageLimit = queue_limit > 0 ? queue_limit : 0;
    detail->tev__PullMessagesFaultResponse = fault;
    soap->fault->SOAP_ENV__Detail = detail;
    return SOAP_FAULT;
}

/* Fills @record from @item, everything in @soap. */
static void
tev_pull_messages_fill_record(struct soap *soap, struct wsnt__NotificationMessageHolderType *record,
                              tev_subscription *subscription, tev_queue_item *item)
{
    const char *producer = tev_subscription_get_producer_reference(subscription);
    struct wsa5__EndpointReferenceType *reference =
        static_cast<struct wsa5__EndpointReferenceType *>(xsoap_malloc0(soap, sizeof *reference));
    reference->Address = xsoap_strdup(soap, producer ? producer : "uri://null");
    record->ProducerReference = reference;

    tev_build_message(item, soap, &record->Message.__any);

    struct wsnt__TopicExpressionType *topic =
        static_cast<struct wsnt__TopicExpressionType *>(xsoap_malloc0(soap, sizeof *topic));
    topic->Dialect = xsoap_strdup(soap, TEV_URI_DIALECT_SIMPLE);
    topic->__item = xsoap_strdup(soap, tev_queue_item_get_topic(item));
    record->Topic = topic;
}

/* Pops up to @batch_limit messages of @subscription into @response, the
 * first pop waiting up to @timeout_us.  Everything in @soap.
 *
 * The reply's records are allocated for what was popped, never for what
 * the limits allow: a MessageLimit and a queue limit in the millions on an
 * empty queue cost nothing. */
static void
tev_pull_messages_pop(struct soap *soap, tev_subscription *subscription, int batch_limit,
                      guint64 timeout_us, struct _tev__PullMessagesResponse *response)
{
    response->__sizeNotificationMessage = 0;
    response->wsnt__NotificationMessage = NULL;
    if (batch_limit < 1)
        return;

    GAsyncQueue *queue = tev_subscription_get_queue(subscription);
    /* (transfer full) the popped message items, oldest first.  What a Seek
     * replays comes before the queue, and never waits. */
    g_autoptr(GPtrArray) items = g_ptr_array_new();
    for (int i = 0; i < batch_limit; i++) {
        tev_queue_item *item = static_cast<tev_queue_item *>(g_queue_pop_head(&subscription->replay));
        if (!item)
            item = static_cast<tev_queue_item *>(
                i == 0 ? g_async_queue_timeout_pop(queue, timeout_us) : g_async_queue_try_pop(queue));
        if (!item)
            break;
        if (tev_queue_item_get_kind(item) != TEV_QUEUE_ITEM_MESSAGE) {
            /* The stop item: the subscription was finalised while we read. */
            tev_queue_item_free(item);
            break;
        }
        g_ptr_array_add(items, item);
    }
    if (items->len == 0)
        return;

    struct wsnt__NotificationMessageHolderType *records =
        static_cast<struct wsnt__NotificationMessageHolderType *>(
            xsoap_malloc0(soap, sizeof *records * items->len));
    if (!records) {
        /* No room for the reply: the messages go back, in their order,
         * rather than being lost. */
        for (guint i = items->len; i > 0; i--)
            g_async_queue_push_front(queue, items->pdata[i - 1]);
        return;
    }
    response->wsnt__NotificationMessage = records;
    for (guint i = 0; i < items->len; i++) {
        tev_queue_item *item = static_cast<tev_queue_item *>(items->pdata[i]);
        tev_pull_messages_fill_record(soap, &records[i], subscription, item);
        response->__sizeNotificationMessage++;
        tev_queue_item_free(item);
    }
}

int
__tev4__PullMessages(struct soap *soap, struct _tev__PullMessages *request,
                     struct _tev__PullMessagesResponse *response)
{
    g_autoptr(GError) error = NULL;
    const char *id = NULL;
    int seconds = 0;
    int queue_limit = 0;
    tev_subscriptions_table *table = NULL;
    tev_subscription *subscription = NULL;
    wsd_subscription_caps caps;
    tev_requester requester;

    if (!tev_operation_begin(soap, "tev:PullMessages"))
        return SOAP_FAULT;

    if (!request || !request->Timeout)
        goto invalid_args;
    if (request->MessageLimit < 1)
        goto invalid_arg_val;
    id = tev_get_subscription_id_header(soap);
    if (!id)
        goto invalid_args;
    if (wsd_parse_xsd_duration(request->Timeout, &seconds) != 0 || seconds < 0)
        goto invalid_arg_val;
    /* A wait whose client has gone would hold a worker and keep the pull
     * point alive for as long as it asked. */
    wsd_get_subscription_caps(&caps);
    if (seconds > caps.max_pull_timeout_seconds)
        return tev_pull_messages_refuse_timeout(soap, caps.max_pull_timeout_seconds);

    table = tev_userdata_get_table(wsd_get_tev_userdata(soap));
    tev_get_requester(soap, &requester);
    /* Another account's pull point answers as an unknown one. */
    subscription = tev_subscriptions_table_attach_pull(table, id, seconds, &requester, &error);
    if (!subscription) {
        /* A reader is attached already (every push subscription has one). */
        if (g_error_matches(error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_ALREADY_ATTACHED))
            goto unable_to_get_messages;
        goto invalid_arg_val;
    }

    /* From here until the detach this call is the subscription's reader. */
    tev_set_reply_header(soap, TEV_ACTION_PULL_MESSAGES_RESPONSE, SOAP_OK);

    queue_limit = tev_get_message_queue_limit();
    tev_pull_messages_pop(soap, subscription,
                          request->MessageLimit < queue_limit ? request->MessageLimit : queue_limit,
                          (guint64)seconds * G_USEC_PER_SEC, response);

    tev_subscription_count_delivered(subscription, (guint)response->__sizeNotificationMessage);
    response->CurrentTime = time(NULL);
    response->TerminationTime = tev_subscription_extend_for_pull(subscription);

    /* Destroys the subscription when it was removed meanwhile. */
    tev_subscriptions_table_detach(table, subscription);
    return SOAP_OK;

    /* ERRORS */
invalid_args:
    return tev_fault_sender(soap, "ter:InvalidArgs");
invalid_arg_val:
    return tev_fault_sender(soap, "ter:InvalidArgVal");
unable_to_get_messages:
    return tev_fault_sender(soap, "wsnt:UnableToGetMessagesFault");
}
