/* What the live view costs the event path.
 *
 * The counters the live view reads are written where the path already
 * works: a relaxed atomic add per PullMessages batch or Notify (delivered,
 * failed) and per queue overflow (dropped); the intake of an event adds
 * nothing.  Measured side by side in one run:
 *   1. intake of events into 10 pull points, and the same intake while a
 *      thread lists the subscriptions (wsd_status_list_subscriptions, as
 *      `wsd-event subscriptions` does) a thousand times a second, and
 *      without pause: the ratios are what a watching operator costs the
 *      event path (the non-stop figure is a bound, not a use);
 *   2. a counter update against the intake of one queued item: the ratio is
 *      the counters' share of the path, at one update per item (a reader
 *      that pulls one message at a time, the worst case).
 */
#include "bench_support.h"

#include <atomic>
#include <cstdio>
#include <thread>

using namespace bench;

static const int FAN_OUT = 10;
static const int EVENTS = 20000;

static void
drain(GAsyncQueue *queue)
{
    while (gpointer item = g_async_queue_try_pop(queue))
        tev_queue_item_free(static_cast<tev_queue_item *>(item));
}

/* Seconds to raise EVENTS events into @queues, median of 5 rounds. */
static double
intake_seconds(const std::vector<GAsyncQueue *> &queues)
{
    std::vector<double> rounds;
    for (int round = 0; round < 5; round++) {
        auto start = Clock::now();
        for (int i = 0; i < EVENTS; i++)
            raise_event(i);
        event_framework_flush();
        rounds.push_back(seconds_since(start));
        for (GAsyncQueue *queue : queues)
            drain(queue);
    }
    return median(rounds);
}

int
main()
{
    print_header("live view: the event path with and without an operator watching",
                 "the same intake, no listing running");
    Service service(EVENTS * 2, FAN_OUT + 1);
    std::vector<GAsyncQueue *> queues;
    std::vector<tev_subscription *> subscriptions;
    for (int i = 0; i < FAN_OUT; i++) {
        std::string id = create_pull_point();
        if (id.empty())
            g_error("CreatePullPointSubscription failed");
        g_mutex_lock(&service.table->lock);
        auto *subscription = static_cast<tev_subscription *>(
            g_hash_table_lookup(service.table->subscriptions, id.c_str()));
        g_mutex_unlock(&service.table->lock);
        subscriptions.push_back(subscription);
        queues.push_back(tev_subscription_get_queue(subscription));
    }
    for (int i = 0; i < 200; i++)
        raise_event(i);
    event_framework_flush();
    for (GAsyncQueue *queue : queues)
        drain(queue);

    double quiet = intake_seconds(queues);

    /* A listing every @pause_us microseconds (0: without pause), on a
     * thread of its own, while the same intake runs. */
    auto watched_seconds = [&](int pause_us, long *made) {
        std::atomic<bool> stop{false};
        std::atomic<long> listings{0};
        std::thread watcher([&] {
            while (!stop) {
                GPtrArray *listed = wsd_status_list_subscriptions();
                if (listed->len != FAN_OUT)
                    g_error("listed %u subscriptions, made %d", listed->len, FAN_OUT);
                g_ptr_array_unref(listed);
                listings++;
                if (pause_us)
                    g_usleep(pause_us);
            }
        });
        double seconds = intake_seconds(queues);
        stop = true;
        watcher.join();
        *made = listings.load();
        return seconds;
    };
    long paced_listings = 0, busy_listings = 0;
    double paced = watched_seconds(1000, &paced_listings);
    double watched = watched_seconds(0, &busy_listings);

    const double items = double(EVENTS) * FAN_OUT;
    printf("   -- %d pull points, %d events a round\n", FAN_OUT, EVENTS);
    print_figure("items queued per second, nobody listing", items / quiet, "items/s");
    print_figure("items queued per second, 1000 listings/s", items / paced, "items/s");
    print_figure("items queued per second, listing non-stop", items / watched, "items/s");
    print_figure("listings made, paced", double(paced_listings), "");
    print_figure("listings made, non-stop", double(busy_listings), "");
    print_ratio("intake time, 1000 listings/s", paced / quiet);
    print_ratio("intake time, listing non-stop", watched / quiet);

    /* One counter update per queued item, timed alone. */
    const long updates = long(items) * 10;
    auto start = Clock::now();
    for (long i = 0; i < updates; i++)
        tev_subscription_count_delivered(subscriptions[size_t(i) % subscriptions.size()], 1);
    double per_update = seconds_since(start) / double(updates);
    double per_item = quiet / items;
    print_figure("time per counter update", per_update * 1e9, "ns");
    print_figure("time per queued item", per_item * 1e9, "ns");
    print_ratio("counter update / queued item", per_update / per_item);

    event_framework_shutdown();
    return 0;
}
