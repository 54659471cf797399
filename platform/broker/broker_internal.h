/* What the files of the broker module share among themselves: the broker
 * entry as a client configured it, its address, the filter it publishes
 * through, the topic and payload of a publication, the state file and one
 * broker connection.
 */
#ifndef EVENT_BROKER_INTERNAL_H
#define EVENT_BROKER_INTERNAL_H

#include "event_broker.h"
#include "tev/event_framework.h"

G_BEGIN_DECLS

/* ---- address (broker_address.cpp) ---------------------------------------- */

typedef struct event_broker_address {
    char *scheme;   /* "mqtt", "mqtts", "ws" or "wss" */
    char *host;     /* as written, IPv6 without its brackets */
    int port;
    char *path;     /* websockets only; NULL when none */
} event_broker_address;

/* Parses "scheme://host:port[/path]".  A scheme that is none of the four is
 * EVENT_BROKER_ERROR_PROTOCOL; any other fault (no port, a path on mqtt,
 * user info, a query) EVENT_BROKER_ERROR_ADDRESS. */
gboolean event_broker_address_parse(const char *text, event_broker_address *out, GError **error);
void event_broker_address_clear(event_broker_address *address);
/* Non-zero for mqtts and wss. */
gboolean event_broker_address_is_tls(const event_broker_address *address);

/* ---- an entry (broker_entry.cpp) ----------------------------------------- */

typedef struct event_broker_entry {
    char *address;          /* unique among the entries */
    char *topic_prefix;     /* never empty */
    char *user_name;        /* NULL when the client gave none */
    char *password;         /* NULL when none; never returned, never logged */
    char *certificate_id;   /* NULL when none */
    GVariant *publish_filter; /* a(sssa(sss)), see broker_filter.cpp; NULL: every event */
    int qos;                /* 0, 1 or 2; -1 when the client gave none (published as 0) */
} event_broker_entry;

event_broker_entry *event_broker_entry_new(void);
/* Returns: (transfer full) */
event_broker_entry *event_broker_entry_copy(const event_broker_entry *entry);
void event_broker_entry_free(event_broker_entry *entry);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(event_broker_entry, event_broker_entry_free)

/* ---- the publish filter (broker_filter.cpp) ------------------------------ */

/* Returns: (transfer full) the Filter's children as a(sssa(sss)): for each,
 * namespace, local name, text and its attributes (namespace, name, value),
 * the xmlns ones included, so that it resolves its prefixes on its own. */
GVariant *event_broker_filter_capture(const struct wsnt__FilterType *filter);
/* Returns: (transfer none, allocated in @soap) the Filter again. */
struct wsnt__FilterType *event_broker_filter_build(struct soap *soap, GVariant *filter);
/* Parses @filter (NULL: everything) with the framework's filter parser on a
 * context of its own.  Returns: (transfer full) the expression, or NULL
 * when the parser refuses it. */
subscribe_expression *event_broker_filter_expression(GVariant *filter);

/* ---- publications (broker_publication.cpp, broker_payload.cpp) ---------- */

/* Returns: (transfer full) "PREFIX/onvif-ej/LocalTopic[/&S1[/S2...]]":
 * the topic without its tns1: prefix, then the Source item values in the
 * order GetEventProperties lists them, '+' and '#' left out of them. */
char *event_broker_topic(const char *topic_prefix, const event *event);
/* Fills @out_indices (room for every key of @event) with the indices of its
 * Source items in the order GetEventProperties lists them; returns how many. */
int event_broker_source_order(const event *event, int *out_indices);
/* Returns: (transfer full) the JSON payload: {"UtcTime": ..., "Source":
 * {...}, "Key": {...}, "Data": {...}}, Key only when the event has keys;
 * simple item values as strings, element items mapped from their XML. */
char *event_broker_payload(const event *event);

/* ---- the state file (broker_state_file.cpp) ------------------------------ */

/* Returns: (transfer full) the entries (event_broker_entry *) kept in
 * @path; an empty array when there is no file.  NULL with @error when the
 * file exists and cannot be read, fails its check (cut short, altered), or
 * holds an entry that is not valid.  @older_form (may be NULL): set when
 * the file was written before it carried its check. */
GPtrArray *event_broker_state_load(const char *path, gboolean *older_form, GError **error);
/* Replaces @path atomically with @entries and their check, readable by the
 * owner only. */
gboolean event_broker_state_save(const char *path, const GPtrArray *entries, GError **error);

/* ---- one broker connection (broker_connection.cpp) ----------------------- */

typedef enum {
    EVENT_BROKER_OFFLINE,
    EVENT_BROKER_CONNECTING,
    EVENT_BROKER_CONNECTED,
} event_broker_status;

const char *event_broker_status_text(event_broker_status status);

typedef struct event_broker_connection event_broker_connection;

/* Subscribes to @consumer with @expression and starts connecting.
 * @entry is copied; @expression: (transfer full). */
event_broker_connection *event_broker_connection_new(const event_broker_entry *entry,
                                                     subscribe_expression *expression,
                                                     event_consumer *consumer,
                                                     const event_broker_settings *settings);
event_broker_status event_broker_connection_status(event_broker_connection *connection);
/* Messages handed to the MQTT library since the connection was made. */
guint64 event_broker_connection_published(event_broker_connection *connection);
/* Unsubscribes, sends DISCONNECT when connected, and frees everything.
 * Not from the framework's dispatch thread. */
void event_broker_connection_free(event_broker_connection *connection);

/* ---- the guard (broker_guard.cpp), on a connection's thread ------------- */

typedef struct event_broker_guard event_broker_guard;

/* What the guard lets a broker send for each acknowledgement a publication
 * asks for (an MQTT acknowledgement, with TLS and websocket framing). */
#define EVENT_BROKER_GUARD_PER_ACK 96

/* A relay on loopback to @address, served on @context; NULL when no
 * loopback socket can be had. */
event_broker_guard *event_broker_guard_new(const event_broker_address *address, GMainContext *context);
/* Returns: (transfer none) the proxy address to give the library. */
const char *event_broker_guard_proxy(event_broker_guard *guard, gboolean tls);
/* More the broker may send, for publications just handed to the library. */
void event_broker_guard_credit(event_broker_guard *guard, gsize bytes);
/* @credit: (transfer none) a counter that any thread adds credit to
 * atomically (publications handed over off the connection's thread); the
 * guard takes it into the budget before each read.  It outlives the guard. */
void event_broker_guard_share_credit(event_broker_guard *guard, gint64 *credit);
/* The bytes a broker had sent when the guard ended its connection for
 * sending too much, once; 0 when it did not. */
guint64 event_broker_guard_take_overrun(event_broker_guard *guard);
void event_broker_guard_free(event_broker_guard *guard);

/* ---- the registry (broker_registry.cpp) --------------------------------- */

typedef enum {
    EVENT_BROKER_PUT_ADDED,
    EVENT_BROKER_PUT_REPLACED,
    EVENT_BROKER_PUT_TOO_MANY,      /* MaxEventBrokers reached */
    EVENT_BROKER_PUT_FAILED,        /* the state file cannot be written: nothing changed */
} event_broker_put_result;

/* Adds @entry, or replaces the entry with its Address, keeps the state file
 * and (re)connects.  @entry and @expression: (transfer full). */
event_broker_put_result event_broker_registry_put(event_broker_entry *entry,
                                                  subscribe_expression *expression, GError **error);
/* FALSE with @error unset when no entry has @address; with @error set when
 * the state file cannot be written (nothing changed). */
gboolean event_broker_registry_remove(const char *address, GError **error);

typedef struct event_broker_listing {
    event_broker_entry *entry;      /* owned copy */
    event_broker_status status;
    guint64 published;              /* messages published since the entry was (re)made */
} event_broker_listing;

/* Returns: (transfer full) event_broker_listing *, every entry or the one
 * with @address (NULL: all), in the order they were added. */
GPtrArray *event_broker_registry_list(const char *address);
int event_broker_registry_max(void);

G_END_DECLS

#endif
