/* The state file: the broker entries, so that they survive a restart.
 *
 * A GLib key file, one group per entry ("Broker1", "Broker2", ...; an
 * Address may hold characters a group name cannot).  It holds the brokers'
 * passwords, which the device needs in the clear to log in, so it is
 * written readable by its owner only, and atomically (a new file renamed
 * over the old one): a stop in the middle leaves the old file or the new.
 * It closes with a checksum record (libwsd's state files, state_file.cpp),
 * so a file cut short or altered is refused rather than read as fewer or
 * shorter entries.
 *
 * Read at start on the start-up thread; written by AddEventBroker and
 * DeleteEventBroker on a worker thread, under the registry's lock.
 */
#include <errno.h>
#include <string.h>

#include "broker_internal.h"
#include "wsd.h"

#define KEY_ADDRESS "Address"
#define KEY_TOPIC_PREFIX "TopicPrefix"
#define KEY_USER_NAME "UserName"
#define KEY_PASSWORD "Password"
#define KEY_CERTIFICATE_ID "CertificateID"
#define KEY_PUBLISH_FILTER "PublishFilter"
#define KEY_QOS "QoS"

static gboolean
refuse(GError **error, const char *path, const char *group, const char *why)
{
    g_set_error(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_STATE_FILE,
                "broker state file %s: [%s] %s", path, group, why);
    return FALSE;
}

static char *
optional_string(GKeyFile *file, const char *group, const char *key)
{
    return g_key_file_has_key(file, group, key, NULL) ? g_key_file_get_string(file, group, key, NULL)
                                                      : NULL;
}

/* Returns: (transfer full) the entry of @group, or NULL with @error. */
static event_broker_entry *
load_entry(GKeyFile *file, const char *path, const char *group, GError **error)
{
    g_autoptr(event_broker_entry) entry = event_broker_entry_new();
    entry->address = optional_string(file, group, KEY_ADDRESS);
    event_broker_address address;
    g_autoptr(GError) local = NULL;
    if (!event_broker_address_parse(entry->address, &address, &local)) {
        refuse(error, path, group, local->message);
        return NULL;
    }
    event_broker_address_clear(&address);
    entry->topic_prefix = optional_string(file, group, KEY_TOPIC_PREFIX);
    if (!entry->topic_prefix || !*entry->topic_prefix) {
        refuse(error, path, group, "no TopicPrefix");
        return NULL;
    }
    entry->user_name = optional_string(file, group, KEY_USER_NAME);
    entry->password = optional_string(file, group, KEY_PASSWORD);
    entry->certificate_id = optional_string(file, group, KEY_CERTIFICATE_ID);
    /* An entry whose client gave no QoS keeps none. */
    int qos = g_key_file_has_key(file, group, KEY_QOS, NULL) ? g_key_file_get_integer(file, group, KEY_QOS, &local)
                                                            : -1;
    if (local || qos < -1 || qos > 2) {
        refuse(error, path, group, "QoS is not 0, 1 or 2");
        return NULL;
    }
    entry->qos = qos;
    g_autofree char *filter = optional_string(file, group, KEY_PUBLISH_FILTER);
    if (filter) {
        entry->publish_filter = g_variant_parse(G_VARIANT_TYPE("a(sssa(sss))"), filter, NULL, NULL, &local);
        if (!entry->publish_filter) {
            refuse(error, path, group, "PublishFilter does not parse");
            return NULL;
        }
        g_variant_ref_sink(entry->publish_filter);
    }
    return g_steal_pointer(&entry);
}

GPtrArray *
event_broker_state_load(const char *path, gboolean *older_form, GError **error)
{
    g_autoptr(GPtrArray) entries =
        g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_broker_entry_free));
    if (older_form)
        *older_form = FALSE;
    if (!path)
        return g_steal_pointer(&entries);
    gsize length = 0;
    g_autoptr(GError) local = NULL;
    g_autofree char *text = wsd_state_file_read(path, &length, older_form, &local);
    if (!text) {
        if (g_error_matches(local, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            return g_steal_pointer(&entries);
        if (g_error_matches(local, WSD_STATE_FILE_ERROR, WSD_STATE_FILE_DAMAGED))
            g_set_error(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_STATE_FILE, "broker state file %s",
                        local->message);
        else
            g_set_error(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_STATE_FILE,
                        "broker state file %s cannot be read: %s", path, local->message);
        return NULL;
    }
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_data(file, text, length, G_KEY_FILE_NONE, &local)) {
        g_set_error(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_STATE_FILE,
                    "broker state file %s is damaged: %s", path, local->message);
        return NULL;
    }
    g_auto(GStrv) groups = g_key_file_get_groups(file, NULL);
    for (char **group = groups; *group; group++) {
        event_broker_entry *entry = load_entry(file, path, *group, error);
        if (!entry)
            return NULL;
        for (guint i = 0; i < entries->len; i++)
            if (strcmp(static_cast<event_broker_entry *>(entries->pdata[i])->address, entry->address) == 0) {
                event_broker_entry_free(entry);
                refuse(error, path, *group, "an Address that another entry has");
                return NULL;
            }
        g_ptr_array_add(entries, entry);
    }
    return g_steal_pointer(&entries);
}

gboolean
event_broker_state_save(const char *path, const GPtrArray *entries, GError **error)
{
    if (!path)
        return TRUE;
    g_autoptr(GKeyFile) file = g_key_file_new();
    for (guint i = 0; i < entries->len; i++) {
        const event_broker_entry *entry = static_cast<const event_broker_entry *>(entries->pdata[i]);
        g_autofree char *group = g_strdup_printf("Broker%u", i + 1);
        g_key_file_set_string(file, group, KEY_ADDRESS, entry->address);
        g_key_file_set_string(file, group, KEY_TOPIC_PREFIX, entry->topic_prefix);
        if (entry->user_name)
            g_key_file_set_string(file, group, KEY_USER_NAME, entry->user_name);
        if (entry->password)
            g_key_file_set_string(file, group, KEY_PASSWORD, entry->password);
        if (entry->certificate_id)
            g_key_file_set_string(file, group, KEY_CERTIFICATE_ID, entry->certificate_id);
        if (entry->qos >= 0)
            g_key_file_set_integer(file, group, KEY_QOS, entry->qos);
        if (entry->publish_filter) {
            g_autofree char *filter = g_variant_print(entry->publish_filter, FALSE);
            g_key_file_set_string(file, group, KEY_PUBLISH_FILTER, filter);
        }
    }
    gsize length = 0;
    g_autofree char *text = g_key_file_to_data(file, &length, NULL);
    g_autoptr(GError) local = NULL;
    if (!wsd_state_file_write(path, text, (gssize)length, &local)) {
        g_set_error(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_STATE_FILE,
                    "broker state file %s cannot be written: %s", path, local->message);
        return FALSE;
    }
    return TRUE;
}
