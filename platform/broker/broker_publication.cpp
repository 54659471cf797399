/* What a broker receives for one event: its MQTT topic and its JSON
 * payload.  Called on the framework's dispatch thread for each delivered
 * event; plain string work, nothing that waits.
 *
 * Topic: "PREFIX/onvif-ej/LocalTopic[/&S1[/S2...]]", LocalTopic the event's
 * topic without its tns1: prefix, S1... its Source item values in the order
 * of the declaration, with the MQTT wildcards '+' and '#' left out.
 *
 * Payload: {"UtcTime": "...", "Source": {...}, "Key": {...}, "Data": {...}},
 * every simple item value a string; an element item's XML becomes an object
 * named after its root element, whose attributes and child elements are its
 * members (a repeated child an array, an element with text alone a string).
 */
#include <string.h>
#include <time.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "broker_internal.h"

#define TAG_SOURCE "onvif-source"
#define TAG_KEY "onvif-key"
#define TAG_DATA "onvif-data"
#define TAG_ELEMENT "onvif-element"

char *
event_broker_topic(const char *topic_prefix, const event *event)
{
    g_autofree char *topic = wse_event_get_topic(event);
    const char *local = topic ? topic : "";
    if (g_str_has_prefix(local, "tns1:"))
        local = local + strlen("tns1:");
    GString *out = g_string_new(topic_prefix);
    g_string_append(out, "/onvif-ej/");
    g_string_append(out, local);
    gboolean first = TRUE;
    for (int i = 0; i < event_get_key_count(event); i++) {
        if (!event_has_tag_at(event, i, TAG_SOURCE))
            continue;
        g_string_append(out, first ? "/&" : "/");
        first = FALSE;
        for (const char *c = event_get_value_at(event, i); c && *c; c++)
            if (*c != '+' && *c != '#')
                g_string_append_c(out, *c);
    }
    return g_string_free(out, FALSE);
}

static void
append_json_string(GString *out, const char *text)
{
    g_string_append_c(out, '"');
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text ? text : ""); *c; c++) {
        switch (*c) {
        case '"':
            g_string_append(out, "\\\"");
            break;
        case '\\':
            g_string_append(out, "\\\\");
            break;
        case '\n':
            g_string_append(out, "\\n");
            break;
        case '\r':
            g_string_append(out, "\\r");
            break;
        case '\t':
            g_string_append(out, "\\t");
            break;
        default:
            if (*c < 0x20)
                g_string_append_printf(out, "\\u%04x", *c);
            else
                g_string_append_c(out, (char)*c);
        }
    }
    g_string_append_c(out, '"');
}

static gboolean
has_child_elements(xmlNode *node)
{
    for (xmlNode *c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            return TRUE;
    return FALSE;
}

static void append_xml_value(GString *out, xmlNode *node);

/* The members of @node: attributes, then child elements grouped by name in
 * the order each name first appears. */
static void
append_xml_members(GString *out, xmlNode *node)
{
    gboolean first = TRUE;
    for (xmlAttr *att = node->properties; att; att = att->next) {
        g_autofree xmlChar *value = xmlNodeGetContent(reinterpret_cast<xmlNode *>(att));
        if (!first)
            g_string_append_c(out, ',');
        first = FALSE;
        append_json_string(out, reinterpret_cast<const char *>(att->name));
        g_string_append_c(out, ':');
        append_json_string(out, reinterpret_cast<const char *>(value));
    }
    g_autoptr(GHashTable) done = g_hash_table_new(g_str_hash, g_str_equal);
    for (xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        const char *name = reinterpret_cast<const char *>(c->name);
        if (!g_hash_table_add(done, const_cast<char *>(name)))
            continue;
        int count = 0;
        for (xmlNode *d = c; d; d = d->next)
            if (d->type == XML_ELEMENT_NODE && xmlStrEqual(d->name, c->name))
                count++;
        if (!first)
            g_string_append_c(out, ',');
        first = FALSE;
        append_json_string(out, name);
        g_string_append_c(out, ':');
        if (count == 1) {
            append_xml_value(out, c);
            continue;
        }
        g_string_append_c(out, '[');
        gboolean first_item = TRUE;
        for (xmlNode *d = c; d; d = d->next) {
            if (d->type != XML_ELEMENT_NODE || !xmlStrEqual(d->name, c->name))
                continue;
            if (!first_item)
                g_string_append_c(out, ',');
            first_item = FALSE;
            append_xml_value(out, d);
        }
        g_string_append_c(out, ']');
    }
}

static void
append_xml_value(GString *out, xmlNode *node)
{
    if (!node->properties && !has_child_elements(node)) {
        g_autofree xmlChar *text = xmlNodeGetContent(node);
        append_json_string(out, reinterpret_cast<const char *>(text));
        return;
    }
    g_string_append_c(out, '{');
    append_xml_members(out, node);
    g_string_append_c(out, '}');
}

/* An element item: {"Root": {...}}; text that is no XML stays a string. */
static void
append_element_item(GString *out, const char *xml)
{
    xmlDoc *doc = xml ? xmlReadMemory(xml, (int)strlen(xml), NULL, NULL,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)
                      : NULL;
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : NULL;
    if (!root) {
        append_json_string(out, xml);
    } else {
        g_string_append_c(out, '{');
        append_json_string(out, reinterpret_cast<const char *>(root->name));
        g_string_append_c(out, ':');
        append_xml_value(out, root);
        g_string_append_c(out, '}');
    }
    if (doc)
        xmlFreeDoc(doc);
}

/* ,"Group":{...} for the items of @event tagged @tag; nothing when none is. */
static void
append_group(GString *out, const event *event, const char *group, const char *tag, gboolean always)
{
    GString *members = g_string_new(NULL);
    for (int i = 0; i < event_get_key_count(event); i++) {
        if (!event_has_tag_at(event, i, tag))
            continue;
        if (members->len)
            g_string_append_c(members, ',');
        append_json_string(members, event_get_key_at(event, i));
        g_string_append_c(members, ':');
        if (event_has_tag_at(event, i, TAG_ELEMENT))
            append_element_item(members, event_get_value_at(event, i));
        else
            append_json_string(members, event_get_value_at(event, i));
    }
    if (members->len || always)
        g_string_append_printf(out, ",\"%s\":{%s}", group, members->str);
    g_string_free(members, TRUE);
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

    GString *out = g_string_new(NULL);
    g_string_append_printf(out, "{\"UtcTime\":\"%s.%06ldZ\"", date_time, (long)time.tv_usec);
    append_group(out, event, "Source", TAG_SOURCE, TRUE);
    append_group(out, event, "Key", TAG_KEY, FALSE);
    append_group(out, event, "Data", TAG_DATA, TRUE);
    g_string_append_c(out, '}');
    return g_string_free(out, FALSE);
}
