/* wsd: the web-services daemon.
 *
 * main() runs on the start-up thread, which afterwards only waits for
 * signals (blocked in every thread, taken with sigwait): SIGHUP reloads
 * what can change while running (reload.cpp); SIGINT or SIGTERM stops.
 *
 * Start, in this order (start()):
 *   1. configuration (checked, unknown keys warned about), log level,
 *      limits file;
 *   2. event framework and declarations;
 *   3. subscription caps, access (users), push consumers' client settings
 *      and address policy, device service;
 *   4. plug-ins and their registrations, the event service's table and
 *      user data;
 *   5. the MQTT event broker and the event store (beside the event
 *      service only);
 *   6. the main loop's thread;
 *   7. event sources: the control socket (with the live view), the
 *      simulator and the vital signs;
 *   8. the console (its thread), listeners, workers and the front;
 *   9. WS-Discovery (Hello), once the device listens.
 * The broker, discovery and systemd's notification are built only with
 * WSD_WITH_BROKER, WSD_WITH_DISCOVERY and WSD_WITH_SYSTEMD; without one,
 * its settings are warned about and the daemon starts without it.
 * Stop (stop()):
 *   1. WS-Discovery says Bye and stops;
 *   2. stop accepting and reading requests; idle connections close;
 *   3. end the subscriptions that have a reader (PullMessages in flight,
 *      push senders) through the event service's own Unsubscribe, while
 *      the main loop keeps running their finalisation, until every worker
 *      and sender is done or ShutdownTimeout passes; then the front and
 *      workers are joined, and the console ends its streams;
 *   4. stop the event sources and the main loop;
 *   5. the event broker sends DISCONNECT to every broker; the event store
 *      commits what it took and closes;
 *   6. free the event service's user data, then its table — only when no
 *      worker and no sender is left, as either may still use them;
 *   7. stop the event framework and unload the plug-ins.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if WSD_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "wsd.h"
#include "config.h"
#include "reload.h"
#include "log.h"
#include "plugin.h"
#include "event_service.h"
#include "push_senders.h"
#include "device_service.h"
#include "live_view.h"
#include "front.h"
#include "daemon_error.h"
#if WSD_WITH_BROKER
#include "event_broker.h"
#endif
#include "event_store.h"
#if WSD_WITH_DISCOVERY
#include "discovery.h"
#endif
#include "console.h"
#include "eventfw.h"
#include "vitals.h"

G_DEFINE_QUARK(wsd-daemon-error-quark, wsd_daemon_error)

/* ---- the main loop ------------------------------------------------------------ */

static GMainLoop *main_loop;
static GThread *main_loop_thread;

static gpointer
main_loop_main(gpointer data)
{
    g_main_loop_run(main_loop);
    return NULL;
}

static gboolean
quit_main_loop(gpointer data)
{
    g_main_loop_quit(main_loop);
    return G_SOURCE_REMOVE;
}

/* Quits after whatever is pending at a higher priority, so removals already
 * scheduled (finalisation is an idle callback) run first. */
static void
stop_main_loop(void)
{
    if (!main_loop_thread)
        return;
    g_idle_add_full(G_PRIORITY_LOW, quit_main_loop, NULL, NULL);
    g_thread_join(g_steal_pointer(&main_loop_thread));
    g_clear_pointer(&main_loop, g_main_loop_unref);
}

/* ---- start and stop ------------------------------------------------------------- */

static gboolean
start_event_sources(const wsd_config *config, GError **error)
{
    if (config->control_socket) {
        wsd_live_view_start();
        if (!event_control_start(config->control_socket, error))
            return FALSE;
        g_message("control socket %s", config->control_socket);
    }
    if (config->simulator) {
        if (!event_simulator_start(config->simulator_period, error))
            return FALSE;
        g_message("simulator on, one scenario step every %d s", config->simulator_period);
    }
    if (config->vitals) {
        wsd_vitals_settings settings = {};
        settings.state_directory = config->state_directory;
        settings.usage_step = config->vitals_usage_step;
        if (!wsd_vitals_start(&settings, error))
            return FALSE;
        g_message("vital signs on, processor usage raised in steps of %d%%", config->vitals_usage_step);
    }
    return TRUE;
}

static void
stop_event_sources(void)
{
    wsd_vitals_stop();
    event_simulator_stop();
    event_control_stop();
    wsd_live_view_stop();
}

/* Step 2 of the stop: returns TRUE when no worker and no sender is left. */
static gboolean
end_readers(const wsd_config *config)
{
    gint64 deadline = g_get_monotonic_time() + (gint64)config->shutdown_timeout * G_TIME_SPAN_SECOND;
    for (;;) {
        /* Each round also catches a reader or a subscription that a request
         * still in flight made after the previous round. */
        wsd_readers_end_all();
        gint64 now = g_get_monotonic_time();
        gint64 round = MIN(deadline, now + 50 * G_TIME_SPAN_MILLISECOND);
        int senders = wsd_push_senders_stop(round);
        int connections = wsd_server_active_connections();
        if (senders == 0 && connections == 0)
            return TRUE;
        if (g_get_monotonic_time() >= deadline) {
            g_warning("stop: %d connection(s) and %d push sender(s) still busy after %d s",
                      connections, senders, config->shutdown_timeout);
            return FALSE;
        }
        if (senders == 0)
            g_usleep(20 * 1000);
    }
}

static gboolean
write_pidfile(const char *path, GError **error)
{
    g_autofree char *text = g_strdup_printf("%ld\n", (long)getpid());
    return g_file_set_contents(path, text, -1, error);
}

/* What a configuration holds that the daemon ignores or does without:
 * logged at start, before anything else runs. */
static void
warn_config(const wsd_config *config)
{
    for (guint i = 0; i < config->unknown_keys->len; i++)
        g_warning("%s: %s: unknown key, ignored", config->path,
                  static_cast<const char *>(config->unknown_keys->pdata[i]));
    g_autoptr(GPtrArray) missing = wsd_config_check_files(config, TRUE);
    for (guint i = 0; i < missing->len; i++)
        g_warning("%s: %s", config->path, static_cast<const char *>(missing->pdata[i]));
}

/* wsd --check-config FILE: every problem on stderr, one a line, each naming
 * its setting; 0 when there is none, 1 otherwise. */
static int
check_config(const char *path)
{
    wsd_config config;
    g_autoptr(GError) error = NULL;
    if (!wsd_config_load(&config, path, &error)) {
        g_auto(GStrv) lines = g_strsplit(error->message, "\n", -1);
        for (char **line = lines; *line; line++)
            g_printerr("%s: %s\n", path, *line);
        return 1;
    }
    int problems = 0;
    for (guint i = 0; i < config.unknown_keys->len; i++, problems++)
        g_printerr("%s: %s: unknown key\n", path, static_cast<const char *>(config.unknown_keys->pdata[i]));
    for (gboolean warn_only : {gboolean(FALSE), gboolean(TRUE)}) {
        g_autoptr(GPtrArray) missing = wsd_config_check_files(&config, warn_only);
        for (guint i = 0; i < missing->len; i++, problems++)
            g_printerr("%s: %s\n", path, static_cast<const char *>(missing->pdata[i]));
    }
    wsd_config_clear(&config);
    if (problems > 0)
        return 1;
    g_print("%s: configuration OK\n", path);
    return 0;
}

/* Tells systemd (Type=notify) how the service is. */
static void
notify_service_manager(const char *state)
{
#if WSD_WITH_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

/* The MQTT event broker, on the event service's address: only beside an
 * event service. */
static gboolean
start_event_broker(const wsd_config *config, GError **error)
{
    if (!config->broker)
        return TRUE;
#if !WSD_WITH_BROKER
    g_warning("[EventBroker] Enabled: this wsd is built without the event broker; ignored");
    return TRUE;
#else
    if (!wsd_event_service_running()) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "[EventBroker] Enabled needs the event service plug-in");
        return FALSE;
    }
    /* The entries live in the state folder unless a file of their own is set. */
    g_autofree char *in_state_directory =
        config->state_directory ? g_build_filename(config->state_directory, WSD_BROKER_STATE_NAME, NULL) : NULL;
    event_broker_settings settings = {};
    settings.state_file = config->broker_state_file ? config->broker_state_file
                          : in_state_directory     ? in_state_directory
                                                   : WSD_BROKER_STATE_FILE;
    settings.max_brokers = config->broker_max;
    settings.queue_limit = config->broker_queue_limit;
    settings.retry_max_seconds = config->broker_retry_max;
    settings.connect_timeout = config->broker_connect_timeout;
    settings.verify_certificates = config->broker_verify_certificates;
    settings.ca_file = config->broker_ca_file;
    settings.mqtt_version = g_strcmp0(config->broker_mqtt_version, "5") == 0 ? 5 : 4;
    settings.keep_alive = config->broker_keep_alive;
    settings.backoff_reset_seconds = config->broker_backoff_reset;
    if (!event_broker_start(&settings, error))
        return FALSE;
    if (!config->broker_verify_certificates)
        g_warning("[EventBroker] VerifyCertificates is off: mqtts and wss brokers are not authenticated");
    g_message("event broker on, entries kept in %s", settings.state_file);
    return TRUE;
#endif
}

/* `wsd-event storage`: the event store's file, counters and oldest event. */
static char *
command_storage(int argc, char **argv, gpointer data)
{
    g_autofree char *line = event_store_status_line();
    return g_strdup_printf("ok %s", line);
}

/* The commands of a part this daemon does not run: @data (a static text)
 * says why, and the tool exits with the daemon's refusal. */
static char *
command_part_off(int argc, char **argv, gpointer data)
{
    return g_strdup_printf("error %s", static_cast<const char *>(data));
}

/* The event store, on the event service's address (Seek): only beside an
 * event service. */
static gboolean
start_event_store(const wsd_config *config, GError **error)
{
    if (!config->store) {
        event_control_set_command("storage", command_part_off,
                                  const_cast<char *>("the event store is not enabled in this daemon "
                                                     "([EventStorage] Enabled)"));
        return TRUE;
    }
    if (!wsd_event_service_running()) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "[EventStorage] Enabled needs the event service plug-in");
        return FALSE;
    }
    g_autofree char *in_state_directory =
        config->state_directory ? g_build_filename(config->state_directory, WSD_STORE_NAME, NULL) : NULL;
    event_store_settings settings = {};
    settings.path = config->store_path ? config->store_path : in_state_directory ? in_state_directory : WSD_STORE_FILE;
    settings.max_bytes = (gint64)config->store_max_size * 1048576;
    settings.max_age_seconds = config->store_max_age;
    settings.commit_interval_ms = config->store_commit_interval;
    if (!event_store_start(&settings, error))
        return FALSE;
    event_control_set_command("storage", command_storage, NULL);
    g_message("event store on, events kept in %s (at most %d MiB, %d s)", settings.path,
              config->store_max_size, config->store_max_age);
    return TRUE;
}

static gboolean start_discovery(const wsd_config *config, GError **error);

/* The console and /metrics, served by the front once it listens. */
static void
start_console(const wsd_config *config)
{
    if (!config->console)
        return;
    wsd_console_settings settings = {};
    settings.max_streams = config->console_max_streams;
    settings.stream_queue = config->console_stream_queue;
    settings.metrics_access = config->metrics_access;
    settings.discovery_mode = config->discovery ? config->discovery_mode : NULL;
    wsd_console_start(&settings);
}

static gboolean
start(const wsd_config *config, GError **error)
{
    if (config->limits_file)
        g_setenv("TEV_LIMITS_FILE", config->limits_file, TRUE);

    event_framework_init();
    if (!wsd_declarations_load(config->declarations_file, NULL, error))
        return FALSE;

    wsd_subscription_caps caps = {config->max_subscription_lifetime, config->max_pull_timeout,
                                  config->account_subscriptions_share};
    wsd_subscription_caps_configure(&caps);
    wsd_access_settings access = {config->users_file, config->allow_anonymous, config->created_window};
    if (!wsd_access_configure(&access, error))
        return FALSE;
    if (config->allow_anonymous)
        g_warning("AllowAnonymous is set: every operation is open to everybody; "
                  "never use this on a device that a network can reach");
    wsd_client_set_timeouts(config->client_connect_timeout, config->client_send_timeout,
                            config->client_recv_timeout);
    wsd_client_set_tls(config->client_verify_certificates, config->client_ca_file);
    if (!config->client_verify_certificates)
        g_warning("VerifyCertificates is off: https consumers are not authenticated");
    {
        g_autoptr(GPtrArray) networks = g_ptr_array_new();
        for (guint i = 0; config->client_allowed_networks && i < config->client_allowed_networks->len; i++)
            g_ptr_array_add(networks, config->client_allowed_networks->pdata[i]);
        g_ptr_array_add(networks, NULL);
        GError *local = NULL;
        if (!wsd_consumer_policy_set(config->client_max_address_length,
                                     reinterpret_cast<const char *const *>(networks->pdata), &local)) {
            g_set_error(error, WSD_DAEMON_ERROR, 0, "[Consumers] AllowedNetworks: %s", local->message);
            g_error_free(local);
            return FALSE;
        }
    }
    wsd_device_configure(config);

    if (!wsd_plugins_load(config, error))
        return FALSE;
    wsd_services_run_registrations();
    if (!wsd_event_service_start(error))
        return FALSE;
    if (!start_event_broker(config, error))
        return FALSE;
    if (!start_event_store(config, error))
        return FALSE;

    main_loop = g_main_loop_new(NULL, FALSE);
    wsd_log_repeats_start(config->queue_full_log_interval);
    main_loop_thread = g_thread_new("main loop", main_loop_main, NULL);

    if (!start_event_sources(config, error))
        return FALSE;
    start_console(config);
    if (!wsd_server_start(config, error))
        return FALSE;
    return start_discovery(config, error);
}

#if WSD_WITH_DISCOVERY
/* Clients find the device once it listens; it says Bye before it stops. */
static char *
command_discovery(int argc, char **argv, gpointer data)
{
    wsd_discovery_counters c;
    wsd_discovery_get_counters(&c);
    return g_strdup_printf("ok endpoint=%s received=%" G_GUINT64_FORMAT " probes_answered=%" G_GUINT64_FORMAT
                           " resolves_answered=%" G_GUINT64_FORMAT " not_matched=%" G_GUINT64_FORMAT
                           " malformed=%" G_GUINT64_FORMAT " oversized=%" G_GUINT64_FORMAT
                           " over_rate=%" G_GUINT64_FORMAT " off_link=%" G_GUINT64_FORMAT,
                           wsd_discovery_endpoint() ? wsd_discovery_endpoint() : "-", c.received,
                           c.probes_answered, c.resolves_answered, c.not_matched, c.malformed, c.oversized,
                           c.over_rate, c.off_link);
}

#endif

static gboolean
start_discovery(const wsd_config *config, GError **error)
{
#if !WSD_WITH_DISCOVERY
    event_control_set_command("discovery", command_part_off,
                              const_cast<char *>("WS-Discovery is not in this daemon (built without it)"));
    if (config->discovery)
        g_warning("[Discovery] Enabled: this wsd is built without WS-Discovery; ignored");
    return TRUE;
#else
    if (!config->discovery) {
        event_control_set_command("discovery", command_part_off,
                                  const_cast<char *>("WS-Discovery is not enabled in this daemon ([Discovery] Enabled)"));
        return TRUE;
    }
    g_autoptr(GPtrArray) scopes = g_ptr_array_new();
    for (guint i = 0; config->scopes && i < config->scopes->len; i++)
        g_ptr_array_add(scopes, config->scopes->pdata[i]);
    g_ptr_array_add(scopes, NULL);
    wsd_discovery_settings settings = {};
    settings.discoverable = g_strcmp0(config->discovery_mode, "NonDiscoverable") != 0;
    settings.port = config->discovery_port;
    settings.state_directory = config->state_directory;
    settings.scopes = reinterpret_cast<char **>(scopes->pdata);
    settings.http_port = wsd_server_port();
    settings.device_path = WSD_DEVICE_SERVICE_PATH;
    settings.max_answers_per_second = (guint)config->discovery_max_answers;
    settings.max_answers_per_sender = (guint)config->discovery_max_answers_per_sender;
    if (!wsd_discovery_start(&settings, error))
        return FALSE;
    event_control_set_command("discovery", command_discovery, NULL);
    return TRUE;
#endif
}

static void
stop_discovery(void)
{
    event_control_set_command("discovery", NULL, NULL);
#if WSD_WITH_DISCOVERY
    wsd_discovery_stop();
#endif
}

/* Returns FALSE when a worker or sender was still busy at the deadline. */
static gboolean
stop(const wsd_config *config)
{
    stop_discovery();
    wsd_server_stop_accepting();
    gboolean quiet = end_readers(config);
    if (quiet)
        wsd_server_join();
    wsd_console_stop();
    stop_event_sources();
    stop_main_loop();
    /* DISCONNECT to every broker; an operation still running finds the
     * broker stopped. */
#if WSD_WITH_BROKER
    event_broker_stop();
#endif
    /* What the store took is committed before the framework stops. */
    event_control_set_command("storage", NULL, NULL);
    event_store_stop();
    if (!quiet) {
        /* A worker or sender may still hold the table: leave it, and the
         * plug-in's code, to the end of the process. */
        g_warning("stop: the event service's table is left in place");
        return FALSE;
    }
    wsd_event_service_stop();
    wsd_declarations_forget();
    event_framework_shutdown();
    wsd_plugins_unload();
    wsd_services_clear();
    return TRUE;
}

int
main(int argc, char **argv)
{
    wsd_log_init();

    g_autofree char *config_path = NULL;
    g_auto(GStrv) listen = NULL;
    g_autofree char *pidfile = NULL;
    g_autofree char *check_path = NULL;
    gboolean version = FALSE;
    GOptionEntry entries[] = {
        {"config", 'c', 0, G_OPTION_ARG_FILENAME, &config_path, "Configuration file", "FILE"},
        {"listen", 'l', 0, G_OPTION_ARG_STRING_ARRAY, &listen,
         "Listen on ADDRESS:PORT ([v6]:PORT for IPv6, port 0 for any free one); repeatable, "
         "replaces the configured addresses", "ADDRESS:PORT"},
        {"pidfile", 0, 0, G_OPTION_ARG_FILENAME, &pidfile, "Write the process id to FILE once listening",
         "FILE"},
        {"check-config", 0, 0, G_OPTION_ARG_FILENAME, &check_path,
         "Check the configuration FILE (unknown keys, wrong values, missing files) and exit: "
         "0 when it is sound, 1 otherwise", "FILE"},
        {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", NULL},
        {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
    };
    g_autoptr(GOptionContext) options = g_option_context_new("- ONVIF web-services daemon");
    g_option_context_add_main_entries(options, entries, NULL);
    g_autoptr(GError) error = NULL;
    if (!g_option_context_parse(options, &argc, &argv, &error)) {
        g_printerr("wsd: %s\n", error->message);
        return 2;
    }
    if (version) {
        g_print("wsd %s\n", WSD_VERSION);
        return 0;
    }
    if (check_path)
        return check_config(check_path);
    if (!config_path) {
        g_printerr("wsd: --config FILE is required\n");
        return 2;
    }

    wsd_config config;
    if (!wsd_config_load(&config, config_path, &error)) {
        g_auto(GStrv) lines = g_strsplit(error->message, "\n", -1);
        g_autofree char *problems = g_strjoinv("; ", lines);
        g_critical("cannot read the configuration %s: %s", config_path, problems);
        return 1;
    }
    wsd_config_set_listen(&config, listen);
    wsd_log_set_level(config.log_level);
    warn_config(&config);

    /* Every thread made from here on inherits this mask: the signals that
     * stop the daemon, and SIGHUP that reloads it, reach sigwait() below
     * only. */
    sigset_t handled_signals;
    sigemptyset(&handled_signals);
    sigaddset(&handled_signals, SIGINT);
    sigaddset(&handled_signals, SIGTERM);
    sigaddset(&handled_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled_signals, NULL);
    signal(SIGPIPE, SIG_IGN);

    if (!start(&config, &error)) {
        g_critical("cannot start: %s", error->message);
        stop(&config);
        wsd_log_repeats_stop();
        wsd_config_clear(&config);
        return 1;
    }
    if (pidfile && !write_pidfile(pidfile, &error)) {
        g_warning("cannot write %s: %s", pidfile, error->message);
        g_clear_error(&error);
    }
    /* Under systemd (Type=notify): serving from here on. */
    notify_service_manager("READY=1");

    int signal_number = 0;
    for (;;) {
        if (sigwait(&handled_signals, &signal_number) != 0)
            continue;
        if (signal_number != SIGHUP)
            break;
        g_autofree char *reloading =
            g_strdup_printf("RELOADING=1\nMONOTONIC_USEC=%" G_GINT64_FORMAT, g_get_monotonic_time());
        notify_service_manager(reloading);
        wsd_reload(&config);
        notify_service_manager("READY=1");
    }
    g_message("stopping (signal %d)", signal_number);
    notify_service_manager("STOPPING=1");
    gboolean quiet = stop(&config);
    wsd_log_repeats_stop();
    if (pidfile)
        unlink(pidfile);
    if (!quiet) {
        /* Threads still run the plug-in's code: leave without running the
         * process's exit handlers under them. */
        g_message("stopped");
        _exit(0);
    }
    wsd_config_clear(&config);
    g_message("stopped");
    return 0;
}
