/* The platform's own URIs (libwsd's faults, the event broker's operations),
 * built on the event service's (tev/uris.h) so that no URI is written
 * twice. */
#ifndef TEV_PLATFORM_URIS_H
#define TEV_PLATFORM_URIS_H

#include "tev/uris.h"

/* A fault subcode in ONVIF's error namespace, qualified as gSOAP takes
 * it: WSD_TER("InvalidArgVal"). */
#define WSD_TER(name) "\"" TEV_NS_TER "\":" name

#define WSD_ACTION_ADD_EVENT_BROKER_RESPONSE TEV_NS_TEV "/EventPortType/AddEventBrokerResponse"
#define WSD_ACTION_DELETE_EVENT_BROKER_RESPONSE TEV_NS_TEV "/EventPortType/DeleteEventBrokerResponse"
#define WSD_ACTION_GET_EVENT_BROKERS_RESPONSE TEV_NS_TEV "/EventPortType/GetEventBrokersResponse"

#endif
