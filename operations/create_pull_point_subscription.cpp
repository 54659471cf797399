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
    subscribe_expression *expression = NULL; /* ours until the table takes it */
    char *id = NULL;                         /* (transfer full) our copy of the id */
    const char *text = NULL;
    int seconds = 0;
    time_t t = 0;
    tev_subscriptions_table *table = NULL;

    if (!tev_operation_begin(soap, "tev:CreatePullPointSubscription"))
        return SOAP_FAULT;

    table = tev_userdata_get_table(wsd_get_tev_userdata(soap));

    if (request) {
        /* On refusal the parser has set its own fault. */
        if (!wsevent_filters_parse(soap, request->Filter, &expression))
            goto refused;
        text = request->InitialTerminationTime;
    } else {
        expression = subscribe_expression_new();
    }

    if (!tev_initial_lifetime(soap, text, time(NULL), &seconds))
        goto refused;
    if (tev_add_subscription_or_fault(soap, table, expression, seconds, &id, NULL, 0) != 0)
        goto refused;
    /* The table owns the expression from here on. */
    expression = NULL;

    t = time(NULL);
    response->wsnt__CurrentTime = t;
    response->wsnt__TerminationTime = t + seconds;

    tev_set_reply_header(soap, TEV_ACTION_CREATE_PULL_POINT_RESPONSE, SOAP_OK);

    if (!tev_make_subscription_reference(soap, &response->SubscriptionReference, id))
        goto no_reference;
    g_free(id);
    return SOAP_OK;

    /* ERRORS */
no_reference:
    /* No address the client can reach: take the pull point back.  It may be
     * gone already, so the result is not looked at. */
    tev_subscriptions_table_remove(table, id, NULL);
    goto refused;
refused:
    /* Every fault but a refused access: its own fault is set already. */
    subscribe_expression_free(expression);
    g_free(id);
    tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
    return SOAP_FAULT;
}
