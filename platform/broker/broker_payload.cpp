/* The JSON payload a broker receives for one event.  Called on the
 * framework's dispatch thread for each delivered event; nothing that waits.
 *
 * {"UtcTime": "...", "Source": {...}, "Key": {...}, "Data": {...}}, Key
 * only when the event has keys, every simple item value a string.  An
 * element item's XML is read by gSOAP's DOM parser (the toolkit of libwsd,
 * already in the process) and becomes an object named after its root
 * element, whose attributes and child elements are its members: a repeated
 * child an array, an element with text alone a string; namespace prefixes
 * and declarations are left out.  Text that is no XML stays a string.
 *
 * The JSON is written by json-glib.  Every text is made valid UTF-8 first
 * (invalid bytes become U+FFFD), so that the payload always parses; and
 * json-glib 1.6 writes U+001F unescaped, which JSON forbids, so that one
 * byte is escaped afterwards (it can only stand inside a string).
 */
#include <string.h>
#include <time.h>

#include <json-glib/json-glib.h>

#include "broker_internal.h"
#include "soapH.h"

#define TAG_SOURCE "onvif-source"
#define TAG_KEY "onvif-key"
#define TAG_DATA "onvif-data"
#define TAG_ELEMENT "onvif-element"

/* A plain tree: no typed nodes, no id-ref resolution; empty text as NULL. */
#define PAYLOAD_PARSE_MODE (SOAP_C_NILSTRING | SOAP_DOM_TREE)

/* Returns: (transfer full) @text as valid UTF-8 ("" for NULL). */
static char *
valid_text(const char *text)
{
    return g_utf8_make_valid(text ? text : "", -1);
}

static JsonNode *
string_node(const char *text)
{
    g_autofree char *valid = valid_text(text);
    return json_node_init_string(json_node_alloc(), valid);
}

/* @node: (transfer full) */
static void
set_member(JsonObject *object, const char *name, JsonNode *node)
{
    g_autofree char *valid = valid_text(name);
    json_object_set_member(object, valid, node);
}

/* A name without its namespace prefix. */
static const char *
local_name(const char *name)
{
    const char *colon = name ? strrchr(name, ':') : NULL;
    return colon ? colon + 1 : name ? name : "";
}

static gboolean
is_namespace_declaration(const struct soap_dom_attribute *att)
{
    return att->name && strncmp(att->name, "xmlns", 5) == 0 && (att->name[5] == '\0' || att->name[5] == ':');
}

static gboolean
has_attributes(const struct soap_dom_element *element)
{
    for (const struct soap_dom_attribute *att = element->atts; att; att = att->next)
        if (!is_namespace_declaration(att))
            return TRUE;
    return FALSE;
}

static gboolean
same_name(const struct soap_dom_element *a, const struct soap_dom_element *b)
{
    return strcmp(local_name(a->name), local_name(b->name)) == 0;
}

static JsonNode *element_value(const struct soap_dom_element *element);

/* The members of @element: attributes, then child elements grouped by
 * name in the order each name first appears. */
static JsonObject *
element_members(const struct soap_dom_element *element)
{
    JsonObject *object = json_object_new();
    for (const struct soap_dom_attribute *att = element->atts; att; att = att->next)
        if (!is_namespace_declaration(att))
            set_member(object, local_name(att->name), string_node(att->text));
    for (const struct soap_dom_element *child = element->elts; child; child = child->next) {
        gboolean seen = FALSE;
        for (const struct soap_dom_element *before = element->elts; before != child && !seen; before = before->next)
            seen = same_name(before, child);
        if (seen)
            continue;
        int count = 0;
        for (const struct soap_dom_element *d = child; d; d = d->next)
            count += same_name(d, child);
        if (count == 1) {
            set_member(object, local_name(child->name), element_value(child));
            continue;
        }
        JsonArray *array = json_array_sized_new(count);
        for (const struct soap_dom_element *d = child; d; d = d->next)
            if (same_name(d, child))
                json_array_add_element(array, element_value(d));
        set_member(object, local_name(child->name), json_node_init_array(json_node_alloc(), array));
        json_array_unref(array);
    }
    return object;
}

/* Returns: (transfer full) a string for an element with text alone, an
 * object otherwise. */
static JsonNode *
element_value(const struct soap_dom_element *element)
{
    if (!has_attributes(element) && !element->elts)
        return string_node(element->text);
    JsonObject *object = element_members(element);
    JsonNode *node = json_node_init_object(json_node_alloc(), object);
    json_object_unref(object);
    return node;
}

/* Feeds the parser from the string that soap->user points at. */
static size_t
receive_from_string(struct soap *soap, char *buffer, size_t length)
{
    const char *rest = static_cast<const char *>(soap->user);
    size_t count = rest ? MIN(length, strlen(rest)) : 0;
    memcpy(buffer, rest, count);
    soap->user = const_cast<char *>(rest + count);
    return count;
}

/* Returns: (transfer full) an element item: {"Root": {...}}, or the text
 * itself when it is no XML. */
static JsonNode *
element_item(const char *xml)
{
    JsonNode *node = NULL;
    struct soap *context = xml ? soap_new1(PAYLOAD_PARSE_MODE) : NULL;
    if (context) {
        context->frecv = receive_from_string;
        context->user = const_cast<char *>(xml);
        struct soap_dom_element *root = NULL;
        if (soap_begin_recv(context) == SOAP_OK)
            root = soap_in_xsd__anyType(context, NULL, NULL, NULL);
        if (root && root->name && soap_end_recv(context) == SOAP_OK) {
            JsonObject *object = json_object_new();
            set_member(object, local_name(root->name), element_value(root));
            node = json_node_init_object(json_node_alloc(), object);
            json_object_unref(object);
        }
        soap_destroy(context);
        soap_end(context);
        soap_free(context);
    }
    return node ? node : string_node(xml);
}

/* Sets @group on @payload to the items of @event tagged @tag; leaves it
 * out when none is, unless @always. */
static void
add_group(JsonObject *payload, const event *event, const char *group, const char *tag, gboolean always)
{
    JsonObject *members = json_object_new();
    for (int i = 0; i < event_get_key_count(event); i++) {
        if (!event_has_tag_at(event, i, tag))
            continue;
        const char *value = event_get_value_at(event, i);
        set_member(members, event_get_key_at(event, i),
                   event_has_tag_at(event, i, TAG_ELEMENT) ? element_item(value) : string_node(value));
    }
    if (json_object_get_size(members) > 0 || always)
        json_object_set_object_member(payload, group, members);
    else
        json_object_unref(members);
}

char *
event_broker_payload(const event *event)
{
    struct timeval time;
    event_get_timestamp(&time, event);
    struct tm broken_down;
    time_t seconds = time.tv_sec;
    gmtime_r(&seconds, &broken_down);
    char date_time[32];
    strftime(date_time, sizeof date_time, "%Y-%m-%dT%H:%M:%S", &broken_down);
    g_autofree char *utc_time = g_strdup_printf("%s.%06ldZ", date_time, (long)time.tv_usec);

    JsonObject *payload = json_object_new();
    json_object_set_string_member(payload, "UtcTime", utc_time);
    add_group(payload, event, "Source", TAG_SOURCE, TRUE);
    add_group(payload, event, "Key", TAG_KEY, FALSE);
    add_group(payload, event, "Data", TAG_DATA, TRUE);
    g_autoptr(JsonNode) root = json_node_init_object(json_node_alloc(), payload);
    json_object_unref(payload);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, root);
    g_autofree char *text = json_generator_to_data(generator, NULL);
    if (!strchr(text, '\x1f'))
        return g_steal_pointer(&text);
    GString *escaped = g_string_sized_new(strlen(text) + 16);
    for (const char *c = text; *c; c++) {
        if (*c == '\x1f')
            g_string_append(escaped, "\\u001f");
        else
            g_string_append_c(escaped, *c);
    }
    return g_string_free(escaped, FALSE);
}
