/* Namespaces, fixed URIs and WS-Addressing Actions of the event service. */
#ifndef TEV_URIS_H
#define TEV_URIS_H

#include "tev/event_namespaces.h"


/* Builds the URI strings from string-literal macros: the Action and several fixed URIs paste a
   suffix onto a namespace macro by literal concatenation, so changing a base changes each URI
   derived from it. The bases must therefore stay literals, not pointers. Namespace names are
   compared character by character, so even a trailing slash makes a different name. */
#define TEV_NS_SOAP_ENV "http://www.w3.org/2003/05/soap-envelope"
#define TEV_NS_SOAP_ENV_11 "http://schemas.xmlsoap.org/soap/envelope/"
#define TEV_NS_SOAP_ENC "http://www.w3.org/2003/05/soap-encoding"
#define TEV_NS_SOAP_ENC_11 "http://schemas.xmlsoap.org/soap/encoding/"
#define TEV_NS_XSI "http://www.w3.org/2001/XMLSchema-instance"
/* The asterisk is a gSOAP wildcard for matching incoming names, so another year in that place is
   accepted too. It is a pattern, not a namespace to write into a message. */
#define TEV_NS_XSI_ANY "http://www.w3.org/*/XMLSchema-instance"
#define TEV_NS_XSD "http://www.w3.org/2001/XMLSchema"
#define TEV_NS_XSD_ANY "http://www.w3.org/*/XMLSchema"
/* The final '#' belongs to the name; without it the algorithm would not be recognised. */
#define TEV_NS_C14N "http://www.w3.org/2001/10/xml-exc-c14n#"
#define TEV_NS_WSU "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
#define TEV_NS_DS "http://www.w3.org/2000/09/xmldsig#"
#define TEV_NS_WSSE "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
#define TEV_NS_WSSE_11 "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd"
#define TEV_NS_WSA5 "http://www.w3.org/2005/08/addressing"
#define TEV_NS_WSA_2004 "http://schemas.xmlsoap.org/ws/2004/08/addressing"
#define TEV_NS_WSRFBF "http://docs.oasis-open.org/wsrf/bf-2"
#define TEV_NS_WSRFR "http://docs.oasis-open.org/wsrf/r-2"
#define TEV_NS_TER "http://www.onvif.org/ver10/error"
#define TEV_NS_PT "http://www.onvif.org/ver10/pacs"
#define TEV_NS_TDC "http://www.onvif.org/ver10/doorcontrol/wsdl"
#define TEV_NS_TAC "http://www.onvif.org/ver10/accesscontrol/wsdl"

#define TEV_URI_WSA_ANONYMOUS TEV_NS_WSA5 "/anonymous"
#define TEV_URI_WSA_FAULT TEV_NS_WSA5 "/soap/fault"
#define TEV_URI_DIALECT_SIMPLE TEV_NS_WSTOP "/TopicExpression/Simple"
#define TEV_URI_TOPIC_NS_LOCATION "http://www.onvif.org/onvif/ver10/topics/topicns.xml"
#define TEV_URI_SCHEMA_LOCATION TEV_NS_TT "/onvif.xsd"
#define TEV_NS_WSN_BW "http://docs.oasis-open.org/wsn/bw-2"

#define TEV_ACTION_CREATE_PULL_POINT_RESPONSE \
    TEV_NS_TEV "/EventPortType/CreatePullPointSubscriptionResponse"
#define TEV_ACTION_GET_EVENT_PROPERTIES_RESPONSE TEV_NS_TEV "/EventPortType/GetEventPropertiesResponse"
#define TEV_ACTION_PULL_MESSAGES_RESPONSE TEV_NS_TEV "/PullPointSubscription/PullMessagesResponse"
/* A fault Action has a longer path than a response: the operation name and "Fault" come before the
   fault message's name. */
#define TEV_ACTION_PULL_MESSAGES_FAULT \
    TEV_NS_TEV "/PullPointSubscription/PullMessages/Fault/PullMessagesFaultResponse"
#define TEV_ACTION_SET_SYNC_POINT_RESPONSE \
    TEV_NS_TEV "/PullPointSubscription/SetSynchronizationPointResponse"
#define TEV_ACTION_SUBSCRIBE_RESPONSE TEV_NS_WSN_BW "/NotificationProducer/SubscribeResponse"
#define TEV_ACTION_RENEW_RESPONSE TEV_NS_WSN_BW "/SubscriptionManager/RenewResponse"
#define TEV_ACTION_UNSUBSCRIBE_RESPONSE TEV_NS_WSN_BW "/SubscriptionManager/UnsubscribeResponse"
/* The one Action here that names a request, not a reply. */
#define TEV_ACTION_NOTIFY TEV_NS_WSN_BW "/NotificationConsumer/Notify"

#endif
