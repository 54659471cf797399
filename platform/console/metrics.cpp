/* /metrics: the figures the platform counts, in the Prometheus text format
 * (metrics_writer.cpp).  Read where they are counted: the framework's
 * raises, the event service's subscription report, the daemon's request
 * and refusal counts (counts.cpp), the front's connections, the broker's
 * entries, the event store's and the discovery responder's counters (their
 * families only while that part runs); the process figures from /proc, as
 * every Prometheus client exports them.
 *
 * Deliveries, drops and Notify failures are counted per subscription by
 * the event service and vanish with it: the totals add to the live
 * subscriptions' counts what the ended ones had counted when last seen
 * (the console's thread looks every second, and every scrape looks too),
 * so that each total only grows.  Called on the thread that serves the
 * request and on the console's thread; totals_lock guards the totals.
 */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "console_internal.h"
#include "metrics_writer.h"
#include "counts.h"
#include "front.h"
#include "event_store.h"
#if WSD_WITH_BROKER
#include "event_broker.h"
#endif
#if WSD_WITH_DISCOVERY
#include "discovery.h"
#endif

/* ---- the subscriptions' totals --------------------------------------------------- */

typedef struct seen_counts {
    gboolean push;
    guint64 delivered, dropped, failed;
} seen_counts;

enum { KIND_PULL, KIND_PUSH };

static GMutex totals_lock;
static GHashTable *seen;              /* id (owned) -> seen_counts * (owned) */
static guint64 ended_delivered[2], ended_dropped, ended_failed;

typedef struct subscription_totals {
    guint live[2];                    /* subscriptions by kind */
    guint64 delivered[2];
    guint64 dropped, failed;
} subscription_totals;

/* Looks at the subscriptions: what ended is added to the ended totals. */
static void
totals_observe(subscription_totals *out)
{
    g_autoptr(GPtrArray) list = wsd_status_list_subscriptions();
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&totals_lock);
    GHashTable *now = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    subscription_totals totals = {};
    for (guint i = 0; i < list->len; i++) {
        const wsd_subscription_status *s = static_cast<const wsd_subscription_status *>(list->pdata[i]);
        seen_counts *c = g_new0(seen_counts, 1);
        c->push = g_strcmp0(s->kind, "push") == 0;
        c->delivered = s->delivered;
        c->dropped = s->dropped;
        c->failed = s->failed;
        int kind = c->push ? KIND_PUSH : KIND_PULL;
        totals.live[kind]++;
        totals.delivered[kind] += c->delivered;
        totals.dropped += c->dropped;
        totals.failed += c->failed;
        g_hash_table_replace(now, g_strdup(s->id), c);
    }
    if (seen) {
        GHashTableIter iter;
        gpointer key, value;
        g_hash_table_iter_init(&iter, seen);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            if (g_hash_table_contains(now, key))
                continue;
            const seen_counts *c = static_cast<const seen_counts *>(value);
            ended_delivered[c->push ? KIND_PUSH : KIND_PULL] += c->delivered;
            ended_dropped += c->dropped;
            ended_failed += c->failed;
        }
        g_hash_table_unref(seen);
    }
    seen = now;
    for (int k = 0; k < 2; k++)
        totals.delivered[k] += ended_delivered[k];
    totals.dropped += ended_dropped;
    totals.failed += ended_failed;
    if (out)
        *out = totals;
}

void
console_metrics_observe(void)
{
    totals_observe(NULL);
}

/* ---- the process ------------------------------------------------------------------ */

typedef struct process_figures {
    double resident_bytes, virtual_bytes, cpu_seconds, start_time;
    double open_fds, max_fds;
} process_figures;

static void
read_process(process_figures *p)
{
    *p = {};
    long ticks = sysconf(_SC_CLK_TCK);
    long page = sysconf(_SC_PAGESIZE);
    g_autofree char *stat = NULL;
    if (g_file_get_contents("/proc/self/stat", &stat, NULL, NULL)) {
        /* The fields after the command's closing parenthesis, from the
         * third (state) on. */
        const char *rest = strrchr(stat, ')');
        g_auto(GStrv) fields = rest ? g_strsplit(rest + 2, " ", -1) : NULL;
        if (fields && g_strv_length(fields) > 22) {
            /* utime 14, stime 15, starttime 22, vsize 23, rss 24 (1-based). */
            p->cpu_seconds = (g_ascii_strtod(fields[11], NULL) + g_ascii_strtod(fields[12], NULL)) / ticks;
            double started = g_ascii_strtod(fields[19], NULL) / ticks;
            p->virtual_bytes = g_ascii_strtod(fields[20], NULL);
            p->resident_bytes = g_ascii_strtod(fields[21], NULL) * page;
            g_autofree char *system = NULL;
            if (g_file_get_contents("/proc/stat", &system, NULL, NULL)) {
                const char *btime = strstr(system, "\nbtime ");
                if (btime)
                    p->start_time = g_ascii_strtod(btime + 7, NULL) + started;
            }
        }
    }
    DIR *fds = opendir("/proc/self/fd");
    if (fds) {
        int n = 0;
        while (struct dirent *entry = readdir(fds))
            if (entry->d_name[0] != '.')
                n++;
        closedir(fds);
        p->open_fds = n - 1;   /* less the one that reads the folder */
    }
    p->max_fds = (double)sysconf(_SC_OPEN_MAX);
}

/* ---- the exposition ------------------------------------------------------------------ */

static void
request_sample(const char *operation, int code, guint64 count, gpointer data)
{
    static const char *const names[] = {"operation", "code"};
    char code_text[16];
    g_snprintf(code_text, sizeof code_text, "%d", code);
    const char *values[] = {operation, code_text};
    metrics_sample(static_cast<metrics_writer *>(data), names, values, 2, (double)count);
}

static void
refusal_sample(const char *reason, guint64 count, gpointer data)
{
    static const char *const names[] = {"reason"};
    const char *values[] = {reason};
    metrics_sample(static_cast<metrics_writer *>(data), names, values, 1, (double)count);
}

/* The event store's families: only while it runs. */
static void
store_families(metrics_writer *w)
{
    static const char *const reason_label[] = {"reason"};
    static const char *const reasons[2] = {"max_age", "max_size"};
    event_store_counters c;
    event_store_get_counters(&c);
    metrics_family(w, "wsd_event_store_taken_total", METRICS_COUNTER, "Events the event store took.");
    metrics_value(w, (double)c.taken);
    metrics_family(w, "wsd_event_store_stored_total", METRICS_COUNTER,
                   "Events the event store committed to its database.");
    metrics_value(w, (double)c.written);
    metrics_family(w, "wsd_event_store_waiting", METRICS_GAUGE, "Events taken and not committed yet.");
    metrics_value(w, (double)c.waiting);
    metrics_family(w, "wsd_event_store_lost_total", METRICS_COUNTER,
                   "Events lost, the oldest first, while the event store's writer was behind.");
    metrics_value(w, (double)c.overflowed);
    metrics_family(w, "wsd_event_store_commit_failures_total", METRICS_COUNTER,
                   "Commits of the event store that failed (a full disk, a write error).");
    metrics_value(w, (double)c.failed);
    metrics_family(w, "wsd_event_store_trimmed_total", METRICS_COUNTER,
                   "Stored events removed as older than MaxAge or beyond MaxSize, by reason.");
    const double trimmed[2] = {(double)c.trimmed_by_age, (double)c.trimmed_by_size};
    for (int i = 0; i < 2; i++)
        metrics_sample(w, reason_label, &reasons[i], 1, trimmed[i]);
    metrics_family(w, "wsd_event_store_bytes", METRICS_GAUGE,
                   "Bytes of the event store's database file and its write-ahead log.");
    metrics_value(w, (double)event_store_disk_bytes());
}

char *
console_metrics_text(void)
{
    metrics_writer w;
    metrics_writer_init(&w);
    static const char *const kind_label[] = {"kind"};
    static const char *const kinds[2] = {"pull", "push"};
    static const char *const address_label[] = {"address"};

    metrics_family(&w, "wsd_events_raised_total", METRICS_COUNTER, "Events the framework took.");
    metrics_value(&w, (double)event_framework_raised_count());

    subscription_totals totals;
    totals_observe(&totals);
    metrics_family(&w, "wsd_subscriptions", METRICS_GAUGE, "Subscriptions of the event service.");
    for (int k = 0; k < 2; k++)
        metrics_sample(&w, kind_label, &kinds[k], 1, totals.live[k]);
    metrics_family(&w, "wsd_deliveries_total", METRICS_COUNTER,
                   "Messages pulled from pull points or accepted by push consumers.");
    for (int k = 0; k < 2; k++)
        metrics_sample(&w, kind_label, &kinds[k], 1, (double)totals.delivered[k]);
    metrics_family(&w, "wsd_messages_dropped_total", METRICS_COUNTER, "Messages dropped from full queues.");
    metrics_value(&w, (double)totals.dropped);
    metrics_family(&w, "wsd_notify_failures_total", METRICS_COUNTER, "Notify requests that failed.");
    metrics_value(&w, (double)totals.failed);

    metrics_family(&w, "wsd_http_requests_total", METRICS_COUNTER,
                   "HTTP requests answered, by operation and status code.");
    wsd_counts_foreach_request(request_sample, &w);

    metrics_family(&w, "wsd_front_connections", METRICS_GAUGE, "Open client connections.");
    metrics_value(&w, wsd_server_active_connections());
    metrics_family(&w, "wsd_front_refusals_total", METRICS_COUNTER,
                   "Requests refused and connections closed by the front, by reason.");
    wsd_counts_foreach_refusal(refusal_sample, &w);

#if WSD_WITH_BROKER
    g_autoptr(GPtrArray) brokers = event_broker_list_summaries();
#else
    g_autoptr(GPtrArray) brokers = g_ptr_array_new();
    typedef struct {
        const char *address, *status;
        guint64 published;
    } event_broker_summary;
#endif
    metrics_family(&w, "wsd_broker_connected", METRICS_GAUGE, "1 while the event broker is connected.");
    for (guint i = 0; i < brokers->len; i++) {
        const event_broker_summary *b = static_cast<const event_broker_summary *>(brokers->pdata[i]);
        const char *values[] = {b->address};
        metrics_sample(&w, address_label, values, 1, strcmp(b->status, "Connected") == 0 ? 1 : 0);
    }
    metrics_family(&w, "wsd_broker_publishes_total", METRICS_COUNTER,
                   "Messages published to the event broker since its entry was made.");
    for (guint i = 0; i < brokers->len; i++) {
        const event_broker_summary *b = static_cast<const event_broker_summary *>(brokers->pdata[i]);
        const char *values[] = {b->address};
        metrics_sample(&w, address_label, values, 1, (double)b->published);
    }

    guint64 answers = 0;
    gboolean discovery_runs = FALSE;
    guint64 off_link = 0;
#if WSD_WITH_DISCOVERY
    g_autofree char *endpoint = NULL;
    wsd_discovery_counters discovery = {};
    discovery_runs = wsd_discovery_snapshot(&endpoint, &discovery);
    answers = discovery.probes_answered + discovery.resolves_answered;
    off_link = discovery.off_link;
#endif
    metrics_family(&w, "wsd_discovery_answers_total", METRICS_COUNTER,
                   "WS-Discovery Probe and Resolve messages answered.");
    metrics_value(&w, (double)answers);
    if (discovery_runs) {
        metrics_family(&w, "wsd_discovery_off_link_total", METRICS_COUNTER,
                       "WS-Discovery messages from senders on no network of the interface, dropped unanswered.");
        metrics_value(&w, (double)off_link);
    }

    if (event_store_running())
        store_families(&w);

    process_figures p;
    read_process(&p);
    metrics_family(&w, "process_cpu_seconds_total", METRICS_COUNTER, "Total user and system CPU time spent in seconds.");
    metrics_value(&w, p.cpu_seconds);
    metrics_family(&w, "process_open_fds", METRICS_GAUGE, "Number of open file descriptors.");
    metrics_value(&w, p.open_fds);
    metrics_family(&w, "process_max_fds", METRICS_GAUGE, "Maximum number of open file descriptors.");
    metrics_value(&w, p.max_fds);
    metrics_family(&w, "process_virtual_memory_bytes", METRICS_GAUGE, "Virtual memory size in bytes.");
    metrics_value(&w, p.virtual_bytes);
    metrics_family(&w, "process_resident_memory_bytes", METRICS_GAUGE, "Resident memory size in bytes.");
    metrics_value(&w, p.resident_bytes);
    metrics_family(&w, "process_start_time_seconds", METRICS_GAUGE,
                   "Start time of the process since unix epoch in seconds.");
    metrics_value(&w, p.start_time);
    return metrics_writer_finish(&w);
}
