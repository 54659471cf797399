/* The registry of declared topics.  A declaration is an event whose keys
 * describe the messages of its topic (names, value types, group tags);
 * its key values are ignored.  Declarations keep the order in which their
 * topics were first declared; replacing one keeps its place.
 *
 * Called from any thread (the daemon's start, the control socket's thread,
 * tests); everything runs under the framework lock.
 */
#include <string.h>

#include "framework_internal.h"

static void
declaration_entry_free(declaration_entry *entry)
{
    event_free(entry->declaration);
    g_ptr_array_unref(entry->instances);
    g_hash_table_unref(entry->by_instance);
    g_free(entry);
}

declaration_entry *
declarations_lookup_locked(const char *canonical_topic)
{
    if (!framework.by_topic || !canonical_topic)
        return NULL;
    return static_cast<declaration_entry *>(g_hash_table_lookup(framework.by_topic, canonical_topic));
}

gboolean
declaration_validate(event *declaration, const namespace_overlay *overlay, GError **error)
{
    g_autofree char *topic = topic_normalize(declaration->topic, overlay, error);
    if (!topic)
        return FALSE;
    g_autoptr(GHashTable) names = g_hash_table_new(g_str_hash, g_str_equal);
    for (int i = 0; i < event_get_key_count(declaration); i++) {
        const char *name = event_get_key_at(declaration, i);
        int type = event_get_type_at(declaration, i);
        if (!name || !*name || strpbrk(name, " \t\r\n=\"'") != NULL) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                        "topic '%s': '%s' is not an item name", topic, name ? name : "");
            return FALSE;
        }
        if (!g_hash_table_add(names, (gpointer)name)) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                        "topic '%s': item '%s' is declared twice", topic, name);
            return FALSE;
        }
        if (type < EVENT_TYPE_INT || type > EVENT_TYPE_STRING) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                        "topic '%s': item '%s' has the unknown value type %d", topic, name, type);
            return FALSE;
        }
    }
    event_set_topic(declaration, topic);
    for (int i = 0; i < event_get_key_count(declaration); i++)
        event_set_value_at(declaration, i, NULL);
    return TRUE;
}

void
declarations_declare_locked(event *declaration)
{
    declaration_entry *entry = declarations_lookup_locked(declaration->topic);
    if (entry) {
        /* Declaring the same again (a reloaded file) keeps the state. */
        if (event_same_shape(entry->declaration, declaration)) {
            event_free(declaration);
            return;
        }
        /* A new shape: the instances of the old one cannot be told apart
         * from new ones, so they go, as on a withdrawal. */
        property_state_withdraw_locked(entry);
        g_hash_table_remove(framework.by_topic, entry->declaration->topic);
        event_free(entry->declaration);
        entry->declaration = declaration;
        g_hash_table_insert(framework.by_topic, entry->declaration->topic, entry);
        return;
    }
    entry = g_new0(declaration_entry, 1);
    entry->declaration = declaration;
    entry->instances = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_free));
    entry->by_instance = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    g_ptr_array_add(framework.declarations, entry);
    g_hash_table_insert(framework.by_topic, entry->declaration->topic, entry);
}

gboolean
event_framework_declare(event *declaration, GError **error)
{
    g_return_val_if_fail(declaration != NULL, FALSE);
    if (!declaration_validate(declaration, NULL, error)) {
        event_free(declaration);
        return FALSE;
    }
    framework_ensure_started();
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    declarations_declare_locked(declaration);
    return TRUE;
}

gboolean
event_framework_withdraw(const char *topic, GError **error)
{
    g_autofree char *canonical = topic_normalize(topic, NULL, NULL);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    declaration_entry *entry = declarations_lookup_locked(canonical);
    if (!entry) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_NOT_DECLARED,
                    "topic '%s' is not declared", topic ? topic : "");
        return FALSE;
    }
    property_state_withdraw_locked(entry);
    g_hash_table_remove(framework.by_topic, entry->declaration->topic);
    g_ptr_array_remove(framework.declarations, entry);
    declaration_entry_free(entry);
    return TRUE;
}

gboolean
event_framework_is_declared(const char *topic)
{
    g_autofree char *canonical = topic_normalize(topic, NULL, NULL);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    return declarations_lookup_locked(canonical) != NULL;
}

GPtrArray *
event_framework_list_declarations(void)
{
    GPtrArray *out = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_free));
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    if (!framework.declarations)
        return out;
    for (guint i = 0; i < framework.declarations->len; i++) {
        const declaration_entry *entry =
            static_cast<const declaration_entry *>(g_ptr_array_index(framework.declarations, i));
        g_ptr_array_add(out, event_copy(entry->declaration));
    }
    return out;
}

/* At shutdown: nothing is dispatched any more, so nothing is notified. */
void
declarations_clear_locked(void)
{
    if (!framework.declarations)
        return;
    for (guint i = 0; i < framework.declarations->len; i++)
        declaration_entry_free(static_cast<declaration_entry *>(g_ptr_array_index(framework.declarations, i)));
    g_ptr_array_set_size(framework.declarations, 0);
    g_hash_table_remove_all(framework.by_topic);
}
