/* soapcpp2 interface header of the daemon's SOAP toolkit.
 *
 * Hand-kept: only the types that the device service and the event service
 * read or write, with element names, namespaces and member order as in the
 * official ONVIF, OASIS and W3C schemas.  soapcpp2 turns it into soapStub.h,
 * soapH.h and soapC.cpp at build time; nothing generated is committed.
 *
 * No service operations are declared: the daemon dispatches requests itself
 * (see dispatch.cpp) and reaches the plug-in's operation functions by name,
 * so the toolkit carries serializers only.
 */

#import "dom.h"
#import "wsse.h"

//gsoap wsa5   schema namespace: http://www.w3.org/2005/08/addressing
//gsoap wsa5   schema elementForm: qualified
//gsoap wsa5   schema attributeForm: unqualified
//gsoap wsnt   schema namespace: http://docs.oasis-open.org/wsn/b-2
//gsoap wsnt   schema elementForm: qualified
//gsoap wsnt   schema attributeForm: unqualified
//gsoap wstop  schema namespace: http://docs.oasis-open.org/wsn/t-1
//gsoap wstop  schema elementForm: qualified
//gsoap wstop  schema attributeForm: unqualified
//gsoap wsrfbf schema namespace: http://docs.oasis-open.org/wsrf/bf-2
//gsoap wsrfbf schema elementForm: qualified
//gsoap wsrfbf schema attributeForm: unqualified
//gsoap wsrfr  schema namespace: http://docs.oasis-open.org/wsrf/r-2
//gsoap wsrfr  schema elementForm: qualified
//gsoap wsrfr  schema attributeForm: unqualified
//gsoap tt     schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt     schema elementForm: qualified
//gsoap tt     schema attributeForm: unqualified
//gsoap tev    schema namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap tev    schema elementForm: qualified
//gsoap tev    schema attributeForm: unqualified
//gsoap tds    schema namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds    schema elementForm: qualified
//gsoap tds    schema attributeForm: unqualified
//gsoap ter    schema namespace: http://www.onvif.org/ver10/error
//gsoap xml    schema namespace: http://www.w3.org/XML/1998/namespace

typedef char *xsd__anyURI;
typedef char *xsd__duration;
typedef char *wsnt__AbsoluteOrRelativeTimeType;

/* ---------------------------------------------------------------------- */
/* WS-Addressing 1.0                                                        */

struct wsa5__ReferenceParametersType
{
    int __size;
    xsd__anyType *__any;            /* each reference parameter, as DOM */
    @_XML __anyAttribute;
};

struct wsa5__MetadataType
{
    int __size;
    xsd__anyType *__any;
    @_XML __anyAttribute;
};

struct wsa5__EndpointReferenceType
{
    char *Address 1;
    struct wsa5__ReferenceParametersType *ReferenceParameters 0;
    struct wsa5__MetadataType *Metadata 0;
    int __size;
    xsd__anyType *__any;
    @_XML __anyAttribute;
};

struct wsa5__RelatesToType
{
    char *__item;
    @char *RelationshipType 0;
    @_XML __anyAttribute;
};

/* The header that every request and reply of the daemon carries.  WS-Security
 * comes from wsse.h (also a mutable SOAP_ENV__Header); every further header
 * block lands in __any as a DOM element, in document order. */
mutable struct SOAP_ENV__Header
{
                   char *wsa5__MessageID 0;
                   struct wsa5__RelatesToType *wsa5__RelatesTo 0;
                   struct wsa5__EndpointReferenceType *wsa5__From 0;
    mustUnderstand struct wsa5__EndpointReferenceType *wsa5__ReplyTo 0;
    mustUnderstand struct wsa5__EndpointReferenceType *wsa5__FaultTo 0;
    mustUnderstand char *wsa5__To 0;
    mustUnderstand char *wsa5__Action 0;
                   int __size;
                   xsd__anyType *__any;
};

/* ---------------------------------------------------------------------- */
/* WS-BaseFaults 1.2 and the faults of WS-BaseNotification / WS-Resource    */

struct _wsrfbf__BaseFaultType_ErrorCode
{
    @char *dialect 1;
    _XML __mixed;
};

struct _wsrfbf__BaseFaultType_Description
{
    char *__item;
    @char *xml__lang 0;
};

struct _wsrfbf__BaseFaultType_FaultCause
{
    _XML __any;
};

struct wsrfbf__BaseFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
};

struct wsnt__NoCurrentMessageOnTopicFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
};

struct wsnt__SubscribeCreationFailedFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
};

struct wsnt__UnacceptableInitialTerminationTimeFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
    time_t wsnt__MinimumTime 1;
    time_t *wsnt__MaximumTime 0;
};

struct wsrfr__ResourceUnknownFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
};

struct wsnt__UnacceptableTerminationTimeFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
    time_t wsnt__MinimumTime 1;
    time_t *wsnt__MaximumTime 0;
};

struct wsnt__InvalidFilterFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
    int __sizeUnknownFilter 1;
    _QName *wsnt__UnknownFilter;
};

struct wsnt__TopicExpressionDialectUnknownFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
};

struct wsnt__InvalidTopicExpressionFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
};

struct wsnt__TopicNotSupportedFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
};

struct wsnt__InvalidMessageContentExpressionFaultType
{
    time_t wsrfbf__Timestamp 1;
    struct wsa5__EndpointReferenceType *wsrfbf__Originator 0;
    struct _wsrfbf__BaseFaultType_ErrorCode *wsrfbf__ErrorCode 0;
    int __sizeDescription 0;
    struct _wsrfbf__BaseFaultType_Description *wsrfbf__Description;
    struct _wsrfbf__BaseFaultType_FaultCause *wsrfbf__FaultCause 0;
};

/* The detail of a PullMessages whose Timeout is beyond the longest wait
 * the device grants. */
struct _tev__PullMessagesFaultResponse
{
    xsd__duration MaxTimeout 1;
    int MaxMessageLimit 1;
    int __size;
    _XML *__any;
};

/* The SOAP 1.2 fault detail.  The service's own five details come first, in
 * this order, then the filter faults of the event framework's parser, then
 * the PullMessages fault. */
struct SOAP_ENV__Detail
{
    struct wsnt__NoCurrentMessageOnTopicFaultType *wsnt__NoCurrentMessageOnTopicFault 0;
    struct wsnt__SubscribeCreationFailedFaultType *wsnt__SubscribeCreationFailedFault 0;
    struct wsnt__UnacceptableInitialTerminationTimeFaultType *wsnt__UnacceptableInitialTerminationTimeFault 0;
    struct wsrfr__ResourceUnknownFaultType *wsrfr__ResourceUnknownFault 0;
    struct wsnt__UnacceptableTerminationTimeFaultType *wsnt__UnacceptableTerminationTimeFault 0;
    struct wsnt__InvalidFilterFaultType *wsnt__InvalidFilterFault 0;
    struct wsnt__TopicExpressionDialectUnknownFaultType *wsnt__TopicExpressionDialectUnknownFault 0;
    struct wsnt__InvalidTopicExpressionFaultType *wsnt__InvalidTopicExpressionFault 0;
    struct wsnt__TopicNotSupportedFaultType *wsnt__TopicNotSupportedFault 0;
    struct wsnt__InvalidMessageContentExpressionFaultType *wsnt__InvalidMessageContentExpressionFault 0;
    struct _tev__PullMessagesFaultResponse *tev__PullMessagesFaultResponse 0;
    int __type;
    void *fault;
    _XML __any;
};

/* ---------------------------------------------------------------------- */
/* WS-BaseNotification 1.3 and WS-Topics 1.3                                */

struct wsnt__TopicExpressionType
{
    char *__item;
    @char *Dialect 1;
    @_XML __anyAttribute;
};

/* One child of a Filter (TopicExpression, MessageContent, ...), kept as a
 * DOM element so the event framework's filter parser sees it with its
 * namespace.  Its serializer (filter_content.cpp) is the DOM's, except that
 * parsing copies onto the element, as xmlns attributes, the bindings its
 * ancestors made for the prefixes its text uses: the prefixes in a topic or
 * content expression's text resolve through the element alone. */
extern typedef struct soap_dom_element wsnt__FilterContent;

struct wsnt__FilterType
{
    int __size;
    wsnt__FilterContent *__any;     /* struct soap_dom_element in C */
};

struct _wsnt__NotificationMessageHolderType_Message
{
    xsd__anyType __any;             /* the tt:Message element */
};

struct wsnt__NotificationMessageHolderType
{
    struct wsa5__EndpointReferenceType *SubscriptionReference 0;
    struct wsnt__TopicExpressionType *Topic 0;
    struct wsa5__EndpointReferenceType *ProducerReference 0;
    struct _wsnt__NotificationMessageHolderType_Message Message 1;
};

struct wstop__TopicSetType
{
    int __size;
    xsd__anyType *__any;            /* one element per top-level topic */
    @_XML __anyAttribute;
};

struct _wsnt__Subscribe_SubscriptionPolicy
{
    int __size;
    _XML *__any;
};

struct _wsnt__Subscribe
{
    struct wsa5__EndpointReferenceType ConsumerReference 1;
    struct wsnt__FilterType *Filter 0;
    wsnt__AbsoluteOrRelativeTimeType InitialTerminationTime 0;
    struct _wsnt__Subscribe_SubscriptionPolicy *SubscriptionPolicy 0;
    int __size;
    _XML *__any;
};

struct _wsnt__SubscribeResponse
{
    struct wsa5__EndpointReferenceType SubscriptionReference 1;
    time_t *CurrentTime 0;
    time_t *TerminationTime 0;
    int __size;
    _XML *__any;
};

struct _wsnt__GetCurrentMessage
{
    struct wsnt__TopicExpressionType *Topic 1;
    int __size;
    _XML *__any;
};

struct _wsnt__GetCurrentMessageResponse
{
    int __size;
    _XML *__any;
};

struct _wsnt__Renew
{
    wsnt__AbsoluteOrRelativeTimeType TerminationTime 1;
    int __size;
    _XML *__any;
};

struct _wsnt__RenewResponse
{
    time_t TerminationTime 1;
    time_t *CurrentTime 0;
    int __size;
    _XML *__any;
};

struct _wsnt__Unsubscribe
{
    int __size;
    _XML *__any;
};

struct _wsnt__UnsubscribeResponse
{
    int __size;
    _XML *__any;
};

/* The Notify element, for consumers and tests that parse what the push
 * sender wrote. */
struct _wsnt__Notify
{
    int __sizeNotificationMessage 1;
    struct wsnt__NotificationMessageHolderType *wsnt__NotificationMessage;
    int __size;
    _XML *__any;
};

/* ---------------------------------------------------------------------- */
/* ONVIF event service                                                     */

struct tev__Capabilities
{
    int __size;
    _XML *__any;
    @bool *WSSubscriptionPolicySupport 0;
    @bool *WSPullPointSupport 0;
    @bool *WSPausableSubscriptionManagerInterfaceSupport 0;
    @int *MaxNotificationProducers 0;
    @int *MaxPullPoints 0;
    @bool *PersistentNotificationStorage 0;
    @char *EventBrokerProtocols 0;
    @int *MaxEventBrokers 0;
    @bool *MetadataOverMQTT 0;
    @_XML __anyAttribute;
};

struct _tev__GetServiceCapabilities
{
    /* no content */
};

struct _tev__GetServiceCapabilitiesResponse
{
    struct tev__Capabilities *Capabilities 1;
};

struct _tev__CreatePullPointSubscription_SubscriptionPolicy
{
    int __size;
    _XML *__any;
};

struct _tev__CreatePullPointSubscription
{
    struct wsnt__FilterType *Filter 0;
    wsnt__AbsoluteOrRelativeTimeType InitialTerminationTime 0;
    struct _tev__CreatePullPointSubscription_SubscriptionPolicy *SubscriptionPolicy 0;
    int __size;
    _XML *__any;
};

struct _tev__CreatePullPointSubscriptionResponse
{
    struct wsa5__EndpointReferenceType SubscriptionReference 1;
    time_t wsnt__CurrentTime 1;
    time_t wsnt__TerminationTime 1;
    int __size;
    _XML *__any;
};

struct _tev__PullMessages
{
    xsd__duration Timeout 1;
    int MessageLimit 1;
    int __size;
    _XML *__any;
};

struct _tev__PullMessagesResponse
{
    time_t CurrentTime 1;
    time_t TerminationTime 1;
    int __sizeNotificationMessage 0;
    struct wsnt__NotificationMessageHolderType *wsnt__NotificationMessage;
};

struct _tev__Seek
{
    /* The xsd:dateTime as its text: its fraction of a second counts
     * against the microseconds of stored messages. */
    char *UtcTime 0;
    bool *Reverse 0;
    int __size;
    _XML *__any;
};

struct _tev__SeekResponse
{
    /* no content */
};

struct _tev__SetSynchronizationPoint
{
    /* no content */
};

struct _tev__SetSynchronizationPointResponse
{
    /* no content */
};

struct _tev__GetEventProperties
{
    /* no content */
};

struct _tev__GetEventPropertiesResponse
{
    int __sizeTopicNamespaceLocation 1;
    xsd__anyURI *TopicNamespaceLocation;
    bool wsnt__FixedTopicSet 1;
    struct wstop__TopicSetType *wstop__TopicSet 1;
    int __sizeTopicExpressionDialect 1;
    xsd__anyURI *wsnt__TopicExpressionDialect;
    int __sizeMessageContentFilterDialect 1;
    xsd__anyURI *MessageContentFilterDialect;
    int __sizeProducerPropertiesFilterDialect 0;
    xsd__anyURI *ProducerPropertiesFilterDialect;
    int __sizeMessageContentSchemaLocation 1;
    xsd__anyURI *MessageContentSchemaLocation;
    int __size;
    _XML *__any;
};

/* The MQTT event broker's operations (platform/broker), served on the event
 * service's address.  Element order as in the newest event schema. */
struct tev__EventBrokerConfig
{
    xsd__anyURI Address 1;
    char *TopicPrefix 1;
    char *UserName 0;
    char *Password 0;
    char *CertificateID 0;
    struct wsnt__FilterType *PublishFilter 0;
    int *QoS 0;
    char *Status 0;
    char *CertPathValidationPolicyID 0;
    struct wsnt__FilterType *MetadataFilter 0;
    int __size;
    _XML *__any;
    @_XML __anyAttribute;
};

struct _tev__AddEventBroker
{
    struct tev__EventBrokerConfig *EventBroker 1;
};

struct _tev__AddEventBrokerResponse
{
    /* no content */
};

struct _tev__DeleteEventBroker
{
    xsd__anyURI Address 1;
};

struct _tev__DeleteEventBrokerResponse
{
    /* no content */
};

struct _tev__GetEventBrokers
{
    xsd__anyURI Address 0;
};

struct _tev__GetEventBrokersResponse
{
    int __sizeEventBroker 0;
    struct tev__EventBrokerConfig *EventBroker;
};

/* ---------------------------------------------------------------------- */
/* ONVIF device service: what clients ask before they reach events          */

enum tt__SetDateTimeType { tt__SetDateTimeType__Manual, tt__SetDateTimeType__NTP };
enum tt__ScopeDefinition { tt__ScopeDefinition__Fixed, tt__ScopeDefinition__Configurable };
enum tt__CapabilityCategory
{
    tt__CapabilityCategory__All, tt__CapabilityCategory__Analytics,
    tt__CapabilityCategory__Device, tt__CapabilityCategory__Events,
    tt__CapabilityCategory__Imaging, tt__CapabilityCategory__Media,
    tt__CapabilityCategory__PTZ
};

struct tt__TimeZone { char *TZ 1; };
struct tt__Time { int Hour 1; int Minute 1; int Second 1; };
struct tt__Date { int Year 1; int Month 1; int Day 1; };
struct tt__DateTime { struct tt__Time *Time 1; struct tt__Date *Date 1; };

struct tt__SystemDateTime
{
    enum tt__SetDateTimeType DateTimeType 1;
    bool DaylightSavings 1;
    struct tt__TimeZone *TimeZone 0;
    struct tt__DateTime *UTCDateTime 0;
    struct tt__DateTime *LocalDateTime 0;
    @_XML __anyAttribute;
};

struct tt__DeviceCapabilities
{
    xsd__anyURI XAddr 1;
};

struct tt__EventCapabilities
{
    xsd__anyURI XAddr 1;
    bool WSSubscriptionPolicySupport 1;
    bool WSPullPointSupport 1;
    bool WSPausableSubscriptionManagerInterfaceSupport 1;
    int __size;
    _XML *__any;
    @_XML __anyAttribute;
};

struct tt__Capabilities
{
    struct tt__DeviceCapabilities *Device 0;
    struct tt__EventCapabilities *Events 0;
    @_XML __anyAttribute;
};

struct tt__OnvifVersion { int Major 1; int Minor 1; };

struct tt__Scope
{
    enum tt__ScopeDefinition ScopeDef 1;
    xsd__anyURI ScopeItem 1;
};

struct _tds__Service_Capabilities
{
    _XML __any;                     /* the capabilities text a service registered */
};

struct tds__Service
{
    xsd__anyURI Namespace 1;
    xsd__anyURI XAddr 1;
    struct _tds__Service_Capabilities *Capabilities 0;
    struct tt__OnvifVersion *Version 1;
    int __size;
    _XML *__any;
    @_XML __anyAttribute;
};

struct _tds__GetSystemDateAndTime { /* no content */ };
struct _tds__GetSystemDateAndTimeResponse { struct tt__SystemDateTime *SystemDateAndTime 1; };

struct _tds__GetCapabilities
{
    int __sizeCategory 0;
    enum tt__CapabilityCategory *Category;
};
struct _tds__GetCapabilitiesResponse { struct tt__Capabilities *Capabilities 1; };

struct _tds__GetServices { bool IncludeCapability 1; };
struct _tds__GetServicesResponse
{
    int __sizeService 1;
    struct tds__Service *Service;
};

struct _tds__GetDeviceInformation { /* no content */ };
struct _tds__GetDeviceInformationResponse
{
    char *Manufacturer 1;
    char *Model 1;
    char *FirmwareVersion 1;
    char *SerialNumber 1;
    char *HardwareId 1;
};

struct _tds__GetScopes { /* no content */ };
struct _tds__GetScopesResponse
{
    int __sizeScopes 1;
    struct tt__Scope *Scopes;
};
