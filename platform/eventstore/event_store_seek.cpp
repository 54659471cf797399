/* Seek, served by the daemon while the store is enabled, and the store's
 * part of the event service's capabilities.
 *
 * Called by the daemon's dispatch on the worker thread of the request,
 * with the request read in full.  The request is checked as the event
 * service's own operations check theirs: the access tag tev:Seek, the
 * SubscriptionId of the request (header element or query parameter), and
 * the pull point's owner (another account's pull point answers as one that
 * does not exist).  The pull point itself is reached through the host's
 * call (wsd_pull_point_seek), which hands this file's replay the pull
 * point's filter.
 */
#include "event_store_internal.h"
#include "tev/event_namespaces.h"
#include "tev/platform_uris.h"
#include "wsd.h"

#define WSD_ACTION_SEEK_RESPONSE TEV_NS_TEV "/PullPointSubscription/SeekResponse"
#define WSD_WSNT(name) "\"" TEV_NS_WSNT "\":" name

/* ---- the replay the pull point takes ---------------------------------------- */

typedef struct {
    wsd_seek_replay replay;   /* first: the pull point's side gets this */
    gint64 utc_us;
    gboolean reverse;
    guint64 cut;
    guint messages;
} seek_replay;

typedef struct {
    void (*cut)(void *);
    void *cut_data;
    guint64 sequence;
    gboolean ran;
} cut_call;

/* On the dispatch thread: the store's intake runs there too, so the last
 * sequence it took is exactly what every subscription has been given. */
static void
run_cut(gpointer data)
{
    cut_call *call = static_cast<cut_call *>(data);
    call->sequence = event_store_last_sequence();
    call->cut(call->cut_data);
    call->ran = TRUE;
}

static int
replay_at_cut(wsd_seek_replay *replay, void (*cut)(void *), void *cut_data)
{
    seek_replay *seek = reinterpret_cast<seek_replay *>(replay);
    cut_call call = {cut, cut_data, 0, FALSE};
    if (!event_framework_call_between_events(run_cut, &call) || !call.ran)
        return -1;
    seek->cut = call.sequence;
    return 0;
}

static void
replay_messages(wsd_seek_replay *replay, const struct subscribe_expression *expression, wsd_seek_add_fn add,
                void *add_data)
{
    seek_replay *seek = reinterpret_cast<seek_replay *>(replay);
    event_store_query query = {seek->utc_us, seek->reverse, seek->cut, expression};
    g_autoptr(GPtrArray) messages = event_store_replay(&query);
    for (guint i = 0; i < messages->len; i++) {
        const event_store_message *message = static_cast<event_store_message *>(messages->pdata[i]);
        add(add_data, message->event, message->property_operation);
    }
    seek->messages = messages->len;
}

/* ---- the operation ---------------------------------------------------------- */

int
event_store_seek(struct soap *soap, struct _tev__Seek *request, struct _tev__SeekResponse *response)
{
    if (!wssecurity_uh_allowed_access(soap, "tev:Seek"))
        return soap_fault_generic(soap, WSD_FAULT_NOT_AUTHORIZED, NULL);
    const char *id = wsd_request_subscription_id(soap);
    if (!request || !request->UtcTime || !id)
        return wsd_fault_reply(soap, TRUE, WSD_TER("InvalidArgs"), NULL, NULL);

    /* To the microsecond, as stored messages carry it; a time without a
     * zone is UTC. */
    g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
    g_autofree char *text = g_strstrip(g_strdup(request->UtcTime));
    g_autoptr(GDateTime) when = g_date_time_new_from_iso8601(text, utc);
    if (!when)
        return wsd_fault_reply(soap, TRUE, WSD_TER("InvalidArgVal"), NULL, NULL);
    seek_replay seek = {};
    seek.replay.at_cut = replay_at_cut;
    seek.replay.messages = replay_messages;
    seek.reverse = request->Reverse && *request->Reverse;
    seek.utc_us = g_date_time_to_unix(when) * G_USEC_PER_SEC + g_date_time_get_microsecond(when);
    g_autofree char *copied_id = g_strdup(id);   /* the header is replaced below */

    int result = wsd_pull_point_seek(soap, copied_id, &seek.replay);
    switch (result) {
    case WSD_SEEK_DONE:
        break;
    case WSD_SEEK_BUSY:
        return wsd_fault_reply(soap, TRUE, WSD_WSNT("UnableToGetMessagesFault"), NULL, NULL);
    default:
        /* Unknown, another account's, or no pull point: as the event
         * service answers an id it does not know. */
        return wsd_fault_reply(soap, TRUE, WSD_TER("InvalidArgVal"), NULL, NULL);
    }
    g_autofree char *logged = wsd_log_text(copied_id, 64);
    g_info("Seek on subscription %s (%s): %u stored messages replayed", logged,
           seek.reverse ? "reverse" : "forward", seek.messages);
    wsd_reply_header_set(soap, WSD_ACTION_SEEK_RESPONSE, FALSE);
    return SOAP_OK;
}

void
event_store_fill_capabilities(struct soap *soap, struct tev__Capabilities *capabilities)
{
    if (!capabilities || !event_store_running())
        return;
    capabilities->PersistentNotificationStorage = static_cast<bool *>(xsoap_malloc0(soap, sizeof(bool)));
    if (capabilities->PersistentNotificationStorage)
        *capabilities->PersistentNotificationStorage = true;
}

char *
event_store_capabilities_attributes(void)
{
    return event_store_running() ? g_strdup(" PersistentNotificationStorage=\"true\"") : NULL;
}
