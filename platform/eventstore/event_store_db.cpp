/* The store's database: one SQLite file in WAL mode with one table,
 *
 *   events(seq INTEGER PRIMARY KEY,   -- order of intake
 *          utc_us INTEGER,            -- UtcTime, microseconds since the epoch
 *          topic TEXT,                -- as the framework writes it: tns1:VideoSource/MotionAlarm
 *          is_property INTEGER,
 *          operation INTEGER,         -- 0 Initialized, 1 Changed, 2 Deleted, 4 none
 *          items TEXT)                -- GVariant text of a(smsisas)
 *
 * indexed by (utc_us, seq).  Commits are synchronous=FULL: a commit that
 * returned is on the disk, so a power cut loses at most what waited for
 * the next commit, and SQLite's journal keeps the file whole.
 *
 * Called by the writer thread (its connection) and by Seek's replay (its
 * own connection, under the read lock); start opens both.
 */
#include <string.h>

#include "event_store_internal.h"

#define SCHEMA                                                                              \
    "CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY, utc_us INTEGER NOT NULL,"  \
    " topic TEXT NOT NULL, is_property INTEGER NOT NULL, operation INTEGER NOT NULL,"      \
    " items TEXT NOT NULL);"                                                                \
    "CREATE INDEX IF NOT EXISTS events_by_time ON events(utc_us, seq);"

#define ITEMS_TYPE "a(smsisas)"

static gboolean
exec(sqlite3 *db, const char *sql, char **out_cause)
{
    char *message = NULL;
    if (sqlite3_exec(db, sql, NULL, NULL, &message) == SQLITE_OK)
        return TRUE;
    if (out_cause)
        *out_cause = g_strdup(message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return FALSE;
}

/* The first column of the first row of @sql as text (transfer full), or NULL. */
static char *
query_text(sqlite3 *db, const char *sql, int *out_code)
{
    sqlite3_stmt *statement = NULL;
    char *text = NULL;
    int code = sqlite3_prepare_v2(db, sql, -1, &statement, NULL);
    if (code == SQLITE_OK) {
        code = sqlite3_step(statement);
        if (code == SQLITE_ROW) {
            const unsigned char *value = sqlite3_column_text(statement, 0);
            text = g_strdup(value ? reinterpret_cast<const char *>(value) : "");
            code = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    if (out_code)
        *out_code = code;
    return text;
}

static gint64
query_int(sqlite3 *db, const char *sql, gint64 fallback)
{
    sqlite3_stmt *statement = NULL;
    gint64 value = fallback;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, NULL) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW &&
        sqlite3_column_type(statement, 0) != SQLITE_NULL)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

sqlite3 *
event_store_db_open(const char *path, gboolean writer, GError **error)
{
    sqlite3 *db = NULL;
    int flags = writer ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE;
    int code = sqlite3_open_v2(path, &db, flags | SQLITE_OPEN_NOMUTEX, NULL);
    g_autofree char *cause = NULL;
    if (code != SQLITE_OK) {
        cause = g_strdup(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
        goto damaged;
    }
    sqlite3_busy_timeout(db, 2000);
    if (writer) {
        /* Before anything else: it only takes on a file that has no table
         * yet (one this store makes), and not once it is in WAL mode. */
        if (!exec(db, "PRAGMA auto_vacuum=INCREMENTAL", &cause))
            goto damaged;
        g_autofree char *mode = query_text(db, "PRAGMA journal_mode=WAL", &code);
        if (!mode || g_ascii_strcasecmp(mode, "wal") != 0) {
            cause = g_strdup(mode ? "it cannot be put in WAL mode" : sqlite3_errmsg(db));
            goto damaged;
        }
        g_autofree char *check = query_text(db, "PRAGMA quick_check", &code);
        if (!check || strcmp(check, "ok") != 0) {
            cause = g_strdup(check ? check : sqlite3_errmsg(db));
            goto damaged;
        }
        /* Every commit on the disk when it returns; the log checkpointed
         * and cut back at 1 MiB, and the pages that trimming frees given
         * back (incremental vacuum, for a file this store made), so that
         * the disk holds little beyond MaxSize. */
        if (!exec(db, "PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=256;"
                      " PRAGMA journal_size_limit=1048576;" SCHEMA, &cause))
            goto damaged;
    } else if (!exec(db, "SELECT count(*) FROM events WHERE 0", &cause)) {
        goto damaged;
    }
    return db;

damaged:
    g_set_error(error, EVENT_STORE_ERROR, EVENT_STORE_ERROR_DAMAGED,
                "the event store %s is damaged or no event store (%s); move it away to start with an empty store",
                path, cause ? cause : "unknown error");
    if (db)
        sqlite3_close(db);
    return NULL;
}

void
event_store_db_close(sqlite3 *db)
{
    if (db)
        sqlite3_close(db);
}

guint64
event_store_db_last_sequence(sqlite3 *db)
{
    gint64 last = query_int(db, "SELECT max(seq) FROM events", 0);
    return last > 0 ? (guint64)last : 0;
}

gint64
event_store_db_oldest(sqlite3 *db)
{
    return query_int(db, "SELECT min(utc_us) FROM events", -1);
}

/* ---- items ----------------------------------------------------------------- */

char *
event_store_items_encode(const event *event)
{
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE(ITEMS_TYPE));
    for (int i = 0; i < event_get_key_count(event); i++) {
        GVariantBuilder tags;
        g_variant_builder_init(&tags, G_VARIANT_TYPE("as"));
        GList *list = event_get_tags_at(event, i);   /* (transfer full) */
        for (GList *l = list; l; l = l->next)
            g_variant_builder_add(&tags, "s", static_cast<const char *>(l->data));
        g_list_free_full(list, g_free);
        const char *value = event_get_value_at(event, i);
        const char *complex_type = event_get_complex_type_name_at(event, i);
        g_variant_builder_add(&items, "(smsisas)", event_get_key_at(event, i), value,
                              event_get_type_at(event, i), complex_type ? complex_type : "", &tags);
    }
    g_autoptr(GVariant) variant = g_variant_ref_sink(g_variant_builder_end(&items));
    return g_variant_print(variant, FALSE);
}

gboolean
event_store_items_decode(event *event, const char *text)
{
    g_autoptr(GVariant) items = g_variant_parse(G_VARIANT_TYPE(ITEMS_TYPE), text ? text : "", NULL, NULL, NULL);
    if (!items)
        return FALSE;
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const char *name, *value, *complex_type;
    gint32 type;
    GVariant *tags;
    while (g_variant_iter_next(&iter, "(&sm&si&s@as)", &name, &value, &type, &complex_type, &tags)) {
        g_autofree const char **strv = g_variant_get_strv(tags, NULL);
        event_add_key(event, name, value, type, *complex_type ? complex_type : NULL, strv);
        g_variant_unref(tags);
    }
    return TRUE;
}

gint64
event_store_event_utc_us(const event *event)
{
    struct timeval time;
    event_get_timestamp(&time, event);
    return (gint64)time.tv_sec * G_USEC_PER_SEC + time.tv_usec;
}

/* ---- writing ---------------------------------------------------------------- */

gboolean
event_store_db_write(sqlite3 *db, const GPtrArray *batch, char **out_cause)
{
    sqlite3_stmt *insert = NULL;
    if (!exec(db, "BEGIN IMMEDIATE", out_cause))
        return FALSE;
    int code = sqlite3_prepare_v2(db,
                                  "INSERT OR REPLACE INTO events(seq, utc_us, topic, is_property, operation, items)"
                                  " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                                  -1, &insert, NULL);
    for (guint i = 0; code == SQLITE_OK && i < batch->len; i++) {
        const event_store_pending *p = static_cast<const event_store_pending *>(batch->pdata[i]);
        char *items = event_store_items_encode(p->event);
        sqlite3_bind_int64(insert, 1, (sqlite3_int64)p->sequence);
        sqlite3_bind_int64(insert, 2, event_store_event_utc_us(p->event));
        sqlite3_bind_text(insert, 3, event_get_topic_text(p->event), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, event_is_property(p->event) ? 1 : 0);
        sqlite3_bind_int(insert, 5, p->property_operation);
        sqlite3_bind_text(insert, 6, items, -1, g_free);
        code = sqlite3_step(insert);
        code = code == SQLITE_DONE ? SQLITE_OK : code;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (code == SQLITE_OK && exec(db, "COMMIT", out_cause))
        return TRUE;
    if (code != SQLITE_OK && out_cause)
        *out_cause = g_strdup(sqlite3_errmsg(db));
    exec(db, "ROLLBACK", NULL);
    return FALSE;
}

/* Runs the DELETE @sql with @value bound to ?1.  FALSE, with SQLite's
 * reason in *@out_cause (transfer full), when it fails. */
static gboolean
delete_rows(sqlite3 *db, const char *sql, gint64 value, char **out_cause)
{
    sqlite3_stmt *statement = NULL;
    int code = sqlite3_prepare_v2(db, sql, -1, &statement, NULL);
    if (code == SQLITE_OK) {
        sqlite3_bind_int64(statement, 1, value);
        code = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (code == SQLITE_DONE)
        return TRUE;
    if (out_cause)
        *out_cause = g_strdup(sqlite3_errmsg(db));
    return FALSE;
}

gboolean
event_store_db_trim(sqlite3 *db, gint64 max_bytes, gint64 max_age_seconds, guint64 *by_age, guint64 *by_size,
                    char **out_cause)
{
    gint64 removed = 0;
    gboolean ok = TRUE;
    if (max_age_seconds > 0) {
        gint64 oldest_kept = g_get_real_time() - max_age_seconds * G_USEC_PER_SEC;
        ok = delete_rows(db, "DELETE FROM events WHERE utc_us < ?1", oldest_kept, out_cause);
        if (ok) {
            removed += sqlite3_changes(db);
            *by_age += (guint64)sqlite3_changes(db);
        }
    }
    if (ok && max_bytes > 0) {
        /* The pages in use, not the file: freed pages are used again, so
         * the file stays near the bound.  Trimmed to nine tenths of it, so
         * that not every commit trims. */
        gint64 page = query_int(db, "PRAGMA page_size", 4096);
        gint64 used = (query_int(db, "PRAGMA page_count", 0) - query_int(db, "PRAGMA freelist_count", 0)) * page;
        if (used > max_bytes) {
            gint64 rows = query_int(db, "SELECT count(*) FROM events", 0);
            gint64 goal = max_bytes / 10 * 9;
            gint64 n = rows * (used - goal) / MAX(used, 1) + 1;
            ok = delete_rows(db, "DELETE FROM events WHERE seq IN (SELECT seq FROM events ORDER BY utc_us, seq LIMIT ?1)",
                             n, out_cause);
            if (ok) {
                removed += sqlite3_changes(db);
                *by_size += (guint64)sqlite3_changes(db);
            }
        }
    }
    if (removed > 0) {
        /* Freed pages back to the file system, and a log that a burst made
         * long cut back, once the rows are gone. */
        exec(db, "PRAGMA incremental_vacuum", NULL);
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", NULL);
    }
    return ok;
}

/* ---- reading ---------------------------------------------------------------- */

void
event_store_db_read(sqlite3 *db, gint64 utc_us, gboolean reverse, guint64 through,
                    const subscribe_expression *expression, GPtrArray *out)
{
    const char *sql = reverse ? "SELECT seq, utc_us, topic, is_property, operation, items FROM events"
                                " WHERE utc_us <= ?1 AND seq <= ?2 ORDER BY utc_us DESC, seq DESC"
                              : "SELECT seq, utc_us, topic, is_property, operation, items FROM events"
                                " WHERE utc_us >= ?1 AND seq <= ?2 ORDER BY utc_us, seq";
    sqlite3_stmt *statement = NULL;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, NULL) != SQLITE_OK) {
        g_warning("event store: cannot read: %s", sqlite3_errmsg(db));
        return;
    }
    sqlite3_bind_int64(statement, 1, utc_us);
    sqlite3_bind_int64(statement, 2, (sqlite3_int64)MIN(through, (guint64)G_MAXINT64));
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        const char *topic = reinterpret_cast<const char *>(sqlite3_column_text(statement, 2));
        event *e = event_new(topic ? topic : "");
        gint64 utc = sqlite3_column_int64(statement, 1);
        struct timeval time = {(time_t)(utc / G_USEC_PER_SEC), (suseconds_t)(utc % G_USEC_PER_SEC)};
        event_set_timestamp(e, &time);
        event_set_is_property(e, sqlite3_column_int(statement, 3) != 0);
        if (!event_store_items_decode(e, reinterpret_cast<const char *>(sqlite3_column_text(statement, 5)))) {
            event_free(e);
            continue;   /* a row this store did not write */
        }
        if (expression && !subscribe_expression_matches(expression, e)) {
            event_free(e);
            continue;
        }
        event_store_message *message = g_new0(event_store_message, 1);
        message->sequence = (guint64)sqlite3_column_int64(statement, 0);
        message->property_operation = sqlite3_column_int(statement, 4);
        message->event = e;
        g_ptr_array_add(out, message);
    }
    if (code != SQLITE_DONE)
        g_warning("event store: reading stopped: %s", sqlite3_errmsg(db));
    sqlite3_finalize(statement);
}
