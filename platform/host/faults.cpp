/* The generic faults that services raise through the daemon: access
 * refused (13) and operation not supported (14), as ONVIF defines them.
 *
 * Called by operations on the worker thread of the request; the fault and
 * the reply header live in the request context (reply.cpp builds both).
 */
#include "wsd.h"
#include "tev/platform_uris.h"

int
soap_fault_generic(struct soap *soap, int code, const char *detail)
{
    g_return_val_if_fail(soap != NULL, SOAP_FAULT);
    /* The request header would otherwise be written back as it came, with
     * its Action, its To and any WS-Security token.  A request without one
     * gets a fault without one. */
    if (soap->header)
        wsd_reply_header_set(soap, TEV_URI_WSA_FAULT, TRUE);
    switch (code) {
    case WSD_FAULT_NOT_AUTHORIZED:
        return wsd_fault_set(soap, TRUE, WSD_TER("NotAuthorized"), NULL, "Sender not Authorized", detail);
    case WSD_FAULT_NOT_SUPPORTED:
        return wsd_fault_set(soap, FALSE, WSD_TER("ActionNotSupported"), NULL, "Optional Action Not Implemented",
                             detail);
    default:
        g_critical("Unknown generic fault code %d", code);
        return soap_receiver_fault(soap, "Internal error", detail);
    }
}
