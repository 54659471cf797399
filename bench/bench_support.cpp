/* The benchmarks' shared set-up, timing and printing (see bench_support.h). */
#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace bench {

const char *const TOPIC = "tns1:RuleEngine/Counter/Count";

static std::string
temp_dir()
{
    static std::string dir = [] {
        g_autofree char *path = g_dir_make_tmp("tev-bench-XXXXXX", NULL);
        return std::string(path ? path : "/tmp");
    }();
    return dir;
}

void
set_limits(int queue_limit, int subscriptions_limit)
{
    const std::string path = temp_dir() + "/limits.conf";
    g_autofree char *text = g_strdup_printf("[Onvif]\nEventMessagesQueueLimit=%d\nEventSubscriptionsLimit=%d\n",
                                            queue_limit, subscriptions_limit);
    if (!g_file_set_contents(path.c_str(), text, -1, NULL))
        g_error("cannot write %s", path.c_str());
    g_setenv("TEV_LIMITS_FILE", path.c_str(), TRUE);
}

Service::Service(int queue_limit, int subscriptions_limit)
{
    set_limits(queue_limit, subscriptions_limit);
    event_framework_init();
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
    wsd_set_tev_userdata(NULL);
    tev_userdata_free(userdata);
    /* The expiry timers name subscriptions of this table: remove them
     * before the table goes. */
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, table->subscriptions);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        auto *subscription = static_cast<tev_subscription *>(value);
        if (tev_subscription_get_expiry_source_id(subscription))
            g_source_remove(tev_subscription_get_expiry_source_id(subscription));
        tev_subscription_set_expiry_source_id(subscription, 0);
    }
    tev_subscriptions_table_free(table);
}

void
raise_event(int count)
{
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
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING);
    wsd_access_prepare_context(soap);
    tev_set_namespaces(soap);
    g_strlcpy(soap->endpoint, "http://127.0.0.1:8080/onvif/services", sizeof soap->endpoint);
    g_strlcpy(soap->path, "/onvif/services", sizeof soap->path);
    g_strlcpy(soap->host, "127.0.0.1", sizeof soap->host);
    return soap;
}

void
free_context(struct soap *soap)
{
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

void
set_subscription_id(struct soap *soap, const char *id)
{
    auto *header = static_cast<struct SOAP_ENV__Header *>(xsoap_malloc0(soap, sizeof(struct SOAP_ENV__Header)));
    struct soap_dom_element *element = xsoap_create_element(soap);
    element->nstr = TEV_VENDOR_EVENT_NS;
    element->name = "SubscriptionId";
    element->text = xsoap_strdup(soap, id);
    header->__size = 1;
    header->__any = element;
    soap->header = header;
}

std::string
create_pull_point()
{
    struct soap *soap = new_context();
    struct _tev__CreatePullPointSubscription request;
    struct _tev__CreatePullPointSubscriptionResponse response;
    soap_default__tev__CreatePullPointSubscription(soap, &request);
    soap_default__tev__CreatePullPointSubscriptionResponse(soap, &response);
    std::string id;
    if (__tev2__CreatePullPointSubscription(soap, &request, &response) == SOAP_OK) {
        const struct wsa5__ReferenceParametersType *parameters =
            response.SubscriptionReference.ReferenceParameters;
        if (parameters && parameters->__size == 1 && parameters->__any[0].text)
            id = parameters->__any[0].text;
    }
    free_context(soap);
    return id;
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
    return pages_resident * sysconf(_SC_PAGESIZE);
}

long
heap_bytes()
{
    struct mallinfo2 info = mallinfo2();
    return long(info.uordblks + info.hblkhd);
}

double
percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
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
    printf("   %-44s %14.3f %s\n", name, value, unit);
}

void
print_ratio(const char *name, double ratio)
{
    printf("   %-44s %14.3f x baseline\n", name, ratio);
}

} // namespace bench
