/* The faults that the operations share: a subscription that cannot be
 * created, an Unsubscribe of a subscription that does not exist, and a
 * sender fault with a subcode alone.  Each
 * is a SOAP 1.2 fault whose Detail holds one WS-BaseFaults element with only
 * its Timestamp set.  Called on the host worker thread of the request; all
 * of it is allocated in the request context.
 */
#include <string.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/service.h"
#include "tev/store.h"
#include "tev/uris.h"

/* Drops the request's addressing header first, so the caller's reply header
 * goes to the anonymous address without RelatesTo. */
void
tev_fault_subscribe_failed(struct soap *soap, int is_sender)
{
    tev_drop_header(soap);
    if (is_sender)
        soap_sender_fault(soap, NULL, NULL);
    else
        soap_receiver_fault(soap, NULL, NULL);

    struct wsnt__SubscribeCreationFailedFaultType *fault =
        static_cast<struct wsnt__SubscribeCreationFailedFaultType *>(
            xsoap_malloc0(soap, sizeof *fault));
    struct SOAP_ENV__Detail *detail =
        static_cast<struct SOAP_ENV__Detail *>(xsoap_malloc0(soap, sizeof *detail));
    if (!fault || !detail || !soap->fault)
        return;
    fault->wsrfbf__Timestamp = time(NULL);
    detail->wsnt__SubscribeCreationFailedFault = fault;
    soap->fault->SOAP_ENV__Detail = detail;
}

/* Returns 0 when the table took the subscription, which belongs to the
 * request's account; -1 (the subscriptions limit, or the account's share
 * of it, is reached) with a receiver fault set whose reason says which,
 * @expression then still the caller's. */
int
tev_add_subscription_or_fault(struct soap *soap, tev_subscriptions_table *table,
                              subscribe_expression *expression, int interval_seconds,
                              char **out_id, tev_subscription **out_subscription, int is_push)
{
    tev_requester requester;
    tev_get_requester(soap, &requester);
    if (tev_subscriptions_table_add(table, expression, interval_seconds, out_id,
                                    out_subscription, is_push, &requester))
        return 0;
    tev_fault_subscribe_failed(soap, 0);
    /* Say why, to the client and the log. */
    g_autofree char *reason = tev_subscriptions_table_refusal_reason(table, &requester);
    if (soap->fault)
        *soap_faultstring(soap) = xsoap_strdup(soap, reason);
    tev_log_subscription_refused(requester.peer, reason);
    return -1;
}

int
tev_fault_sender(struct soap *soap, const char *subcode)
{
    tev_set_reply_header(soap, NULL, SOAP_FAULT);
    soap_sender_fault_subcode(soap, subcode, NULL, NULL);
    return SOAP_FAULT;
}

/* The reply of a fault keeps the request's addressing: it goes to its
 * FaultTo or ReplyTo and relates to its MessageID. */
void
tev_fault_unsubscribe(struct soap *soap)
{
    struct wsrfr__ResourceUnknownFaultType *fault =
        static_cast<struct wsrfr__ResourceUnknownFaultType *>(soap_malloc(soap, sizeof *fault));
    struct SOAP_ENV__Detail *detail =
        static_cast<struct SOAP_ENV__Detail *>(soap_malloc(soap, sizeof *detail));
    if (fault) {
        memset(static_cast<void *>(fault), 0, sizeof *fault);
        fault->wsrfbf__Timestamp = time(NULL);
    }
    if (detail) {
        memset(static_cast<void *>(detail), 0, sizeof *detail);
        detail->wsrfr__ResourceUnknownFault = fault;
    }

    tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
    soap_sender_fault(soap, NULL, NULL);

    /* Attached to the fault record that soap_sender_fault has just set up. */
    if (soap->fault && fault && detail)
        soap->fault->SOAP_ENV__Detail = detail;
}
