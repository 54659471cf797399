/* What the files of libeventfw share among themselves and nobody else sees:
 * the layout of events and notifications, the framework's one state record
 * and its lock, and the helpers each file offers the others.
 *
 * Locking: framework_state.lock guards the declarations, the property
 * state, the consumers and their subscriptions, the dispatch queue's
 * sequence and the dispatch thread's wake-ups of unsubscribers.  The namespace table
 * has a lock of its own (namespaces.cpp), taken inside or outside the
 * framework lock, never the other way round.  Subscribe expressions are
 * matched only on the dispatch thread with no lock held, because the
 * matcher may look namespaces up.
 */
#ifndef EVENTFW_FRAMEWORK_INTERNAL_H
#define EVENTFW_FRAMEWORK_INTERNAL_H

#include <gio/gio.h>

#include "eventfw.h"

G_BEGIN_DECLS

/* ---- events (event.cpp) ---------------------------------------------- */

struct event_key {
    char *name;
    char *value;             /* NULL in a declaration */
    int type;                /* EVENT_TYPE_* */
    char *complex_type_name; /* NULL when none */
    char **tags;             /* NULL-terminated, never NULL */
};

/* An event is built by one owner; once sealed (raised, or handed to the
 * consumers) it is immutable and shared by reference between the property
 * state, the dispatch queue and every subscription's queue: event_copy()
 * then takes a reference and event_free() drops one.  Its instance key and
 * data signature are computed once, when it is sealed. */
struct event {
    gint refcount;           /* atomic; 1 and never shared while not sealed */
    gboolean sealed;
    char *topic;
    gboolean is_property;
    struct timeval timestamp;
    GPtrArray *keys;         /* event_key*, in declaration order */
    char *instance_key;      /* GRefString, sealed events only */
    char *data_signature;    /* GRefString, sealed events only */
};

/* Non-zero when key @index carries onvif-source or onvif-key: the items
 * that name a property instance. */
gboolean event_key_is_identity(const event *event, int index);
gboolean event_key_is_data(const event *event, int index);
/* Returns: (transfer full) the identity of the property instance @event
 * stands for: its topic plus the names and values of its Source and Key
 * items, as one text.  Equal texts, equal instances. */
char *event_instance_key(const event *event);
/* Returns: (transfer full) the names and values of the Data items. */
char *event_data_signature(const event *event);
/* Returns: (transfer full) a GRefString of the instance key (a new
 * reference to the one computed at sealing for a sealed event). */
char *event_ref_instance_key(const event *event);
/* Returns: (transfer full) a GRefString of the data signature. */
char *event_ref_data_signature(const event *event);
/* Makes @event immutable and shareable: computes what deliveries need of
 * it once.  The owner keeps its reference. */
void event_seal(event *event);
void event_set_value_at(event *event, int index, const char *value);
void event_set_topic(event *event, const char *topic);
/* Non-zero when both have the same topic, property flag and keys (names,
 * types, complex types, tags); values are not compared. */
gboolean event_same_shape(const event *a, const event *b);
void event_stamp_now(event *event);

/* ---- withdrawn declarations (notification.cpp) ----------------------- */

struct event_notification {
    event *declaration;  /* owned; carries the instance's Source/Key values */
    char *instance_key;  /* owned */
    guint64 serial;      /* one per withdrawn instance; shared by copies */
};

/* @declaration: (transfer full). */
event_notification *notification_new(event *declaration, guint64 serial);
event_notification *notification_copy(const event_notification *notification);

/* ---- topic texts (topic.cpp) ----------------------------------------- */

typedef struct {
    char *prefix; /* always set: a segment without prefix inherits its parent's */
    char *name;
} topic_segment;

/* Bindings about to be made (a declarations file's), consulted after the
 * framework's own: prefix -> URI and URI -> first prefix, both owned. */
typedef struct {
    GHashTable *uri_by_prefix;
    GHashTable *prefix_by_uri;
} namespace_overlay;

/* Returns: (transfer full) a GPtrArray of topic_segment* (free function
 * set), or NULL with @error set when @text is no topic path or uses an
 * unbound prefix.  Prefixes are replaced by the first one bound to their
 * namespace.  @overlay may be NULL. */
GPtrArray *topic_split(const char *text, const namespace_overlay *overlay, GError **error);
/* Returns: (transfer full) the canonical text of a topic: prefixes
 * resolved as above and written only where they change, e.g.
 * "tns1:VideoSource/tnsorlan:Foo/Bar". */
char *topic_normalize(const char *text, const namespace_overlay *overlay, GError **error);

/* ---- namespaces (namespaces.cpp) ------------------------------------- */

/* Binds @prefix; refuses a prefix already bound to another URI. */
gboolean namespaces_bind(const char *prefix, const char *uri, GError **error);
/* Non-zero when binding @prefix to @uri would be refused. */
gboolean namespaces_conflict(const char *prefix, const char *uri);
void namespaces_reset(void);

/* ---- the framework's state (framework.cpp) --------------------------- */

typedef struct fw_subscription fw_subscription;

/* One declared topic with its property instances. */
typedef struct {
    event *declaration;       /* owned; topic in canonical form */
    GPtrArray *instances;     /* event* (owned): current state, first raise first */
    GHashTable *by_instance;  /* instance key (owned) -> index in instances, plus one */
} declaration_entry;

typedef struct {
    GMutex lock;
    GCond callback_left;       /* the dispatch thread left a callback */
    gboolean started;
    GThread *dispatch_thread;
    GAsyncQueue *work;         /* work_item*, for the dispatch thread */
    guint64 sequence;          /* of the last broadcast queued */
    guint64 withdrawal_serial; /* of the last withdrawn instance */
    GPtrArray *declarations;   /* declaration_entry*, declaration order */
    GHashTable *by_topic;      /* canonical topic (borrowed) -> declaration_entry* */
    GList *consumers;          /* event_consumer* (borrowed) */
    fw_subscription *running;  /* whose callback runs now; atomic (dispatch.cpp) */
    gint unsubscribe_waiters;  /* atomic: unsubscribes waiting for "running" to change */
    char *producer_reference;
} framework_state;

extern framework_state framework;

/* Starts the framework if it is not running; takes the lock. */
void framework_ensure_started(void);

/* ---- declarations (declarations.cpp), framework lock held ------------- */

declaration_entry *declarations_lookup_locked(const char *canonical_topic);
/* Checks a declaration's keys; canonicalises its topic. */
gboolean declaration_validate(event *declaration, const namespace_overlay *overlay, GError **error);
/* @declaration: (transfer full), validated. */
void declarations_declare_locked(event *declaration);
void declarations_clear_locked(void);

/* ---- property state (property_state.cpp), framework lock held --------- */

/* Keeps a copy of @event as the current state of its instance. */
void property_state_update_locked(declaration_entry *entry, const event *event);
/* Returns: (transfer full) copies of every current state, declaration
 * order, each declaration's instances in the order they appeared. */
GPtrArray *property_state_snapshot_locked(void);
/* Forgets every instance of @entry, queueing one withdrawal per instance. */
void property_state_withdraw_locked(declaration_entry *entry);

/* ---- dispatch (dispatch.cpp) ------------------------------------------ */

GThread *dispatch_thread_start(GAsyncQueue *work);
/* Asks the thread reading @work to stop once it handled what is queued,
 * and waits for it. */
void dispatch_thread_stop(GThread *thread, GAsyncQueue *work);
/* Framework lock held.  @event: (transfer full). */
void dispatch_queue_event_locked(event *event);
/* Framework lock held.  @notification: (transfer full). */
void dispatch_queue_withdrawal_locked(event_notification *notification);
/* Framework lock held.  @events: (transfer full) copies of states, for
 * @subscription alone. */
void dispatch_queue_states_locked(fw_subscription *subscription, GPtrArray *events);

/* ---- consumers (consumer.cpp) ----------------------------------------- */

struct fw_subscription {
    gint refcount;
    event_consumer *consumer;  /* borrowed */
    int id;
    const subscribe_expression *expression; /* borrowed until unsubscribed */
    event_consumer_event_cb event_cb;
    event_consumer_notification_cb notification_cb;
    void *user_data;
    guint64 since;     /* broadcasts with a greater sequence reach it */
    gint removed;      /* set under the framework lock, read atomically */
    GHashTable *seen;  /* GRefString instance keys delivered to it; dispatch thread only */
};

fw_subscription *fw_subscription_ref(fw_subscription *subscription);
void fw_subscription_unref(fw_subscription *subscription);
/* Framework lock held.  Returns: (transfer full) refs to every live
 * subscription, each consumer's in its table's order. */
GPtrArray *consumers_live_subscriptions_locked(void);

/* ---- live views of the control socket (watch.cpp) --------------------- */

/* Returns: (transfer full) the reply of a command the daemon added, or
 * NULL when there is none named argv[0]. */
char *event_control_run_added(int argc, char **argv);
/* Streams the events that @expression (transfer full) matches to
 * @connection, one line each after "ok watching", until the client closes
 * or *@stopping becomes non-zero.  Runs on the connection's thread. */
void event_watch_serve(GSocketConnection *connection, subscribe_expression *expression,
                       const gint *stopping);

G_END_DECLS

#endif
