/* The device service of the daemon (the few operations the event
 * service's clients need first), served by the dispatch on a worker or
 * the front; configured once at start.
 */
#ifndef WSD_DAEMON_DEVICE_SERVICE_H
#define WSD_DAEMON_DEVICE_SERVICE_H

#include <glib.h>
#include "wsd.h"
#include "config.h"

void wsd_device_configure(const wsd_config *config);
int wsd_device_get_system_date_and_time(struct soap *soap, struct _tds__GetSystemDateAndTime *request,
                                        struct _tds__GetSystemDateAndTimeResponse *response);
int wsd_device_get_capabilities(struct soap *soap, struct _tds__GetCapabilities *request,
                                struct _tds__GetCapabilitiesResponse *response);
int wsd_device_get_services(struct soap *soap, struct _tds__GetServices *request,
                            struct _tds__GetServicesResponse *response);
int wsd_device_get_device_information(struct soap *soap, struct _tds__GetDeviceInformation *request,
                                      struct _tds__GetDeviceInformationResponse *response);
int wsd_device_get_scopes(struct soap *soap, struct _tds__GetScopes *request,
                          struct _tds__GetScopesResponse *response);

/* "http://host[:port]" as the client reached the daemon (Host header, else
 * the local address of the connection).  (transfer none, owned by @soap) */
const char *wsd_client_base_address(struct soap *soap);

#define WSD_DEVICE_SERVICE_PATH "onvif/device_service"
#define WSD_DEVICE_SERVICE_NS "http://www.onvif.org/ver10/device/wsdl"

#endif
