/* The current value of every property instance: per declared topic, the
 * last event raised for each combination of its Source and Key values.
 * The states are the raised (sealed) events themselves, shared by
 * reference: subscribing and refreshing hand references to the dispatch
 * thread; withdrawing a declaration turns each into a notification.
 *
 * Called with the framework lock held, from raise, subscribe, refresh,
 * declare and withdraw.
 */
#include "framework_internal.h"

void
property_state_update_locked(declaration_entry *entry, const event *event)
{
    const char *key = event->instance_key;
    g_autofree char *computed = key ? NULL : event_instance_key(event);
    if (!key)
        key = computed;
    gpointer slot = g_hash_table_lookup(entry->by_instance, key);
    if (slot) {
        guint index = GPOINTER_TO_UINT(slot) - 1;
        event_free(static_cast<struct event *>(g_ptr_array_index(entry->instances, index)));
        g_ptr_array_index(entry->instances, index) = event_copy(event);
        return;
    }
    g_ptr_array_add(entry->instances, event_copy(event));
    g_hash_table_insert(entry->by_instance, g_strdup(key), GUINT_TO_POINTER(entry->instances->len));
}

GPtrArray *
property_state_snapshot_locked(void)
{
    GPtrArray *out = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_free));
    if (!framework.declarations)
        return out;
    for (guint i = 0; i < framework.declarations->len; i++) {
        const declaration_entry *entry =
            static_cast<const declaration_entry *>(g_ptr_array_index(framework.declarations, i));
        for (guint j = 0; j < entry->instances->len; j++)
            g_ptr_array_add(out, event_copy(static_cast<const event *>(g_ptr_array_index(entry->instances, j))));
    }
    return out;
}

/* The notification carries the declaration with the instance's Source and
 * Key values filled in, so that the Deleted message can name it. */
void
property_state_withdraw_locked(declaration_entry *entry)
{
    for (guint j = 0; j < entry->instances->len; j++) {
        const event *state = static_cast<const event *>(g_ptr_array_index(entry->instances, j));
        event *declaration = event_copy(entry->declaration);
        for (int i = 0; i < event_get_key_count(declaration); i++) {
            if (!event_key_is_identity(declaration, i))
                continue;
            const char *name = event_get_key_at(declaration, i);
            for (int k = 0; k < event_get_key_count(state); k++)
                if (g_strcmp0(event_get_key_at(state, k), name) == 0)
                    event_set_value_at(declaration, i, event_get_value_at(state, k));
        }
        event_stamp_now(declaration);
        dispatch_queue_withdrawal_locked(notification_new(declaration, ++framework.withdrawal_serial));
    }
    g_ptr_array_set_size(entry->instances, 0);
    g_hash_table_remove_all(entry->by_instance);
}
