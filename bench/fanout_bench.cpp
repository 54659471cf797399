/* Fan-out: one event raised for 64 pull points.
 *
 * 1. Dispatch cost per delivery: events raised through
 *    event_framework_raise while nobody reads, until the dispatch thread
 *    has queued every one of them for each of the 64 pull points (flush);
 *    the time divided by the deliveries.  Baseline, same run and item
 *    count: a bare g_async_queue_push and pop.
 * 2. Fan-out to waiting readers: 64 threads loop in __tev4__PullMessages
 *    (Timeout PT10S, MessageLimit 64) on their own pull point while the main thread raises
 *    the events as fast as it can; the figure is deliveries per second
 *    until every reader has every event.  The queue limit is above the
 *    event count, so nothing may be lost, and the bench says so if a
 *    reader misses any.  Baseline, same run: 64 threads each waiting in
 *    g_async_queue_pop on a bare queue, fed the same number of items.
 *
 * 3. What a burst delays: in the same fan-out runs, each reader notes when
 *    each PullMessages returned and with how many messages, so that the
 *    time each event reached each reader is known.  The figures are, over
 *    the events of a run, the time from an event's raise to its delivery
 *    at the last pull point, and from its first to its last pull point
 *    (what delivering a burst in batches, subscription by subscription,
 *    costs the later subscriptions).
 * 4. A lone raise: one event at a time, the next when every reader has it;
 *    the time from the raise to the last reader's return.  Baseline, same
 *    run: one item pushed to each of 64 bare queues, until the last
 *    waiting reader has popped it.
 *
 * Runs on its main thread plus the readers; the dispatch thread is the
 * framework's own.
 */
#include "bench_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace bench;

static const int PULL_POINTS = 64;
static const int DISPATCH_EVENTS = 2000;
static const int FANOUT_EVENTS = 2000;
static const int REPEATS = 5;
static const int LONE_EVENTS = 200;
/* What a client asks for in one PullMessages (the default queue limit). */
static const int MESSAGE_LIMIT = 64;

static GAsyncQueue *
queue_of(Service &service, const std::string &id)
{
    g_mutex_lock(&service.table->lock);
    auto *subscription =
        static_cast<tev_subscription *>(g_hash_table_lookup(service.table->subscriptions, id.c_str()));
    GAsyncQueue *queue = subscription ? tev_subscription_get_queue(subscription) : NULL;
    g_mutex_unlock(&service.table->lock);
    return queue;
}

static void
drain(GAsyncQueue *queue)
{
    while (gpointer item = g_async_queue_try_pop(queue))
        tev_queue_item_free(static_cast<tev_queue_item *>(item));
}

static double
bare_push_pop_seconds(long items)
{
    GAsyncQueue *queue = g_async_queue_new();
    static int token;
    auto start = Clock::now();
    for (long i = 0; i < items; i++)
        g_async_queue_push(queue, &token);
    for (long i = 0; i < items; i++)
        g_async_queue_pop(queue);
    double elapsed = seconds_since(start);
    g_async_queue_unref(queue);
    return elapsed;
}

/* Seconds for the dispatch thread to queue @events for every pull point. */
static double
dispatch_seconds(const std::vector<GAsyncQueue *> &queues, int events, long *delivered)
{
    auto start = Clock::now();
    for (int i = 0; i < events; i++)
        raise_event(i);
    event_framework_flush();
    double elapsed = seconds_since(start);
    *delivered = 0;
    for (GAsyncQueue *queue : queues) {
        *delivered += g_async_queue_length(queue);
        drain(queue);
    }
    return elapsed;
}

/* One PullMessages that returned messages: when, and how many the reader
 * had then in all. */
struct Return {
    Clock::time_point at;
    int received;
};

/* Microseconds, over the events, from each raise to the delivery at the
 * last reader, and from the first reader to the last. */
struct BurstDelays {
    std::vector<double> to_last;
    std::vector<double> first_to_last;
};

/* One PullMessages (Timeout PT10S, MessageLimit MESSAGE_LIMIT) on pull point
 * @id with @soap, as a worker serves it; the messages it returned, 0 when it
 * timed out or failed. */
static int
pull_once(struct soap *soap, const std::string &id)
{
    set_subscription_id(soap, id.c_str());
    struct _tev__PullMessages request;
    struct _tev__PullMessagesResponse response;
    soap_default__tev__PullMessages(soap, &request);
    soap_default__tev__PullMessagesResponse(soap, &response);
    request.Timeout = const_cast<char *>("PT10S");
    request.MessageLimit = MESSAGE_LIMIT;
    int result = __tev4__PullMessages(soap, &request, &response);
    int got = result == SOAP_OK ? response.__sizeNotificationMessage : 0;
    soap_destroy(soap);
    soap_end(soap);
    return got;
}

static BurstDelays
burst_delays(const std::vector<Clock::time_point> &raised, const std::vector<std::vector<Return>> &returns)
{
    int events = int(raised.size());
    std::vector<Clock::time_point> first(events, Clock::time_point::max());
    std::vector<Clock::time_point> last(events, Clock::time_point::min());
    for (const std::vector<Return> &reader : returns) {
        int from = 0;
        for (const Return &r : reader) {
            for (int i = from; i < r.received && i < events; i++) {
                first[i] = std::min(first[i], r.at);
                last[i] = std::max(last[i], r.at);
            }
            from = r.received;
        }
    }
    BurstDelays delays;
    auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    for (int i = 0; i < events; i++) {
        if (last[i] == Clock::time_point::min())
            continue; /* lost: counted as such */
        delays.to_last.push_back(us(last[i] - raised[i]));
        delays.first_to_last.push_back(us(last[i] - first[i]));
    }
    return delays;
}

/* Seconds until each of the readers pulled @events messages; *@lost counts
 * what readers missed (or got twice).  With @delays, the time each event
 * reached each reader, too. */
static double
waiting_fanout_seconds(const std::vector<std::string> &ids, int events, long *lost,
                       BurstDelays *delays = NULL)
{
    std::atomic<int> ready{0};
    std::atomic<long> missing{0};
    std::vector<std::thread> readers;
    std::vector<std::vector<Return>> returns(ids.size());
    std::vector<Clock::time_point> raised(events);
    for (size_t n = 0; n < ids.size(); n++) {
        const std::string &id = ids[n];
        std::vector<Return> &mine = returns[n];
        mine.reserve(events);
        readers.emplace_back([&, id] {
            int received = 0;
            /* One context for all the calls, as a worker serves one
             * kept-alive connection. */
            struct soap *soap = new_context();
            ready++;
            while (received < events) {
                int got = pull_once(soap, id);
                if (got == 0)
                    break; /* a timeout: something was lost */
                received += got;
                mine.push_back({Clock::now(), received});
            }
            free_context(soap);
            missing += events - received;
        });
    }
    while (ready < int(ids.size()))
        std::this_thread::yield();
    auto start = Clock::now();
    for (int i = 0; i < events; i++) {
        raise_event(i);
        raised[i] = Clock::now();
    }
    for (std::thread &reader : readers)
        reader.join();
    double elapsed = seconds_since(start);
    *lost = missing;
    if (delays) {
        BurstDelays run = burst_delays(raised, returns);
        delays->to_last.insert(delays->to_last.end(), run.to_last.begin(), run.to_last.end());
        delays->first_to_last.insert(delays->first_to_last.end(), run.first_to_last.begin(),
                                     run.first_to_last.end());
    }
    return elapsed;
}

/* Microseconds from each lone raise to the return of the last reader, one
 * event at a time. */
static std::vector<double>
lone_raise_delays(const std::vector<std::string> &ids, int events)
{
    std::atomic<int> ready{0};
    std::atomic<long> delivered{0};
    std::vector<std::thread> readers;
    for (const std::string &id : ids) {
        readers.emplace_back([&, id] {
            struct soap *soap = new_context();
            ready++;
            for (int received = 0; received < events;) {
                int got = pull_once(soap, id);
                if (got == 0)
                    break;
                received += got;
                delivered += got;
            }
            free_context(soap);
        });
    }
    while (ready < int(ids.size()))
        std::this_thread::yield();
    std::vector<double> delays;
    long expected = 0;
    for (int i = 0; i < events; i++) {
        expected += long(ids.size());
        auto start = Clock::now();
        raise_event(i);
        auto deadline = start + std::chrono::seconds(10);
        while (delivered < expected && Clock::now() < deadline)
            std::this_thread::yield();
        delays.push_back(seconds_since(start) * 1e6);
    }
    for (std::thread &reader : readers)
        reader.join();
    return delays;
}

static std::vector<double>
bare_lone_delays(int readers_count, int items)
{
    std::vector<GAsyncQueue *> queues;
    std::vector<std::thread> readers;
    std::atomic<int> ready{0};
    std::atomic<long> popped{0};
    for (int r = 0; r < readers_count; r++)
        queues.push_back(g_async_queue_new());
    for (int r = 0; r < readers_count; r++)
        readers.emplace_back([&, r] {
            ready++;
            for (int i = 0; i < items; i++) {
                g_async_queue_pop(queues[r]);
                popped++;
            }
        });
    while (ready < readers_count)
        std::this_thread::yield();
    static int token;
    std::vector<double> delays;
    long expected = 0;
    for (int i = 0; i < items; i++) {
        expected += readers_count;
        auto start = Clock::now();
        for (GAsyncQueue *queue : queues)
            g_async_queue_push(queue, &token);
        while (popped < expected)
            std::this_thread::yield();
        delays.push_back(seconds_since(start) * 1e6);
    }
    for (std::thread &reader : readers)
        reader.join();
    for (GAsyncQueue *queue : queues)
        g_async_queue_unref(queue);
    return delays;
}

static double
bare_fanout_seconds(int readers_count, int items)
{
    std::vector<GAsyncQueue *> queues;
    std::vector<std::thread> readers;
    std::atomic<int> ready{0};
    for (int r = 0; r < readers_count; r++)
        queues.push_back(g_async_queue_new());
    for (int r = 0; r < readers_count; r++)
        readers.emplace_back([&, r] {
            ready++;
            for (int i = 0; i < items; i++)
                g_async_queue_pop(queues[r]);
        });
    while (ready < readers_count)
        std::this_thread::yield();
    static int token;
    auto start = Clock::now();
    for (int i = 0; i < items; i++)
        for (GAsyncQueue *queue : queues)
            g_async_queue_push(queue, &token);
    for (std::thread &reader : readers)
        reader.join();
    double elapsed = seconds_since(start);
    for (GAsyncQueue *queue : queues)
        g_async_queue_unref(queue);
    return elapsed;
}

int
main()
{
    Service service(FANOUT_EVENTS + DISPATCH_EVENTS + 1, PULL_POINTS + 1);
    std::vector<std::string> ids;
    std::vector<GAsyncQueue *> queues;
    for (int i = 0; i < PULL_POINTS; i++) {
        std::string id = create_pull_point();
        if (id.empty())
            g_error("CreatePullPointSubscription failed");
        ids.push_back(id);
        queues.push_back(queue_of(service, id));
    }
    /* Warm-up: the framework's lazy state, the allocator. */
    long delivered = 0;
    dispatch_seconds(queues, 100, &delivered);

    print_header("dispatch: one event to 64 pull points, nobody reading",
                 "bare g_async_queue_push+pop, same item count");
    std::vector<double> per_delivery, bare_per_item;
    long expected = long(DISPATCH_EVENTS) * PULL_POINTS;
    for (int r = 0; r < REPEATS; r++) {
        double elapsed = dispatch_seconds(queues, DISPATCH_EVENTS, &delivered);
        if (delivered != expected)
            printf("   !! %ld deliveries, %ld expected\n", delivered, expected);
        per_delivery.push_back(elapsed / double(delivered) * 1e6);
        bare_per_item.push_back(bare_push_pop_seconds(delivered) / double(delivered) * 1e6);
    }
    printf("   -- %d pull points, %d events, %d runs (min / median / max)\n", PULL_POINTS,
           DISPATCH_EVENTS, REPEATS);
    print_figure("dispatch per delivery, min", percentile(per_delivery, 0), "us");
    print_figure("dispatch per delivery, median", median(per_delivery), "us");
    print_figure("dispatch per delivery, max", percentile(per_delivery, 1), "us");
    print_figure("bare push+pop per item, median", median(bare_per_item), "us");
    print_ratio("dispatch per delivery", median(per_delivery) / median(bare_per_item));

    print_header("fan-out: 64 pull points waiting in PullMessages, events raised at once",
                 "64 threads waiting in g_async_queue_pop, same item count");
    std::vector<double> rates, bare_rates;
    long lost_total = 0;
    BurstDelays delays;
    for (int r = 0; r < REPEATS; r++) {
        long lost = 0;
        double elapsed = waiting_fanout_seconds(ids, FANOUT_EVENTS, &lost, &delays);
        lost_total += lost;
        rates.push_back(double(FANOUT_EVENTS) * PULL_POINTS / elapsed);
        bare_rates.push_back(double(FANOUT_EVENTS) * PULL_POINTS /
                             bare_fanout_seconds(PULL_POINTS, FANOUT_EVENTS));
    }
    printf("   -- %d pull points, %d events, queue limit %d, %d runs (min / median / max)\n", PULL_POINTS,
           FANOUT_EVENTS, FANOUT_EVENTS + DISPATCH_EVENTS + 1, REPEATS);
    print_figure("deliveries per second, min", percentile(rates, 0), "items/s");
    print_figure("deliveries per second, median", median(rates), "items/s");
    print_figure("deliveries per second, max", percentile(rates, 1), "items/s");
    print_figure("messages lost below the queue limit", double(lost_total), "messages");
    print_figure("bare fan-out per second, median", median(bare_rates), "items/s");
    print_ratio("fan-out rate", median(rates) / median(bare_rates));

    print_header("delays in those fan-out runs: each event, to its last pull point",
                 "none (in the lone raise below)");
    printf("   -- %d pull points, %d events, %d runs (median / 99th percentile / max over events)\n",
           PULL_POINTS, FANOUT_EVENTS, REPEATS);
    print_figure("raise to last pull point, median", median(delays.to_last), "us");
    print_figure("raise to last pull point, max", percentile(delays.to_last, 1), "us");
    print_figure("first to last pull point, median", median(delays.first_to_last), "us");
    print_figure("first to last pull point, p99", percentile(delays.first_to_last, 0.99), "us");
    print_figure("first to last pull point, max", percentile(delays.first_to_last, 1), "us");

    print_header("lone raise: one event at a time, to 64 pull points waiting in PullMessages",
                 "one item pushed to 64 bare queues, each with a reader waiting in g_async_queue_pop");
    std::vector<double> lone = lone_raise_delays(ids, LONE_EVENTS);
    std::vector<double> bare_lone = bare_lone_delays(PULL_POINTS, LONE_EVENTS);
    printf("   -- %d pull points, %d events (median over events)\n", PULL_POINTS, LONE_EVENTS);
    print_figure("raise to last pull point, median", median(lone), "us");
    print_figure("bare push to last pop, median", median(bare_lone), "us");
    print_ratio("lone raise to last pull point", median(lone) / median(bare_lone));
    event_framework_shutdown();
    return 0;
}
