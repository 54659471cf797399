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

TEV_EXPORT int __tev2__CreatePullPointSubscription(struct soap *soap,
        struct _tev__CreatePullPointSubscription *request,
        struct _tev__CreatePullPointSubscriptionResponse *response);
TEV_EXPORT int __tev2__GetEventProperties(struct soap *soap,
        struct _tev__GetEventProperties *request,
        struct _tev__GetEventPropertiesResponse *response);
TEV_EXPORT int __tev2__GetServiceCapabilities(struct soap *soap,
        struct _tev__GetServiceCapabilities *request,
        struct _tev__GetServiceCapabilitiesResponse *response);
TEV_EXPORT int __tev4__PullMessages(struct soap *soap, struct _tev__PullMessages *request,
        struct _tev__PullMessagesResponse *response);
TEV_EXPORT int __tev4__SetSynchronizationPoint(struct soap *soap,
        struct _tev__SetSynchronizationPoint *request,
        struct _tev__SetSynchronizationPointResponse *response);
TEV_EXPORT int __tev4__Seek(struct soap *soap, struct _tev__Seek *request,
        struct _tev__SeekResponse *response);
TEV_EXPORT int __tev1__Subscribe(struct soap *soap, struct _wsnt__Subscribe *request,
        struct _wsnt__SubscribeResponse *response);
TEV_EXPORT int __tev1__GetCurrentMessage(struct soap *soap,
        struct _wsnt__GetCurrentMessage *request,
        struct _wsnt__GetCurrentMessageResponse *response);
TEV_EXPORT int __tev3__Renew(struct soap *soap, struct _wsnt__Renew *request,
        struct _wsnt__RenewResponse *response);
TEV_EXPORT int __tev3__Unsubscribe(struct soap *soap, struct _wsnt__Unsubscribe *request,
        struct _wsnt__UnsubscribeResponse *response);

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
