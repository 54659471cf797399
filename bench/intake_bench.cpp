/* Intake throughput: events raised through event_framework_raise, matched
 * on the framework's dispatch thread and appended by the intake callbacks
 * to the queues of N pull points (N = 1, 10, 100).
 *
 * Baseline, same run and the same number of queued items: a bare loop of
 * g_async_queue_push followed by g_async_queue_pop.  The ratio says how
 * many times the full intake path costs per delivered item.
 *
 * Runs on its main thread; the dispatch thread is the framework's own.
 */
#include "bench_support.h"

#include <cstdio>

using namespace bench;

/* Items delivered per fan-out; the queue limit is above it so that nothing
 * is dropped. */
static const int ITEMS = 100000;

static double
baseline_seconds(int items)
{
    GAsyncQueue *queue = g_async_queue_new();
    static int token;
    auto start = Clock::now();
    for (int i = 0; i < items; i++)
        g_async_queue_push(queue, &token);
    for (int i = 0; i < items; i++)
        g_async_queue_pop(queue);
    double elapsed = seconds_since(start);
    g_async_queue_unref(queue);
    return elapsed;
}

static void
drain(GAsyncQueue *queue)
{
    while (gpointer item = g_async_queue_try_pop(queue))
        tev_queue_item_free(static_cast<tev_queue_item *>(item));
}

static void
run(int fan_out)
{
    const int events = ITEMS / fan_out;
    Service service(ITEMS + 1, fan_out + 1);

    std::vector<GAsyncQueue *> queues;
    for (int i = 0; i < fan_out; i++) {
        std::string id = create_pull_point();
        if (id.empty())
            g_error("CreatePullPointSubscription failed");
        g_mutex_lock(&service.table->lock);
        auto *subscription = static_cast<tev_subscription *>(
            g_hash_table_lookup(service.table->subscriptions, id.c_str()));
        queues.push_back(tev_subscription_get_queue(subscription));
        g_mutex_unlock(&service.table->lock);
    }
    /* Warm-up: first raises make the framework's lazy state. */
    for (int i = 0; i < 100; i++)
        raise_event(i);
    event_framework_flush();
    for (GAsyncQueue *queue : queues)
        drain(queue);

    auto start = Clock::now();
    for (int i = 0; i < events; i++)
        raise_event(i);
    event_framework_flush();
    double elapsed = seconds_since(start);

    long delivered = 0;
    for (GAsyncQueue *queue : queues) {
        delivered += g_async_queue_length(queue);
        drain(queue);
    }
    double baseline = baseline_seconds(int(delivered));

    char name[64];
    printf("   -- %d subscription%s, %d events\n", fan_out, fan_out == 1 ? "" : "s", events);
    print_figure("events raised per second", events / elapsed, "ev/s");
    print_figure("items queued per second", delivered / elapsed, "items/s");
    if (delivered != long(events) * fan_out)
        printf("   !! %ld items queued, %ld expected\n", delivered, long(events) * fan_out);
    print_figure("bare queue push+pop per second", delivered / baseline, "items/s");
    g_snprintf(name, sizeof name, "time per queued item (N=%d)", fan_out);
    print_ratio(name, elapsed / baseline);
}

int
main()
{
    print_header("intake: event_framework_raise -> dispatch thread -> N queues",
                 "bare g_async_queue_push/pop loop, same item count");
    for (int fan_out : {1, 10, 100})
        run(fan_out);
    event_framework_shutdown();
    return 0;
}
