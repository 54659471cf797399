/* The tt:Message element of one queued message.
 *
 * Called by PullMessages on the host worker thread and by the push sender on
 * its own thread, each with the item it owns at that moment.  Every node and
 * text left in the element lives in the SOAP context that serialises it; the
 * XML value of an ElementItem is parsed by a short-lived context whose memory
 * is handed over to that context, so the parsed tree is never copied.
 */
#include <string.h>
#include <time.h>

#include <glib.h>

#include "tev/host.h"
#include "tev/render.h"

#define TEV_TAG_SOURCE "onvif-source"
#define TEV_TAG_KEY "onvif-key"
#define TEV_TAG_DATA "onvif-data"
#define TEV_TAG_ELEMENT "onvif-element"

/* Deserialise into a DOM node and keep empty strings out of it. */
#define TEV_PARSE_MODE (SOAP_C_NILSTRING | SOAP_DOM_NODE)

/* The receive callback of a parsing context: feeds the parser from the
 * string that soap->user points at, advancing it.  Returns the bytes
 * delivered, 0 at the end of the string. */
size_t
tev_string_recv(struct soap *soap, char *buffer, size_t length)
{
    const char *rest = static_cast<const char *>(soap->user);
    if (!rest || !buffer || !*rest)
        return 0;
    size_t count = MIN(length, strlen(rest));
    memcpy(buffer, rest, count);
    soap->user = const_cast<char *>(rest + count);
    return count;
}

static struct soap_dom_attribute *
tev_new_attribute(struct soap *soap, const char *name, const char *value)
{
    struct soap_dom_attribute *attribute = xsoap_create_attribute(soap);
    attribute->name = xsoap_strdup(soap, name);
    attribute->text = xsoap_strdup(soap, value);
    return attribute;
}

/* Prepares a parsed tree for the reply: its nodes keep a pointer to the
 * context that made them, which after the hand-over is @soap; and a default
 * namespace declaration (xmlns="U") on an element in namespace U is
 * dropped, because the DOM writer declares that namespace itself from the
 * element's namespace and would otherwise write the attribute twice when U
 * is one of the context's table (a malformed reply). */
static void
tev_adopt_parsed_tree(struct soap *soap, struct soap_dom_element *element)
{
    for (; element; element = element->next) {
        element->soap = soap;
        struct soap_dom_attribute **link = &element->atts;
        while (*link) {
            struct soap_dom_attribute *attribute = *link;
            if (element->nstr && *element->nstr && g_strcmp0(attribute->name, "xmlns") == 0 &&
                g_strcmp0(attribute->text, element->nstr) == 0) {
                *link = attribute->next;
                continue;
            }
            attribute->soap = soap;
            link = &attribute->next;
        }
        tev_adopt_parsed_tree(soap, element->elts);
    }
}

/* Returns: (transfer none, owned by @soap) the element parsed from @value, or
 * NULL (logged) when there is no value or it does not parse. */
static struct soap_dom_element *
tev_parse_element_value(struct soap *soap, const char *value)
{
    struct soap_dom_element *parsed = NULL;
    struct soap *context = soap_new1(TEV_PARSE_MODE);

    if (context && value) {
        context->frecv = tev_string_recv;
        context->user = const_cast<char *>(value);
        if (soap_begin_recv(context) == 0) {
            struct soap_dom_element *element = soap_in_xsd__anyType(context, NULL, NULL, NULL);
            if (element && soap_end_recv(context) == 0)
                parsed = element;
        }
        /* The tree lives as long as the reply. */
        if (parsed) {
            soap_delegate_deletion(context, soap);
            tev_adopt_parsed_tree(soap, parsed);
        }
    }
    if (!parsed)
        g_warning("%sFailed to parse event XML from (%s).", "", value);
    if (context) {
        soap_end(context);
        soap_free(context);
    }
    return parsed;
}

/* Fills the children of @group_element with the keys of @event that carry
 * @group_tag: SimpleItems in ascending key order, then ElementItems in
 * descending key order. */
void
tev_build_item_list(struct soap *soap, struct soap_dom_element *group_element, const event *event,
                    const char *group_tag)
{
    struct soap_dom_element *simple_head = NULL;
    struct soap_dom_element *simple_tail = NULL;
    struct soap_dom_element *element_head = NULL;

    int n = event_get_key_count(event);
    for (int i = 0; i < n; i++) {
        if (!event_has_tag_at(event, i, group_tag))
            continue;
        gboolean is_element = event_has_tag_at(event, i, TEV_TAG_ELEMENT) != 0;
        struct soap_dom_element *item = xsoap_create_element(soap);
        item->prnt = group_element;

        if (is_element) {
            item->name = xsoap_strdup(soap, "tt:ElementItem");
            struct soap_dom_element *content =
                tev_parse_element_value(soap, event_get_value_at(event, i));
            if (content) {
                content->prnt = item;
                content->next = NULL;
                item->elts = content;
            }
            item->next = element_head;
            element_head = item;
        } else {
            item->name = xsoap_strdup(soap, "tt:SimpleItem");
            if (simple_tail)
                simple_tail->next = item;
            else
                simple_head = item;
            simple_tail = item;
        }

        item->atts = tev_new_attribute(soap, "Name", event_get_key_at(event, i));
        if (!is_element)
            item->atts->next = tev_new_attribute(soap, "Value", event_get_value_at(event, i));
    }

    if (simple_tail) {
        simple_tail->next = element_head;
        group_element->elts = simple_head;
    } else {
        group_element->elts = element_head;
    }
}

/* "2017-07-14T02:40:00.000005Z": UTC, microseconds always in six digits. */
static char *
tev_format_utc_time(struct soap *soap, const struct timeval *time)
{
    struct tm broken_down;
    time_t seconds = time->tv_sec;
    gmtime_r(&seconds, &broken_down);

    char *date_time = static_cast<char *>(g_malloc0(32));
    strftime(date_time, 32, "%Y-%m-%dT%H:%M:%S", &broken_down);
    char *text = g_strdup_printf("%s.%06ldZ", date_time, static_cast<long>(time->tv_usec));
    char *result = xsoap_strdup(soap, text);
    g_free(text);
    g_free(date_time);
    return result;
}

static const char *
tev_property_operation_text(int property_operation)
{
    switch (property_operation) {
    case TEV_PROPERTY_INITIALIZED:
        return "Initialized";
    case TEV_PROPERTY_CHANGED:
        return "Changed";
    case TEV_PROPERTY_DELETED:
        return "Deleted";
    default:
        return NULL;
    }
}

static struct soap_dom_element *
tev_new_group(struct soap *soap, struct soap_dom_element *message, const char *name)
{
    struct soap_dom_element *group = xsoap_create_element(soap);
    group->name = xsoap_strdup(soap, name);
    group->prnt = message;
    return group;
}

/* Fills @element (zeroed, the caller's) as the tt:Message of @item's event:
 * Source always; Key unless the message is no property; Data unless the
 * property was deleted. */
void
tev_build_message(tev_queue_item *item, struct soap *soap, struct soap_dom_element *element)
{
    const event *event = item->event;
    int operation = item->property_operation;

    element->soap = soap;
    element->name = xsoap_strdup(soap, "tt:Message");

    struct timeval timestamp;
    event_get_timestamp(&timestamp, event);
    element->atts = tev_new_attribute(soap, "UtcTime", NULL);
    element->atts->text = tev_format_utc_time(soap, &timestamp);

    const char *operation_text = tev_property_operation_text(operation);
    if (operation_text)
        element->atts->next = tev_new_attribute(soap, "PropertyOperation", operation_text);

    struct soap_dom_element *source = tev_new_group(soap, element, "tt:Source");
    element->elts = source;
    tev_build_item_list(soap, source, event, TEV_TAG_SOURCE);
    struct soap_dom_element *last = source;

    if (operation != TEV_PROPERTY_NONE) {
        struct soap_dom_element *key = tev_new_group(soap, element, "tt:Key");
        last->next = key;
        tev_build_item_list(soap, key, event, TEV_TAG_KEY);
        last = key;
        if (operation == TEV_PROPERTY_DELETED)
            return;
    }

    struct soap_dom_element *data = tev_new_group(soap, element, "tt:Data");
    last->next = data;
    tev_build_item_list(soap, data, event, TEV_TAG_DATA);
}
