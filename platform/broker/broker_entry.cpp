/* A broker entry: what AddEventBroker configured, as the registry, the
 * state file and the connection keep it.  Plain data; each holder owns its
 * own copy.
 */
#include "broker_internal.h"

event_broker_entry *
event_broker_entry_new(void)
{
    return g_new0(event_broker_entry, 1);
}

event_broker_entry *
event_broker_entry_copy(const event_broker_entry *entry)
{
    event_broker_entry *copy = event_broker_entry_new();
    copy->address = g_strdup(entry->address);
    copy->topic_prefix = g_strdup(entry->topic_prefix);
    copy->user_name = g_strdup(entry->user_name);
    copy->password = g_strdup(entry->password);
    copy->certificate_id = g_strdup(entry->certificate_id);
    copy->publish_filter = entry->publish_filter ? g_variant_ref(entry->publish_filter) : NULL;
    copy->qos = entry->qos;
    return copy;
}

void
event_broker_entry_free(event_broker_entry *entry)
{
    if (!entry)
        return;
    g_free(entry->address);
    g_free(entry->topic_prefix);
    g_free(entry->user_name);
    g_free(entry->password);
    g_free(entry->certificate_id);
    if (entry->publish_filter)
        g_variant_unref(entry->publish_filter);
    g_free(entry);
}
