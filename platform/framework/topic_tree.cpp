/* The topic tree of the declared topics, as GetEventProperties lists it.
 * Each path segment of a declared topic is a node holding an
 * event_topic_node; the root stands for the whole set and holds a node
 * with no prefix, name or declaration.  Nodes keep declaration order: a
 * node stands where the first declaration that passes through it was
 * declared.  A node's prefix is its segment's (inherited from the parent
 * segment when the topic text leaves it out).
 *
 * Called on the service's worker threads; the tree is built from copies
 * taken under the framework lock and belongs to the caller alone.
 */
#include "framework_internal.h"

struct event_query {
    void *owner; /* the caller's; the framework lists every declaration */
};

event_query *
event_query_new(void *owner)
{
    event_query *query = g_new0(event_query, 1);
    query->owner = owner;
    return query;
}

void
event_query_free(event_query *query)
{
    g_free(query);
}

static event_topic_node *
topic_node_new(const char *prefix, const char *name)
{
    event_topic_node *node = g_new0(event_topic_node, 1);
    node->prefix = g_strdup(prefix);
    node->name = g_strdup(name);
    return node;
}

static GNode *
child_named(GNode *parent, const char *prefix, const char *name)
{
    for (GNode *child = parent->children; child; child = child->next) {
        const event_topic_node *node = static_cast<const event_topic_node *>(child->data);
        if (g_strcmp0(node->prefix, prefix) == 0 && g_strcmp0(node->name, name) == 0)
            return child;
    }
    return NULL;
}

GNode *
event_query_get_declaration_type_tree(event_query *query)
{
    GNode *root = g_node_new(topic_node_new(NULL, NULL));
    g_autoptr(GPtrArray) declarations = event_framework_list_declarations();
    for (guint i = 0; i < declarations->len; i++) {
        event *declaration = static_cast<event *>(g_ptr_array_index(declarations, i));
        g_autoptr(GPtrArray) segments = topic_split(event_get_topic_text(declaration), NULL, NULL);
        if (!segments)
            continue; /* its prefix was unbound since (not possible today) */
        GNode *parent = root;
        for (guint s = 0; s < segments->len; s++) {
            const topic_segment *segment = static_cast<const topic_segment *>(g_ptr_array_index(segments, s));
            GNode *child = child_named(parent, segment->prefix, segment->name);
            if (!child)
                child = g_node_append_data(parent, topic_node_new(segment->prefix, segment->name));
            parent = child;
        }
        event_topic_node *leaf = static_cast<event_topic_node *>(parent->data);
        event_free(leaf->declaration);
        leaf->declaration = declaration; /* taken over from the list */
        g_ptr_array_index(declarations, i) = NULL;
    }
    return root;
}

static gboolean
topic_node_free(GNode *gnode, gpointer data)
{
    event_topic_node *node = static_cast<event_topic_node *>(gnode->data);
    if (node) {
        g_free(node->prefix);
        g_free(node->name);
        event_free(node->declaration);
        g_free(node);
    }
    gnode->data = NULL;
    return FALSE;
}

void
event_query_free_topic_tree(GNode *tree)
{
    if (!tree)
        return;
    g_node_traverse(tree, G_IN_ORDER, G_TRAVERSE_ALL, -1, topic_node_free, NULL);
    g_node_destroy(tree);
}
