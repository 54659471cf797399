/* The registry: the broker entries a client configured, each with its
 * connection, in the order they were added, and the settings they run
 * with.
 *
 * registry.lock guards entries, connections and running; taken by the
 * operations (worker threads) and by start and stop.  A connection is made
 * under the lock; one that goes (replaced, deleted, at the stop) is freed
 * after the lock is released, because its DISCONNECT takes a while.
 */
#include <string.h>

#include "broker_internal.h"
#include "wsd.h"
#include "tev/host.h"

G_DEFINE_QUARK(event-broker-error-quark, event_broker_error)

static struct {
    GMutex lock;
    gboolean running;
    event_broker_settings settings;   /* texts owned below */
    char *state_file;
    char *ca_file;
    event_consumer *consumer;
    GPtrArray *entries;               /* event_broker_entry *, owned */
    GPtrArray *connections;           /* event_broker_connection *, owned, same index */
} registry;

static int
find_locked(const char *address)
{
    for (guint i = 0; registry.entries && i < registry.entries->len; i++)
        if (strcmp(static_cast<event_broker_entry *>(registry.entries->pdata[i])->address, address) == 0)
            return (int)i;
    return -1;
}

gboolean
event_broker_start(const event_broker_settings *settings, GError **error)
{
    g_return_val_if_fail(settings != NULL, FALSE);
    if (settings->state_file)
        wsd_state_file_remove_temporaries(settings->state_file);
    gboolean older_form = FALSE;
    g_autoptr(GPtrArray) loaded = event_broker_state_load(settings->state_file, &older_form, error);
    if (!loaded)
        return FALSE;
    /* A file of the older form gets its check now, not at the next change. */
    if (older_form) {
        g_autoptr(GError) local = NULL;
        if (!event_broker_state_save(settings->state_file, loaded, &local))
            g_warning("%s", local->message);
        else
            g_message("broker state file %s: written again with its check", settings->state_file);
    }
    /* Every stored filter must still parse before anything connects. */
    g_autoptr(GPtrArray) expressions = g_ptr_array_new();
    for (guint i = 0; i < loaded->len; i++) {
        const event_broker_entry *entry = static_cast<const event_broker_entry *>(loaded->pdata[i]);
        subscribe_expression *expression = event_broker_filter_expression(entry->publish_filter);
        if (!expression) {
            for (guint j = 0; j < expressions->len; j++)
                subscribe_expression_free(static_cast<subscribe_expression *>(expressions->pdata[j]));
            g_set_error(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_STATE_FILE,
                        "broker state file %s: the PublishFilter of %s is refused", settings->state_file,
                        entry->address);
            return FALSE;
        }
        g_ptr_array_add(expressions, expression);
    }

    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
    registry.settings = *settings;
    registry.state_file = g_strdup(settings->state_file);
    registry.ca_file = g_strdup(settings->ca_file);
    registry.settings.state_file = registry.state_file;
    registry.settings.ca_file = registry.ca_file;
    registry.consumer = event_consumer_new("event-broker");
    registry.entries = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_broker_entry_free));
    registry.connections = g_ptr_array_new();
    for (guint i = 0; i < loaded->len; i++) {
        event_broker_entry *entry = static_cast<event_broker_entry *>(loaded->pdata[i]);
        g_ptr_array_add(registry.connections,
                        event_broker_connection_new(entry, static_cast<subscribe_expression *>(expressions->pdata[i]),
                                                    registry.consumer, &registry.settings));
        g_ptr_array_add(registry.entries, event_broker_entry_copy(entry));
    }
    registry.running = TRUE;
    if (registry.entries->len)
        g_message("event brokers: %u from %s", registry.entries->len, registry.state_file);
    return TRUE;
}

gboolean
event_broker_running(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
    return registry.running;
}

void
event_broker_stop(void)
{
    GPtrArray *connections;
    event_consumer *consumer;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
        if (!registry.running)
            return;
        registry.running = FALSE;
        connections = g_steal_pointer(&registry.connections);
        consumer = g_steal_pointer(&registry.consumer);
        g_clear_pointer(&registry.entries, g_ptr_array_unref);
    }
    for (guint i = 0; i < connections->len; i++)
        event_broker_connection_free(static_cast<event_broker_connection *>(connections->pdata[i]));
    g_ptr_array_unref(connections);
    event_consumer_free(consumer);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
    g_clear_pointer(&registry.state_file, g_free);
    g_clear_pointer(&registry.ca_file, g_free);
}

int
event_broker_registry_max(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
    return registry.settings.max_brokers;
}

/* The entries as they would be with @entry at @index (-1: appended):
 * borrowed pointers, for the state file. */
static GPtrArray *
entries_with(event_broker_entry *entry, int index, int removed)
{
    GPtrArray *out = g_ptr_array_new();
    for (guint i = 0; i < registry.entries->len; i++) {
        if ((int)i == removed)
            continue;
        g_ptr_array_add(out, (int)i == index ? entry : registry.entries->pdata[i]);
    }
    if (entry && index < 0)
        g_ptr_array_add(out, entry);
    return out;
}

event_broker_put_result
event_broker_registry_put(event_broker_entry *entry, subscribe_expression *expression, GError **error)
{
    event_broker_connection *old = NULL;
    event_broker_put_result result;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
        if (!registry.running) {
            g_set_error(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_STATE_FILE, "the event broker is stopped");
            result = EVENT_BROKER_PUT_FAILED;
            goto refused;
        }
        int index = find_locked(entry->address);
        if (index < 0 && (int)registry.entries->len >= registry.settings.max_brokers) {
            result = EVENT_BROKER_PUT_TOO_MANY;
            goto refused;
        }
        g_autoptr(GPtrArray) future = entries_with(entry, index, -1);
        if (!event_broker_state_save(registry.state_file, future, error)) {
            result = EVENT_BROKER_PUT_FAILED;
            goto refused;
        }
        event_broker_connection *connection =
            event_broker_connection_new(entry, expression, registry.consumer, &registry.settings);
        if (index < 0) {
            g_ptr_array_add(registry.entries, entry);
            g_ptr_array_add(registry.connections, connection);
            result = EVENT_BROKER_PUT_ADDED;
        } else {
            event_broker_entry_free(static_cast<event_broker_entry *>(registry.entries->pdata[index]));
            registry.entries->pdata[index] = entry;
            old = static_cast<event_broker_connection *>(registry.connections->pdata[index]);
            registry.connections->pdata[index] = connection;
            result = EVENT_BROKER_PUT_REPLACED;
        }
        g_autofree char *shown = wsd_log_text(entry->address, 0);
        g_message("event broker %s %s", shown, result == EVENT_BROKER_PUT_ADDED ? "added" : "changed");
    }
    event_broker_connection_free(old);
    return result;

refused:
    event_broker_entry_free(entry);
    subscribe_expression_free(expression);
    return result;
}

gboolean
event_broker_registry_remove(const char *address, GError **error)
{
    event_broker_connection *old;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
        int index = registry.running ? find_locked(address) : -1;
        if (index < 0)
            return FALSE;
        g_autoptr(GPtrArray) future = entries_with(NULL, -1, index);
        if (!event_broker_state_save(registry.state_file, future, error))
            return FALSE;
        g_ptr_array_remove_index(registry.entries, (guint)index);
        old = static_cast<event_broker_connection *>(g_ptr_array_steal_index(registry.connections, (guint)index));
    }
    g_autofree char *shown = wsd_log_text(address, 0);
    g_message("event broker %s deleted", shown);
    event_broker_connection_free(old);
    return TRUE;
}

static void
listing_free(event_broker_listing *listing)
{
    event_broker_entry_free(listing->entry);
    g_free(listing);
}

GPtrArray *
event_broker_registry_list(const char *address)
{
    GPtrArray *out = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(listing_free));
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&registry.lock);
    for (guint i = 0; registry.running && i < registry.entries->len; i++) {
        const event_broker_entry *entry = static_cast<const event_broker_entry *>(registry.entries->pdata[i]);
        if (address && strcmp(entry->address, address) != 0)
            continue;
        event_broker_listing *listing = g_new0(event_broker_listing, 1);
        listing->entry = event_broker_entry_copy(entry);
        event_broker_connection *connection = static_cast<event_broker_connection *>(registry.connections->pdata[i]);
        listing->status = event_broker_connection_status(connection);
        listing->published = event_broker_connection_published(connection);
        g_ptr_array_add(out, listing);
    }
    return out;
}

/* ---- the operator's view ----------------------------------------------------- */

static void
summary_free(event_broker_summary *summary)
{
    g_free(summary->address);
    g_free(summary->topic_prefix);
    g_free(summary);
}

GPtrArray *
event_broker_list_summaries(void)
{
    GPtrArray *out = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(summary_free));
    g_autoptr(GPtrArray) listings = event_broker_registry_list(NULL);
    for (guint i = 0; i < listings->len; i++) {
        const event_broker_listing *listing = static_cast<const event_broker_listing *>(listings->pdata[i]);
        event_broker_summary *summary = g_new0(event_broker_summary, 1);
        summary->address = g_strdup(listing->entry->address);
        summary->topic_prefix = g_strdup(listing->entry->topic_prefix);
        summary->status = event_broker_status_text(listing->status);
        summary->published = listing->published;
        g_ptr_array_add(out, summary);
    }
    return out;
}

gboolean
event_broker_remove(const char *address, GError **error)
{
    return address && event_broker_registry_remove(address, error);
}
