/* Memory per subscription: heap bytes in use and resident set growth for
 * 1000 pull points opened through CreatePullPointSubscription, then per
 * queued message with ten events waiting in each of them.
 *
 * Baseline, same run: what a subscription cannot do without — one bare
 * GAsyncQueue filed under a g_strdup'ed id in a GHashTable — for the same
 * count; and for messages, one g_malloc'ed 64-byte record per item pushed
 * into those queues.  Ratios are per-item heap bytes against the baseline's.
 */
#include "bench_support.h"

#include <cstdio>
#include <malloc.h>

using namespace bench;

static const int SUBSCRIPTIONS = 1000;
static const int MESSAGES = 10;

struct Reading {
    long heap;
    long rss;
};

static Reading
read_memory()
{
    malloc_trim(0);
    return {heap_bytes(), rss_bytes()};
}

struct Baseline {
    double per_subscription;
    double per_message;
};

static Baseline
baseline()
{
    Reading before = read_memory();
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                                              (GDestroyNotify)g_async_queue_unref);
    for (int i = 0; i < SUBSCRIPTIONS; i++)
        g_hash_table_insert(table, g_strdup_printf("%d", i + 1), g_async_queue_new_full(g_free));
    Reading made = read_memory();
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, NULL, &value))
        for (int m = 0; m < MESSAGES; m++)
            g_async_queue_push(static_cast<GAsyncQueue *>(value), g_malloc0(64));
    Reading queued = read_memory();
    g_hash_table_unref(table);
    return {double(made.heap - before.heap) / SUBSCRIPTIONS,
            double(queued.heap - made.heap) / (SUBSCRIPTIONS * MESSAGES)};
}

int
main()
{
    print_header("memory: 1000 pull points, then 10 queued messages each",
                 "bare GAsyncQueue + g_strdup'ed id in a GHashTable; 64-byte record per message");
    Baseline base = baseline();

    Service service(MESSAGES + 1, SUBSCRIPTIONS + 10);
    /* Warm-up: lazy state of the framework, the toolkit and the allocator. */
    for (int i = 0; i < 5; i++)
        create_pull_point();
    raise_event(0);
    event_framework_flush();

    Reading before = read_memory();
    int made = 0;
    for (int i = 0; i < SUBSCRIPTIONS; i++)
        made += !create_pull_point().empty();
    Reading opened = read_memory();
    for (int m = 0; m < MESSAGES; m++)
        raise_event(m + 1);
    event_framework_flush();
    Reading queued = read_memory();
    if (made != SUBSCRIPTIONS)
        printf("   !! %d of %d pull points opened\n", made, SUBSCRIPTIONS);

    double per_subscription = double(opened.heap - before.heap) / made;
    double rss_per_subscription = double(opened.rss - before.rss) / made;
    double per_message = double(queued.heap - opened.heap) / (double(made) * MESSAGES);
    printf("   -- %d pull points, %d messages each\n", made, MESSAGES);
    print_figure("heap per pull point", per_subscription, "bytes");
    print_figure("RSS growth per pull point", rss_per_subscription, "bytes");
    print_figure("heap per queued message", per_message, "bytes");
    print_figure("baseline heap per subscription", base.per_subscription, "bytes");
    print_figure("baseline heap per message", base.per_message, "bytes");
    print_ratio("heap per pull point", per_subscription / base.per_subscription);
    print_ratio("heap per queued message", per_message / base.per_message);
    return 0;
}
