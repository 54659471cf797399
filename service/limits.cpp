/* The two limits of the service, read from the framework's key file on every
 * use so that an edited file takes effect at the next call.
 *
 * The file is "/etc/sysconfig/tarn-framework.conf" unless the environment
 * names another in TEV_LIMITS_FILE (the daemon sets it from its
 * configuration; tests point it at a temporary file).  The log lines name
 * the file in use.
 */
#include <glib.h>

#include "tev/service.h"

#define TEV_LIMITS_FILE_DEFAULT "/etc/sysconfig/tarn-framework.conf"
#define TEV_LIMITS_GROUP "Onvif"
#define TEV_LIMIT_DEFAULT 64

const char *
tev_limits_file(void)
{
    const char *path = g_getenv("TEV_LIMITS_FILE");
    return path && *path ? path : TEV_LIMITS_FILE_DEFAULT;
}

/* One reader for both keys; @what names the limit in the log lines. */
static int
tev_read_limit(const char *key, const char *what)
{
    const char *path = tev_limits_file();
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    GError *error = NULL;
    int result = TEV_LIMIT_DEFAULT;

    if (!g_key_file_load_from_file(key_file, path, G_KEY_FILE_NONE, &error)) {
        g_info("%sFailed to load %s, use default %s limit: %s", "", path,
              what, error->message);
    } else {
        int value = g_key_file_get_integer(key_file, TEV_LIMITS_GROUP, key, &error);
        if (error)
            g_info("%sFailed to read %s limit, use default: %s", "", what,
                  error->message);
        else
            result = value;
    }
    g_clear_error(&error);
    return result;
}

int
tev_get_message_queue_limit(void)
{
    return tev_read_limit("EventMessagesQueueLimit", "message queue");
}

int
tev_get_subscriptions_limit(void)
{
    return tev_read_limit("EventSubscriptionsLimit", "subscriptions");
}
