/* The URIs that the platform and the event service both speak: the event
 * service's own namespace, the schema and topic namespaces of its messages,
 * the device maker's event namespace and the filter dialects.  The daemon
 * and the framework include this header and nothing else of the service's
 * URIs; the service's full set (tev/uris.h) includes it. */
#ifndef TEV_EVENT_NAMESPACES_H
#define TEV_EVENT_NAMESPACES_H

/* The device maker's namespaces (a build setting). */
#ifndef TEV_VENDOR_EVENT_NS
#define TEV_VENDOR_EVENT_NS "http://www.orlan.example/2009/event"
#endif
#define TEV_VENDOR_TOPIC_NS TEV_VENDOR_EVENT_NS "/topics"

#define TEV_NS_TT "http://www.onvif.org/ver10/schema"
#define TEV_NS_WSNT "http://docs.oasis-open.org/wsn/b-2"
#define TEV_NS_WSTOP "http://docs.oasis-open.org/wsn/t-1"
#define TEV_NS_TEV "http://www.onvif.org/ver10/events/wsdl"
#define TEV_NS_TNS1 "http://www.onvif.org/ver10/topics"

#define TEV_URI_DIALECT_CONCRETE TEV_NS_WSTOP "/TopicExpression/Concrete"
#define TEV_URI_DIALECT_CONCRETE_SET "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
#define TEV_URI_FILTER_ITEM "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"

#endif
