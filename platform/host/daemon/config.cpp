/* The daemon's configuration: one GLib key file (config/wsd.conf documents
 * every key).  Read once, by main() on the start-up thread, before any other
 * thread runs; read-only afterwards.
 *
 * Relative paths in the file are taken from the file's own folder, so a
 * configuration and the files it names can move together.
 */
#include <string.h>

#include "daemon.h"

#define GROUP_DAEMON "Daemon"
#define GROUP_EVENTS "Events"
#define GROUP_CONSUMERS "Consumers"
#define GROUP_DEVICE "Device"

static char *
get_string(GKeyFile *file, const char *group, const char *key, const char *fallback)
{
    g_autofree char *value = g_key_file_get_string(file, group, key, NULL);
    if (value)
        g_strstrip(value);
    if (!value || !*value)
        return g_strdup(fallback);
    return g_steal_pointer(&value);
}

/* Turns a key file's read error into one that names the setting.
 * @local: (transfer full). */
static gboolean
refuse_value(GError *local, const char *group, const char *key, GError **error)
{
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s] %s: %s", group, key,
                local->message);
    g_error_free(local);
    return FALSE;
}

/* An integer setting; a value that is not an integer, or lies outside
 * [min, max], is refused rather than guessed at. */
static gboolean
get_int(GKeyFile *file, const char *group, const char *key, int fallback, int min, int max,
        int *out, GError **error)
{
    if (!g_key_file_has_key(file, group, key, NULL)) {
        *out = fallback;
        return TRUE;
    }
    GError *local = NULL;
    int value = g_key_file_get_integer(file, group, key, &local);
    if (local)
        return refuse_value(local, group, key, error);
    if (value < min || value > max) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                    "[%s] %s: %d is not within %d..%d", group, key, value, min, max);
        return FALSE;
    }
    *out = value;
    return TRUE;
}

static gboolean
get_bool(GKeyFile *file, const char *group, const char *key, gboolean fallback, gboolean *out,
         GError **error)
{
    if (!g_key_file_has_key(file, group, key, NULL)) {
        *out = fallback;
        return TRUE;
    }
    GError *local = NULL;
    gboolean value = g_key_file_get_boolean(file, group, key, &local);
    if (local)
        return refuse_value(local, group, key, error);
    *out = value;
    return TRUE;
}

/* Returns: (transfer full) @path made absolute against @base, or NULL for
 * an empty one. */
static char *
resolve_path(const char *base, const char *path)
{
    if (!path || !*path)
        return NULL;
    return g_canonicalize_filename(path, base);
}

static char *
get_path(GKeyFile *file, const char *group, const char *key, const char *base)
{
    g_autofree char *value = get_string(file, group, key, NULL);
    return resolve_path(base, value);
}

/* A list of texts; an absent key gives @fallback (may be NULL). */
static GPtrArray *
get_list(GKeyFile *file, const char *group, const char *key, const char *fallback)
{
    GPtrArray *list = g_ptr_array_new_with_free_func(g_free);
    g_auto(GStrv) values = g_key_file_get_string_list(file, group, key, NULL, NULL);
    for (char **v = values; v && *v; v++) {
        g_strstrip(*v);
        if (**v)
            g_ptr_array_add(list, g_strdup(*v));
    }
    if (list->len == 0 && fallback)
        g_ptr_array_add(list, g_strdup(fallback));
    return list;
}

gboolean
wsd_config_load(wsd_config *config, const char *path, GError **error)
{
    g_return_val_if_fail(config && path, FALSE);
    memset(config, 0, sizeof *config);

    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, error))
        return FALSE;

    g_autofree char *absolute = g_canonicalize_filename(path, NULL);
    g_autofree char *base = g_path_get_dirname(absolute);
    config->path = g_strdup(path);

    config->listen = get_list(file, GROUP_DAEMON, "Listen", "127.0.0.1:8080");

    int socket_timeout = 10;
    gboolean ok =
        get_int(file, GROUP_DAEMON, "WorkerThreads", 96, 1, 1024, &config->worker_threads, error) &&
        get_int(file, GROUP_DAEMON, "SocketTimeout", 10, 1, 3600, &socket_timeout, error) &&
        get_int(file, GROUP_DAEMON, "RecvTimeout", socket_timeout, 1, 3600, &config->recv_timeout, error) &&
        get_int(file, GROUP_DAEMON, "SendTimeout", socket_timeout, 1, 3600, &config->send_timeout, error) &&
        get_int(file, GROUP_DAEMON, "IdleTimeout", 30, 1, 3600, &config->idle_timeout, error) &&
        get_int(file, GROUP_DAEMON, "RequestTimeout", 30, 1, 3600, &config->request_timeout, error) &&
        get_int(file, GROUP_DAEMON, "MaxRequestSize", 1048576, 1024, 64 * 1048576,
                &config->max_request_bytes, error) &&
        get_int(file, GROUP_DAEMON, "MaxKeepAlive", 100, 1, 1000000, &config->max_keep_alive, error) &&
        get_int(file, GROUP_DAEMON, "ShutdownTimeout", 5, 1, 300, &config->shutdown_timeout, error) &&
        get_bool(file, GROUP_DAEMON, "AllowAnonymous", FALSE, &config->allow_anonymous, error) &&
        get_int(file, GROUP_DAEMON, "CreatedWindow", 300, 1, 86400, &config->created_window, error) &&
        get_bool(file, GROUP_EVENTS, "Simulator", FALSE, &config->simulator, error) &&
        get_int(file, GROUP_EVENTS, "SimulatorPeriod", 10, 1, 86400, &config->simulator_period, error) &&
        get_int(file, GROUP_CONSUMERS, "ConnectTimeout", 5, 1, 3600, &config->client_connect_timeout, error) &&
        get_int(file, GROUP_CONSUMERS, "SendTimeout", 5, 1, 3600, &config->client_send_timeout, error) &&
        get_int(file, GROUP_CONSUMERS, "RecvTimeout", 5, 1, 3600, &config->client_recv_timeout, error) &&
        get_bool(file, GROUP_CONSUMERS, "VerifyCertificates", TRUE,
                 &config->client_verify_certificates, error);
    if (!ok) {
        wsd_config_clear(config);
        return FALSE;
    }

    g_autoptr(GPtrArray) plugins = get_list(file, GROUP_DAEMON, "Plugins", NULL);
    config->plugins = g_ptr_array_new_with_free_func(g_free);
    for (guint i = 0; i < plugins->len; i++)
        g_ptr_array_add(config->plugins, resolve_path(base, static_cast<char *>(plugins->pdata[i])));

    config->limits_file = get_path(file, GROUP_DAEMON, "LimitsFile", base);
    config->users_file = get_path(file, GROUP_DAEMON, "UsersFile", base);
    config->client_ca_file = get_path(file, GROUP_CONSUMERS, "CAFile", base);
    config->declarations_file = get_path(file, GROUP_EVENTS, "Declarations", base);
    config->control_socket = get_path(file, GROUP_EVENTS, "ControlSocket", base);

    config->manufacturer = get_string(file, GROUP_DEVICE, "Manufacturer", "Example");
    config->model = get_string(file, GROUP_DEVICE, "Model", "Event device");
    config->firmware_version = get_string(file, GROUP_DEVICE, "FirmwareVersion", "1.0");
    config->serial_number = get_string(file, GROUP_DEVICE, "SerialNumber", "0");
    config->hardware_id = get_string(file, GROUP_DEVICE, "HardwareId", "1");
    config->scopes = get_list(file, GROUP_DEVICE, "Scopes", NULL);
    if (config->scopes->len == 0) {
        g_ptr_array_add(config->scopes, g_strdup("onvif://www.onvif.org/Profile/Streaming"));
        g_ptr_array_add(config->scopes, g_strdup("onvif://www.onvif.org/type/event"));
    }
    return TRUE;
}

void
wsd_config_set_listen(wsd_config *config, char **addresses)
{
    if (!addresses || !*addresses)
        return;
    g_ptr_array_set_size(config->listen, 0);
    for (char **a = addresses; *a; a++)
        g_ptr_array_add(config->listen, g_strdup(*a));
}

void
wsd_config_clear(wsd_config *config)
{
    g_clear_pointer(&config->path, g_free);
    g_clear_pointer(&config->listen, g_ptr_array_unref);
    g_clear_pointer(&config->plugins, g_ptr_array_unref);
    g_clear_pointer(&config->limits_file, g_free);
    g_clear_pointer(&config->users_file, g_free);
    g_clear_pointer(&config->client_ca_file, g_free);
    g_clear_pointer(&config->declarations_file, g_free);
    g_clear_pointer(&config->control_socket, g_free);
    g_clear_pointer(&config->manufacturer, g_free);
    g_clear_pointer(&config->model, g_free);
    g_clear_pointer(&config->firmware_version, g_free);
    g_clear_pointer(&config->serial_number, g_free);
    g_clear_pointer(&config->hardware_id, g_free);
    g_clear_pointer(&config->scopes, g_ptr_array_unref);
}
