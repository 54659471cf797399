/* The ten operations of the event service.  The host calls each on a worker
 * thread with the request's SOAP context, the parsed request element (NULL
 * when the body lacks it) and a zeroed response; each returns SOAP_OK or
 * SOAP_FAULT.  The names carry the binding prefix of the service's WSDL. */
#ifndef TEV_OPERATIONS_H
#define TEV_OPERATIONS_H

#include <glib.h>

#include "tev/export.h"
#include "soapH.h"

G_BEGIN_DECLS

/* The table of the event service's operations: each once, in the order
 * the service lists them.  A row is
 *
 *     X(binding, Name, Request, Response, "access tag", waits)
 *
 * binding: the WSDL binding prefix of the exported function
 *     __binding__Name, the symbol the host finds the operation by;
 * Request, Response: the gSOAP records of the request and response
 *     elements (struct names);
 * access tag: the operation's tag for the access check, which is also the
 *     request element's qualified name (the response's is the tag followed
 *     by "Response");
 * waits: whether a call may wait, and for what (tev_operation_waits).
 *
 * The plug-in declares (below) and exports (service/exports.map, checked
 * against this table when the plug-in is built) exactly these; the daemon
 * finds and dispatches exactly these. */
#define TEV_OPERATIONS(X)                                                                              \
    X(tev2, CreatePullPointSubscription, _tev__CreatePullPointSubscription,                           \
      _tev__CreatePullPointSubscriptionResponse, "tev:CreatePullPointSubscription", TEV_ANSWERS_AT_ONCE) \
    X(tev2, GetEventProperties, _tev__GetEventProperties, _tev__GetEventPropertiesResponse,           \
      "tev:GetEventProperties", TEV_ANSWERS_AT_ONCE)                                                   \
    X(tev2, GetServiceCapabilities, _tev__GetServiceCapabilities, _tev__GetServiceCapabilitiesResponse, \
      "tev:GetServiceCapabilities", TEV_ANSWERS_AT_ONCE)                                               \
    X(tev4, PullMessages, _tev__PullMessages, _tev__PullMessagesResponse, "tev:PullMessages",          \
      TEV_MAY_WAIT_FOR_MESSAGES)                                                                       \
    X(tev4, SetSynchronizationPoint, _tev__SetSynchronizationPoint,                                   \
      _tev__SetSynchronizationPointResponse, "tev:SetSynchronizationPoint", TEV_ANSWERS_AT_ONCE)        \
    X(tev4, Seek, _tev__Seek, _tev__SeekResponse, "tev:Seek", TEV_ANSWERS_AT_ONCE)                     \
    X(tev1, Subscribe, _wsnt__Subscribe, _wsnt__SubscribeResponse, "wsnt:Subscribe",                   \
      TEV_MAY_WAIT_FOR_NETWORK)                                                                        \
    X(tev1, GetCurrentMessage, _wsnt__GetCurrentMessage, _wsnt__GetCurrentMessageResponse,            \
      "wsnt:GetCurrentMessage", TEV_ANSWERS_AT_ONCE)                                                   \
    X(tev3, Renew, _wsnt__Renew, _wsnt__RenewResponse, "wsnt:Renew", TEV_ANSWERS_AT_ONCE)              \
    X(tev3, Unsubscribe, _wsnt__Unsubscribe, _wsnt__UnsubscribeResponse, "wsnt:Unsubscribe",           \
      TEV_ANSWERS_AT_ONCE)

/* Whether a call may wait. */
typedef enum {
    TEV_ANSWERS_AT_ONCE,        /* answers from the process's own state */
    TEV_MAY_WAIT_FOR_MESSAGES,  /* waits for messages when its request gives a Timeout */
    TEV_MAY_WAIT_FOR_NETWORK,   /* reaches outside the process (Subscribe resolves its consumer) */
} tev_operation_waits;

/* The exported function's name of a row, as a string. */
#define TEV_OPERATION_SYMBOL(binding, name) "__" #binding "__" #name

#define TEV_DECLARE_OPERATION(binding, name, request_type, response_type, tag, waits) \
    TEV_EXPORT int __##binding##__##name(struct soap *soap, struct request_type *request, \
                                         struct response_type *response);
TEV_OPERATIONS(TEV_DECLARE_OPERATION)
#undef TEV_DECLARE_OPERATION

/* How the host's dispatch table stores every operation.  It is not the
 * operations' own type: call one only through tev_operation_call(), which
 * turns it back into its real signature. */
typedef int (*tev_operation_fn)(struct soap *soap, void *request, void *response);

G_END_DECLS

#ifdef __cplusplus
template <typename Request, typename Response>
static inline int
tev_operation_call(tev_operation_fn fn, struct soap *soap, Request *request, Response *response)
{
    auto typed = reinterpret_cast<int (*)(struct soap *, Request *, Response *)>(fn);
    return typed(soap, request, response);
}
#endif

#endif
