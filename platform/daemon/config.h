/* The daemon's configuration: the settings it reads (config.cpp) through
 * the table of known keys (config_keys.cpp), one row a key.
 *
 * Loaded on the start-up thread, and again by a reload (reload.cpp) into a
 * copy that is compared with the running one; the fields are read-only
 * once the daemon serves.
 */
#ifndef WSD_DAEMON_CONFIG_H
#define WSD_DAEMON_CONFIG_H

#include <glib.h>

typedef struct wsd_config {
    char *path;                    /* the file read, as given */
    GPtrArray *listen;             /* char *, "host:port", "[v6]:port", "http://..." or "https://..." */
    int worker_threads;
    int front_threads;             /* the front's loops; 0: one per core */
    int front_loop_share;          /* connections a loop is given before an empty one gets any */
    int socket_timeout;            /* default of recv_timeout and send_timeout */
    int recv_timeout;              /* seconds a request being read may stay silent */
    int send_timeout;              /* seconds a whole reply may take to be written */
    int header_timeout;            /* seconds a request's whole header block may take to arrive */
    int idle_timeout;              /* seconds a kept-alive connection may wait for its next request */
    int request_timeout;           /* seconds one request may take to arrive in full */
    int max_request_bytes;         /* largest request body accepted */
    int max_keep_alive;            /* requests served on one connection */
    int max_connections;           /* open client connections, all peers together */
    int max_connections_per_peer;  /* open client connections of one peer address */
    int max_tls_handshakes;        /* TLS handshakes in progress, all peers together */
    int max_tls_handshakes_per_peer; /* TLS handshakes in progress of one peer address */
    char *tls_certificate;         /* PEM, for https:// listeners */
    char *tls_key;                 /* PEM */
    char *tls_client_ca;           /* NULL: clients are not asked for a certificate */
    int shutdown_timeout;          /* seconds the stop waits for requests and senders */
    GPtrArray *plugins;            /* char *, absolute paths */
    char *limits_file;             /* NULL: the plug-in's default */
    char *users_file;              /* NULL: no users */
    gboolean allow_anonymous;
    int created_window;
    char *log_level;               /* one of wsd_config_log_levels */
    int queue_full_log_interval;   /* seconds between a subscription's queue-full log lines */
    char *state_directory;         /* state kept across restarts; NULL: none */
    char *declarations_file;       /* NULL: none */
    char *control_socket;          /* NULL: no control socket */
    gboolean simulator;
    int simulator_period;
    gboolean vitals;               /* the device's vital signs raised (platform/vitals) */
    int vitals_usage_step;         /* percentage points ProcessorUsage moves before it is raised */
    int max_subscription_lifetime;   /* seconds granted at most to a subscription */
    int max_pull_timeout;            /* seconds one PullMessages may wait at most */
    int account_subscriptions_share; /* percent of the subscriptions limit per account */
    int client_connect_timeout;    /* push consumers */
    int client_send_timeout;
    int client_recv_timeout;
    gboolean client_verify_certificates; /* https consumers: check their certificate */
    char *client_ca_file;          /* NULL: the system's CA certificates */
    int client_max_address_length; /* longest consumer address a Subscribe may name */
    GPtrArray *client_allowed_networks; /* char *, "ADDRESS[/PREFIX]"; empty: any destination */
    char *manufacturer;
    char *model;
    char *firmware_version;
    char *serial_number;
    char *hardware_id;
    GPtrArray *scopes;             /* char *, scope URIs */
    gboolean broker;               /* the MQTT event broker is served */
    char *broker_state_file;       /* NULL: the default under /var/lib/wsd */
    int broker_max;                /* MaxEventBrokers */
    int broker_queue_limit;        /* events kept per broker while it is not connected */
    int broker_retry_max;          /* seconds: cap of the reconnect back-off */
    int broker_connect_timeout;    /* seconds one connect attempt may take */
    gboolean broker_verify_certificates; /* mqtts/wss: check the broker's certificate */
    char *broker_ca_file;          /* NULL: the system's CA certificates */
    gboolean store;                /* the event store keeps every event; Seek is served */
    char *store_path;              /* NULL: events.db in state_directory */
    int store_max_size;            /* MiB the stored events may take */
    int store_max_age;             /* seconds an event is kept at most */
    int store_commit_interval;     /* milliseconds between the store's commits */
    char *broker_mqtt_version;     /* "3.1.1" or "5" */
    int broker_keep_alive;         /* seconds: keep-alive, and how long a publication may go unacknowledged */
    int broker_backoff_reset;      /* seconds a connection stays up before the back-off starts again at 1 s */
    gboolean discovery;            /* the WS-Discovery responder runs */
    char *discovery_mode;          /* "Discoverable" or "NonDiscoverable" */
    int discovery_port;            /* UDP port, 3702 */
    int discovery_max_answers;     /* Probe answers per second at most */
    int discovery_max_answers_per_sender; /* the same, to one sender */
    gboolean console;              /* the console at /console/ and the metrics at /metrics */
    int console_max_streams;       /* live streams open at once, over all clients */
    int console_stream_queue;      /* messages a stream keeps for a slow reader */
    char *metrics_access;          /* "administrator", "user" or "anonymous" */
    GPtrArray *unknown_keys;       /* char *, "[Group] Key" of each key no row knows */
} wsd_config;

/* The kind of value a key holds, and the field type it fills:
 *   INT         int, within [min, max]
 *   BOOL        gboolean
 *   STRING      char *; empty: the default
 *   CHOICE      char *, one of choices
 *   LIST        GPtrArray of char *, ';'-separated; empty: the default
 *   FILE        char *, an existing file, absolute; empty: NULL
 *   FILE_LIST   GPtrArray of char *, existing files, absolute
 *   PATH        char *, a path the daemon makes (a socket), absolute; empty: NULL
 * Relative paths are taken from the configuration file's folder. */
typedef enum {
    WSD_CONFIG_INT,
    WSD_CONFIG_BOOL,
    WSD_CONFIG_STRING,
    WSD_CONFIG_CHOICE,
    WSD_CONFIG_LIST,
    WSD_CONFIG_FILE,
    WSD_CONFIG_FILE_LIST,
    WSD_CONFIG_PATH,
} wsd_config_type;

typedef enum {
    /* SIGHUP takes a new value of the key without a restart. */
    WSD_CONFIG_RELOADABLE = 1 << 0,
    /* FILE: a file that does not exist is warned about, not refused. */
    WSD_CONFIG_MISSING_WARNS = 1 << 1,
} wsd_config_flags;

/* One row of the table of known keys (config_keys.cpp). */
typedef struct wsd_config_key {
    const char *group;
    const char *key;
    wsd_config_type type;
    const char *text_default;      /* STRING, CHOICE, LIST (';'-separated); NULL: none */
    int int_default;               /* INT, BOOL */
    int min, max;                  /* INT */
    size_t offset;                 /* of the field in wsd_config */
    const char *inherit;           /* INT: a key of the same group, read before, whose value is the default */
    const char *const *choices;    /* CHOICE: NULL-terminated */
    unsigned flags;                /* wsd_config_flags */
} wsd_config_key;

/* The field of @config that @row fills, as a @type lvalue. */
#define WSD_CONFIG_FIELD(config, row, type) \
    (*reinterpret_cast<type *>(reinterpret_cast<char *>(config) + (row)->offset))
#define WSD_CONFIG_CFIELD(config, row, type) \
    (*reinterpret_cast<type const *>(reinterpret_cast<const char *>(config) + (row)->offset))

extern const char *const wsd_config_log_levels[];

/* Returns: (transfer none) the table of known keys, in reading order. */
const wsd_config_key *wsd_config_keys(gsize *n_keys);

/* Where the broker entries are kept when [EventBroker] StateFile is empty:
 * this name in [Daemon] StateDirectory, else the file below. */
#define WSD_BROKER_STATE_NAME "event-brokers.conf"
#define WSD_BROKER_STATE_FILE "/var/lib/wsd/" WSD_BROKER_STATE_NAME
#define WSD_STORE_NAME "events.db"
#define WSD_STORE_FILE "/var/lib/wsd/" WSD_STORE_NAME

/* Reads @path through the table of known keys; relative paths in it are
 * taken from the file's folder.  A value of the wrong type or out of its
 * bounds fails the load, and @error lists every such value, one per line,
 * each with its group and key.  Keys no row knows are listed in
 * unknown_keys (and in @error too when the load fails); files are not
 * looked at (see wsd_config_check_files). */
gboolean wsd_config_load(wsd_config *config, const char *path, GError **error);
/* Returns: (transfer full) one line for each configured file that does
 * not exist or cannot be read, named with its setting ("[Daemon]
 * LimitsFile: /x: No such file or directory"); @warn_only selects the
 * files whose absence is a warning (TRUE) or the others (FALSE). */
GPtrArray *wsd_config_check_files(const wsd_config *config, gboolean warn_only);
/* Replaces the listen addresses with @addresses (NULL-terminated). */
void wsd_config_set_listen(wsd_config *config, char **addresses);
void wsd_config_clear(wsd_config *config);

#endif
