/* The Notify sender of one push subscription: its only reader, run by the
 * host on a thread of its own after a successful Subscribe.
 *
 * It waits on the subscription's queue without holding any lock and sends
 * each message as a one-way Notify through a fresh copy of the consumer
 * context, over a connection of its own.  A message that cannot be sent
 * costs that message and one warning; nothing is retried.  A stop item
 * (queued only by finalisation) ends the loop, and the final detach destroys
 * the subscription.
 */
#include <stdio.h>
#include <string.h>

#include "tev/host.h"
#include "tev/push.h"
#include "tev/render.h"
#include "tev/service.h"
#include "tev/uris.h"

/* The Notify element around one message.  The topic and the producer
 * reference go in as they are: both come from the device, not a client. */
#define TEV_NOTIFY_HEAD_FORMAT                                                               \
    "<wsnt:Notify><wsnt:NotificationMessage><wsnt:Topic Dialect=\"" TEV_URI_DIALECT_SIMPLE "\">" \
    "%s"                                                                                     \
    "</wsnt:Topic><wsnt:ProducerReference><wsa5:Address>"                                    \
    "%s"                                                                                     \
    "</wsa5:Address></wsnt:ProducerReference><wsnt:Message>"
#define TEV_NOTIFY_TAIL "</wsnt:Message></wsnt:NotificationMessage></wsnt:Notify>"
/* The fixed characters of the head (224): the format without its two "%s". */
#define TEV_NOTIFY_HEAD_FIXED (sizeof TEV_NOTIFY_HEAD_FORMAT - 1 - 4)

int
tev_write_notify_body(struct soap *soap, tev_queue_item *item)
{
    const char *topic = tev_queue_item_get_topic(item);
    const char *producer = tev_queue_item_get_producer_reference(item);
    if (!producer)
        producer = "uri://null";

    size_t size = strlen(topic) + strlen(producer) + TEV_NOTIFY_HEAD_FIXED + 1;
    char *buffer = static_cast<char *>(soap_malloc(soap, size));
    if (!buffer)
        return soap->error;
    int length = snprintf(buffer, size, TEV_NOTIFY_HEAD_FORMAT, topic, producer);
    int error = soap_send_raw(soap, buffer, (size_t)length);
    if (error)
        return error;

    struct soap_dom_element *element =
        static_cast<struct soap_dom_element *>(xsoap_malloc0(soap, sizeof *element));
    tev_build_message(item, soap, element);
    error = soap_out_xsd__anyType(soap, NULL, 0, element, NULL);
    if (error)
        return error;

    return soap_send_raw(soap, TEV_NOTIFY_TAIL, sizeof TEV_NOTIFY_TAIL - 1);
}

/* Returns: 0, or the error of the step that failed.  Both passes write the
 * same text: the topic is kept in the item after its first use. */
static int
tev_send_notify(struct soap *copy, const char *endpoint, tev_queue_item *item)
{
    soap_begin(copy);
    soap_serializeheader(copy);
    if (soap_begin_count(copy))
        return copy->error;
    if ((copy->mode & SOAP_IO_LENGTH) &&
        (soap_envelope_begin_out(copy) || soap_putheader(copy) || soap_body_begin_out(copy) ||
         tev_write_notify_body(copy, item) || soap_body_end_out(copy) ||
         soap_envelope_end_out(copy)))
        return copy->error;
    if (soap_end_count(copy))
        return copy->error;
    /* One-way: no response is read. */
    if (soap_connect(copy, endpoint, TEV_ACTION_NOTIFY) || soap_envelope_begin_out(copy) ||
        soap_putheader(copy) || soap_body_begin_out(copy) || tev_write_notify_body(copy, item) ||
        soap_body_end_out(copy) || soap_envelope_end_out(copy) || soap_end_send(copy))
        return soap_closesock(copy);
    return SOAP_OK;
}

static void
tev_push_one(struct soap *context, tev_queue_item *item)
{
    /* (transfer full) a fresh context for this message; it borrows the
     * consumer context's header, which nobody writes while we run. */
    struct soap *copy = context ? soap_copy(context) : NULL;
    int error = SOAP_EOM;
    if (copy) {
        copy->header = context->header;
        copy->encodingStyle = NULL;
        error = tev_send_notify(copy, tev_consumer_context_get_endpoint(context), item);
        /* Frees the copy's own memory only: the body, the message element. */
        soap_delete(copy, NULL);
        soap_end(copy);
        soap_free(copy);
    }
    if (!copy || error) {
        /* The address is the client's text: bounded and escaped. */
        g_autofree char *endpoint =
            wsd_log_text(context ? tev_consumer_context_get_endpoint(context) : "", 0);
        g_warning("could not send notification to consumer '%s'", endpoint);
    }
}

void
tev_push_events(tev_subscriptions_table *table, tev_subscription *subscription)
{
    struct soap *context = tev_subscription_get_push_context(subscription);
    GAsyncQueue *queue = tev_subscription_get_queue(subscription);

    for (;;) {
        /* (transfer full) the popped item is ours to free. */
        tev_queue_item *item = static_cast<tev_queue_item *>(g_async_queue_pop(queue));
        if (tev_queue_item_get_kind(item) != TEV_QUEUE_ITEM_MESSAGE) {
            tev_queue_item_free(item);
            break;
        }
        tev_push_one(context, item);
        tev_queue_item_free(item);
    }

    /* Finalisation set closing before it queued the stop item: this
     * destroys the subscription, its consumer context and what is queued. */
    tev_subscriptions_table_detach(table, subscription);
}
