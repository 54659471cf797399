/* The MQTT event broker: the device publishes its events, as an MQTT
 * client, to the brokers that clients configure with AddEventBroker.
 *
 * A platform module of the daemon, beside the event service plug-in: it
 * opens a consumer of the event framework of its own (one subscription per
 * broker, its PublishFilter parsed by the framework's filter parser), serves
 * AddEventBroker, GetEventBrokers and DeleteEventBroker on the event
 * service's address, and adds its capabilities to the event service's
 * GetServiceCapabilities reply.  The daemon composes both into one service.
 *
 * Threads: start and stop run on the daemon's start-up thread; the three
 * operations run on worker threads; each broker connection has a thread and
 * GLib main context of its own, to which the MQTT library's callbacks hand
 * their results.  The framework's dispatch thread only queues what it
 * delivers (broker_connection.cpp), so a broker that is slow or away never
 * holds it up.
 */
#ifndef EVENT_BROKER_H
#define EVENT_BROKER_H

#include <glib.h>

#include "soapH.h"

G_BEGIN_DECLS

#define EVENT_BROKER_ERROR (event_broker_error_quark())
GQuark event_broker_error_quark(void);

typedef enum {
    EVENT_BROKER_ERROR_STATE_FILE = 1,  /* the state file cannot be read, parsed or written */
    EVENT_BROKER_ERROR_ADDRESS,         /* an address that is not scheme://host:port[/path] */
    EVENT_BROKER_ERROR_PROTOCOL,        /* a scheme the device does not speak */
} EventBrokerError;

/* ---- settings and life (broker_registry.cpp) ----------------------------- */

typedef struct event_broker_settings {
    const char *state_file;        /* where the entries are kept; NULL: nowhere */
    int max_brokers;               /* MaxEventBrokers */
    int queue_limit;               /* events kept per broker while it is not connected */
    int retry_max_seconds;         /* cap of the reconnect back-off */
    gboolean verify_certificates;  /* mqtts/wss: check the broker's certificate and name */
    const char *ca_file;           /* NULL: the system's CA certificates */
    int connect_timeout;           /* seconds one connect attempt may take */
    int mqtt_version;              /* 4 (MQTT 3.1.1) or 5 */
    int keep_alive;                /* seconds; also how long a publication may wait for its acknowledgement */
    int backoff_reset_seconds;     /* a connection up this long starts the back-off again at 1 s */
} event_broker_settings;

/* Loads the state file and connects to every broker in it.  A state file
 * that exists and cannot be read or parsed fails the start, naming the
 * file; it is left as it is.  @settings is copied. */
gboolean event_broker_start(const event_broker_settings *settings, GError **error);
gboolean event_broker_running(void);
/* Sends DISCONNECT to every connected broker and frees everything. */
void event_broker_stop(void);

/* ---- the operations (broker_operations.cpp), on worker threads ----------- */

int event_broker_add(struct soap *soap, struct _tev__AddEventBroker *request,
                     struct _tev__AddEventBrokerResponse *response);
int event_broker_delete(struct soap *soap, struct _tev__DeleteEventBroker *request,
                        struct _tev__DeleteEventBrokerResponse *response);
int event_broker_get(struct soap *soap, struct _tev__GetEventBrokers *request,
                     struct _tev__GetEventBrokersResponse *response);

/* ---- the operator's view (broker_registry.cpp), on any thread ------------ */

typedef struct event_broker_summary {
    char *address;          /* owned */
    char *topic_prefix;     /* owned */
    const char *status;     /* "Connected", "Connecting" or "Offline" */
    guint64 published;      /* messages published since the entry was (re)made */
} event_broker_summary;

/* Returns: (transfer full) event_broker_summary *, one per entry in the
 * order they were added; empty when the broker is not running. */
GPtrArray *event_broker_list_summaries(void);
/* What DeleteEventBroker does: FALSE with @error unset when no entry has
 * @address, with @error set when the state file cannot be written. */
gboolean event_broker_remove(const char *address, GError **error);

/* Sets EventBrokerProtocols, MaxEventBrokers and MetadataOverMQTT on the
 * event service's capabilities (allocated in @soap). */
void event_broker_fill_capabilities(struct soap *soap, struct tev__Capabilities *capabilities);

/* Returns: (transfer full) the same three as XML attributes, each with a
 * leading space, or NULL when the broker is not served: for capability
 * texts that were made without them. */
char *event_broker_capabilities_attributes(void);

/* "mqtt mqtts ws wss": the schemes the device speaks, in this order. */
#define EVENT_BROKER_PROTOCOLS "mqtt mqtts ws wss"

G_END_DECLS

#endif
