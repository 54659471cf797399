/* The Notify sender of one push subscription: its only reader, run by the
 * host on a thread of its own after a successful Subscribe.
 *
 * It waits on the subscription's queue without holding any lock and sends
 * each message as a one-way Notify through a fresh copy of the consumer
 * context, over a connection of its own, and reads the consumer's HTTP
 * status.  A message that cannot be sent costs that message; nothing is
 * retried.  Failures are logged with their cause, once per cause with a
 * count, so that a consumer that stays unreachable does not flood the log.  A stop item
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
    if (soap_connect(copy, endpoint, TEV_ACTION_NOTIFY) || soap_envelope_begin_out(copy) ||
        soap_putheader(copy) || soap_body_begin_out(copy) || tev_write_notify_body(copy, item) ||
        soap_body_end_out(copy) || soap_envelope_end_out(copy) || soap_end_send(copy))
        return soap_closesock(copy);
    /* One-way, but the consumer's HTTP status still tells whether it took
     * the message (a 404 or 503 is a failure, not a delivery).  Closes the
     * connection. */
    return soap_recv_empty_response(copy);
}

/* Failures of one consumer, logged once per cause with a count rather than
 * once per message.  Owned by the sender loop, on its thread only. */
typedef struct {
    char *consumer;       /* the consumer's address as logged: bounded, escaped */
    char *cause;          /* the cause being counted, or NULL */
    guint count;          /* failures with that cause since it was logged */
    gint64 logged_at;     /* monotonic time of its last record */
} tev_push_failures;

/* Ongoing failures are summed up at most this often. */
#define TEV_PUSH_FAILURE_SUMMARY_US (60 * G_TIME_SPAN_SECOND)

static void
tev_push_failures_flush(tev_push_failures *failures)
{
    if (failures->cause && failures->count > 1)
        g_warning("could not send notification to consumer '%s': %u more failure%s (%s)",
                  failures->consumer, failures->count - 1, failures->count - 1 == 1 ? "" : "s",
                  failures->cause);
    g_clear_pointer(&failures->cause, g_free);
    failures->count = 0;
}

/* @cause: (transfer full) */
static void
tev_push_failures_add(tev_push_failures *failures, char *cause)
{
    gint64 now = g_get_monotonic_time();
    if (failures->cause && strcmp(failures->cause, cause) == 0) {
        g_free(cause);
        failures->count++;
        if (now - failures->logged_at >= TEV_PUSH_FAILURE_SUMMARY_US) {
            g_autofree char *same = g_strdup(failures->cause);
            tev_push_failures_flush(failures);
            failures->cause = g_steal_pointer(&same);
            failures->count = 1;
            failures->logged_at = now;
        }
        return;
    }
    tev_push_failures_flush(failures);
    g_warning("could not send notification to consumer '%s': %s", failures->consumer, cause);
    failures->cause = cause;
    failures->count = 1;
    failures->logged_at = now;
}

/* Returns: TRUE when the consumer took the message. */
static gboolean
tev_push_one(struct soap *context, tev_queue_item *item, tev_push_failures *failures)
{
    const char *endpoint = context ? tev_consumer_context_get_endpoint(context) : "";
    /* (transfer full) a fresh context for this message; it borrows the
     * consumer context's header, which nobody writes while we run. */
    struct soap *copy = context ? soap_copy(context) : NULL;
    int error = SOAP_EOM;
    char *cause = NULL;
    if (copy) {
        copy->header = context->header;
        copy->encodingStyle = NULL;
        error = tev_send_notify(copy, endpoint, item);
        if (error)
            cause = xsoap_failure_cause(copy);
        /* Frees the copy's own memory only: the body, the message element. */
        soap_delete(copy, NULL);
        soap_end(copy);
        soap_free(copy);
    }
    if (!copy || error) {
        tev_push_failures_add(failures, cause ? cause : g_strdup("out of memory"));
        return FALSE;
    }
    tev_push_failures_flush(failures);
    return TRUE;
}

void
tev_push_events(tev_subscriptions_table *table, tev_subscription *subscription)
{
    struct soap *context = tev_subscription_get_push_context(subscription);
    GAsyncQueue *queue = tev_subscription_get_queue(subscription);
    /* The address is the client's text: bounded and escaped, once. */
    tev_push_failures failures = {
        wsd_log_text(context ? tev_consumer_context_get_endpoint(context) : "", 0), NULL, 0, 0};

    for (;;) {
        /* (transfer full) the popped item is ours to free. */
        tev_queue_item *item = static_cast<tev_queue_item *>(g_async_queue_pop(queue));
        if (tev_queue_item_get_kind(item) != TEV_QUEUE_ITEM_MESSAGE) {
            tev_queue_item_free(item);
            break;
        }
        if (tev_push_one(context, item, &failures))
            tev_subscription_count_delivered(subscription, 1);
        else
            tev_subscription_count_failed(subscription);
        tev_queue_item_free(item);
    }
    tev_push_failures_flush(&failures);
    g_free(failures.consumer);

    /* Finalisation set closing before it queued the stop item: this
     * destroys the subscription, its consumer context and what is queued. */
    tev_subscriptions_table_detach(table, subscription);
}
