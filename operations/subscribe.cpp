/* Subscribe: opens a push subscription whose messages the push sender sends
 * to the client's ConsumerReference as Notify requests.
 *
 * Called by the host on one of its worker threads.  The subscription is made
 * attached (its sender is its only reader), receives its consumer context
 * before the call answers, and is handed to the host through the user data;
 * the host starts tev_push_events() for it once this call has returned.
 */
#include <time.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/operations.h"
#include "tev/push.h"
#include "tev/service.h"
#include "tev/uris.h"

int
__tev1__Subscribe(struct soap *soap, struct _wsnt__Subscribe *request,
                  struct _wsnt__SubscribeResponse *response)
{
    tev_set_namespaces(soap);
    if (!wssecurity_uh_allowed_access(soap, "wsnt:Subscribe")) {
        soap_fault_generic(soap, WSD_FAULT_NOT_AUTHORIZED, NULL);
        return SOAP_FAULT;
    }

    if (!request || !request->ConsumerReference.Address) {
        tev_fault_subscribe_failed(soap, 1);
        tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
        return SOAP_FAULT;
    }

    subscribe_expression *expression = NULL;
    if (!wsevent_filters_parse(soap, request->Filter, &expression)) {
        tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
        return SOAP_FAULT;
    }

    time_t now = time(NULL);
    int seconds = 0;
    if (!tev_initial_lifetime(soap, request->InitialTerminationTime, now, &seconds)) {
        subscribe_expression_free(expression);
        tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
        return SOAP_FAULT;
    }

    tev_userdata *userdata = wsd_get_tev_userdata(soap);
    tev_subscriptions_table *table = tev_userdata_get_table(userdata);

    g_autofree char *id = NULL;           /* (transfer full) our copy */
    tev_subscription *subscription = NULL;
    if (tev_add_subscription_or_fault(soap, table, expression, seconds, &id, &subscription, 1) != 0) {
        subscribe_expression_free(expression);
        tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
        return SOAP_FAULT;
    }
    /* The subscription owns the expression from here on. */
    tev_userdata_set_subscription(userdata, subscription);

    /* (transfer full) to the subscription.  No sender runs before this call
     * returns, so nothing reads the field while it is written. */
    struct soap *context = tev_make_consumer_context(&request->ConsumerReference);
    tev_subscription_set_push_context(subscription, context);

    tev_set_reply_header(soap, TEV_ACTION_SUBSCRIBE_RESPONSE, SOAP_OK);

    time_t *current_time = static_cast<time_t *>(xsoap_malloc(soap, sizeof *current_time));
    time_t *termination_time = static_cast<time_t *>(xsoap_malloc(soap, sizeof *termination_time));
    *current_time = now;
    *termination_time = now + seconds;
    response->CurrentTime = current_time;
    response->TerminationTime = termination_time;

    if (context && tev_make_subscription_reference(soap, &response->SubscriptionReference, id))
        return SOAP_OK;

    /* No address the client can reach (or no consumer context could be
     * made): take the subscription back.  Being attached it is only closed;
     * the detach of its sender destroys it. */
    tev_subscriptions_table_remove(table, id);
    tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
    return SOAP_FAULT;
}
