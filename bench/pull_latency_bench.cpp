/* PullMessages wake-up latency: a __tev4__PullMessages call waits on an
 * empty pull point on a thread of its own; the main thread raises one
 * event once the call waits on the queue; the figure is the time from
 * the raise to the call's return.
 *
 * Baseline, same run: a thread waiting in g_async_queue_timeout_pop on a
 * bare queue, and the time from the push to the pop's return.  Both
 * measure from the moment the waiter is known to wait (the queue's length
 * is -1: no item, one waiting thread).
 */
#include "bench_support.h"

#include <cstdio>
#include <thread>

using namespace bench;

static const int ROUNDS = 300;

static void
wait_for_waiter(GAsyncQueue *queue)
{
    while (g_async_queue_length(queue) != -1)
        std::this_thread::yield();
}

static std::vector<double>
baseline_latencies()
{
    std::vector<double> latencies;
    GAsyncQueue *queue = g_async_queue_new();
    static int token;
    for (int i = 0; i < ROUNDS; i++) {
        Clock::time_point returned;
        std::thread waiter([&] {
            g_async_queue_timeout_pop(queue, 10 * G_USEC_PER_SEC);
            returned = Clock::now();
        });
        wait_for_waiter(queue);
        auto pushed = Clock::now();
        g_async_queue_push(queue, &token);
        waiter.join();
        latencies.push_back(std::chrono::duration<double, std::micro>(returned - pushed).count());
    }
    g_async_queue_unref(queue);
    return latencies;
}

static std::vector<double>
pull_latencies(Service &service)
{
    std::string id = create_pull_point();
    if (id.empty())
        g_error("CreatePullPointSubscription failed");
    g_mutex_lock(&service.table->lock);
    GAsyncQueue *queue = tev_subscription_get_queue(static_cast<tev_subscription *>(
        g_hash_table_lookup(service.table->subscriptions, id.c_str())));
    g_mutex_unlock(&service.table->lock);

    std::vector<double> latencies;
    int failures = 0;
    for (int i = 0; i < ROUNDS; i++) {
        Clock::time_point returned;
        int messages = 0;
        std::thread reader([&] {
            struct soap *soap = new_context();
            set_subscription_id(soap, id.c_str());
            struct _tev__PullMessages request;
            struct _tev__PullMessagesResponse response;
            soap_default__tev__PullMessages(soap, &request);
            soap_default__tev__PullMessagesResponse(soap, &response);
            request.Timeout = const_cast<char *>("PT10S");
            request.MessageLimit = 10;
            int result = __tev4__PullMessages(soap, &request, &response);
            returned = Clock::now();
            messages = result == SOAP_OK ? response.__sizeNotificationMessage : -1;
            free_context(soap);
        });
        wait_for_waiter(queue);
        auto raised = Clock::now();
        raise_event(i);
        reader.join();
        if (messages != 1)
            failures++;
        latencies.push_back(std::chrono::duration<double, std::micro>(returned - raised).count());
    }
    if (failures)
        printf("   !! %d of %d calls did not return exactly one message\n", failures, ROUNDS);
    return latencies;
}

int
main()
{
    print_header("PullMessages latency: raise -> waiting __tev4__PullMessages returns",
                 "bare GAsyncQueue wake-up (push -> waiting timeout_pop returns)");
    Service service(64, 10);
    /* Interleave the two so that frequency changes hit both alike. */
    std::vector<double> baseline = baseline_latencies();
    std::vector<double> pull = pull_latencies(service);
    std::vector<double> baseline2 = baseline_latencies();
    baseline.insert(baseline.end(), baseline2.begin(), baseline2.end());

    printf("   -- %d rounds (baseline %zu)\n", ROUNDS, baseline.size());
    print_figure("PullMessages median", median(pull), "us");
    print_figure("PullMessages p99", percentile(pull, 0.99), "us");
    print_figure("bare queue wake-up median", median(baseline), "us");
    print_figure("bare queue wake-up p99", percentile(baseline, 0.99), "us");
    print_ratio("median latency", median(pull) / median(baseline));
    print_ratio("p99 latency", percentile(pull, 0.99) / percentile(baseline, 0.99));
    return 0;
}
