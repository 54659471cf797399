/* The topic set of GetEventProperties: one DOM element per topic node of the
 * framework's declaration tree, nested as the tree is, with a
 * tt:MessageDescription under every declared topic.
 *
 * Called on the host worker thread of GetEventProperties.  Everything is
 * allocated in the request context and copied out of the tree, which the
 * caller frees before the reply is serialised.  The host's DOM helpers link
 * every new node in front of its siblings, so lists are built in the reverse
 * of their document order.
 */
#include <string.h>

#include <glib.h>

#include "tev/host.h"
#include "tev/render.h"

#define TEV_TAG_ELEMENT "onvif-element"
#define TEV_TYPE_TAG_PREFIX "wstype:"

/* Rules 2 to 4 of the item type: the complex type name, else the value type. */
static const char *
tev_item_type_by_value(const event *declaration, int key_index)
{
    const char *complex_type = event_get_complex_type_name_at(declaration, key_index);
    if (complex_type && *complex_type)
        return complex_type;

    int type = event_get_type_at(declaration, key_index);
    switch (type) {
    case EVENT_TYPE_INT:
        return "xsd:int";
    case EVENT_TYPE_BOOLEAN:
        return "xsd:boolean";
    case EVENT_TYPE_DOUBLE:
        return "xsd:double";
    case EVENT_TYPE_STRING:
        return "xsd:string";
    default:
        g_critical("%sGot an unknown value type '%d' from the event switch.",
              "", type);
        return "xsd:unknown";
    }
}

/* One item description named @element_name under @group (nothing when
 * @group is NULL): Name, then Type.  The last "wstype:" tag of the key
 * names the type; without one the key's types decide. */
void
tev_build_item_description(struct soap *soap, struct soap_dom_element *group,
                           const event *declaration, int key_index, const char *element_name)
{
    if (!group)
        return;

    struct soap_dom_element *description = xsoap_link_new_child_element(soap, group);
    description->name = xsoap_strdup(soap, element_name);

    const char *type = NULL;
    GList *tags = event_get_tags_at(declaration, key_index);   /* (transfer full) */
    for (GList *l = tags; l; l = l->next) {
        const char *tag = static_cast<const char *>(l->data);
        if (tag && g_str_has_prefix(tag, TEV_TYPE_TAG_PREFIX))
            type = xsoap_strdup(soap, tag + strlen(TEV_TYPE_TAG_PREFIX));
    }
    g_list_free_full(tags, g_free);

    if (!type)
        type = tev_item_type_by_value(declaration, key_index);

    xsoap_link_new_attribute(soap, description, "Type", type);
    xsoap_link_new_attribute(soap, description, "Name", event_get_key_at(declaration, key_index));
}

/* One description group (tt:Source, tt:Key or tt:Data) under
 * @message_description, made only when a key carries @group_tag.  Linked
 * in front: element descriptions first, then simple ones, so the document
 * shows the simple ones first and each kind in descending key order. */
void
tev_build_item_descriptions(struct soap *soap, struct soap_dom_element *message_description,
                            const event *declaration, const char *group_name,
                            const char *group_tag)
{
    struct soap_dom_element *group = NULL;

    for (int pass = 0; pass < 2; pass++) {
        gboolean want_element = pass == 0;
        for (int i = 0; i < event_get_key_count(declaration); i++) {
            if (!event_has_tag_at(declaration, i, group_tag))
                continue;
            if ((event_has_tag_at(declaration, i, TEV_TAG_ELEMENT) != 0) != want_element)
                continue;
            if (!group) {
                group = xsoap_link_new_child_element(soap, message_description);
                group->name = xsoap_strdup(soap, group_name);
            }
            tev_build_item_description(soap, group, declaration, i,
                                       want_element ? "tt:ElementItemDescription"
                                                    : "tt:SimpleItemDescription");
        }
    }
}

/* The element name of a topic: with its prefix only where the namespace
 * changes from the parent's (an absent parent prefix differs from every
 * prefix, so a top-level topic always shows a prefix it has). */
static char *
tev_topic_element_name(struct soap *soap, const event_topic_node *topic,
                       const char *parent_prefix)
{
    GString *name = g_string_new(NULL);
    if (topic->prefix && *topic->prefix && g_strcmp0(topic->prefix, parent_prefix) != 0) {
        g_string_append(name, topic->prefix);
        g_string_append_c(name, ':');
    }
    g_string_append(name, topic->name ? topic->name : "");
    char *result = xsoap_strdup(soap, name->str);
    g_string_free(name, TRUE);
    return result;
}

static void
tev_build_message_description(struct soap *soap, struct soap_dom_element *topic_element,
                              const event *declaration)
{
    xsoap_link_new_attribute(soap, topic_element, "wstop:topic", "true");

    /* In front of the nested topic elements. */
    struct soap_dom_element *description = xsoap_link_new_child_element(soap, topic_element);
    description->name = xsoap_strdup(soap, "tt:MessageDescription");
    xsoap_link_new_attribute(soap, description, "IsProperty",
                             event_is_property(declaration) ? "true" : "false");

    /* Each group goes in front of the previous: Source, Key, Data. */
    tev_build_item_descriptions(soap, description, declaration, "tt:Data", "onvif-data");
    tev_build_item_descriptions(soap, description, declaration, "tt:Key", "onvif-key");
    tev_build_item_descriptions(soap, description, declaration, "tt:Source", "onvif-source");
}

/* Makes the topic elements of the children of @node.  At @depth 0
 * @elements is an array of zeroed elements, one per child; deeper it is the
 * first child element just linked into the parent topic element, and the
 * following siblings are chained after it. */
void
tev_build_topic_set(struct soap *soap, struct soap_dom_element *elements, GNode *node, int depth,
                    const char *parent_prefix)
{
    struct soap_dom_element *current = elements;

    for (guint i = 0; i < g_node_n_children(node); i++) {
        GNode *child = g_node_nth_child(node, i);
        const event_topic_node *topic = static_cast<const event_topic_node *>(child->data);

        current->name = tev_topic_element_name(soap, topic, parent_prefix);
        /* A nameless attribute, which writes nothing. */
        current->atts = xsoap_create_attribute(soap);

        if (child->children) {
            struct soap_dom_element *first = xsoap_link_new_child_element(soap, current);
            tev_build_topic_set(soap, first, child, depth + 1, topic->prefix);
        }

        if (topic->declaration)
            tev_build_message_description(soap, current, topic->declaration);

        if (depth == 0) {
            current++;
        } else if (child != g_node_last_child(node)) {
            struct soap_dom_element *next = xsoap_create_element(soap);
            next->prnt = current->prnt;
            current->next = next;
            current = next;
        }
    }
}
