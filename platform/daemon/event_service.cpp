/* The event service's life in the daemon, through the plug-in's exported
 * functions only: the subscriptions table and the user data are made at
 * start (main thread, before serving) and freed at the stop in that order
 * reversed — user data, then table — once no operation, no reader and no
 * push sender can reach them.
 *
 * Also here: the readers in flight (PullMessages calls waiting on their
 * subscription, entered and left on worker threads), and the internal
 * Unsubscribe with which the stop ends the subscriptions that still have a
 * reader, so that every reader returns at once.
 */
#include <string.h>

#include "wsd.h"
#include "event_service.h"
#include "plugin.h"
#include "daemon_error.h"
#include "tev/event_namespaces.h"

typedef tev_subscriptions_table *(*table_new_fn)(void);
typedef void (*table_free_fn)(tev_subscriptions_table *);
typedef tev_userdata *(*userdata_new_fn)(tev_subscriptions_table *);
typedef void (*userdata_free_fn)(tev_userdata *);

/* The operations the daemon dispatches to (the operation table of
 * tev/operations.h), found once at start. */
#define OPERATION_NAME(binding, name, request_type, response_type, tag, waits) TEV_OPERATION_SYMBOL(binding, name),
static const char *const operation_names[] = {TEV_OPERATIONS(OPERATION_NAME)};
#undef OPERATION_NAME

static struct {
    tev_operation_fn operations[G_N_ELEMENTS(operation_names)];
    table_free_fn table_free;
    userdata_free_fn userdata_free;
    tev_operation_fn unsubscribe;
    tev_subscriptions_table *table;   /* owned */
    tev_userdata *userdata;           /* owned */
} service;

/* readers_lock guards readers: id -> number of PullMessages in flight, and
 * ended: the ids already unsubscribed by the stop. */
static GMutex readers_lock;
static GHashTable *readers;
static GHashTable *ended;

gboolean
wsd_event_service_start(GError **error)
{
    table_new_fn table_new = reinterpret_cast<table_new_fn>(wsd_plugins_symbol("tev_subscriptions_table_new"));
    userdata_new_fn userdata_new = reinterpret_cast<userdata_new_fn>(wsd_plugins_symbol("tev_userdata_new"));
    service.table_free = reinterpret_cast<table_free_fn>(wsd_plugins_symbol("tev_subscriptions_table_free"));
    service.userdata_free = reinterpret_cast<userdata_free_fn>(wsd_plugins_symbol("tev_userdata_free"));
    for (size_t i = 0; i < G_N_ELEMENTS(operation_names); i++)
        service.operations[i] = reinterpret_cast<tev_operation_fn>(wsd_plugins_symbol(operation_names[i]));
    service.unsubscribe = wsd_event_service_operation("__tev3__Unsubscribe");
    if (!table_new && !userdata_new)
        return TRUE;   /* no event service among the plug-ins */
    if (!table_new || !userdata_new || !service.table_free || !service.userdata_free) {
        g_set_error(error, WSD_DAEMON_ERROR, 0,
                    "the event service plug-in lacks its table or user data functions");
        return FALSE;
    }
    service.table = table_new();
    service.userdata = userdata_new(service.table);
    if (!service.table || !service.userdata) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "the event service could not make its table");
        return FALSE;
    }
    wsd_set_tev_userdata(service.userdata);
    return TRUE;
}

gboolean
wsd_event_service_running(void)
{
    return service.userdata != NULL;
}

tev_subscriptions_table *
wsd_event_service_table(void)
{
    return service.table;
}

tev_userdata *
wsd_event_service_userdata(void)
{
    return service.userdata;
}

tev_operation_fn
wsd_event_service_operation(const char *name)
{
    for (size_t i = 0; i < G_N_ELEMENTS(operation_names); i++)
        if (strcmp(operation_names[i], name) == 0)
            return service.operations[i];
    return NULL;
}

void
wsd_event_service_stop(void)
{
    if (!service.userdata)
        return;
    wsd_set_tev_userdata(NULL);
    service.userdata_free(g_steal_pointer(&service.userdata));
    service.table_free(g_steal_pointer(&service.table));
}

void
wsd_event_service_unsubscribe(const char *id)
{
    if (!service.unsubscribe || !id)
        return;
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING);
    if (!soap)
        return;
    wsd_access_prepare_context(soap);
    wsd_access_trust_context(soap);

    /* The request as a client would send it: the SubscriptionId reference
     * parameter as a header block, an empty Unsubscribe. */
    if (wsd_request_set_subscription_id(soap, id)) {
        struct _wsnt__Unsubscribe request;
        struct _wsnt__UnsubscribeResponse response;
        soap_default__wsnt__Unsubscribe(soap, &request);
        soap_default__wsnt__UnsubscribeResponse(soap, &response);
        int result = tev_operation_call(service.unsubscribe, soap, &request, &response);
        g_debug("stop: Unsubscribe of subscription %s: %s", id, result == SOAP_OK ? "done" : "refused");
    }
    soap->header = NULL;
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

void
wsd_readers_enter(const char *id)
{
    if (!id)
        return;
    g_mutex_lock(&readers_lock);
    if (!readers)
        readers = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    guint n = GPOINTER_TO_UINT(g_hash_table_lookup(readers, id));
    g_hash_table_insert(readers, g_strdup(id), GUINT_TO_POINTER(n + 1));
    g_mutex_unlock(&readers_lock);
}

void
wsd_readers_leave(const char *id)
{
    if (!id)
        return;
    g_mutex_lock(&readers_lock);
    guint n = readers ? GPOINTER_TO_UINT(g_hash_table_lookup(readers, id)) : 0;
    if (n > 1)
        g_hash_table_insert(readers, g_strdup(id), GUINT_TO_POINTER(n - 1));
    else if (n == 1)
        g_hash_table_remove(readers, id);
    g_mutex_unlock(&readers_lock);
}

void
wsd_readers_end_all(void)
{
    g_autoptr(GPtrArray) ids = g_ptr_array_new_with_free_func(g_free);
    g_mutex_lock(&readers_lock);
    if (!ended)
        ended = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    if (readers) {
        GHashTableIter iter;
        gpointer key;
        g_hash_table_iter_init(&iter, readers);
        while (g_hash_table_iter_next(&iter, &key, NULL)) {
            if (g_hash_table_add(ended, g_strdup(static_cast<char *>(key))))
                g_ptr_array_add(ids, g_strdup(static_cast<char *>(key)));
        }
    }
    g_mutex_unlock(&readers_lock);
    /* Outside the lock: Unsubscribe takes the table lock, and a reader
     * leaving takes readers_lock. */
    for (guint i = 0; i < ids->len; i++)
        wsd_event_service_unsubscribe(static_cast<char *>(ids->pdata[i]));
}
