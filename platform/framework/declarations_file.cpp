/* The declarations file: the topics a device declares, loaded by the
 * daemon at start and by the control socket's "declare FILE".
 *
 * The file is a GLib key file:
 *
 *   [Namespaces]
 *   tnsorlan=http://www.orlan.example/2009/event/topics
 *
 *   [tns1:VideoSource/MotionAlarm]
 *   Property=true
 *   Source=VideoSource tt:ReferenceToken
 *   Data=State xsd:boolean
 *
 * - [Namespaces] binds topic prefixes, one "prefix=URI" a line.  tns1
 *   (http://www.onvif.org/ver10/topics) is bound from the start; a prefix
 *   bound already cannot be bound to another URI.
 * - Every other group declares the topic it is named after.  A segment
 *   without prefix is in the namespace of the segment before it
 *   ("tns1:VideoSource/tnsorlan:Foo/Bar": Bar is in tnsorlan).
 * - Keys of a topic group, all optional:
 *     Property=true|false   the topic is a property (default false);
 *     Source=ITEM;ITEM...   the Source items, in order;
 *     Key=ITEM;...          the Key items;
 *     Data=ITEM;...         the Data items.
 *   ITEM is "Name Type", or "Name Type element" for an item whose value is
 *   an XML element.  Type is the XML type that GetEventProperties shows.
 *   It also sets the value type that a raise is checked against:
 *   xsd:boolean is a boolean; xsd:int, integer, long, short, byte and the
 *   unsigned and signed integer types are integers; xsd:double, float and
 *   decimal are numbers; every other type (xsd:string, tt:ReferenceToken,
 *   tt:RelayLogicalState, ...) is a text.
 *
 * A file with an error anywhere (syntax, unknown key, bad item, unbound
 * prefix, conflicting binding) is refused as a whole and changes nothing.
 * Declaring a topic that is declared already with the same items keeps
 * its property state; with other items it replaces the declaration and
 * withdraws the old one's instances.
 *
 * Called from the daemon's main thread and the control socket's thread.
 */
#include <string.h>

#include "framework_internal.h"

#define NAMESPACES_GROUP "Namespaces"

static gboolean
type_has_xsd_prefix(const char *type, const char **local)
{
    static const char *const prefixes[] = {"xsd:", "xs:"};
    for (const char *prefix : prefixes) {
        if (g_str_has_prefix(type, prefix)) {
            *local = type + strlen(prefix);
            return TRUE;
        }
    }
    return FALSE;
}

static int
value_type_of(const char *type)
{
    const char *local;
    if (!type_has_xsd_prefix(type, &local))
        return EVENT_TYPE_STRING;
    static const char *const integers[] = {
        "int", "integer", "long", "short", "byte", "unsignedInt", "unsignedLong", "unsignedShort",
        "unsignedByte", "nonNegativeInteger", "positiveInteger", "negativeInteger", "nonPositiveInteger", NULL};
    static const char *const numbers[] = {"double", "float", "decimal", NULL};
    if (strcmp(local, "boolean") == 0)
        return EVENT_TYPE_BOOLEAN;
    if (g_strv_contains(integers, local))
        return EVENT_TYPE_INT;
    if (g_strv_contains(numbers, local))
        return EVENT_TYPE_DOUBLE;
    return EVENT_TYPE_STRING;
}

gboolean
event_declaration_add_item(event *declaration, const char *group, const char *item, GError **error)
{
    g_return_val_if_fail(declaration != NULL && group != NULL && item != NULL, FALSE);
    const char *group_tag;
    if (strcmp(group, "Source") == 0)
        group_tag = "onvif-source";
    else if (strcmp(group, "Key") == 0)
        group_tag = "onvif-key";
    else if (strcmp(group, "Data") == 0)
        group_tag = "onvif-data";
    else {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                    "'%s' is no item group (Source, Key or Data)", group);
        return FALSE;
    }

    g_auto(GStrv) words = g_strsplit_set(item, " \t", -1);
    g_autoptr(GPtrArray) parts = g_ptr_array_new();
    for (char **w = words; *w; w++)
        if (**w)
            g_ptr_array_add(parts, *w);
    gboolean element = parts->len == 3 && strcmp(static_cast<char *>(g_ptr_array_index(parts, 2)), "element") == 0;
    if (parts->len != 2 && !element) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                    "%s item '%s' is not \"Name Type\" or \"Name Type element\"", group, item);
        return FALSE;
    }
    const char *name = static_cast<const char *>(g_ptr_array_index(parts, 0));
    const char *type = static_cast<const char *>(g_ptr_array_index(parts, 1));
    const char *local;
    gboolean xsd = type_has_xsd_prefix(type, &local);

    g_autofree char *type_tag = g_strconcat("wstype:", type, NULL);
    const char *tags[] = {group_tag, type_tag, element ? "onvif-element" : NULL, NULL};
    event_add_key(declaration, name, NULL, element ? EVENT_TYPE_STRING : value_type_of(type),
                  xsd ? NULL : type, tags);
    return TRUE;
}

static void
namespace_overlay_clear(namespace_overlay *overlay)
{
    g_clear_pointer(&overlay->uri_by_prefix, g_hash_table_unref);
    g_clear_pointer(&overlay->prefix_by_uri, g_hash_table_unref);
}

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(namespace_overlay, namespace_overlay_clear)

static gboolean
read_namespaces(GKeyFile *file, namespace_overlay *overlay, GError **error)
{
    overlay->uri_by_prefix = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    overlay->prefix_by_uri = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    if (!g_key_file_has_group(file, NAMESPACES_GROUP))
        return TRUE;
    g_auto(GStrv) prefixes = g_key_file_get_keys(file, NAMESPACES_GROUP, NULL, error);
    if (!prefixes)
        return FALSE;
    for (char **prefix = prefixes; *prefix; prefix++) {
        g_autofree char *uri = g_key_file_get_string(file, NAMESPACES_GROUP, *prefix, error);
        if (!uri)
            return FALSE;
        g_strstrip(uri);
        if (!*uri || namespaces_conflict(*prefix, uri)) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                        "prefix '%s' cannot be bound to '%s'%s", *prefix, uri,
                        *uri ? ": it is bound to another namespace" : "");
            return FALSE;
        }
        g_hash_table_insert(overlay->uri_by_prefix, g_strdup(*prefix), g_strdup(uri));
        if (!g_hash_table_contains(overlay->prefix_by_uri, uri))
            g_hash_table_insert(overlay->prefix_by_uri, g_strdup(uri), g_strdup(*prefix));
    }
    return TRUE;
}

/* Returns: (transfer full) the declaration of group @topic, validated
 * against the framework's namespaces and the file's, or NULL. */
static event *
read_declaration(GKeyFile *file, const char *topic, const namespace_overlay *overlay, GError **error)
{
    g_autoptr(event) declaration = event_new(topic);
    g_auto(GStrv) keys = g_key_file_get_keys(file, topic, NULL, error);
    if (!keys)
        return NULL;
    for (char **key = keys; *key; key++) {
        if (strcmp(*key, "Property") == 0) {
            GError *local = NULL;
            gboolean property = g_key_file_get_boolean(file, topic, *key, &local);
            if (local) {
                g_propagate_error(error, local);
                return NULL;
            }
            event_set_is_property(declaration, property);
        } else if (strcmp(*key, "Source") == 0 || strcmp(*key, "Key") == 0 || strcmp(*key, "Data") == 0) {
            g_auto(GStrv) items = g_key_file_get_string_list(file, topic, *key, NULL, error);
            if (!items)
                return NULL;
            for (char **item = items; *item; item++) {
                if (!*g_strstrip(*item))
                    continue; /* "A;B;" */
                if (!event_declaration_add_item(declaration, *key, *item, error))
                    return NULL;
            }
        } else {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                        "unknown key '%s' (Property, Source, Key or Data)", *key);
            return NULL;
        }
    }
    if (!declaration_validate(declaration, overlay, error))
        return NULL;
    return static_cast<event *>(g_steal_pointer(&declaration));
}

static gboolean
load_key_file(GKeyFile *file, GError **error)
{
    g_auto(namespace_overlay) overlay = {NULL, NULL};
    if (!read_namespaces(file, &overlay, error))
        return FALSE;

    g_autoptr(GPtrArray) declarations = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_free));
    g_autoptr(GHashTable) topics = g_hash_table_new(g_str_hash, g_str_equal);
    g_auto(GStrv) groups = g_key_file_get_groups(file, NULL);
    for (char **group = groups; *group; group++) {
        if (strcmp(*group, NAMESPACES_GROUP) == 0)
            continue;
        GError *local = NULL;
        event *declaration = read_declaration(file, *group, &overlay, &local);
        if (!declaration) {
            g_propagate_prefixed_error(error, local, "[%s]: ", *group);
            return FALSE;
        }
        g_ptr_array_add(declarations, declaration);
        if (!g_hash_table_add(topics, (gpointer)event_get_topic_text(declaration))) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                        "[%s]: topic '%s' is declared twice", *group, event_get_topic_text(declaration));
            return FALSE;
        }
    }

    /* Everything checked: bind, then declare. */
    GHashTableIter iter;
    gpointer prefix, uri;
    g_hash_table_iter_init(&iter, overlay.uri_by_prefix);
    while (g_hash_table_iter_next(&iter, &prefix, &uri))
        if (!namespaces_bind(static_cast<const char *>(prefix), static_cast<const char *>(uri), error))
            return FALSE; /* bound elsewhere in the meantime */
    framework_ensure_started();
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    for (guint i = 0; i < declarations->len; i++) {
        declarations_declare_locked(static_cast<event *>(g_ptr_array_index(declarations, i)));
        g_ptr_array_index(declarations, i) = NULL;
    }
    return TRUE;
}

gboolean
event_framework_load_declarations(const char *path, GError **error)
{
    g_return_val_if_fail(path != NULL, FALSE);
    g_autoptr(GKeyFile) file = g_key_file_new();
    GError *local = NULL;
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &local)) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_PARSE, "%s: %s", path, local->message);
        g_error_free(local);
        return FALSE;
    }
    if (!load_key_file(file, &local)) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_PARSE, "%s: %s", path, local->message);
        g_error_free(local);
        return FALSE;
    }
    return TRUE;
}
