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

/* CurrentTime and TerminationTime of the response, in @soap. */
static void
tev_subscribe_set_times(struct soap *soap, struct _wsnt__SubscribeResponse *response, time_t now,
                        int seconds)
{
    time_t *current_time = static_cast<time_t *>(xsoap_malloc(soap, sizeof *current_time));
    time_t *termination_time = static_cast<time_t *>(xsoap_malloc(soap, sizeof *termination_time));
    *current_time = now;
    *termination_time = now + seconds;
    response->CurrentTime = current_time;
    response->TerminationTime = termination_time;
}

int
__tev1__Subscribe(struct soap *soap, struct _wsnt__Subscribe *request,
                  struct _wsnt__SubscribeResponse *response)
{
    subscribe_expression *expression = NULL; /* ours until the table takes it */
    g_autofree char *id = NULL;              /* (transfer full) our copy */
    tev_subscription *subscription = NULL;
    tev_userdata *userdata = NULL;
    tev_subscriptions_table *table = NULL;
    struct soap *context = NULL;
    time_t now = 0;
    int seconds = 0;

    if (!tev_operation_begin(soap, "wsnt:Subscribe"))
        return SOAP_FAULT;

    /* Only an http:// or https:// consumer in the allowed networks: the
     * address decides where the device opens connections. */
    if (!request || !request->ConsumerReference.Address ||
        !wsd_consumer_address_check(request->ConsumerReference.Address, NULL))
        goto no_consumer;
    /* On refusal the parser and the lifetime reader set their own faults. */
    if (!wsevent_filters_parse(soap, request->Filter, &expression))
        goto refused;
    now = time(NULL);
    if (!tev_initial_lifetime(soap, request->InitialTerminationTime, now, &seconds))
        goto refused;

    userdata = wsd_get_tev_userdata(soap);
    table = tev_userdata_get_table(userdata);
    if (tev_add_subscription_or_fault(soap, table, expression, seconds, &id, &subscription, 1) != 0)
        goto refused;
    /* The subscription owns the expression from here on. */
    expression = NULL;
    tev_userdata_set_subscription(userdata, subscription);

    /* (transfer full) to the subscription.  No sender runs before this call
     * returns, so nothing reads the field while it is written. */
    context = tev_make_consumer_context(&request->ConsumerReference);
    tev_subscription_set_push_context(subscription, context);
    tev_log_subscription_created(subscription);

    tev_set_reply_header(soap, TEV_ACTION_SUBSCRIBE_RESPONSE, SOAP_OK);

    tev_subscribe_set_times(soap, response, now, seconds);

    if (!context || !tev_make_subscription_reference(soap, &response->SubscriptionReference, id))
        goto not_reachable;
    return SOAP_OK;

    /* ERRORS */
no_consumer:
    tev_fault_subscribe_failed(soap, 1);
    goto refused;
not_reachable:
    /* No address the client can reach (or no consumer context could be
     * made): take the subscription back.  Being attached it is only closed;
     * the detach of its sender destroys it. */
    tev_subscriptions_table_remove(table, id, NULL);
    goto refused;
refused:
    subscribe_expression_free(expression);
    tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
    return SOAP_FAULT;
}
