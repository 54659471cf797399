/* The generic faults that services raise through the daemon: access
 * refused (13) and operation not supported (14), as ONVIF defines them.
 *
 * Called by operations on the worker thread of the request; the fault and
 * the reply header live in the request context.
 */
#include <string.h>

#include "wsd.h"

#define WSD_NS_ONVIF_ERROR "\"http://www.onvif.org/ver10/error\":"
#define WSD_URI_WSA_ANONYMOUS "http://www.w3.org/2005/08/addressing/anonymous"
#define WSD_URI_WSA_FAULT "http://www.w3.org/2005/08/addressing/soap/fault"

/* The request header would otherwise be written back as it came, with its
 * Action, its To and any WS-Security token.  The fault's header keeps only
 * what a WS-Addressing fault reply carries. */
static void
set_fault_reply_header(struct soap *soap)
{
    struct SOAP_ENV__Header *request = soap->header;
    if (!request)
        return;
    const char *message_id = request->wsa5__MessageID;
    const char *to = WSD_URI_WSA_ANONYMOUS;
    if (request->wsa5__FaultTo && request->wsa5__FaultTo->Address)
        to = request->wsa5__FaultTo->Address;
    else if (request->wsa5__ReplyTo && request->wsa5__ReplyTo->Address)
        to = request->wsa5__ReplyTo->Address;

    /* The request header's texts live in the context too and stay valid
     * until it ends. */
    struct SOAP_ENV__Header *reply =
        static_cast<struct SOAP_ENV__Header *>(xsoap_malloc0(soap, sizeof *reply));
    if (!reply) {
        soap->header = NULL;
        return;
    }
    reply->wsa5__To = xsoap_strdup(soap, to);
    reply->wsa5__Action = xsoap_strdup(soap, WSD_URI_WSA_FAULT);
    if (message_id) {
        reply->wsa5__RelatesTo =
            static_cast<struct wsa5__RelatesToType *>(xsoap_malloc0(soap, sizeof *reply->wsa5__RelatesTo));
        if (reply->wsa5__RelatesTo)
            reply->wsa5__RelatesTo->__item = xsoap_strdup(soap, message_id);
    }
    soap->header = reply;
}

int
soap_fault_generic(struct soap *soap, int code, const char *detail)
{
    g_return_val_if_fail(soap != NULL, SOAP_FAULT);
    set_fault_reply_header(soap);
    switch (code) {
    case WSD_FAULT_NOT_AUTHORIZED:
        return soap_sender_fault_subcode(soap, WSD_NS_ONVIF_ERROR "NotAuthorized",
                                         "Sender not Authorized", detail);
    case WSD_FAULT_NOT_SUPPORTED:
        return soap_receiver_fault_subcode(soap, WSD_NS_ONVIF_ERROR "ActionNotSupported",
                                           "Optional Action Not Implemented", detail);
    default:
        g_critical("Unknown generic fault code %d", code);
        return soap_receiver_fault(soap, "Internal error", detail);
    }
}
