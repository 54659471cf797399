/* The daemon's own pieces, as its files see each other: the configuration,
 * the plug-ins, the event service's life, the dispatch of one request, the
 * device service, the push senders and the HTTP server.
 *
 * Threads: main.cpp's thread starts and stops everything; the front's thread
 * (front.cpp) owns every client socket; the worker pool (workers.cpp) serves
 * complete requests (dispatch.cpp and what it calls); the GLib default main
 * context runs on a thread of its own; each
 * push subscription has one sender thread (push_senders.cpp).
 */
#ifndef WSD_DAEMON_H
#define WSD_DAEMON_H

#include <glib.h>

#include "wsd.h"
#include "tev/operations.h"
#include "tev/service.h"

#define WSD_DAEMON_ERROR (wsd_daemon_error_quark())
GQuark wsd_daemon_error_quark(void);

/* ---- configuration (config.cpp, config_keys.cpp) -------------------------- */

typedef struct wsd_config {
    char *path;                    /* the file read, as given */
    GPtrArray *listen;             /* char *, "host:port", "[v6]:port", "http://..." or "https://..." */
    int worker_threads;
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
    char *state_directory;         /* state kept across restarts; NULL: none */
    char *declarations_file;       /* NULL: none */
    char *control_socket;          /* NULL: no control socket */
    gboolean simulator;
    int simulator_period;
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
    gboolean discovery;            /* the WS-Discovery responder runs */
    char *discovery_mode;          /* "Discoverable" or "NonDiscoverable" */
    int discovery_port;            /* UDP port, 3702 */
    int discovery_max_answers;     /* Probe answers per second at most */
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

/* ---- reload (reload.cpp) ------------------------------------------------- */

/* Loads the declarations file @path (NULL: none) and withdraws the topics
 * the previously loaded file declared and @path no longer does; their
 * number goes to @withdrawn.  On failure nothing changes. */
gboolean wsd_declarations_load(const char *path, guint *withdrawn, GError **error);
void wsd_declarations_forget(void);
/* SIGHUP: reads @running's file again and puts its reloadable settings in
 * force (access, declarations, log level), logging what it reloaded and
 * which other changes wait for a restart.  A file that cannot be read
 * changes nothing. */
void wsd_reload(wsd_config *running);

/* ---- logging (main.cpp) ---------------------------------------------------- */

/* The least severe level written, one of wsd_config_log_levels; any thread. */
void wsd_log_set_level(const char *name);

/* ---- plug-ins (plugin.cpp) ----------------------------------------------- */

/* Opens every configured plug-in; their constructors hand their
 * registration callbacks to wsd_services_register_init(). */
gboolean wsd_plugins_load(const wsd_config *config, GError **error);
/* Returns: (transfer none) the symbol from the first plug-in that has it. */
gpointer wsd_plugins_symbol(const char *name);
void wsd_plugins_unload(void);

/* ---- the event service (event_service.cpp) ------------------------------- */

/* Finds the exported functions, makes the table and the user data and hands
 * the user data to libwsd. */
gboolean wsd_event_service_start(GError **error);
gboolean wsd_event_service_running(void);
/* (transfer none) */
tev_subscriptions_table *wsd_event_service_table(void);
tev_userdata *wsd_event_service_userdata(void);
/* The operation function of @name ("__tev4__PullMessages"), or NULL. */
tev_operation_fn wsd_event_service_operation(const char *name);
/* Ends the subscription @id through the plug-in's own Unsubscribe. */
void wsd_event_service_unsubscribe(const char *id);
/* Frees the user data, then the table (only call when no operation and no
 * sender can run any more). */
void wsd_event_service_stop(void);

/* Readers in flight: a PullMessages waits on its subscription; the stop
 * ends those subscriptions so that the calls return at once. */
void wsd_readers_enter(const char *id);
void wsd_readers_leave(const char *id);
/* Unsubscribes each id with a reader in flight (each once). */
void wsd_readers_end_all(void);


/* ---- push senders (push_senders.cpp) --------------------------------------- */

/* Calls Subscribe under the Subscribe lock and starts the sender of the
 * subscription it made, if any. */
int wsd_push_subscribe(struct soap *soap, tev_operation_fn subscribe,
                       struct _wsnt__Subscribe *request, struct _wsnt__SubscribeResponse *response);
/* At shutdown: ends every subscription that has a sender, and waits until
 * @deadline (monotonic microseconds) for the senders.  Returns the number
 * still running. */
int wsd_push_senders_stop(gint64 deadline);
int wsd_push_senders_running(void);

/* ---- device service (device_service.cpp) ------------------------------------ */

void wsd_device_configure(const wsd_config *config);
int wsd_device_get_system_date_and_time(struct soap *soap, struct _tds__GetSystemDateAndTime *request,
                                        struct _tds__GetSystemDateAndTimeResponse *response);
int wsd_device_get_capabilities(struct soap *soap, struct _tds__GetCapabilities *request,
                                struct _tds__GetCapabilitiesResponse *response);
int wsd_device_get_services(struct soap *soap, struct _tds__GetServices *request,
                            struct _tds__GetServicesResponse *response);
int wsd_device_get_device_information(struct soap *soap, struct _tds__GetDeviceInformation *request,
                                      struct _tds__GetDeviceInformationResponse *response);
int wsd_device_get_scopes(struct soap *soap, struct _tds__GetScopes *request,
                          struct _tds__GetScopesResponse *response);

/* "http://host[:port]" as the client reached the daemon (Host header, else
 * the local address of the connection).  (transfer none, owned by @soap) */
const char *wsd_client_base_address(struct soap *soap);

#define WSD_DEVICE_SERVICE_PATH "onvif/device_service"
#define WSD_DEVICE_SERVICE_NS "http://www.onvif.org/ver10/device/wsdl"

/* ---- live view (live_view.cpp) ----------------------------------------------- */

/* Adds `subscriptions` to the control protocol; takes it back. */
void wsd_live_view_start(void);
void wsd_live_view_stop(void);
/* Returns: (transfer full) the line `subscriptions` prints for @status. */
char *wsd_live_view_subscription_line(const wsd_subscription_status *status);

/* ---- dispatch (dispatch.cpp) ------------------------------------------------ */

/* Serves one request on a connected context: reads it, dispatches it by
 * path and body element, and answers (a response or a fault).  Returns
 * TRUE when the connection may carry a further request. */
gboolean wsd_dispatch_request(struct soap *soap);

/* ---- the network front (front.cpp) ------------------------------------------- */

/* Opens the listeners, starts the worker pool and the front's thread. */
gboolean wsd_server_start(const wsd_config *config, GError **error);
/* Closes the listeners and every connection that no worker holds; the
 * others close once their reply is written. */
void wsd_server_stop_accepting(void);
/* Open client connections. */
int wsd_server_active_connections(void);
/* The port of the first listener (what clients that discover the device
 * are sent to), or 0 before the server started. */
int wsd_server_port(void);
/* TRUE once the stop has begun: no further request is read. */
gboolean wsd_server_stopping(void);
/* Waits for the worker threads, then ends the front's thread (call once
 * no connection is left). */
void wsd_server_join(void);

/* ---- one request as the front reads it (http_request.cpp) --------------------- */

/* The header block of a request, and its fields. */
#define WSD_MAX_HEADER_BYTES (16 * 1024)
#define WSD_MAX_HEADER_FIELDS 100

typedef struct wsd_http_request wsd_http_request;
typedef enum {
    WSD_HTTP_MORE,       /* the request goes on */
    WSD_HTTP_COMPLETE,   /* it ended; bytes past *consumed are the next one's */
    WSD_HTTP_REFUSED,    /* answer wsd_http_request_refusal() and close */
} wsd_http_status;

/* Returns: (transfer full) a request of at most @max_body body bytes. */
wsd_http_request *wsd_http_request_new(gsize max_body);
void wsd_http_request_free(wsd_http_request *request);
wsd_http_status wsd_http_request_feed(wsd_http_request *request, const char *bytes, gsize length,
                                      gsize *consumed);
gboolean wsd_http_request_started(const wsd_http_request *request);
gboolean wsd_http_request_headers_done(const wsd_http_request *request);
/* TRUE once, when the client waits for 100 Continue before its body. */
gboolean wsd_http_request_wants_continue(wsd_http_request *request);
/* The HTTP status to refuse with (0: none); @reason: (transfer none). */
int wsd_http_request_refusal(const wsd_http_request *request, const char **reason);
/* The client's framing allows a further request on the connection. */
gboolean wsd_http_request_keep_alive(const wsd_http_request *request);
/* (transfer none) the decoded body */
const GByteArray *wsd_http_request_body(const wsd_http_request *request);
/* Returns: (transfer full) the complete request as gSOAP reads it: the
 * request line and fields as sent, the framing fields replaced by one
 * Content-Length, and the decoded body. */
GByteArray *wsd_http_request_take(wsd_http_request *request);

/* ---- XML shape bounds (xml_bounds.cpp) ---------------------------------------- */

#define WSD_MAX_XML_ATTRIBUTES 64     /* on one element */
#define WSD_MAX_XML_NAMESPACES 256    /* declarations in one request */

/* NULL when @data keeps within the bounds, else why it does not
 * (transfer none, static). */
const char *wsd_xml_bounds_check(const guint8 *data, gsize length);

/* ---- the worker pool (workers.cpp) --------------------------------------------- */

typedef struct wsd_request_job wsd_request_job;
struct wsd_request_job {
    GByteArray *request;     /* owned: the complete request (wsd_http_request_take) */
    gsize read;              /* bytes of @request gSOAP has read */
    GByteArray *reply;       /* owned: the reply as gSOAP wrote it */
    gboolean keep_alive;     /* in: the connection may carry another request; out: it will */
    gboolean tls;            /* the request came over TLS */
    char peer[48];           /* the client's address */
    int peer_port;
    const char *base;        /* (transfer none, the connection's) "http://HOST:PORT" it reached */
    gpointer connection;     /* (transfer none) the front's */
    gboolean on_front;       /* served by the front itself: what may wait is deferred */
    gboolean deferred;       /* out: left unanswered, for a worker */
    /* Called on the worker's thread when the reply is ready; takes @job. */
    void (*done)(wsd_request_job *job);
};

gboolean wsd_workers_start(const wsd_config *config, GError **error);
/* @job: (transfer full) until its done() */
void wsd_workers_push(wsd_request_job *job);
/* Serves @job (transfer none) on the calling thread, the front's, unless
 * its operation may wait or reaches outside the process.  Returns TRUE
 * when job->reply holds the answer; FALSE leaves the job as it came, for
 * wsd_workers_push(). */
gboolean wsd_workers_serve_here(wsd_request_job *job);
/* The dispatch of a request the front serves, at an operation that may
 * wait or reaches outside the process: TRUE when the request is to be
 * left unanswered for a worker (the caller then answers nothing). */
gboolean wsd_request_defer(struct soap *soap);
/* No worker is running a request (waiting pulls aside). */
gboolean wsd_workers_idle(void);
/* A PullMessages begins or ends its wait: the pool grows by one thread
 * for each waiting pull, so nothing else queues behind them. */
void wsd_workers_pull_begin(void);
void wsd_workers_pull_end(void);
/* Waits for every queued and running request. */
void wsd_workers_join(void);
/* The job a request context serves, or NULL.  (transfer none) */
wsd_request_job *wsd_request_job_of(struct soap *soap);

#endif
