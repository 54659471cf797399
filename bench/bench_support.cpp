/* The benchmarks' shared set-up, timing and printing (see bench_support.h). */
#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace bench {

// Builds an in-process event service for the benchmarks and takes their time, memory and CPU
// readings. A Service comes first: its constructor declares the topic that raise_event uses and
// hands wsd the user data. Set-up failures and refused raises end the process through g_error, so
// no figures come from a half-built service.
const char *const TOPIC = "tns1:RuleEngine/Counter/Count";

void
set_limits(int queue_limit, int subscriptions_limit)
{
    tev_test::set_limits(std::to_string(queue_limit).c_str(),
                         std::to_string(subscriptions_limit).c_str());
}

Service::Service(int queue_limit, int subscriptions_limit)
{
    set_limits(queue_limit, subscriptions_limit);
    event_framework_init();
    // The destructor leaves the topic declared, so a later Service in the same process can skip
    // this step.
    if (!event_framework_is_declared(TOPIC)) {
        const char *data_tags[] = {"onvif-data", NULL};
        event *declaration = event_new(TOPIC);
        event_add_key(declaration, "Count", NULL, EVENT_TYPE_INT, NULL, data_tags);
        GError *error = NULL;
        if (!event_framework_declare(declaration, &error))
            g_error("cannot declare %s: %s", TOPIC, error->message);
    }
    wsd_access_settings settings = {NULL, TRUE, 300};
    GError *error = NULL;
    if (!wsd_access_configure(&settings, &error))
        g_error("access settings refused: %s", error->message);
    table = tev_subscriptions_table_new();
    userdata = tev_userdata_new(table);
    wsd_set_tev_userdata(userdata);
}

Service::~Service()
{
    // wsd lets go of the pointer before the user data is freed, and the user data goes before the
    // table it was made with.
    wsd_set_tev_userdata(NULL);
    tev_userdata_free(userdata);
    /* The expiry timers name subscriptions of this table: removed before
     * the table goes. */
    tev_test::free_table(table);
}

void
raise_event(int count)
{
    // Large enough for any 32-bit int: "-2147483648" takes 11 characters plus the terminator.
    char value[16];
    g_snprintf(value, sizeof value, "%d", count);
    const char *names[] = {"Count"};
    const char *values[] = {value};
    GError *error = NULL;
    if (!event_framework_raise(TOPIC, names, values, 1, &error))
        g_error("raise refused: %s", error->message);
}

struct soap *
new_context()
{
    return tev_test::new_request_context();
}

void
free_context(struct soap *soap)
{
    tev_test::free_context(soap);
}

void
set_subscription_id(struct soap *soap, const char *id)
{
    tev_test::set_subscription_id_header(soap, id);
}

std::string
create_pull_point()
{
    return tev_test::open_pull_point();
}

double
seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long
rss_bytes()
{
    long pages_total = 0, pages_resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2)
            pages_resident = 0;
        fclose(statm);
    }
    // statm counts pages: 2560 resident pages of 4096 bytes give 10485760. An unreadable file
    // gives 0.
    return pages_resident * sysconf(_SC_PAGESIZE);
}

long
heap_bytes()
{
    struct mallinfo2 info = mallinfo2();
    // Large blocks that malloc maps separately are counted in hblkhd, not uordblks, so both are
    // needed.
    return long(info.uordblks + info.hblkhd);
}

long long
process_cpu_ns(pid_t pid)
{
    long long total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    GDir *dir = g_dir_open(tasks.c_str(), 0, NULL);
    if (!dir)
        return 0;
    while (const char *name = g_dir_read_name(dir)) {
        g_autofree char *text = NULL;
        std::string path = tasks + "/" + name + "/schedstat";
        // A thread may exit between the listing and this read; it then adds nothing. The first
        // number in schedstat is the time spent on the CPU, and parsing stops at the space after
        // it.
        if (g_file_get_contents(path.c_str(), &text, NULL, NULL))
            total += g_ascii_strtoll(text, NULL, 10);
    }
    g_dir_close(dir);
    return total;
}

double
percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank without interpolating, for p from 0 to 1. Five values at 0.99
    // give 4.46, so index 4; four values at 0.5 give index 2, the upper middle one.
    size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

double
median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

void
print_header(const char *benchmark, const char *baseline)
{
    printf("\n== %s\n   baseline: %s\n", benchmark, baseline);
}

void
print_figure(const char *name, double value, const char *unit)
{
    // Names over 44 characters are not cut; they push the number out of its column.
    printf("   %-44s %14.3f %s\n", name, value, unit);
}

void
print_ratio(const char *name, double ratio)
{
    printf("   %-44s %14.3f x baseline\n", name, ratio);
}

} // namespace bench
