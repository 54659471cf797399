/* The WS-Addressing header of replies.
 *
 * Every operation, on the host worker thread that serves the request, leaves
 * the header the host is to write back in soap->header; the request's own
 * header (with its WS-Security block) must never be echoed.  Everything set
 * here lives in the request context.
 */
#include "tev/frame.h"
#include "tev/host.h"
#include "tev/uris.h"

void
tev_drop_header(struct soap *soap)
{
    if (!soap->header)
        return;
    soap_dealloc(soap, soap->header);
    soap->header = NULL;
}

static const char *
tev_endpoint_address(const struct wsa5__EndpointReferenceType *reference)
{
    return reference ? reference->Address : NULL;
}

/* Replaces the request header with the reply header: To the FaultTo (fault
 * replies only), else the ReplyTo, else the anonymous address; RelatesTo the
 * request's MessageID; Action @action.  @is_fault: the result the operation
 * is about to return. */
void
tev_set_reply_header(struct soap *soap, const char *action, int is_fault)
{
    char *reply_to = NULL;
    char *fault_to = NULL;
    char *message_id = NULL;

    if (soap->header) {
        /* Copy out before the request header is released. */
        reply_to = xsoap_strdup(soap, tev_endpoint_address(soap->header->wsa5__ReplyTo));
        message_id = xsoap_strdup(soap, soap->header->wsa5__MessageID);
        fault_to = xsoap_strdup(soap, tev_endpoint_address(soap->header->wsa5__FaultTo));
        tev_drop_header(soap);
    }

    struct SOAP_ENV__Header *header =
        static_cast<struct SOAP_ENV__Header *>(xsoap_malloc0(soap, sizeof *header));
    if (!header)
        return;
    soap->header = header;

    if (is_fault && fault_to)
        header->wsa5__To = fault_to;
    else if (reply_to)
        header->wsa5__To = reply_to;
    else
        header->wsa5__To = xsoap_strdup(soap, TEV_URI_WSA_ANONYMOUS);

    if (message_id) {
        struct wsa5__RelatesToType *relates_to =
            static_cast<struct wsa5__RelatesToType *>(xsoap_malloc0(soap, sizeof *relates_to));
        if (relates_to) {
            relates_to->__item = message_id;
            header->wsa5__RelatesTo = relates_to;
        }
    }

    if (action)
        header->wsa5__Action = xsoap_strdup(soap, action);
}
