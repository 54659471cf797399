/* The subscription store: the record of one client subscription with its
 * message queue, the table of live subscriptions, expiry on the main loop and
 * the intake of framework events into queues.
 *
 * Locks: the table lock guards membership and the attached and closing flags
 * of every subscription; a subscription's own lock guards its termination
 * time, pull timeout and property state.  The table lock is always taken
 * before a subscription lock, never the other way round.
 */
#ifndef TEV_STORE_H
#define TEV_STORE_H

#include <glib.h>
#include <time.h>

#include "tev/event_framework.h"
#include "tev/export.h"

G_BEGIN_DECLS

struct soap;
typedef struct tev_subscriptions_table tev_subscriptions_table;

/* Who asks the table for a subscription: a subscription belongs to the
 * account that made it.  @account is never NULL ("" is the anonymous
 * account, every client without credentials); @is_administrator lets the
 * requester act on every account's subscriptions and lifts the share of
 * the subscriptions limit that one account may hold.  Where the table takes
 * a (nullable) requester, NULL is the service itself: no owner check, and
 * what it makes belongs to the anonymous account. */
typedef struct tev_requester {
    const char *account;
    int is_administrator;
    const char *peer;             /* the client's address, for log records; may be NULL */
} tev_requester;

/* ---- queue items ------------------------------------------------------- */

enum {
    TEV_QUEUE_ITEM_STOP = 0,
    TEV_QUEUE_ITEM_MESSAGE = 1,
};

enum {
    TEV_PROPERTY_INITIALIZED = EVENT_PROPERTY_INITIALIZED,
    TEV_PROPERTY_CHANGED = EVENT_PROPERTY_CHANGED,
    TEV_PROPERTY_DELETED = EVENT_PROPERTY_DELETED,
    TEV_PROPERTY_SKIP = EVENT_PROPERTY_SKIP,
    TEV_PROPERTY_NONE = EVENT_PROPERTY_NONE,
};

typedef struct tev_queue_item {
    int kind;
    struct event *event;          /* owned reference (event_copy); NULL in a stop item */
    int property_operation;
    char *topic;                  /* owned, made on first use */
    char *producer_reference;     /* owned, may be NULL */
} tev_queue_item;

/* Returns: (transfer full).  @event is copied; the caller keeps its own. */
tev_queue_item *tev_queue_item_new_message(const event *event, int property_operation,
                                           const char *producer_reference);
tev_queue_item *tev_queue_item_new_stop(void);
void tev_queue_item_free(tev_queue_item *item);
/* Returns: (transfer none) the topic text, owned by the item. */
const char *tev_queue_item_get_topic(tev_queue_item *item);
int tev_queue_item_get_kind(const tev_queue_item *item);
const char *tev_queue_item_get_producer_reference(const tev_queue_item *item);

/* ---- subscription -------------------------------------------------------- */

typedef struct tev_subscription {
    tev_subscriptions_table *table;
    int is_push;
    int consumer_subscription_id;
    char *id_string;
    int attached;
    int pull_timeout;
    int closing;
    time_t termination_time;
    guint expiry_source_id;
    GAsyncQueue *queue;
    /* Messages a Seek put ahead of the queue (tev_queue_item*, oldest
     * first); only the attached reader touches it. */
    GQueue replay;
    subscribe_expression *expression;
    struct soap *push_context;
    wse_event_serializer *event_serializer;
    wse_notification_serializer *notification_serializer;
    GMutex lock;
    char *producer_reference;
    char *owner;                  /* owned: the account that made it, "" anonymous */
    char *peer;                   /* owned: the address of the client that made it, may be NULL */
    /* Counters for the live view; atomic, each written by one thread only
     * (the intake for dropped, the reader for delivered and failed). */
    guint64 delivered;
    guint64 dropped;
    guint64 failed;
} tev_subscription;

/* Returns: (transfer full).  Takes ownership of @expression. */
tev_subscription *tev_subscription_new(tev_subscriptions_table *table, time_t termination_time,
                                       subscribe_expression *expression, int is_push);
void tev_subscription_free(tev_subscription *subscription);

/* Returns: (transfer none) the id text, owned by the subscription. */
const char *tev_subscription_get_id(tev_subscription *subscription);
/* Returns: (transfer none) the id text if it is made already, else NULL;
 * never makes it.  Safe on any thread. */
const char *tev_subscription_peek_id(const tev_subscription *subscription);

tev_subscriptions_table *tev_subscription_get_table(const tev_subscription *subscription);
int tev_subscription_is_pull(const tev_subscription *subscription);
void tev_subscription_set_consumer_subscription_id(tev_subscription *subscription, int id);
int tev_subscription_get_consumer_subscription_id(const tev_subscription *subscription);
void tev_subscription_set_attached(tev_subscription *subscription);
void tev_subscription_clear_attached(tev_subscription *subscription);
int tev_subscription_is_attached(const tev_subscription *subscription);
void tev_subscription_set_pull_timeout(tev_subscription *subscription, int pull_timeout);
int tev_subscription_is_closing(const tev_subscription *subscription);
time_t tev_subscription_get_termination_time(tev_subscription *subscription);
void tev_subscription_set_termination_time(tev_subscription *subscription, time_t termination_time);
void tev_subscription_set_expiry_source_id(tev_subscription *subscription, guint source_id);
guint tev_subscription_get_expiry_source_id(const tev_subscription *subscription);
GAsyncQueue *tev_subscription_get_queue(const tev_subscription *subscription);
/* @context: (transfer full) the consumer context. */
void tev_subscription_set_push_context(tev_subscription *subscription, struct soap *context);
struct soap *tev_subscription_get_push_context(const tev_subscription *subscription);
const char *tev_subscription_get_producer_reference(const tev_subscription *subscription);
/* Returns: (transfer none) the account that made the subscription; fixed
 * once the table has added it. */
const char *tev_subscription_get_owner(const tev_subscription *subscription);

/* The client address the subscription was made from (transfer none), or NULL. */
const char *tev_subscription_get_peer(const tev_subscription *subscription);
/* Counters of the live view; any thread, no lock. */
void tev_subscription_count_delivered(tev_subscription *subscription, guint n);
void tev_subscription_count_dropped(tev_subscription *subscription, guint n);
void tev_subscription_count_failed(tev_subscription *subscription);
time_t tev_subscription_extend_for_pull(tev_subscription *subscription);
void tev_subscription_close(tev_subscription *subscription);

int tev_subscription_handle_event_property(tev_subscription *subscription, const event *event);
void tev_subscription_remove_event_property(tev_subscription *subscription, const event *event);
int tev_subscription_handle_notification_property(tev_subscription *subscription,
                                                  const event_notification *notification);
void tev_subscription_reset_properties(tev_subscription *subscription);

/* ---- intake (framework callbacks) ---------------------------------------- */

void tev_subscription_event_cb(event *event, void *subscription);
void tev_subscription_notification_cb(event_notification *notification, void *subscription);

/* ---- table ------------------------------------------------------------- */

#define TEV_TABLE_ERROR (tev_subscriptions_table_error_quark())
GQuark tev_subscriptions_table_error_quark(void);

typedef enum {
    TEV_TABLE_ERROR_NOT_FOUND = 1,
    TEV_TABLE_ERROR_ALREADY_ATTACHED = 2,
} SubscriptionsTableError;

struct tev_subscriptions_table {
    event_consumer *consumer;
    GHashTable *subscriptions;
    GMutex lock;
    GHashTable *accounts;      /* char * owner (owned) -> how many of the table's
                                * subscriptions it holds (GUINT_TO_POINTER) */
};

typedef struct tev_rearm_request {
    tev_subscriptions_table *table;
    char *id;
} tev_rearm_request;

/* Exported: the host makes one table before the first request and frees it
 * last at shutdown. */
TEV_EXPORT tev_subscriptions_table *tev_subscriptions_table_new(void);
TEV_EXPORT void tev_subscriptions_table_free(tev_subscriptions_table *table);
/* Refused (FALSE) when the table holds the subscriptions limit, or when
 * @requester, below Administrator, holds its share of that limit already. */
int tev_subscriptions_table_add(tev_subscriptions_table *table, subscribe_expression *expression,
                                int interval_seconds, char **out_id,
                                tev_subscription **out_subscription, int is_push,
                                const tev_requester *requester);
/* Returns: (transfer full) why add refused @requester just now: the
 * subscriptions limit, or the account's share of it. */
char *tev_subscriptions_table_refusal_reason(tev_subscriptions_table *table,
                                             const tev_requester *requester);
/* The most subscriptions that one account below Administrator may hold
 * with the subscriptions limit @limit; -1: no bound. */
gint64 tev_subscriptions_account_limit(int limit);
/* Every function below that takes an id answers a subscription of another
 * account, for a requester below Administrator, exactly as an id that is
 * not in the table. */
int tev_subscriptions_table_remove_locked(tev_subscriptions_table *table, const char *id);
int tev_subscriptions_table_remove(tev_subscriptions_table *table, const char *id,
                                   const tev_requester *requester);
int tev_subscriptions_table_renew(tev_subscriptions_table *table, const char *id,
                                  time_t termination_time, const tev_requester *requester);
int tev_subscriptions_table_set_synchronization_point(tev_subscriptions_table *table,
                                                      const char *id,
                                                      const tev_requester *requester);
tev_subscription *tev_subscriptions_table_attach_pull(tev_subscriptions_table *table,
                                                      const char *id, int pull_timeout,
                                                      const tev_requester *requester,
                                                      GError **out_error);
/* A Seek as the pull point's reader: as attach_pull, but a PullMessages
 * that waits is answered at once and let go of first (up to a second).
 * NULL with TEV_TABLE_ERROR_NOT_FOUND for an id the requester may not act
 * on or that names no pull point, _ALREADY_ATTACHED when the reader did
 * not let go. */
tev_subscription *tev_subscriptions_table_attach_seek(tev_subscriptions_table *table,
                                                      const char *id,
                                                      const tev_requester *requester,
                                                      GError **out_error);
void tev_subscriptions_table_detach(tev_subscriptions_table *table, tev_subscription *subscription);
/* Returns: (transfer full) free with event_query_free_topic_tree(). */
GNode *tev_subscriptions_table_get_declaration_tree(tev_subscriptions_table *table);

/* ---- Seek (seek.cpp) ------------------------------------------------------ */

/* The seek function the table hands the host (wsd_pull_point_seek_fn):
 * @data is the table. */
struct wsd_seek_replay;
int tev_subscriptions_table_seek(void *data, struct soap *soap, const char *id,
                                 struct wsd_seek_replay *replay);

/* ---- the live view (status.cpp) ------------------------------------------ */

/* The report the table hands the host (wsd_subscriptions_report_fn):
 * @data is the table. */
struct wsd_status_list;
void tev_subscriptions_table_report(struct wsd_status_list *list, void *data);

/* ---- log records of a subscription's life (life_log.cpp) ------------------ */

/* Info records with the fields SUBSCRIPTION_ID, SUBSCRIPTION_EVENT,
 * SUBSCRIPTION_KIND, PEER and, for push subscriptions, CONSUMER, so that
 * the journal can select them.  Caller holds the table lock or is the only
 * one who can reach @subscription. */
void tev_log_subscription_created(tev_subscription *subscription);
void tev_log_subscription_expired(tev_subscription *subscription);
void tev_log_subscription_ended(tev_subscription *subscription);
/* No subscription was made for @peer (NULL: unknown); @reason says why. */
void tev_log_subscription_refused(const char *peer, const char *reason);

/* ---- expiry and deferred removal (main-loop callbacks) -------------------- */

gboolean tev_subscription_expiry_cb(gpointer subscription);
gboolean tev_subscription_rearm_cb(gpointer request);
gboolean tev_subscription_finalize_cb(gpointer subscription);

G_END_DECLS

#endif
