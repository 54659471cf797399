/* GetEventProperties, GetServiceCapabilities, Seek and GetCurrentMessage:
 * the four operations that create no subscription.  GetEventProperties
 * describes every declared event, GetServiceCapabilities reports the limits,
 * Seek and GetCurrentMessage refuse in a defined way.
 *
 * Called by the host on its worker threads, one call per request.  None
 * takes a lock of the subscriptions table: GetEventProperties reads the
 * framework's declarations through a tree made for this call alone.
 */
#include <time.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/operations.h"
#include "tev/render.h"
#include "tev/service.h"
#include "tev/uris.h"

/* Returns: an array of one copy of each of the @n texts, in @soap. */
static char **
tev_uri_array(struct soap *soap, const char *const *uris, int n)
{
    char **array = static_cast<char **>(xsoap_malloc(soap, sizeof *array * (size_t)n));
    for (int i = 0; i < n; i++)
        array[i] = xsoap_strdup(soap, uris[i]);
    return array;
}

int
__tev2__GetEventProperties(struct soap *soap, struct _tev__GetEventProperties *request,
                           struct _tev__GetEventPropertiesResponse *response)
{
    if (!tev_operation_begin(soap, "tev:GetEventProperties"))
        return SOAP_FAULT;

    tev_subscriptions_table *table = tev_userdata_get_table(wsd_get_tev_userdata(soap));

    static const char *const topic_namespace_locations[] = { TEV_URI_TOPIC_NS_LOCATION };
    response->__sizeTopicNamespaceLocation = 1;
    response->TopicNamespaceLocation = tev_uri_array(soap, topic_namespace_locations, 1);
    response->wsnt__FixedTopicSet = false;

    /* (transfer full) released before anything is serialised: the topic set
     * holds no reference into it. */
    GNode *tree = tev_subscriptions_table_get_declaration_tree(table);
    int n = (int)g_node_n_children(tree);
    struct wstop__TopicSetType *topic_set =
        static_cast<struct wstop__TopicSetType *>(xsoap_malloc0(soap, sizeof *topic_set));
    topic_set->__size = n;
    if (n > 0) {
        topic_set->__any = static_cast<struct soap_dom_element *>(
            xsoap_malloc0(soap, sizeof *topic_set->__any * (size_t)n));
        tev_build_topic_set(soap, topic_set->__any, tree, 0, NULL);
    }
    event_query_free_topic_tree(tree);
    response->wstop__TopicSet = topic_set;

    static const char *const dialects[] = { TEV_URI_DIALECT_CONCRETE_SET, TEV_URI_DIALECT_CONCRETE };
    response->__sizeTopicExpressionDialect = 2;
    response->wsnt__TopicExpressionDialect = tev_uri_array(soap, dialects, 2);

    static const char *const filter_dialects[] = { TEV_URI_FILTER_ITEM };
    response->__sizeMessageContentFilterDialect = 1;
    response->MessageContentFilterDialect = tev_uri_array(soap, filter_dialects, 1);

    static const char *const schema_locations[] = { TEV_URI_SCHEMA_LOCATION };
    response->__sizeMessageContentSchemaLocation = 1;
    response->MessageContentSchemaLocation = tev_uri_array(soap, schema_locations, 1);

    tev_set_reply_header(soap, TEV_ACTION_GET_EVENT_PROPERTIES_RESPONSE, SOAP_OK);
    return SOAP_OK;
}

int
__tev2__GetServiceCapabilities(struct soap *soap, struct _tev__GetServiceCapabilities *request,
                               struct _tev__GetServiceCapabilitiesResponse *response)
{
    if (!tev_operation_begin(soap, "tev:GetServiceCapabilities"))
        return SOAP_FAULT;

    /* No reply header of its own: the context keeps the host's. */
    struct tev__Capabilities *capabilities =
        static_cast<struct tev__Capabilities *>(xsoap_malloc0(soap, sizeof *capabilities));
    tev_fill_capabilities(soap, capabilities);
    response->Capabilities = capabilities;
    return SOAP_OK;
}

int
__tev4__Seek(struct soap *soap, struct _tev__Seek *request, struct _tev__SeekResponse *response)
{
    /* Seek answers with the namespace table the host installed. */
    if (!tev_operation_allowed(soap, "tev:Seek"))
        return SOAP_FAULT;
    if (!request)
        goto invalid_args;

    /* The device keeps no message history to seek in. */
    soap_fault_generic(soap, WSD_FAULT_NOT_SUPPORTED, NULL);
    return SOAP_FAULT;

    /* ERRORS */
invalid_args:
    return tev_fault_sender(soap, "ter:InvalidArgs");
}

int
__tev1__GetCurrentMessage(struct soap *soap, struct _wsnt__GetCurrentMessage *request,
                          struct _wsnt__GetCurrentMessageResponse *response)
{
    if (!tev_operation_begin(soap, "wsnt:GetCurrentMessage"))
        return SOAP_FAULT;

    /* The device keeps no current message on any topic. */
    struct wsnt__NoCurrentMessageOnTopicFaultType *fault =
        static_cast<struct wsnt__NoCurrentMessageOnTopicFaultType *>(
            xsoap_malloc0(soap, sizeof *fault));
    fault->wsrfbf__Timestamp = time(NULL);

    soap_receiver_fault(soap, NULL, NULL);

    struct SOAP_ENV__Detail *detail =
        static_cast<struct SOAP_ENV__Detail *>(xsoap_malloc0(soap, sizeof *detail));
    detail->wsnt__NoCurrentMessageOnTopicFault = fault;
    soap->fault->SOAP_ENV__Detail = detail;

    tev_drop_header(soap);
    return SOAP_FAULT;
}
