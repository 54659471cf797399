/* AddEventBroker, DeleteEventBroker and GetEventBrokers, and the broker's
 * part of the event service's capabilities.
 *
 * Called by the daemon's dispatch on the worker thread of the request, with
 * the request read in full; everything a reply holds is allocated in the
 * request context.  The entries themselves live in the registry
 * (broker_registry.cpp).  A password goes into the entry and the state
 * file, nowhere else: no reply, no log line.
 */
#include <string.h>

#include "broker_internal.h"
#include "tev/platform_uris.h"
#include "wsd.h"

static int
invalid_arg(struct soap *soap, const char *detail, const char *reason)
{
    return wsd_fault_reply(soap, TRUE, WSD_TER("InvalidArgVal"), detail, reason);
}

static int
not_authorized(struct soap *soap)
{
    return soap_fault_generic(soap, WSD_FAULT_NOT_AUTHORIZED, NULL);
}

/* Checks an Address a request names: malformed is InvalidAddress, a
 * scheme the device does not speak InvalidProtocol. */
static gboolean
check_address(struct soap *soap, const char *text, int *result)
{
    event_broker_address address;
    g_autoptr(GError) error = NULL;
    if (event_broker_address_parse(text, &address, &error)) {
        event_broker_address_clear(&address);
        return TRUE;
    }
    if (g_error_matches(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_PROTOCOL))
        *result = invalid_arg(soap, WSD_TER("InvalidProtocol"), "The scheme is not supported");
    else
        *result = invalid_arg(soap, WSD_TER("InvalidAddress"), "The address is not valid");
    return FALSE;
}

static const char *
blank_to_null(const char *text)
{
    return text && *text ? text : NULL;
}

int
event_broker_add(struct soap *soap, struct _tev__AddEventBroker *request,
                 struct _tev__AddEventBrokerResponse *response)
{
    if (!event_broker_running())
        return soap_fault_generic(soap, WSD_FAULT_NOT_SUPPORTED, NULL);
    if (!wssecurity_uh_allowed_access(soap, "tev:AddEventBroker"))
        return not_authorized(soap);
    const struct tev__EventBrokerConfig *config = request ? request->EventBroker : NULL;
    if (!config)
        return wsd_fault_reply(soap, TRUE, WSD_TER("InvalidArgs"), NULL, "No EventBroker");
    int result = SOAP_OK;
    if (!check_address(soap, config->Address, &result))
        return result;
    if (!config->TopicPrefix || !*config->TopicPrefix || strpbrk(config->TopicPrefix, "+#"))
        return invalid_arg(soap, NULL, "TopicPrefix is empty or holds an MQTT wildcard");
    if (config->QoS && (*config->QoS < 0 || *config->QoS > 2))
        return invalid_arg(soap, NULL, "QoS is not 0, 1 or 2");

    g_autoptr(event_broker_entry) entry = event_broker_entry_new();
    entry->address = g_strdup(config->Address);
    entry->topic_prefix = g_strdup(config->TopicPrefix);
    entry->user_name = g_strdup(blank_to_null(config->UserName));
    entry->password = g_strdup(config->Password);
    entry->certificate_id = g_strdup(blank_to_null(config->CertificateID));
    entry->publish_filter = event_broker_filter_capture(config->PublishFilter);
    entry->qos = config->QoS ? *config->QoS : -1;

    /* Parsed from the kept form, as the next start will parse it. */
    subscribe_expression *expression = event_broker_filter_expression(entry->publish_filter);
    if (!expression)
        return invalid_arg(soap, WSD_TER("InvalidFilter"), "The PublishFilter is not supported");

    g_autoptr(GError) error = NULL;
    switch (event_broker_registry_put(g_steal_pointer(&entry), expression, &error)) {
    case EVENT_BROKER_PUT_ADDED:
    case EVENT_BROKER_PUT_REPLACED:
        break;
    case EVENT_BROKER_PUT_TOO_MANY:
        return wsd_fault_reply(soap, FALSE, WSD_TER("Action"), WSD_TER("TooManyEventBrokers"),
                               "The device holds as many event brokers as it can");
    case EVENT_BROKER_PUT_FAILED:
        g_warning("AddEventBroker: %s", error ? error->message : "failed");
        return wsd_fault_reply(soap, FALSE, WSD_TER("Action"), NULL, "The event broker could not be kept");
    }
    wsd_reply_header_set(soap, WSD_ACTION_ADD_EVENT_BROKER_RESPONSE, FALSE);
    return SOAP_OK;
}

int
event_broker_delete(struct soap *soap, struct _tev__DeleteEventBroker *request,
                    struct _tev__DeleteEventBrokerResponse *response)
{
    if (!event_broker_running())
        return soap_fault_generic(soap, WSD_FAULT_NOT_SUPPORTED, NULL);
    if (!wssecurity_uh_allowed_access(soap, "tev:DeleteEventBroker"))
        return not_authorized(soap);
    int result = SOAP_OK;
    if (!check_address(soap, request ? request->Address : NULL, &result))
        return result;
    g_autoptr(GError) error = NULL;
    if (!event_broker_registry_remove(request->Address, &error)) {
        if (!error)
            return invalid_arg(soap, WSD_TER("InvalidAddress"), "No event broker has this address");
        g_warning("DeleteEventBroker: %s", error->message);
        return wsd_fault_reply(soap, FALSE, WSD_TER("Action"), NULL, "The event broker could not be deleted");
    }
    wsd_reply_header_set(soap, WSD_ACTION_DELETE_EVENT_BROKER_RESPONSE, FALSE);
    return SOAP_OK;
}

int
event_broker_get(struct soap *soap, struct _tev__GetEventBrokers *request,
                 struct _tev__GetEventBrokersResponse *response)
{
    if (!event_broker_running())
        return soap_fault_generic(soap, WSD_FAULT_NOT_SUPPORTED, NULL);
    if (!wssecurity_uh_allowed_access(soap, "tev:GetEventBrokers"))
        return not_authorized(soap);
    const char *address = request ? blank_to_null(request->Address) : NULL;
    int result = SOAP_OK;
    if (address && !check_address(soap, address, &result))
        return result;
    g_autoptr(GPtrArray) listings = event_broker_registry_list(address);
    if (address && listings->len == 0)
        return invalid_arg(soap, WSD_TER("InvalidAddress"), "No event broker has this address");

    response->__sizeEventBroker = (int)listings->len;
    response->EventBroker = listings->len ? static_cast<struct tev__EventBrokerConfig *>(
                                                xsoap_malloc0(soap, listings->len * sizeof *response->EventBroker))
                                          : NULL;
    if (listings->len && !response->EventBroker)
        return wsd_fault_reply(soap, FALSE, WSD_TER("Action"), NULL, "Out of memory");
    for (guint i = 0; i < listings->len; i++) {
        const event_broker_listing *listing = static_cast<const event_broker_listing *>(listings->pdata[i]);
        const event_broker_entry *entry = listing->entry;
        struct tev__EventBrokerConfig *out = &response->EventBroker[i];
        out->Address = xsoap_strdup(soap, entry->address);
        out->TopicPrefix = xsoap_strdup(soap, entry->topic_prefix);
        out->UserName = entry->user_name ? xsoap_strdup(soap, entry->user_name) : NULL;
        out->CertificateID = entry->certificate_id ? xsoap_strdup(soap, entry->certificate_id) : NULL;
        out->PublishFilter = event_broker_filter_build(soap, entry->publish_filter);
        if (entry->qos >= 0) {
            out->QoS = static_cast<int *>(xsoap_malloc0(soap, sizeof *out->QoS));
            if (out->QoS)
                *out->QoS = entry->qos;
        }
        out->Status = xsoap_strdup(soap, event_broker_status_text(listing->status));
    }
    wsd_reply_header_set(soap, WSD_ACTION_GET_EVENT_BROKERS_RESPONSE, FALSE);
    return SOAP_OK;
}

char *
event_broker_capabilities_attributes(void)
{
    if (!event_broker_running())
        return NULL;
    return g_strdup_printf(" EventBrokerProtocols=\"" EVENT_BROKER_PROTOCOLS "\" MaxEventBrokers=\"%d\""
                           " MetadataOverMQTT=\"false\"", event_broker_registry_max());
}

void
event_broker_fill_capabilities(struct soap *soap, struct tev__Capabilities *capabilities)
{
    if (!capabilities || !event_broker_running())
        return;
    capabilities->EventBrokerProtocols = xsoap_strdup(soap, EVENT_BROKER_PROTOCOLS);
    capabilities->MaxEventBrokers = static_cast<int *>(xsoap_malloc0(soap, sizeof(int)));
    if (capabilities->MaxEventBrokers)
        *capabilities->MaxEventBrokers = event_broker_registry_max();
    capabilities->MetadataOverMQTT = static_cast<bool *>(xsoap_malloc0(soap, sizeof(bool)));
    if (capabilities->MetadataOverMQTT)
        *capabilities->MetadataOverMQTT = false;
}
