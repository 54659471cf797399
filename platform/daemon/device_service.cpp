/* The part of the ONVIF Device service that clients ask before they reach
 * the event service: GetSystemDateAndTime, GetCapabilities, GetServices,
 * GetDeviceInformation and GetScopes, at onvif/device_service.
 *
 * Called by dispatch.cpp on a worker thread, one call per request, with a
 * zeroed response; everything they allocate lives in the request's context.
 * Every address they give names the host and port the client used.  The
 * device details come from the configuration, read-only while serving.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "wsd.h"
#include "device_service.h"
#include "config.h"
#include "workers.h"
#if WSD_WITH_BROKER
#include "event_broker.h"
#endif
#include "event_store.h"
#include "tev/event_namespaces.h"

static struct {
    char *manufacturer;
    char *model;
    char *firmware_version;
    char *serial_number;
    char *hardware_id;
    GPtrArray *scopes;   /* char * */
} device;

/* The device service's own version, as GetServices announces it. */
enum { DEVICE_VERSION_MAJOR = 2, DEVICE_VERSION_MINOR = 60 };

void
wsd_device_configure(const wsd_config *config)
{
    device.manufacturer = g_strdup(config->manufacturer);
    device.model = g_strdup(config->model);
    device.firmware_version = g_strdup(config->firmware_version);
    device.serial_number = g_strdup(config->serial_number);
    device.hardware_id = g_strdup(config->hardware_id);
    device.scopes = g_ptr_array_new_with_free_func(g_free);
    for (guint i = 0; i < config->scopes->len; i++)
        g_ptr_array_add(device.scopes, g_strdup(static_cast<char *>(config->scopes->pdata[i])));
}

/* A Host header is only used when it looks like a host name or address
 * with an optional port; anything else falls back to the socket's own
 * address, so a reply never names what a client invented. */
static gboolean
host_header_usable(const char *host, size_t length)
{
    if (length == 0 || length > 255)
        return FALSE;
    for (size_t i = 0; i < length; i++) {
        char c = host[i];
        if (!g_ascii_isalnum(c) && !strchr(".-_:[]%", c))
            return FALSE;
    }
    return TRUE;
}

const char *
wsd_client_base_address(struct soap *soap)
{
    /* soap->endpoint is "http://" (or "https://") + the Host header + the
     * request target. */
    const char *endpoint = soap->endpoint;
    gboolean tls = g_str_has_prefix(endpoint, "https://");
    if (tls || g_str_has_prefix(endpoint, "http://")) {
        const char *authority = strstr(endpoint, "//") + 2;
        size_t length = strcspn(authority, "/?#");
        if (host_header_usable(authority, length)) {
            g_autofree char *base = g_strdup_printf("%s://%.*s", tls ? "https" : "http", (int)length,
                                                    authority);
            return soap_strdup(soap, base);
        }
    }
    /* The local end of the connection, as the front saw it. */
    const wsd_request_job *job = wsd_request_job_of(soap);
    return soap_strdup(soap, job && job->base ? job->base : "http://127.0.0.1");
}

static char *
service_address(struct soap *soap, const char *path)
{
    g_autofree char *address = g_strdup_printf("%s/%s", wsd_client_base_address(soap), path);
    return soap_strdup(soap, address);
}

/* The path ONVIF clients expect first: the one under onvif/, else the
 * first registered. */
static const char *
service_path(const wsd_service *service)
{
    for (const char *p : service->paths)
        if (p && g_str_has_prefix(p, "onvif/"))
            return p;
    return service->paths[0];
}

template <typename T>
static T *
new_zeroed(struct soap *soap)
{
    return static_cast<T *>(xsoap_malloc0(soap, sizeof(T)));
}

static struct tt__DateTime *
date_time(struct soap *soap, const struct tm *tm)
{
    struct tt__DateTime *value = new_zeroed<struct tt__DateTime>(soap);
    value->Time = new_zeroed<struct tt__Time>(soap);
    value->Date = new_zeroed<struct tt__Date>(soap);
    value->Time->Hour = tm->tm_hour;
    value->Time->Minute = tm->tm_min;
    value->Time->Second = tm->tm_sec;
    value->Date->Year = tm->tm_year + 1900;
    value->Date->Month = tm->tm_mon + 1;
    value->Date->Day = tm->tm_mday;
    return value;
}

/* Open to everybody: clients read the clock before they can compute a
 * UsernameToken digest. */
int
wsd_device_get_system_date_and_time(struct soap *soap, struct _tds__GetSystemDateAndTime *request,
                                    struct _tds__GetSystemDateAndTimeResponse *response)
{
    time_t now = time(NULL);
    struct tm utc;
    gmtime_r(&now, &utc);
    struct tt__SystemDateTime *value = new_zeroed<struct tt__SystemDateTime>(soap);
    value->DateTimeType = tt__SetDateTimeType__Manual;
    value->DaylightSavings = false;
    /* The device keeps UTC: its POSIX time zone is UTC with no offset. */
    value->TimeZone = new_zeroed<struct tt__TimeZone>(soap);
    value->TimeZone->TZ = soap_strdup(soap, "UTC0");
    value->UTCDateTime = date_time(soap, &utc);
    value->LocalDateTime = date_time(soap, &utc);
    response->SystemDateAndTime = value;
    return SOAP_OK;
}

static gboolean
wants_category(const struct _tds__GetCapabilities *request, enum tt__CapabilityCategory category)
{
    if (!request || request->__sizeCategory <= 0 || !request->Category)
        return TRUE;
    for (int i = 0; i < request->__sizeCategory; i++)
        if (request->Category[i] == tt__CapabilityCategory__All || request->Category[i] == category)
            return TRUE;
    return FALSE;
}

int
wsd_device_get_capabilities(struct soap *soap, struct _tds__GetCapabilities *request,
                            struct _tds__GetCapabilitiesResponse *response)
{
    if (!wssecurity_uh_allowed_access(soap, "tds:GetCapabilities"))
        return soap_fault_generic(soap, WSD_FAULT_NOT_AUTHORIZED, NULL);

    gboolean device_wanted = wants_category(request, tt__CapabilityCategory__Device);
    gboolean events_wanted = wants_category(request, tt__CapabilityCategory__Events);
    const wsd_service *events = wsd_services_find_by_namespace(TEV_NS_TEV);
    if (!device_wanted && !(events_wanted && events))
        return soap_receiver_fault_subcode(soap, "ter:ActionNotSupported",
                                           "The requested capability category is not served", NULL);

    struct tt__Capabilities *capabilities = new_zeroed<struct tt__Capabilities>(soap);
    if (device_wanted) {
        capabilities->Device = new_zeroed<struct tt__DeviceCapabilities>(soap);
        capabilities->Device->XAddr = service_address(soap, WSD_DEVICE_SERVICE_PATH);
    }
    if (events_wanted && events) {
        capabilities->Events = new_zeroed<struct tt__EventCapabilities>(soap);
        capabilities->Events->XAddr = service_address(soap, service_path(events));
        capabilities->Events->WSSubscriptionPolicySupport = false;
        capabilities->Events->WSPullPointSupport = true;
        capabilities->Events->WSPausableSubscriptionManagerInterfaceSupport = false;
    }
    response->Capabilities = capabilities;
    return SOAP_OK;
}

/* The registered capabilities text as literal XML: the element itself,
 * without an XML declaration in front of it. */
static const char *
capabilities_element(const char *text)
{
    if (!text)
        return NULL;
    while (g_ascii_isspace(*text))
        text++;
    if (g_str_has_prefix(text, "<?xml")) {
        const char *end = strstr(text, "?>");
        if (!end)
            return NULL;
        text = end + 2;
        while (g_ascii_isspace(*text))
            text++;
    }
    return *text == '<' ? text : NULL;
}

/* The event service's capabilities text as the plug-in registered it,
 * with the event broker's and the event store's attributes added to its
 * start tag, so that
 * GetServices tells what GetServiceCapabilities does.  (transfer none,
 * owned by @soap) */
static const char *
event_capabilities_with_broker(struct soap *soap, const char *element)
{
#if WSD_WITH_BROKER
    g_autofree char *broker = event_broker_capabilities_attributes();
#else
    const char *broker = NULL;  /* built without the event broker */
#endif
    g_autofree char *store = event_store_capabilities_attributes();
    const char *end = element ? strchr(element, '>') : NULL;
    if ((!broker && !store) || !end || strstr(element, "EventBrokerProtocols=") ||
        strstr(element, "PersistentNotificationStorage="))
        return element;
    g_autofree char *attributes = g_strconcat(broker ? broker : "", store ? store : "", NULL);
    if (end > element && end[-1] == '/')
        end--;
    g_autofree char *text = g_strdup_printf("%.*s%s%s", (int)(end - element), element, attributes, end);
    return soap_strdup(soap, text);
}

int
wsd_device_get_services(struct soap *soap, struct _tds__GetServices *request,
                        struct _tds__GetServicesResponse *response)
{
    if (!wssecurity_uh_allowed_access(soap, "tds:GetServices"))
        return soap_fault_generic(soap, WSD_FAULT_NOT_AUTHORIZED, NULL);

    gboolean include_capability = request && request->IncludeCapability;
    GPtrArray *services = wsd_services_get();
    int n = 1 + (int)services->len;
    struct tds__Service *list = static_cast<struct tds__Service *>(xsoap_malloc0(soap, n * sizeof *list));

    /* The device service itself comes first. */
    list[0].Namespace = soap_strdup(soap, WSD_DEVICE_SERVICE_NS);
    list[0].XAddr = service_address(soap, WSD_DEVICE_SERVICE_PATH);
    list[0].Version = new_zeroed<struct tt__OnvifVersion>(soap);
    list[0].Version->Major = DEVICE_VERSION_MAJOR;
    list[0].Version->Minor = DEVICE_VERSION_MINOR;

    for (guint i = 0; i < services->len; i++) {
        const wsd_service *service = static_cast<const wsd_service *>(services->pdata[i]);
        struct tds__Service *entry = &list[i + 1];
        entry->Namespace = soap_strdup(soap, service->ns);
        entry->XAddr = service_address(soap, service_path(service));
        entry->Version = new_zeroed<struct tt__OnvifVersion>(soap);
        entry->Version->Major = service->version_major;
        entry->Version->Minor = service->version_minor;
        const char *element = include_capability ? capabilities_element(service->capabilities) : NULL;
        if (element && strcmp(service->ns, TEV_NS_TEV) == 0)
            element = event_capabilities_with_broker(soap, element);
        if (element) {
            entry->Capabilities = new_zeroed<struct _tds__Service_Capabilities>(soap);
            entry->Capabilities->__any = soap_strdup(soap, element);
        }
    }
    response->__sizeService = n;
    response->Service = list;
    return SOAP_OK;
}

int
wsd_device_get_device_information(struct soap *soap, struct _tds__GetDeviceInformation *request,
                                  struct _tds__GetDeviceInformationResponse *response)
{
    if (!wssecurity_uh_allowed_access(soap, "tds:GetDeviceInformation"))
        return soap_fault_generic(soap, WSD_FAULT_NOT_AUTHORIZED, NULL);
    response->Manufacturer = soap_strdup(soap, device.manufacturer);
    response->Model = soap_strdup(soap, device.model);
    response->FirmwareVersion = soap_strdup(soap, device.firmware_version);
    response->SerialNumber = soap_strdup(soap, device.serial_number);
    response->HardwareId = soap_strdup(soap, device.hardware_id);
    return SOAP_OK;
}

int
wsd_device_get_scopes(struct soap *soap, struct _tds__GetScopes *request,
                      struct _tds__GetScopesResponse *response)
{
    if (!wssecurity_uh_allowed_access(soap, "tds:GetScopes"))
        return soap_fault_generic(soap, WSD_FAULT_NOT_AUTHORIZED, NULL);
    int n = (int)device.scopes->len;
    struct tt__Scope *scopes = static_cast<struct tt__Scope *>(xsoap_malloc0(soap, n * sizeof *scopes));
    for (int i = 0; i < n; i++) {
        scopes[i].ScopeDef = tt__ScopeDefinition__Fixed;
        scopes[i].ScopeItem = soap_strdup(soap, static_cast<char *>(device.scopes->pdata[i]));
    }
    response->__sizeScopes = n;
    response->Scopes = scopes;
    return SOAP_OK;
}
