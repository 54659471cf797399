/* The replies of the platform's own operations (the generic faults of
 * faults.cpp, the event broker's operations): their WS-Addressing header
 * and their fault codes.  The plug-in builds its own (soap/reply_header.cpp).
 *
 * Called on the thread that serves the request; everything set here lives
 * in the request context.
 */
#include "wsd.h"
#include "tev/platform_uris.h"

void
wsd_reply_header_set(struct soap *soap, const char *action, gboolean fault)
{
    g_return_if_fail(soap != NULL);
    const struct SOAP_ENV__Header *request = soap->header;
    const char *to = TEV_URI_WSA_ANONYMOUS;
    const char *message_id = NULL;
    if (request) {
        message_id = request->wsa5__MessageID;
        if (fault && request->wsa5__FaultTo && request->wsa5__FaultTo->Address)
            to = request->wsa5__FaultTo->Address;
        else if (request->wsa5__ReplyTo && request->wsa5__ReplyTo->Address)
            to = request->wsa5__ReplyTo->Address;
    }
    struct SOAP_ENV__Header *reply =
        static_cast<struct SOAP_ENV__Header *>(xsoap_malloc0(soap, sizeof *reply));
    if (!reply) {
        soap->header = NULL;
        return;
    }
    reply->wsa5__To = xsoap_strdup(soap, to);
    reply->wsa5__Action = xsoap_strdup(soap, action);
    if (message_id) {
        reply->wsa5__RelatesTo =
            static_cast<struct wsa5__RelatesToType *>(xsoap_malloc0(soap, sizeof *reply->wsa5__RelatesTo));
        if (reply->wsa5__RelatesTo)
            reply->wsa5__RelatesTo->__item = xsoap_strdup(soap, message_id);
    }
    soap->header = reply;
}

int
wsd_fault_set(struct soap *soap, gboolean sender, const char *subcode, const char *nested, const char *reason,
              const char *detail)
{
    g_return_val_if_fail(soap != NULL, SOAP_FAULT);
    if (sender)
        soap_sender_fault_subcode(soap, subcode, reason, detail);
    else
        soap_receiver_fault_subcode(soap, subcode, reason, detail);
    struct SOAP_ENV__Code *code = soap->fault ? soap->fault->SOAP_ENV__Code : NULL;
    if (nested && code && code->SOAP_ENV__Subcode) {
        struct SOAP_ENV__Code *under = static_cast<struct SOAP_ENV__Code *>(xsoap_malloc0(soap, sizeof *under));
        if (under) {
            under->SOAP_ENV__Value = xsoap_strdup(soap, nested);
            code->SOAP_ENV__Subcode->SOAP_ENV__Subcode = under;
        }
    }
    return SOAP_FAULT;
}

int
wsd_fault_reply(struct soap *soap, gboolean sender, const char *subcode, const char *nested, const char *reason)
{
    g_return_val_if_fail(soap != NULL, SOAP_FAULT);
    wsd_reply_header_set(soap, TEV_URI_WSA_FAULT, TRUE);
    return wsd_fault_set(soap, sender, subcode, nested, reason, NULL);
}
