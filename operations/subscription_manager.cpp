/* Renew, Unsubscribe and SetSynchronizationPoint: the operations on a
 * subscription that already exists, named by the SubscriptionId header the
 * client echoes back.  They serve pull points and push subscriptions alike.
 *
 * Called by the host on its worker threads, any number at once.  They share
 * nothing but the subscriptions table, whose operations take the table lock
 * (and, for Renew and SetSynchronizationPoint, the subscription lock inside
 * it).  Everything else they touch lives in the request's context.
 */
#include <time.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/operations.h"
#include "tev/service.h"
#include "tev/uris.h"

/* How far beyond now a refused termination time tells the client it may go. */
#define TEV_MAXIMUM_TERMINATION_SECONDS 300

/* The UnacceptableTerminationTimeFault of a refused Renew, with the request
 * header gone: the reply goes to the anonymous address. */
static int
tev_renew_refuse_time(struct soap *soap, time_t now)
{
    soap_sender_fault(soap, NULL, NULL);
    tev_drop_header(soap);

    struct wsnt__UnacceptableTerminationTimeFaultType *fault =
        static_cast<struct wsnt__UnacceptableTerminationTimeFaultType *>(
            xsoap_malloc0(soap, sizeof *fault));
    time_t *maximum = static_cast<time_t *>(xsoap_malloc(soap, sizeof *maximum));
    *maximum = now + TEV_MAXIMUM_TERMINATION_SECONDS;
    fault->wsrfbf__Timestamp = now;
    fault->wsnt__MinimumTime = now;
    fault->wsnt__MaximumTime = maximum;

    struct SOAP_ENV__Detail *detail =
        static_cast<struct SOAP_ENV__Detail *>(xsoap_malloc0(soap, sizeof *detail));
    detail->wsnt__UnacceptableTerminationTimeFault = fault;
    soap->fault->SOAP_ENV__Detail = detail;

    tev_set_reply_header(soap, NULL, SOAP_FAULT);
    return SOAP_FAULT;
}

int
__tev3__Renew(struct soap *soap, struct _wsnt__Renew *request, struct _wsnt__RenewResponse *response)
{
    time_t now = 0;
    time_t termination_time = 0;
    time_t t = 0;
    int seconds = 0;
    const char *id = NULL;
    char *text = NULL;
    tev_subscriptions_table *table = NULL;
    time_t *current_time = NULL;
    tev_requester requester;

    if (!tev_operation_begin(soap, "wsnt:Renew"))
        return SOAP_FAULT;

    /* One clock reading for the new time, CurrentTime and the fault detail. */
    now = time(NULL);
    id = tev_get_subscription_id_header(soap);
    if (!id || !request || !request->TerminationTime)
        goto invalid_args;

    /* The text belongs to the request; trimming it in place is harmless. */
    text = g_strstrip(request->TerminationTime);
    switch (wsd_parse_xsd_duration(text, &seconds)) {
    case 0:
        termination_time = now + seconds;
        break;
    case -1:
        if (wsd_parse_xsd_date_time(text, &t) != 0 || !(t > now))
            goto unacceptable_time;
        termination_time = t;
        break;
    default:
        goto unacceptable_time;
    }

    /* Granted up to the longest lifetime; the answer says what was. */
    if (termination_time > now + tev_granted_lifetime(G_MAXINT))
        termination_time = now + tev_granted_lifetime(G_MAXINT);

    /* The id is looked up only once the time was accepted; another
     * account's subscription answers as an unknown one. */
    table = tev_userdata_get_table(wsd_get_tev_userdata(soap));
    tev_get_requester(soap, &requester);
    if (!tev_subscriptions_table_renew(table, id, termination_time, &requester))
        goto unknown_subscription;

    tev_set_reply_header(soap, TEV_ACTION_RENEW_RESPONSE, SOAP_OK);
    current_time = static_cast<time_t *>(xsoap_malloc(soap, sizeof *current_time));
    *current_time = now;
    response->TerminationTime = termination_time;
    response->CurrentTime = current_time;
    return SOAP_OK;

    /* ERRORS */
invalid_args:
    tev_drop_header(soap);
    soap_sender_fault_subcode(soap, "ter:InvalidArgs", NULL, NULL);
    tev_set_reply_header(soap, NULL, SOAP_FAULT);
    return SOAP_FAULT;
unacceptable_time:
    return tev_renew_refuse_time(soap, now);
unknown_subscription:
    tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
    soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "Nonexisting subscription ID specified.",
                              NULL);
    return SOAP_FAULT;
}

int
__tev3__Unsubscribe(struct soap *soap, struct _wsnt__Unsubscribe *request,
                    struct _wsnt__UnsubscribeResponse *response)
{
    const char *id = NULL;
    tev_subscriptions_table *table = NULL;
    tev_requester requester;

    if (!tev_operation_begin(soap, "wsnt:Unsubscribe"))
        return SOAP_FAULT;

    id = tev_get_subscription_id_header(soap);
    table = tev_userdata_get_table(wsd_get_tev_userdata(soap));
    tev_get_requester(soap, &requester);
    /* Removal only schedules finalisation on the main loop, which closes a
     * subscription whose reader is attached instead of destroying it.
     * Administrators may end any subscription; others only their own. */
    if (!id || !tev_subscriptions_table_remove(table, id, &requester))
        goto unknown_subscription;

    tev_set_reply_header(soap, TEV_ACTION_UNSUBSCRIBE_RESPONSE, SOAP_OK);
    return SOAP_OK;

    /* ERRORS */
unknown_subscription:
    tev_fault_unsubscribe(soap);
    return SOAP_FAULT;
}

int
__tev4__SetSynchronizationPoint(struct soap *soap, struct _tev__SetSynchronizationPoint *request,
                                struct _tev__SetSynchronizationPointResponse *response)
{
    const char *id = NULL;
    tev_subscriptions_table *table = NULL;
    tev_requester requester;

    if (!tev_operation_begin(soap, "tev:SetSynchronizationPoint"))
        return SOAP_FAULT;

    id = tev_get_subscription_id_header(soap);
    if (!id)
        goto no_id;

    /* The properties delivered again reach the queue through the intake,
     * after this call has answered. */
    table = tev_userdata_get_table(wsd_get_tev_userdata(soap));
    tev_get_requester(soap, &requester);
    if (!tev_subscriptions_table_set_synchronization_point(table, id, &requester))
        goto unknown_subscription;

    tev_set_reply_header(soap, TEV_ACTION_SET_SYNC_POINT_RESPONSE, SOAP_OK);
    return SOAP_OK;

    /* ERRORS */
no_id:
    g_warning("%sNo subscription id in header", "");
    return tev_fault_sender(soap, "ter:InvalidArgs");
unknown_subscription:
    g_warning("%sNon-existent subscription id specified", "");
    return tev_fault_sender(soap, "ter:InvalidArgVal");
}
