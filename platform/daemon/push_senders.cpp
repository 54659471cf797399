/* Push senders: one thread per push subscription, running the plug-in's
 * tev_push_events(table, subscription) until the subscription ends.
 *
 * Subscribe hands its new subscription over through a field of the user
 * data that every worker thread shares.  subscribe_lock is held around each
 * Subscribe call and the reads of that field before and after it, so two
 * concurrent Subscribe calls can neither share one sender nor leave a
 * subscription without one.
 *
 * A Subscribe that fails after the table took its subscription (no
 * reference could be made for the reply) leaves it out of the table,
 * attached and closing, with its stop item queued: only a sender's detach
 * destroys it, so it gets a sender too, which sends nothing and ends at
 * once.  It is recognised by the field having changed during the call, or
 * by a SOAP_FAULT for which the call set no fault (the field may be
 * unchanged in value when the new subscription took the memory of the
 * previous one).
 *
 * The stop (main thread) ends every subscription that still has a sender
 * through the plug-in's Unsubscribe; finalisation on the main loop then
 * queues its stop item and the sender ends.  Lock order: subscribe_lock,
 * then senders_lock; neither is held while a sender runs or while the
 * plug-in's Unsubscribe runs.
 */
#include <openssl/crypto.h>
#include "wsd.h"
#include "push_senders.h"
#include "plugin.h"
#include "event_service.h"

typedef void (*push_events_fn)(tev_subscriptions_table *, tev_subscription *);
typedef tev_subscription *(*get_subscription_fn)(tev_userdata *);

/* Found at the first Subscribe; read-only afterwards. */
static push_events_fn
push_events_symbol(void)
{
    static gsize once;
    static push_events_fn fn;
    if (g_once_init_enter(&once)) {
        fn = reinterpret_cast<push_events_fn>(wsd_plugins_symbol("tev_push_events"));
        g_once_init_leave(&once, 1);
    }
    return fn;
}

static get_subscription_fn
get_subscription_symbol(void)
{
    static gsize once;
    static get_subscription_fn fn;
    if (g_once_init_enter(&once)) {
        fn = reinterpret_cast<get_subscription_fn>(wsd_plugins_symbol("tev_userdata_get_subscription"));
        g_once_init_leave(&once, 1);
    }
    return fn;
}

typedef struct wsd_sender {
    GThread *thread;
    tev_subscription *subscription;   /* (transfer none) owned by the plug-in */
    char *id;                         /* owned; NULL for a subscription already ended */
    gboolean done;                    /* tev_push_events returned */
    gboolean ended;                   /* the stop unsubscribed it */
} wsd_sender;

static GMutex subscribe_lock;

/* senders_lock guards senders and each record's done and ended flags;
 * senders_changed is signalled when a sender finishes. */
static GMutex senders_lock;
static GCond senders_changed;
static GPtrArray *senders;   /* wsd_sender *, owned */

static void
sender_free(wsd_sender *sender)
{
    g_free(sender->id);
    g_free(sender);
}

static gpointer
sender_main(gpointer data)
{
    wsd_sender *sender = static_cast<wsd_sender *>(data);
    push_events_symbol()(wsd_event_service_table(), sender->subscription);
    OPENSSL_thread_stop();
    /* The subscription no longer exists. */
    g_mutex_lock(&senders_lock);
    sender->subscription = NULL;
    sender->done = TRUE;
    g_cond_broadcast(&senders_changed);
    g_mutex_unlock(&senders_lock);
    return NULL;
}

/* Joins the senders that have finished.  Called with senders_lock held;
 * the threads joined have returned already, so nothing blocks. */
static void
reap_locked(void)
{
    for (guint i = 0; senders && i < senders->len;) {
        wsd_sender *sender = static_cast<wsd_sender *>(senders->pdata[i]);
        if (sender->done) {
            g_thread_join(sender->thread);
            g_ptr_array_remove_index_fast(senders, i);
            sender_free(sender);
        } else {
            i++;
        }
    }
}

/* @id: (transfer full) or NULL. */
static void
start_sender(tev_subscription *subscription, char *id)
{
    wsd_sender *sender = g_new0(wsd_sender, 1);
    sender->subscription = subscription;
    sender->id = id;
    g_mutex_lock(&senders_lock);
    reap_locked();
    if (!senders)
        senders = g_ptr_array_new();
    g_autofree char *name = g_strdup_printf("push %s", id ? id : "-");
    sender->thread = g_thread_new(name, sender_main, sender);
    g_ptr_array_add(senders, sender);
    g_mutex_unlock(&senders_lock);
}

int
wsd_push_subscribe(struct soap *soap, tev_operation_fn subscribe, struct _wsnt__Subscribe *request,
                   struct _wsnt__SubscribeResponse *response)
{
    get_subscription_fn get_subscription = get_subscription_symbol();
    push_events_fn push_events = push_events_symbol();
    tev_userdata *userdata = wsd_event_service_userdata();
    if (!get_subscription || !push_events || !userdata)
        return soap_fault_generic(soap, WSD_FAULT_NOT_SUPPORTED, NULL);

    g_mutex_lock(&subscribe_lock);
    tev_subscription *before = get_subscription(userdata);
    int result = tev_operation_call(subscribe, soap, request, response);
    tev_subscription *after = get_subscription(userdata);
    gboolean start = FALSE;
    char *id = NULL;
    if (result == SOAP_OK) {
        start = after != NULL;
        const struct wsa5__ReferenceParametersType *parameters =
            response->SubscriptionReference.ReferenceParameters;
        const struct soap_dom_element *element =
            parameters ? wsd_subscription_id_element(parameters->__any, parameters->__size) : NULL;
        if (element)
            id = g_strdup(element->text);
    } else if (result == SOAP_FAULT && after) {
        gboolean fault_set = soap->fault && (soap->fault->faultstring || soap->fault->SOAP_ENV__Code ||
                                             soap->fault->SOAP_ENV__Reason);
        start = after != before || !fault_set;
    }
    if (start) {
        start_sender(after, id);
        g_debug("push sender started for subscription %s", id ? id : "(ended)");
    } else {
        g_free(id);
    }
    g_mutex_unlock(&subscribe_lock);
    return result;
}

int
wsd_push_senders_running(void)
{
    int n = 0;
    g_mutex_lock(&senders_lock);
    for (guint i = 0; senders && i < senders->len; i++)
        if (!static_cast<wsd_sender *>(senders->pdata[i])->done)
            n++;
    g_mutex_unlock(&senders_lock);
    return n;
}

int
wsd_push_senders_stop(gint64 deadline)
{
    /* Unsubscribe each live subscription with a sender, once.  The ids are
     * copied out: a sender may finish while its Unsubscribe runs. */
    g_autoptr(GPtrArray) ids = g_ptr_array_new_with_free_func(g_free);
    g_mutex_lock(&senders_lock);
    for (guint i = 0; senders && i < senders->len; i++) {
        wsd_sender *sender = static_cast<wsd_sender *>(senders->pdata[i]);
        if (!sender->done && !sender->ended && sender->id) {
            sender->ended = TRUE;
            g_ptr_array_add(ids, g_strdup(sender->id));
        }
    }
    g_mutex_unlock(&senders_lock);
    for (guint i = 0; i < ids->len; i++)
        wsd_event_service_unsubscribe(static_cast<char *>(ids->pdata[i]));

    int running = 0;
    g_mutex_lock(&senders_lock);
    for (;;) {
        reap_locked();
        running = senders ? (int)senders->len : 0;
        if (running == 0 || !g_cond_wait_until(&senders_changed, &senders_lock, deadline))
            break;
    }
    reap_locked();
    running = senders ? (int)senders->len : 0;
    g_mutex_unlock(&senders_lock);
    return running;
}
