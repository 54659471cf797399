/* The record through which the host lends the subscriptions table to the
 * operations, and through which Subscribe hands its new push subscription
 * back to the host.  Made once at start and freed at shutdown by the host;
 * read and written by the operations on the host's worker threads. */
#include <glib.h>

#include "tev/service.h"

/* Returns: (transfer full) the record; @table stays the caller's. */
tev_userdata *
tev_userdata_new(tev_subscriptions_table *table)
{
    tev_userdata *userdata = g_new0(tev_userdata, 1);
    userdata->table = table;
    userdata->subscription = NULL;
    return userdata;
}

/* Releases the record only: the table and the subscription it refers to are
 * not touched. */
void
tev_userdata_free(tev_userdata *userdata)
{
    if (!userdata)
        return;
    userdata->table = NULL;
    userdata->subscription = NULL;
    g_free(userdata);
}

/* Returns: (transfer none) the table. */
tev_subscriptions_table *
tev_userdata_get_table(tev_userdata *userdata)
{
    return userdata->table;
}

/* @subscription: (transfer none) the push subscription that the table has
 * just accepted.  Written by Subscribe without a lock; the host reads it on
 * the same thread once Subscribe has returned. */
void
tev_userdata_set_subscription(tev_userdata *userdata, tev_subscription *subscription)
{
    userdata->subscription = subscription;
}

/* Returns: (transfer none) the push subscription last added, or NULL. */
tev_subscription *
tev_userdata_get_subscription(tev_userdata *userdata)
{
    return userdata->subscription;
}
