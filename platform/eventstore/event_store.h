/* The event store: every event the framework takes, kept in an SQLite
 * database (WAL mode) on the device's state folder, so that a pull point
 * can Seek back in time and the events outlive a restart.
 *
 * A platform module of the daemon, beside the event service plug-in and the
 * MQTT event broker: it opens a consumer of the event framework of its own,
 * stores what that consumer is given, serves Seek on the event service's
 * address while it is enabled, and adds PersistentNotificationStorage to
 * the event service's capabilities.
 *
 * Threads: start and stop run on the daemon's start-up thread.  The
 * framework's dispatch thread only hands each event to a bounded queue in
 * memory (event_store_intake.cpp); a writer thread of the store's own
 * commits that queue in one transaction per CommitInterval and trims the
 * oldest rows (event_store_writer.cpp), so the dispatch never waits for
 * the disk.  Seek runs on a worker thread and reads through a connection
 * of its own (event_store_replay.cpp).
 */
#ifndef EVENT_STORE_H
#define EVENT_STORE_H

#include <glib.h>

#include "soapH.h"
#include "eventfw.h"

G_BEGIN_DECLS

#define EVENT_STORE_ERROR (event_store_error_quark())
GQuark event_store_error_quark(void);

typedef enum {
    EVENT_STORE_ERROR_DAMAGED = 1,   /* the database file cannot be opened or is not sound */
    EVENT_STORE_ERROR_FRAMEWORK,     /* the framework refused the store's topic */
} EventStoreError;

/* The topic the store declares while it runs: a replay that reaches the
 * oldest stored event delivers it (not a property). */
#define EVENT_STORE_BEGIN_TOPIC "tns1:EventBuffer/Begin"

typedef struct event_store_settings {
    const char *path;            /* the database file */
    gint64 max_bytes;            /* MaxSize: the oldest events go first above it */
    gint64 max_age_seconds;      /* MaxAge: older events go */
    int commit_interval_ms;      /* CommitInterval: one transaction per interval */
    int pending_limit;           /* events held in memory for the writer at most; 0: the default */
} event_store_settings;

#define EVENT_STORE_PENDING_DEFAULT 65536

/* ---- life (event_store.cpp) ------------------------------------------------ */

/* Opens (or makes) the database, checks it, declares
 * EVENT_STORE_BEGIN_TOPIC, subscribes to every event and starts the
 * writer.  A file that is not a sound database fails the start with an
 * error naming it; the file is left as it is.  @settings is copied. */
gboolean event_store_start(const event_store_settings *settings, GError **error);
gboolean event_store_running(void);
/* Stops taking events, commits what was taken, and closes the database. */
void event_store_stop(void);

typedef struct event_store_counters {
    guint64 taken;       /* events handed to the store by the framework */
    guint64 written;     /* rows committed */
    guint64 overflowed;  /* events dropped from a full hand-off queue */
    guint64 failed;      /* commits that failed (disk full, write errors) */
    guint64 trimmed;     /* rows removed by MaxSize or MaxAge */
    guint64 trimmed_by_age;    /* of those, by MaxAge */
    guint64 trimmed_by_size;   /* and by MaxSize */
    guint64 waiting;     /* events taken and not committed yet */
} event_store_counters;

/* Any thread; zeros while the store is not running. */
void event_store_get_counters(event_store_counters *out_counters);
/* Any thread: the bytes the database file and its write-ahead log take
 * now, 0 while the store is not running. */
guint64 event_store_disk_bytes(void);
/* Returns: (transfer full) one line for the operator's `wsd-event storage`:
 * the file, the counters and the oldest stored UtcTime. */
char *event_store_status_line(void);
/* Waits until every event taken before the call is committed (or the
 * writer gave up on it for now).  For tests and benchmarks. */
void event_store_sync(void);

/* ---- what is stored (event_store_replay.cpp) ------------------------------- */

/* One stored message: the event as the framework delivered it, and the
 * property operation a pull point that saw every event would have had. */
typedef struct event_store_message {
    event *event;             /* owned */
    int property_operation;   /* EVENT_PROPERTY_INITIALIZED, _CHANGED, _DELETED or _NONE */
    guint64 sequence;         /* order of intake */
} event_store_message;

void event_store_message_free(event_store_message *message);

/* The sequence of the last event taken; read on the dispatch thread it
 * names the cut between what every subscription has seen and what none has. */
guint64 event_store_last_sequence(void);

typedef struct event_store_query {
    gint64 utc_us;            /* UtcTime, microseconds since the epoch */
    gboolean reverse;         /* FALSE: at or after, oldest first; TRUE: at or before, newest first */
    guint64 through;          /* only events taken up to this sequence */
    const subscribe_expression *expression;   /* (nullable) what to keep */
} event_store_query;

/* Returns: (transfer full) event_store_message* in delivery order, with the
 * EVENT_STORE_BEGIN_TOPIC message where the replay reaches the start of
 * the buffer (once).  The rows come from the database and from what the
 * writer has not committed yet. */
GPtrArray *event_store_replay(const event_store_query *query);

/* The UtcTime of the oldest stored event, or -1 when none is stored. */
gint64 event_store_oldest_utc_us(void);

/* ---- the event service's side (event_store_seek.cpp), worker threads ------- */

/* Seek on a pull point: the access check, SubscriptionId and ownership of
 * the event service's own operations; the replay through the host's
 * pull-point call (wsd_pull_point_seek). */
int event_store_seek(struct soap *soap, struct _tev__Seek *request, struct _tev__SeekResponse *response);

/* Sets PersistentNotificationStorage on the event service's capabilities
 * while the store runs (allocated in @soap). */
void event_store_fill_capabilities(struct soap *soap, struct tev__Capabilities *capabilities);
/* Returns: (transfer full) the same as an XML attribute with a leading
 * space, or NULL when the store is not running. */
char *event_store_capabilities_attributes(void);

G_END_DECLS

#endif
