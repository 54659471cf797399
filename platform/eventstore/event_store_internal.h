/* What the files of the event store share among themselves: the store's
 * one state record, the events waiting for the writer, and the database
 * helpers.
 *
 * Locking: store.lock guards pending, committed, attempted, stopping and
 * sync_wanted; it is a leaf lock, never held while the disk is touched.
 * store.read_lock guards the read connection (Seek's replays).  The write
 * connection belongs to the writer thread (and to start and stop, before
 * and after it runs).  The serializers belong to the dispatch thread.
 */
#ifndef EVENT_STORE_INTERNAL_H
#define EVENT_STORE_INTERNAL_H

#include <sqlite3.h>

#include "event_store.h"

G_BEGIN_DECLS

/* An event taken and not committed yet. */
typedef struct event_store_pending {
    guint64 sequence;
    int property_operation;
    event *event;           /* owned reference */
} event_store_pending;

event_store_pending *event_store_pending_copy(const event_store_pending *pending);
void event_store_pending_free(event_store_pending *pending);

typedef struct event_store_state {
    event_store_settings settings;   /* path owned */
    gboolean running;

    /* The framework's side (event_store_intake.cpp). */
    event_consumer *consumer;
    int subscription;
    wse_event_serializer *serializer;              /* dispatch thread only */
    wse_notification_serializer *notification_serializer;
    guint64 last_sequence;                         /* atomic; written on the dispatch thread */

    GMutex lock;
    GCond wake;             /* the writer: events came, a sync is wanted, or stop */
    GCond committed_cond;   /* sync waiters: committed or attempted moved */
    GQueue pending;         /* event_store_pending*, intake order, until committed */
    guint64 committed;      /* every event through this sequence is in the database */
    guint64 attempted;      /* the writer tried every event through this one */
    gboolean stopping;
    gboolean sync_wanted;

    GThread *writer;
    sqlite3 *db;            /* the writer's connection */
    GMutex read_lock;
    sqlite3 *read_db;       /* Seek's connection */

    /* Counters, atomic. */
    guint64 taken;
    guint64 written;
    guint64 overflowed;
    guint64 failed;
    guint64 trimmed_by_age;
    guint64 trimmed_by_size;
} event_store_state;

extern event_store_state store;

/* ---- the database (event_store_db.cpp) ------------------------------------- */

/* Opens @path (made when missing) in WAL mode, checks it and makes the
 * schema.  NULL with @error (EVENT_STORE_ERROR_DAMAGED) naming the file. */
sqlite3 *event_store_db_open(const char *path, gboolean writer, GError **error);
void event_store_db_close(sqlite3 *db);
/* The largest sequence stored, 0 for an empty store. */
guint64 event_store_db_last_sequence(sqlite3 *db);
/* Writes @batch (event_store_pending*) in one transaction.  FALSE with
 * *@out_cause (transfer full) saying why; nothing is written then. */
gboolean event_store_db_write(sqlite3 *db, const GPtrArray *batch, char **out_cause);
/* Removes the rows older than @max_age_seconds, then the oldest ones
 * beyond @max_bytes, adding the rows each removed to *@by_age and
 * *@by_size.  FALSE on an error (*@out_cause); what was removed before it
 * is added all the same. */
gboolean event_store_db_trim(sqlite3 *db, gint64 max_bytes, gint64 max_age_seconds, guint64 *by_age,
                             guint64 *by_size, char **out_cause);
/* Appends to @out (event_store_message*) the rows through @through whose
 * UtcTime is at or after @utc_us (at or before when @reverse) and that
 * @expression (nullable) matches, in that order. */
void event_store_db_read(sqlite3 *db, gint64 utc_us, gboolean reverse, guint64 through,
                         const subscribe_expression *expression, GPtrArray *out);
/* The oldest UtcTime stored, -1 for none. */
gint64 event_store_db_oldest(sqlite3 *db);

/* The items of @event as one text (GVariant text of a(smsisas): name,
 * value or nothing (a withdrawn property's Data), type, complex type name
 * or "", tags), and back.  (transfer full) */
char *event_store_items_encode(const event *event);
gboolean event_store_items_decode(event *event, const char *text);

/* ---- the writer (event_store_writer.cpp) ----------------------------------- */

void event_store_writer_start(void);
/* Commits what is pending (one attempt) and joins the thread. */
void event_store_writer_stop(void);

/* ---- intake (event_store_intake.cpp) --------------------------------------- */

void event_store_intake_start(void);
void event_store_intake_stop(void);

/* Microseconds since the epoch of @event's UtcTime. */
gint64 event_store_event_utc_us(const event *event);

G_END_DECLS

#endif
