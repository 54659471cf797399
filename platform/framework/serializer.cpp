/* The property serializers of one subscription: what the subscription has
 * been told about each property instance, and so whether an event is
 * reported as Initialized, Changed, or not at all, and whether a
 * withdrawn instance is reported as Deleted.
 *
 * One pair per subscription; the service calls them under the
 * subscription's own lock, from the dispatch thread and its worker
 * threads.  They take no lock themselves.
 */
#include <string.h>

#include "framework_internal.h"

struct wse_event_serializer {
    /* instance key -> data signature, both GRefStrings shared with the
     * events they came from */
    GHashTable *values;
};

struct wse_notification_serializer {
    GHashTable *reported; /* instance key (owned) -> serial of the last withdrawal reported */
};

wse_event_serializer *
wse_event_serializer_new(void)
{
    wse_event_serializer *serializer = g_new0(wse_event_serializer, 1);
    serializer->values = g_hash_table_new_full(g_str_hash, g_str_equal,
                                               reinterpret_cast<GDestroyNotify>(g_ref_string_release),
                                               reinterpret_cast<GDestroyNotify>(g_ref_string_release));
    return serializer;
}

void
wse_event_serializer_free(wse_event_serializer *serializer)
{
    if (!serializer)
        return;
    g_clear_pointer(&serializer->values, g_hash_table_unref);
    g_free(serializer);
}

int
wse_event_serializer_handle_property(wse_event_serializer *serializer, const event *event)
{
    g_return_val_if_fail(serializer != NULL && event != NULL, EVENT_PROPERTY_NONE);
    if (!event_is_property(event))
        return EVENT_PROPERTY_NONE;
    /* A raised event carries both texts, made once for all subscriptions. */
    char *key = event_ref_instance_key(event);
    char *value = event_ref_data_signature(event);
    const char *known = static_cast<const char *>(g_hash_table_lookup(serializer->values, key));
    if (known && (known == value || strcmp(known, value) == 0)) {
        g_ref_string_release(key);
        g_ref_string_release(value);
        return EVENT_PROPERTY_SKIP;
    }
    int code = known ? EVENT_PROPERTY_CHANGED : EVENT_PROPERTY_INITIALIZED;
    g_hash_table_replace(serializer->values, key, value);
    return code;
}

void
wse_event_serializer_remove_from_list(wse_event_serializer *serializer, const event *event)
{
    g_return_if_fail(serializer != NULL);
    if (!event)
        return;
    if (event->instance_key) {
        g_hash_table_remove(serializer->values, event->instance_key);
        return;
    }
    g_autofree char *key = event_instance_key(event);
    g_hash_table_remove(serializer->values, key);
}

void
wse_event_serializer_reset_properties(wse_event_serializer *serializer)
{
    g_return_if_fail(serializer != NULL);
    g_hash_table_remove_all(serializer->values);
}

wse_notification_serializer *
wse_notification_serializer_new(void)
{
    wse_notification_serializer *serializer = g_new0(wse_notification_serializer, 1);
    serializer->reported = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    return serializer;
}

void
wse_notification_serializer_free(wse_notification_serializer *serializer)
{
    if (!serializer)
        return;
    g_clear_pointer(&serializer->reported, g_hash_table_unref);
    g_free(serializer);
}

/* The framework notifies a subscription only of instances it was given;
 * what is left to decide here is "once": the same withdrawal seen again
 * (a copy handed over twice) is skipped, a later withdrawal of an instance
 * declared and raised anew is reported again. */
int
wse_notification_serializer_handle_property(wse_notification_serializer *serializer,
                                            const event_notification *notification)
{
    g_return_val_if_fail(serializer != NULL, EVENT_PROPERTY_SKIP);
    if (!notification || !notification->declaration || !event_is_property(notification->declaration))
        return EVENT_PROPERTY_SKIP;
    const guint64 *last = static_cast<const guint64 *>(g_hash_table_lookup(serializer->reported, notification->instance_key));
    if (last && *last == notification->serial)
        return EVENT_PROPERTY_SKIP;
    g_hash_table_replace(serializer->reported, g_strdup(notification->instance_key),
                         g_memdup2(&notification->serial, sizeof notification->serial));
    return EVENT_PROPERTY_DELETED;
}
