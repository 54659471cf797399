/* The live state of the services, for the daemon's control commands: the
 * service that keeps subscriptions names a report function, and the
 * daemon asks it for a list when an operator looks.
 *
 * The report runs on the thread that asks (a control connection's), under
 * the registration lock: the service clears its report before it frees
 * what the report reads, and that waits for a report in progress.
 */
#include <string.h>

#include "wsd.h"

struct wsd_status_list {
    GPtrArray *subscriptions; /* wsd_subscription_status* (owned, with owned texts) */
};

static GMutex report_lock; /* guards the two below, held while a report runs */
static wsd_subscriptions_report_fn report_fn;
static void *report_data;

void
wsd_status_set_subscriptions_report(wsd_subscriptions_report_fn fn, void *data)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&report_lock);
    /* Clearing names the data it cleared: another one's report stays. */
    if (!fn && data && data != report_data)
        return;
    report_fn = fn;
    report_data = fn ? data : NULL;
}

static void
status_free(gpointer data)
{
    wsd_subscription_status *status = static_cast<wsd_subscription_status *>(data);
    g_free(const_cast<char *>(status->id));
    g_free(const_cast<char *>(status->kind));
    g_free(const_cast<char *>(status->consumer));
    g_free(const_cast<char *>(status->filter));
    g_free(const_cast<char *>(status->account));
    g_free(const_cast<char *>(status->peer));
    g_free(status);
}

void
wsd_status_add_subscription(wsd_status_list *list, const wsd_subscription_status *status)
{
    g_return_if_fail(list != NULL && status != NULL);
    wsd_subscription_status *copy = g_new(wsd_subscription_status, 1);
    *copy = *status;
    copy->id = g_strdup(status->id);
    copy->kind = g_strdup(status->kind);
    copy->consumer = g_strdup(status->consumer);
    copy->filter = g_strdup(status->filter);
    copy->account = g_strdup(status->account);
    copy->peer = g_strdup(status->peer);
    g_ptr_array_add(list->subscriptions, copy);
}

static gint
by_id(gconstpointer a, gconstpointer b)
{
    const wsd_subscription_status *x = *static_cast<wsd_subscription_status *const *>(a);
    const wsd_subscription_status *y = *static_cast<wsd_subscription_status *const *>(b);
    /* Ids are numbers: shorter first, then by text. */
    size_t lx = strlen(x->id ? x->id : ""), ly = strlen(y->id ? y->id : "");
    if (lx != ly)
        return lx < ly ? -1 : 1;
    return g_strcmp0(x->id, y->id);
}

GPtrArray *
wsd_status_list_subscriptions(void)
{
    wsd_status_list list = {g_ptr_array_new_with_free_func(status_free)};
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&report_lock);
        if (report_fn)
            report_fn(&list, report_data);
    }
    g_ptr_array_sort(list.subscriptions, by_id);
    return list.subscriptions;
}
