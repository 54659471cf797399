/* libFuzzer target: the daemon's request path.  Each input is the bytes a
 * client sends on one connection (HTTP request line, headers, SOAP body),
 * read by wsd_dispatch_request from a stream, dispatched by path and body
 * element to the device service or the event service, and answered into a
 * discarded stream.  Up to three kept-alive requests are served per input.
 *
 * The event service is linked in (its static library) rather than loaded:
 * a clang build with coverage cannot link the plug-in with --no-undefined,
 * since the coverage hooks live in the fuzzer executable.  The daemon finds
 * the plug-in's functions by name (wsd_plugins_symbol); here a table gives
 * the same seventeen functions, and the plug-in's registration runs through
 * wsd_services_run_registrations as in the daemon.
 *
 * Before each input the harness opens one pull point with one message
 * queued and writes its id wherever the input says SUBSCRIPTION-ID, so that
 * PullMessages, Renew, Unsubscribe and SetSynchronizationPoint meet a live
 * subscription.  After each input every subscription is ended through the
 * plug-in's Unsubscribe, so inputs do not depend on one another.
 *
 * The harness stands in for the daemon's main, main-loop thread, console
 * (never started: no path is its own) and push senders: the default main context runs on a thread of its own (expiry,
 * finalisation); a push subscription that Subscribe makes gets no sender
 * and sends nothing (the harness ends it at once and empties its queue
 * itself), so no input makes any connection; and a watchdog ends, as the
 * daemon's stop does, a PullMessages that still waits 50 ms into an input.
 *
 * Called by libFuzzer on its own thread, one input at a time.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "plugin.h"
#include "event_service.h"
#include "push_senders.h"
#include "device_service.h"
#include "dispatch.h"
#include "workers.h"
#include "console.h"
#include "eventfw.h"
#include "service_support.h"
#include "tev/push.h"
#include "tev/service.h"
#include "tev/store.h"

#ifndef TEV_DECLARATIONS_FILE
#error "TEV_DECLARATIONS_FILE names the demo device's declarations"
#endif

G_DEFINE_QUARK(wsd-daemon-error-quark, wsd_daemon_error)

/* The plug-in's exported functions, by the names the daemon looks up. */
static const struct {
    const char *name;
    gpointer symbol;
} plugin_symbols[] = {
#define SYMBOL(fn) {#fn, reinterpret_cast<gpointer>(fn)}
    SYMBOL(tev_subscriptions_table_new),
    SYMBOL(tev_subscriptions_table_free),
    SYMBOL(tev_userdata_new),
    SYMBOL(tev_userdata_free),
    SYMBOL(tev_userdata_get_subscription),
    SYMBOL(tev_push_events),
    SYMBOL(tev_get_subscriptions_limit),
#define OPERATION(binding, name, request_type, response_type, tag, waits) SYMBOL(__##binding##__##name),
    TEV_OPERATIONS(OPERATION)
#undef OPERATION
#undef SYMBOL
};

gpointer
wsd_plugins_symbol(const char *name)
{
    for (const auto &entry : plugin_symbols)
        if (strcmp(entry.name, name) == 0)
            return entry.symbol;
    return NULL;
}

static void
quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

/* Monotonic start of the input being served, 0 between inputs. */
static gint64 input_started;

static gpointer
main_loop_thread(gpointer loop)
{
    g_main_loop_run(static_cast<GMainLoop *>(loop));
    return NULL;
}

static gpointer
watchdog_thread(gpointer)
{
    gint64 ended_for = 0;
    for (;;) {
        g_usleep(5000);
        gint64 started = __atomic_load_n(&input_started, __ATOMIC_ACQUIRE);
        if (started && started != ended_for && g_get_monotonic_time() - started > 50000) {
            ended_for = started;
            wsd_readers_end_all();
        }
    }
    return NULL;
}

/* The daemon's workers.cpp: inputs are served on a socket context of
 * their own, not as jobs of the pool. */
void
wsd_workers_pull_begin(void)
{
}

void
wsd_workers_pull_end(void)
{
}

wsd_request_job *
wsd_request_job_of(struct soap *soap)
{
    return NULL;
}

/* Served where it may wait: nothing is left for a pool. */
gboolean
wsd_request_defer(struct soap *soap)
{
    return FALSE;
}

/* The daemon's console (platform/console/): not started here, so no path
 * is its own and /console/ and /metrics go the way of any unknown path. */
gboolean
wsd_console_serves(const char *)
{
    return FALSE;
}

gboolean
wsd_console_serve(struct soap *)
{
    return FALSE;
}

typedef tev_subscription *(*get_subscription_fn)(tev_userdata *);

/* The daemon's push_senders.cpp, without the sender: the subscription is
 * ended and drained here.  (Same decision as the daemon's on whether a
 * subscription was handed over.) */
int
wsd_push_subscribe(struct soap *soap, tev_operation_fn subscribe, struct _wsnt__Subscribe *request,
                   struct _wsnt__SubscribeResponse *response)
{
    auto get_subscription =
        reinterpret_cast<get_subscription_fn>(wsd_plugins_symbol("tev_userdata_get_subscription"));
    tev_userdata *userdata = wsd_event_service_userdata();
    tev_subscription *before = get_subscription(userdata);
    int result = tev_operation_call(subscribe, soap, request, response);
    tev_subscription *after = get_subscription(userdata);
    gboolean handed_over = FALSE;
    if (result == SOAP_OK)
        handed_over = after != NULL;
    else if (result == SOAP_FAULT && after)
        handed_over = after != before || !(soap->fault && (soap->fault->faultstring ||
                                                           soap->fault->SOAP_ENV__Code ||
                                                           soap->fault->SOAP_ENV__Reason));
    if (!handed_over)
        return result;

    /* End it (finalisation queues the stop item on the main loop), then
     * read its queue to the stop item and detach, as the sender would. */
    const char *id = tev_subscription_peek_id(after);
    if (id) {
        g_autofree char *copy = g_strdup(id);
        wsd_event_service_unsubscribe(copy);
    }
    GAsyncQueue *queue = tev_subscription_get_queue(after);
    for (int round = 0; round < 10; round++) {
        tev_queue_item *item = static_cast<tev_queue_item *>(g_async_queue_timeout_pop(queue, G_USEC_PER_SEC));
        if (!item)
            continue;
        int kind = tev_queue_item_get_kind(item);
        tev_queue_item_free(item);
        if (kind == TEV_QUEUE_ITEM_STOP) {
            tev_subscriptions_table_detach(wsd_event_service_table(), after);
            return result;
        }
    }
    g_error("a push subscription made by Subscribe never received its stop item");
    return result;
}

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(quiet_log, NULL);
    g_autofree char *dir = g_dir_make_tmp("tev-fuzz-XXXXXX", NULL);
    g_autofree char *limits = g_build_filename(dir, "limits.conf", NULL);
    g_file_set_contents(limits, "[Onvif]\nEventMessagesQueueLimit=8\nEventSubscriptionsLimit=8\n", -1, NULL);
    g_setenv("TEV_LIMITS_FILE", limits, TRUE);

    GError *error = NULL;
    event_framework_init();
    if (!event_framework_load_declarations(TEV_DECLARATIONS_FILE, &error))
        g_error("cannot load %s: %s", TEV_DECLARATIONS_FILE, error->message);
    wsd_access_settings access = {NULL, TRUE, 300};
    if (!wsd_access_configure(&access, &error))
        g_error("access settings refused: %s", error->message);

    static wsd_config config{};
    config.scopes = g_ptr_array_new();
    g_ptr_array_add(config.scopes, (gpointer) "onvif://www.onvif.org/name/fuzz");
    config.manufacturer = (char *)"Fuzz";
    config.model = (char *)"Fuzz";
    config.firmware_version = (char *)"0";
    config.serial_number = (char *)"0";
    config.hardware_id = (char *)"0";
    wsd_device_configure(&config);
    /* The plug-in's constructor handed its registration over already. */
    wsd_services_run_registrations();
    if (!wsd_event_service_start(&error) || !wsd_event_service_running())
        g_error("the event service did not start: %s", error ? error->message : "no plug-in");
    g_thread_new("main loop", main_loop_thread, g_main_loop_new(NULL, FALSE));
    g_thread_new("watchdog", watchdog_thread, NULL);
    return 0;
}

/* Ends every subscription left in the table. */
static void
end_subscriptions(void)
{
    tev_subscriptions_table *table = wsd_event_service_table();
    std::vector<std::string> ids;
    g_mutex_lock(&table->lock);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, table->subscriptions);
    while (g_hash_table_iter_next(&iter, &key, NULL))
        ids.emplace_back(static_cast<const char *>(key));
    g_mutex_unlock(&table->lock);
    for (const std::string &id : ids)
        wsd_event_service_unsubscribe(id.c_str());
}

/* A pull point with one message queued; returns its id, empty on failure. */
static std::string
open_pull_point(void)
{
    std::string id = tev_test::open_pull_point();

    const char *names[] = {"Source", "Reason"};
    const char *values[] = {"VideoSource_1", "fuzz"};
    event_framework_raise("tnsorlan:Device/Tamper", names, values, 2, NULL);
    event_framework_flush();
    return id;
}

static std::string
with_id(std::string text, const std::string &id)
{
    static const std::string placeholder = "SUBSCRIPTION-ID";
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + id.size()))
        text.replace(at, placeholder.size(), id);
    return text;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string id = open_pull_point();
    std::istringstream in(with_id(std::string(reinterpret_cast<const char *>(data), size), id));
    __atomic_store_n(&input_started, g_get_monotonic_time(), __ATOMIC_RELEASE);
    std::ostringstream out;
    struct soap *soap = soap_new1(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
    soap->recv_maxlength = 1 << 20;
    wsd_access_prepare_context(soap);
    soap->is = &in;
    soap->os = &out;
    g_strlcpy(soap->host, "127.0.0.1", sizeof soap->host);
    /* As the daemon's connection loop serves a connection. */
    for (int request = 0; request < 3; request++) {
        soap->keep_alive = 1;
        gboolean more = wsd_dispatch_request(soap);
        soap_set_namespaces(soap, namespaces);
        soap_destroy(soap);
        soap_end(soap);
        if (!more || !soap->keep_alive)
            break;
    }
    __atomic_store_n(&input_started, 0, __ATOMIC_RELEASE);
    soap->is = NULL;
    soap->os = NULL;
    /* For replaying one input by hand: TEV_FUZZ_ECHO=1 shows the answers. */
    if (g_getenv("TEV_FUZZ_ECHO"))
        fprintf(stderr, "%s\n", out.str().c_str());
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    end_subscriptions();
    return 0;
}
