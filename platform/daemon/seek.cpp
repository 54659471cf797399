/* Seek on the event service's address, called by the dispatch on a
 * worker thread: the event store (platform/eventstore) serves it while it
 * is enabled; without it the event service plug-in answers, with the fault
 * of a device that keeps no events.
 */
#include "seek.h"
#include "event_service.h"
#include "event_store.h"

int
wsd_seek(struct soap *soap, struct _tev__Seek *request, struct _tev__SeekResponse *response)
{
    if (event_store_running())
        return event_store_seek(soap, request, response);
    tev_operation_fn fn = wsd_event_service_operation("__tev4__Seek");
    if (!fn)
        return soap_fault_generic(soap, WSD_FAULT_NOT_SUPPORTED, NULL);
    return tev_operation_call(fn, soap, request, response);
}
