/* The event store's cost, in one run.
 *
 * 1. Intake and fan-out, store off against on: events raised through
 *    event_framework_raise for 64 pull points until the dispatch thread has
 *    queued every one for each of them (flush); the time per event, with
 *    and without the store's consumer beside them.  Rounds alternate off
 *    and on; the figures are medians.  The store's writer commits on its
 *    own thread meanwhile (CommitInterval 200 ms), so its disk time shows
 *    only as far as it competes for the processor.
 * 2. Write rate: events raised and held in the writer's queue, then the
 *    time the writer takes to commit them all (event_store_sync()); events
 *    per second.  Baseline, same run and rows:
 *    SQLite alone inserting the rows the store wrote (the same table,
 *    pragmas and one transaction) from memory.
 *
 * Runs on its main thread; the dispatch and writer threads are the
 * framework's and the store's.
 */
#include "bench_support.h"

#include <glib/gstdio.h>
#include <sqlite3.h>

#include <cstdio>

#include "event_store_internal.h"

using namespace bench;

static const int PULL_POINTS = 64;
static const int EVENTS = 5000;
static const int ROUNDS = 5;
static const int WRITE_EVENTS = 20000;

static void
drain_all(Service &service)
{
    g_mutex_lock(&service.table->lock);
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, service.table->subscriptions);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        GAsyncQueue *queue = tev_subscription_get_queue(static_cast<tev_subscription *>(value));
        while (gpointer item = g_async_queue_try_pop(queue))
            tev_queue_item_free(static_cast<tev_queue_item *>(item));
    }
    g_mutex_unlock(&service.table->lock);
}

/* Microseconds per event to raise @events and have them queued everywhere. */
static double
fanout_us(Service &service, int events)
{
    auto start = Clock::now();
    for (int i = 0; i < events; i++)
        raise_event(i);
    event_framework_flush();
    double elapsed = seconds_since(start);
    drain_all(service);
    return elapsed * 1e6 / events;
}

static bool
start_store(const std::string &path, int commit_interval_ms = 200)
{
    event_store_settings settings = {};
    settings.path = path.c_str();
    settings.commit_interval_ms = commit_interval_ms;
    settings.max_bytes = (gint64)1024 * 1048576;
    settings.max_age_seconds = 86400;
    GError *error = NULL;
    if (event_store_start(&settings, &error))
        return true;
    fprintf(stderr, "event store: %s\n", error->message);
    g_error_free(error);
    return false;
}

static void
remove_store(const std::string &path)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        g_unlink((path + suffix).c_str());
}

/* Events per second SQLite alone writes, the rows of @path copied. */
static double
bare_rows_per_second(const std::string &path, const std::string &bare_path, long *rows)
{
    sqlite3 *from = NULL;
    sqlite3_open(path.c_str(), &from);
    sqlite3_stmt *read = NULL;
    sqlite3_prepare_v2(from, "SELECT seq, utc_us, topic, is_property, operation, items FROM events", -1, &read,
                       NULL);
    struct Row {
        gint64 seq, utc;
        std::string topic, items;
        int property, operation;
    };
    std::vector<Row> all;
    while (sqlite3_step(read) == SQLITE_ROW)
        all.push_back({sqlite3_column_int64(read, 0), sqlite3_column_int64(read, 1),
                       reinterpret_cast<const char *>(sqlite3_column_text(read, 2)),
                       reinterpret_cast<const char *>(sqlite3_column_text(read, 5)), sqlite3_column_int(read, 3),
                       sqlite3_column_int(read, 4)});
    sqlite3_finalize(read);
    sqlite3_close(from);

    remove_store(bare_path);
    GError *error = NULL;
    sqlite3 *db = event_store_db_open(bare_path.c_str(), TRUE, &error);
    if (!db) {
        fprintf(stderr, "bare: %s\n", error->message);
        g_error_free(error);
        return 0;
    }
    auto start = Clock::now();
    sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL);
    sqlite3_stmt *insert = NULL;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO events(seq, utc_us, topic, is_property, operation, items)"
                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &insert, NULL);
    for (const Row &row : all) {
        sqlite3_bind_int64(insert, 1, row.seq);
        sqlite3_bind_int64(insert, 2, row.utc);
        sqlite3_bind_text(insert, 3, row.topic.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 4, row.property);
        sqlite3_bind_int(insert, 5, row.operation);
        sqlite3_bind_text(insert, 6, row.items.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
    double elapsed = seconds_since(start);
    event_store_db_close(db);
    remove_store(bare_path);
    *rows = (long)all.size();
    return all.size() / elapsed;
}

int
main()
{
    Service service(1000000, PULL_POINTS + 8);
    for (int i = 0; i < PULL_POINTS; i++)
        if (create_pull_point().empty()) {
            fprintf(stderr, "no pull point\n");
            return 1;
        }
    g_autofree char *dir = g_dir_make_tmp("bench-event-store-XXXXXX", NULL);
    std::string path = std::string(dir) + "/events.db";
    std::string bare_path = std::string(dir) + "/bare.db";

    print_header("event store: intake and fan-out to 64 pull points", "the same without the store");
    fanout_us(service, 500); /* warm-up */
    std::vector<double> off, on;
    for (int round = 0; round < ROUNDS; round++) {
        off.push_back(fanout_us(service, EVENTS));
        if (!start_store(path))
            return 1;
        on.push_back(fanout_us(service, EVENTS));
        event_store_sync();
        event_store_stop();
        remove_store(path);
    }
    print_figure("per event, store off", median(off), "us");
    print_figure("per event, store on", median(on), "us");
    print_ratio("store on / off", median(on) / median(off));

    print_header("event store: write rate", "SQLite alone inserting the same rows");
    /* The events wait in the writer's queue (a long interval), then the
     * writer alone is timed: encoding, inserting, committing. */
    if (!start_store(path, 600000))
        return 1;
    for (int i = 0; i < WRITE_EVENTS; i++)
        raise_event(i);
    event_framework_flush();
    drain_all(service);
    auto start = Clock::now();
    event_store_sync();
    double store_rate = WRITE_EVENTS / seconds_since(start);
    event_store_counters counters;
    event_store_get_counters(&counters);
    event_store_stop();
    long rows = 0;
    double bare_rate = bare_rows_per_second(path, bare_path, &rows);
    remove_store(path);
    g_rmdir(dir);
    print_figure("rows written by the store", (double)counters.written, "");
    print_figure("store's writer", store_rate, "events/s");
    print_figure("SQLite alone", bare_rate, "rows/s");
    print_ratio("store / SQLite alone", store_rate / bare_rate);
    return 0;
}
