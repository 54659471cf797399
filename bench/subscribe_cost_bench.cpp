/* What one Subscribe to an http:// consumer costs, against what one
 * CreatePullPointSubscription costs, over a subscription's whole life:
 * opened through its operation, removed from the table, finalised on the
 * main loop and destroyed (by its sender's detach, for a push
 * subscription).
 *
 * Baseline, same run: the pull point.  Also in the same run, the Subscribe
 * as it was when every consumer context loaded the system's CA
 * certificates, http:// consumer or not (the TLS set-up it made, done
 * once per Subscribe), so the change shows as a before/after ratio.
 *
 * Runs on its main thread, which also turns the default main context for
 * the finalisations; nothing is sent (the subscription ends before any
 * event is raised).
 */
#include "bench_support.h"

#include <cstdio>

using namespace bench;

static const int ROUNDS = 300;
/* The old Subscribe takes tens of milliseconds: fewer rounds of it. */
static const int ROUNDS_BEFORE = 20;
static const char CONSUMER[] = "http://127.0.0.1:9/consumer";
static const char SYSTEM_CA_FILE[] = "/etc/ssl/certs/ca-certificates.crt";
static const char SYSTEM_CA_PATH[] = "/etc/ssl/certs";

static void
turn_main_context()
{
    while (g_main_context_iteration(NULL, FALSE)) {
    }
}

static bool
pull_point_round(Service &service)
{
    std::string id = create_pull_point();
    if (id.empty())
        return false;
    tev_subscriptions_table_remove(service.table, id.c_str(), NULL);
    turn_main_context();
    return true;
}

/* The TLS set-up a consumer context used to make whatever its consumer. */
static void
old_tls_setup()
{
    struct soap *soap = soap_new1(SOAP_IO_DEFAULT);
    soap_ssl_client_context(soap, SOAP_SSL_DEFAULT, NULL, NULL, SYSTEM_CA_FILE, SYSTEM_CA_PATH, NULL);
    soap_end(soap);
    soap_free(soap);
}

static bool
subscribe_round(Service &service, bool with_old_tls)
{
    if (with_old_tls)
        old_tls_setup();
    struct soap *soap = new_context();
    struct _wsnt__Subscribe request;
    struct _wsnt__SubscribeResponse response;
    soap_default__wsnt__Subscribe(soap, &request);
    soap_default__wsnt__SubscribeResponse(soap, &response);
    request.ConsumerReference.Address = soap_strdup(soap, CONSUMER);
    bool ok = __tev1__Subscribe(soap, &request, &response) == SOAP_OK;
    std::string id;
    if (ok) {
        const struct wsa5__ReferenceParametersType *parameters =
            response.SubscriptionReference.ReferenceParameters;
        if (parameters && parameters->__size == 1 && parameters->__any[0].text)
            id = parameters->__any[0].text;
    }
    free_context(soap);
    if (!ok || id.empty())
        return false;
    /* What the daemon's sender thread does at the end, here on this one:
     * the stop item queued by the finalisation ends its loop, and its
     * detach destroys the subscription. */
    tev_subscription *subscription = tev_userdata_get_subscription(service.userdata);
    tev_subscriptions_table_remove(service.table, id.c_str(), NULL);
    turn_main_context();
    tev_push_events(service.table, subscription);
    return true;
}

template <typename Round>
static double
seconds_per_round(int rounds, Round round)
{
    int done = 0;
    auto start = Clock::now();
    for (int i = 0; i < rounds; i++)
        done += round();
    double seconds = seconds_since(start);
    if (done != rounds)
        printf("   !! %d of %d rounds succeeded\n", done, rounds);
    return seconds / (done ? done : 1);
}

int
main()
{
    print_header("subscribe cost: one subscription's life, http:// consumer",
                 "CreatePullPointSubscription, same run");
    Service service(64, ROUNDS + 10);
    /* Warm-up: lazy state of the framework, the toolkit and OpenSSL. */
    for (int i = 0; i < 5; i++) {
        pull_point_round(service);
        subscribe_round(service, true);
    }

    std::vector<double> pull, subscribe, subscribe_before;
    for (int pass = 0; pass < 3; pass++) {
        pull.push_back(seconds_per_round(ROUNDS, [&] { return pull_point_round(service); }));
        subscribe.push_back(seconds_per_round(ROUNDS, [&] { return subscribe_round(service, false); }));
        subscribe_before.push_back(
            seconds_per_round(ROUNDS_BEFORE, [&] { return subscribe_round(service, true); }));
    }
    double p = median(pull), s = median(subscribe), b = median(subscribe_before);
    printf("   -- %d rounds a pass (%d for the old Subscribe), median of 3 passes\n", ROUNDS, ROUNDS_BEFORE);
    print_figure("CreatePullPointSubscription", p * 1e6, "us");
    print_figure("Subscribe, http:// consumer", s * 1e6, "us");
    print_figure("Subscribe, CA loaded per consumer (before)", b * 1e6, "us");
    print_ratio("Subscribe / pull point", s / p);
    print_ratio("Subscribe before / pull point", b / p);
    print_ratio("Subscribe before / Subscribe now", b / s);
    return 0;
}
