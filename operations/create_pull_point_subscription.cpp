/* CreatePullPointSubscription: opens a pull point whose messages wait in its
 * queue until the client fetches them with PullMessages.
 *
 * Called by the host on one of its worker threads, one call per request.
 * The new pull point is left detached with its expiry timer armed; the
 * operation keeps only its own copy of the id, never the subscription, which
 * the main loop may finalise at any moment once the table lock is released.
 */
#include <time.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/operations.h"
#include "tev/service.h"
#include "tev/uris.h"

int
__tev2__CreatePullPointSubscription(struct soap *soap,
                                    struct _tev__CreatePullPointSubscription *request,
                                    struct _tev__CreatePullPointSubscriptionResponse *response)
{
    tev_set_namespaces(soap);
    if (!wssecurity_uh_allowed_access(soap, "tev:CreatePullPointSubscription")) {
        soap_fault_generic(soap, WSD_FAULT_NOT_AUTHORIZED, NULL);
        return SOAP_FAULT;
    }

    tev_subscriptions_table *table = tev_userdata_get_table(wsd_get_tev_userdata(soap));

    subscribe_expression *expression = NULL;
    const char *text = NULL;
    if (request) {
        /* On refusal the parser has set its own fault. */
        if (!wsevent_filters_parse(soap, request->Filter, &expression)) {
            tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
            return SOAP_FAULT;
        }
        text = request->InitialTerminationTime;
    } else {
        expression = subscribe_expression_new();
    }

    int seconds = 0;
    if (!tev_initial_lifetime(soap, text, time(NULL), &seconds)) {
        subscribe_expression_free(expression);
        tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
        return SOAP_FAULT;
    }

    /* (transfer full) our copy of the id; the table owns the expression on 0. */
    char *id = NULL;
    if (tev_add_subscription_or_fault(soap, table, expression, seconds, &id, NULL, 0) != 0) {
        subscribe_expression_free(expression);
        tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
        return SOAP_FAULT;
    }

    time_t t = time(NULL);
    response->wsnt__CurrentTime = t;
    response->wsnt__TerminationTime = t + seconds;

    tev_set_reply_header(soap, TEV_ACTION_CREATE_PULL_POINT_RESPONSE, SOAP_OK);

    if (tev_make_subscription_reference(soap, &response->SubscriptionReference, id)) {
        g_free(id);
        return SOAP_OK;
    }

    /* No address the client can reach: take the pull point back.  It may be
     * gone already, so the result is not looked at. */
    tev_subscriptions_table_remove(table, id);
    g_free(id);
    tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
    return SOAP_FAULT;
}
