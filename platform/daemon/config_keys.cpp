/* The table of every key the daemon's configuration file may hold: its
 * group, name, type, default and bounds, and the field of wsd_config it
 * fills.  config.cpp reads a file through this table alone, so a key that
 * is not here is reported as unknown, and a new setting is one row here
 * and one field in wsd_config (config.h).
 *
 * Rows marked _R (or with WSD_CONFIG_RELOADABLE) take effect on SIGHUP
 * (reload.cpp); a change to any other key waits for a restart.
 *
 * Rows are read in order: a key that takes its default from another key
 * (RecvTimeout from SocketTimeout) comes after it.
 */
#include <stddef.h>

#include "wsd.h"
#include "config.h"

#define FIELD(name) offsetof(wsd_config, name)

#define INT(group, key, fallback, min, max, field) \
    {group, key, WSD_CONFIG_INT, NULL, fallback, min, max, FIELD(field), NULL, NULL, 0}
#define INT_RELOADABLE(group, key, fallback, min, max, field) \
    {group, key, WSD_CONFIG_INT, NULL, fallback, min, max, FIELD(field), NULL, NULL, WSD_CONFIG_RELOADABLE}
#define INT_FROM(group, key, inherit, min, max, field) \
    {group, key, WSD_CONFIG_INT, NULL, 0, min, max, FIELD(field), inherit, NULL, 0}
#define INT_R(group, key, fallback, min, max, field) \
    {group, key, WSD_CONFIG_INT, NULL, fallback, min, max, FIELD(field), NULL, NULL, WSD_CONFIG_RELOADABLE}
#define BOOL_R(group, key, fallback, field) \
    {group, key, WSD_CONFIG_BOOL, NULL, fallback, 0, 1, FIELD(field), NULL, NULL, WSD_CONFIG_RELOADABLE}
#define CHOICE_R(group, key, fallback, choices, field) \
    {group, key, WSD_CONFIG_CHOICE, fallback, 0, 0, 0, FIELD(field), NULL, choices, WSD_CONFIG_RELOADABLE}
#define BOOL(group, key, fallback, field) \
    {group, key, WSD_CONFIG_BOOL, NULL, fallback, 0, 1, FIELD(field), NULL, NULL, 0}
#define STRING(group, key, fallback, field) \
    {group, key, WSD_CONFIG_STRING, fallback, 0, 0, 0, FIELD(field), NULL, NULL, 0}
#define CHOICE(group, key, fallback, choices, field) \
    {group, key, WSD_CONFIG_CHOICE, fallback, 0, 0, 0, FIELD(field), NULL, choices, 0}
#define LIST(group, key, fallback, field) \
    {group, key, WSD_CONFIG_LIST, fallback, 0, 0, 0, FIELD(field), NULL, NULL, 0}
#define FILE_(group, key, field, flags) \
    {group, key, WSD_CONFIG_FILE, NULL, 0, 0, 0, FIELD(field), NULL, NULL, flags}
#define FILE_LIST(group, key, field) \
    {group, key, WSD_CONFIG_FILE_LIST, NULL, 0, 0, 0, FIELD(field), NULL, NULL, 0}
#define PATH(group, key, field) \
    {group, key, WSD_CONFIG_PATH, NULL, 0, 0, 0, FIELD(field), NULL, NULL, 0}

/* LogLevel, most severe first: a record is written when its level is at
 * least as severe as the one set. */
const char *const wsd_config_log_levels[] = {"critical", "warning", "message", "info", "debug", NULL};

static const char *const wsd_config_discovery_modes[] = {"Discoverable", "NonDiscoverable", NULL};
static const char *const wsd_config_mqtt_versions[] = {"3.1.1", "5", NULL};

static const char *const wsd_config_metrics_access[] = {"administrator", "user", "anonymous", NULL};

static const wsd_config_key keys[] = {
    /* [Daemon] */
    LIST("Daemon", "Listen", "127.0.0.1:8080", listen),
    INT("Daemon", "WorkerThreads", 96, 1, 1024, worker_threads),
    INT("Daemon", "FrontThreads", 0, 0, 1024, front_threads),
    INT("Daemon", "FrontLoopShare", 2, 1, 64, front_loop_share),
    INT("Daemon", "SocketTimeout", 10, 1, 3600, socket_timeout),
    INT_FROM("Daemon", "RecvTimeout", "SocketTimeout", 1, 3600, recv_timeout),
    INT_FROM("Daemon", "SendTimeout", "SocketTimeout", 1, 3600, send_timeout),
    INT("Daemon", "HeaderTimeout", 10, 1, 3600, header_timeout),
    INT("Daemon", "IdleTimeout", 30, 1, 3600, idle_timeout),
    INT("Daemon", "RequestTimeout", 30, 1, 3600, request_timeout),
    INT("Daemon", "MaxRequestSize", 65536, 1024, 16 * 1048576, max_request_bytes),
    INT("Daemon", "MaxKeepAlive", 100, 1, 1000000, max_keep_alive),
    INT("Daemon", "MaxConnections", 1024, 1, 1000000, max_connections),
    INT("Daemon", "MaxConnectionsPerPeer", 128, 1, 1000000, max_connections_per_peer),
    INT("Daemon", "MaxTLSHandshakes", 128, 1, 1000000, max_tls_handshakes),
    INT("Daemon", "MaxTLSHandshakesPerPeer", 64, 1, 1000000, max_tls_handshakes_per_peer),
    FILE_("Daemon", "TLSCertificateFile", tls_certificate, 0),
    FILE_("Daemon", "TLSKeyFile", tls_key, 0),
    FILE_("Daemon", "TLSClientCAFile", tls_client_ca, 0),
    INT("Daemon", "ShutdownTimeout", 5, 1, 300, shutdown_timeout),
    FILE_LIST("Daemon", "Plugins", plugins),
    /* A limits file that is missing is not fatal: the service falls back to
     * its defaults, so the daemon only warns. */
    FILE_("Daemon", "LimitsFile", limits_file, WSD_CONFIG_MISSING_WARNS),
    FILE_("Daemon", "UsersFile", users_file, WSD_CONFIG_RELOADABLE),
    BOOL_R("Daemon", "AllowAnonymous", FALSE, allow_anonymous),
    INT_R("Daemon", "CreatedWindow", 300, 1, 86400, created_window),
    CHOICE_R("Daemon", "LogLevel", "message", wsd_config_log_levels, log_level),
    INT("Daemon", "QueueFullLogInterval", 60, 1, 86400, queue_full_log_interval),
    PATH("Daemon", "StateDirectory", state_directory),

    /* [Events] */
    FILE_("Events", "Declarations", declarations_file, WSD_CONFIG_RELOADABLE),
    PATH("Events", "ControlSocket", control_socket),
    BOOL("Events", "Simulator", FALSE, simulator),
    INT("Events", "SimulatorPeriod", 10, 1, 86400, simulator_period),
    /* Caps on what one client may take of the event service. */
    INT_RELOADABLE("Events", "MaxSubscriptionLifetime", WSD_MAX_LIFETIME_DEFAULT, 1, G_MAXINT32,
                   max_subscription_lifetime),
    INT_RELOADABLE("Events", "MaxPullTimeout", WSD_MAX_PULL_TIMEOUT_DEFAULT, 0, 86400,
                   max_pull_timeout),
    INT_RELOADABLE("Events", "AccountSubscriptionsShare", WSD_ACCOUNT_SHARE_DEFAULT, 1, 100,
                   account_subscriptions_share),

    /* [Vitals] */
    BOOL("Vitals", "Enabled", FALSE, vitals),
    INT("Vitals", "ProcessorUsageStep", 5, 1, 100, vitals_usage_step),

    /* [Consumers] */
    INT("Consumers", "ConnectTimeout", 5, 1, 3600, client_connect_timeout),
    INT("Consumers", "SendTimeout", 5, 1, 3600, client_send_timeout),
    INT("Consumers", "RecvTimeout", 5, 1, 3600, client_recv_timeout),
    BOOL("Consumers", "VerifyCertificates", TRUE, client_verify_certificates),
    FILE_("Consumers", "CAFile", client_ca_file, 0),
    INT("Consumers", "MaxAddressLength", 2048, 16, 65536, client_max_address_length),
    LIST("Consumers", "AllowedNetworks", NULL, client_allowed_networks),

    /* [Discovery] */
    BOOL("Discovery", "Enabled", FALSE, discovery),
    CHOICE("Discovery", "Mode", "Discoverable", wsd_config_discovery_modes, discovery_mode),
    INT("Discovery", "Port", 3702, 1, 65535, discovery_port),
    INT("Discovery", "MaxAnswersPerSecond", 50, 1, 100000, discovery_max_answers),
    INT("Discovery", "MaxAnswersPerSender", 5, 1, 100000, discovery_max_answers_per_sender),

    /* [EventBroker] */
    BOOL("EventBroker", "Enabled", FALSE, broker),
    PATH("EventBroker", "StateFile", broker_state_file),
    INT("EventBroker", "MaxEventBrokers", 4, 0, 64, broker_max),
    INT("EventBroker", "QueueLimit", 1000, 1, 1000000, broker_queue_limit),
    INT("EventBroker", "RetryMaxSeconds", 60, 1, 3600, broker_retry_max),
    INT("EventBroker", "ConnectTimeout", 10, 1, 3600, broker_connect_timeout),
    BOOL("EventBroker", "VerifyCertificates", TRUE, broker_verify_certificates),
    FILE_("EventBroker", "CAFile", broker_ca_file, 0),
    CHOICE("EventBroker", "MQTTVersion", "3.1.1", wsd_config_mqtt_versions, broker_mqtt_version),
    INT("EventBroker", "KeepAlive", 30, 5, 3600, broker_keep_alive),
    INT("EventBroker", "BackoffResetSeconds", 60, 1, 86400, broker_backoff_reset),

    /* [EventStorage] */
    BOOL("EventStorage", "Enabled", FALSE, store),
    PATH("EventStorage", "Path", store_path),
    INT("EventStorage", "MaxSize", 16, 1, 1048576, store_max_size),
    INT("EventStorage", "MaxAge", 7 * 86400, 1, G_MAXINT32, store_max_age),
    INT("EventStorage", "CommitInterval", 200, 1, 60000, store_commit_interval),

    /* [Console] */
    BOOL("Console", "Enabled", TRUE, console),
    INT("Console", "MaxStreams", 8, 0, 1024, console_max_streams),
    INT("Console", "StreamQueue", 256, 16, 65536, console_stream_queue),
    CHOICE("Console", "MetricsAccess", "administrator", wsd_config_metrics_access, metrics_access),

    /* [Device] */
    STRING("Device", "Manufacturer", "Example", manufacturer),
    STRING("Device", "Model", "Event device", model),
    STRING("Device", "FirmwareVersion", "1.0", firmware_version),
    STRING("Device", "SerialNumber", "0", serial_number),
    STRING("Device", "HardwareId", "1", hardware_id),
    LIST("Device", "Scopes", "onvif://www.onvif.org/Profile/Streaming;onvif://www.onvif.org/type/event",
         scopes),
};

const wsd_config_key *
wsd_config_keys(gsize *n_keys)
{
    *n_keys = G_N_ELEMENTS(keys);
    return keys;
}
