/* The event framework's platform-side API: what the daemon, its control
 * socket, the simulator and the tests use to declare, raise and withdraw
 * events.  The event service never includes this header; it sees the
 * framework only through include/tev/event_framework.h.
 *
 * The framework is one per process: event_framework_init() starts it (and
 * its dispatch thread) and event_framework_shutdown() stops it.
 */
#ifndef EVENTFW_H
#define EVENTFW_H

#include <glib.h>

#include "tev/event_framework.h"

G_BEGIN_DECLS

#define EVENT_FRAMEWORK_ERROR (event_framework_error_quark())
EVENTFW_API GQuark event_framework_error_quark(void);

typedef enum {
    EVENT_FRAMEWORK_ERROR_NOT_DECLARED = 1,   /* no declaration for the topic */
    EVENT_FRAMEWORK_ERROR_INVALID_ITEMS,      /* items do not fit the declaration */
    EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,/* a declaration that cannot be used */
    EVENT_FRAMEWORK_ERROR_PARSE,              /* a declarations file that does not parse */
} EventFrameworkError;

/* Idempotent; starts the dispatch thread. */
EVENTFW_API void event_framework_init(void);
/* Stops the dispatch thread and forgets every declaration, state and
 * namespace binding but tns1.  Consumers stay (their owners free them).
 * Not from inside a consumer callback. */
EVENTFW_API void event_framework_shutdown(void);
/* Returns when the dispatch thread has handled everything queued before
 * the call.  Not from inside a consumer callback. */
EVENTFW_API void event_framework_flush(void);
/* Runs @fn(@data) on the dispatch thread between two deliveries: after
 * every consumer callback of what was queued before the call, before any
 * of what is queued after it, so that every subscription has seen the same
 * events at that moment.  Returns once @fn has run; FALSE (and @fn never
 * runs) when the framework is not started.  @fn must not wait for the
 * dispatch thread.  Not from inside a consumer callback. */
EVENTFW_API gboolean event_framework_call_between_events(void (*fn)(gpointer data), gpointer data);

/* Topic namespaces: prefix <-> URI, as used in topic texts ("tns1:...").
 * tns1 is bound from the start. */
EVENTFW_API void event_framework_add_namespace(const char *prefix, const char *uri);
/* Returns: (transfer none) or NULL when unbound. */
EVENTFW_API const char *event_framework_lookup_namespace(const char *prefix);
EVENTFW_API const char *event_framework_lookup_prefix(const char *uri);

/* The producer reference handed to subscriptions; NULL (the default) for none. */
EVENTFW_API void event_framework_set_producer_reference(const char *uri);

/* Building events and declarations.  @tags is NULL-terminated, may be NULL. */
EVENTFW_API event *event_new(const char *topic);
EVENTFW_API void event_add_key(event *event, const char *key, const char *value, int type,
                   const char *complex_type_name, const char *const *tags);
EVENTFW_API void event_set_is_property(event *event, gboolean is_property);
EVENTFW_API void event_set_timestamp(event *event, const struct timeval *time);
/* Returns: (transfer none) the topic text, e.g. "tns1:Device/Trigger/Relay". */
EVENTFW_API const char *event_get_topic_text(const event *event);

/* Declares (or replaces) the declaration of its topic.  @declaration:
 * (transfer full).  Key values of a declaration are ignored. */
EVENTFW_API gboolean event_framework_declare(event *declaration, GError **error);
/* Withdraws a declaration: every subscription that saw one of its property
 * instances receives a notification per instance; the instances are
 * forgotten. */
EVENTFW_API gboolean event_framework_withdraw(const char *topic, GError **error);
EVENTFW_API gboolean event_framework_is_declared(const char *topic);
/* Returns: (transfer full) copies of every declaration, in the order their
 * topics were first declared.  The topic tree of event_query_*() keeps the
 * same order: each node stands where the first declaration through it was
 * declared, and a replaced declaration keeps its place. */
EVENTFW_API GPtrArray *event_framework_list_declarations(void);

/* Raises an event on a declared topic with @n named values.  Every key of
 * the declaration that carries onvif-source or onvif-key must be given, and
 * so must every Data item of a property; unknown names, names given twice
 * and values that are not of the declared type (integer, boolean, number)
 * are refused with EVENT_FRAMEWORK_ERROR_INVALID_ITEMS, an undeclared topic
 * with _NOT_DECLARED, and a refused raise changes nothing.  The framework stamps the event with the time
 * it takes it, to the microsecond, updates the property state and queues it
 * for every matching subscription. */
EVENTFW_API gboolean event_framework_raise(const char *topic, const char *const *names,
                               const char *const *values, int n, GError **error);

/* Events raised (taken by event_framework_raise) since the process started. */
EVENTFW_API guint64 event_framework_raised_count(void);

/* Loads a declarations file (see config/declarations.conf for the format),
 * adding its namespaces and declarations.  A file with any error changes
 * nothing. */
EVENTFW_API gboolean event_framework_load_declarations(const char *path, GError **error);

/* Adds one item to a declaration, in the form of the declarations file:
 * @group "Source", "Key" or "Data", @item "Name Type" or
 * "Name Type element" (Type as GetEventProperties shows it, e.g.
 * xsd:boolean or tt:ReferenceToken; "element" for an XML-valued item). */
EVENTFW_API gboolean event_declaration_add_item(event *declaration, const char *group, const char *item,
                                    GError **error);

/* The control socket (control_server.cpp): a Unix domain socket, mode
 * 0600, served on a thread of its own; one command a line, one reply line
 * each ("ok ..." or "error <message>"): raise, declare, withdraw, list.
 * A stale socket file at @socket_path is replaced; a path that is no
 * socket, or a socket another process still serves, is refused. */
EVENTFW_API gboolean event_control_start(const char *socket_path, GError **error);
/* Closes the connections, stops the thread and removes the socket file. */
EVENTFW_API void event_control_stop(void);
/* Seconds a control connection has for its first line and for finishing a
 * line it started (default 10), and may stay silent between commands
 * (default 300); 0 or less restores a default.  Applies to the waits that
 * start afterwards. */
EVENTFW_API void event_control_set_timeouts(int read_seconds, int idle_seconds);
/* Executes one command line of the control protocol.  Returns: (transfer
 * full) the reply line without its end, or NULL for a blank or comment
 * line, which gets no reply. */
EVENTFW_API char *event_control_execute(const char *line);

/* A command the daemon adds to the control protocol (the live view of its
 * services: "subscriptions").  @fn gets the command's words (argv[0] is
 * @name) and returns (transfer full) its reply: "ok ...", "error ...", or
 * "ok N" followed by N lines.  It runs on a connection's thread.  A NULL
 * @fn removes the command, after any call of it in progress has returned. */
typedef char *(*event_control_command_fn)(int argc, char **argv, gpointer data);
EVENTFW_API void event_control_set_command(const char *name, event_control_command_fn fn,
                                           gpointer data);

/* Returns: (transfer full) an expression for `watch FILTER`: a topic
 * expression of the ConcreteSet dialect with the framework's prefixes
 * ("tns1:VideoSource//."); NULL or "" matches every event.  NULL with
 * @error set when the text is refused. */
EVENTFW_API subscribe_expression *event_watch_filter_parse(const char *text, GError **error);
/* Returns: (transfer full) the line `watch` prints for @event: its time,
 * topic and items. */
EVENTFW_API char *event_watch_format(const event *event);

/* The demo scenario (simulator.cpp): motion, digital input and tampering
 * raised every @period_seconds (at least 1), on a thread and GLib main
 * context of its own. */
EVENTFW_API gboolean event_simulator_start(int period_seconds, GError **error);
EVENTFW_API void event_simulator_stop(void);

/* For filter matching: how an expression sees an event (platform/framework
 * subscribe_expression.cpp). */
EVENTFW_API gboolean subscribe_expression_matches(const subscribe_expression *expression, const event *event);

G_END_DECLS

G_DEFINE_AUTOPTR_CLEANUP_FUNC(event, event_free)

#endif
