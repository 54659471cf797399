/* What the benchmarks share: a service set up in-process as the daemon sets
 * it up (limits file, access settings, framework, table, user data), a
 * request context for the operations, timing and memory readings, and the
 * way figures are printed.
 *
 * Called from each benchmark's main thread.  The framework's dispatch
 * thread feeds the queues; the GLib default main context is never iterated,
 * so no expiry timer fires while a benchmark runs.
 */
#ifndef TEV_BENCH_SUPPORT_H
#define TEV_BENCH_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "eventfw.h"
#include "limits_file.h"
#include "service_support.h"
#include "soapH.h"
#include "tev/frame.h"
#include "tev/operations.h"
#include "tev/service.h"
#include "tev/store.h"
#include "tev/uris.h"
#include "wsd.h"

namespace bench {

/* The topic every benchmark raises: one Data item "Count", no property. */
extern const char *const TOPIC;

/* Writes a limits file in a temporary folder and points the service at it. */
void set_limits(int queue_limit, int subscriptions_limit);

/* Starts the framework, declares TOPIC, allows anonymous access and makes
 * the table and the user data the operations find. */
struct Service {
    Service(int queue_limit, int subscriptions_limit);
    ~Service();
    tev_subscriptions_table *table = nullptr;
    tev_userdata *userdata = nullptr;
};

void raise_event(int count);

/* A request context as the daemon makes it. */
struct soap *new_context();
void free_context(struct soap *soap);
/* Puts a SubscriptionId reference parameter into @soap's header, as a
 * client echoes it (allocated in @soap). */
void set_subscription_id(struct soap *soap, const char *id);

/* Opens a pull point through CreatePullPointSubscription and returns its
 * id; empty on failure. */
std::string create_pull_point();

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start);

/* Resident set size and heap bytes in use, for the memory figures. */
long rss_bytes();
long heap_bytes();
/* CPU nanoseconds of every thread of process @pid, from the scheduler. */
long long process_cpu_ns(pid_t pid);

double median(std::vector<double> values);
double percentile(std::vector<double> values, double p);

/* "name: value unit" lines, aligned. */
void print_header(const char *benchmark, const char *baseline);
void print_figure(const char *name, double value, const char *unit);
void print_ratio(const char *name, double ratio);

} // namespace bench

#endif
