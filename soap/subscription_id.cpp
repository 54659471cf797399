/* Finds the subscription a request is about.
 *
 * Called on the host worker thread by PullMessages, SetSynchronizationPoint,
 * Renew and Unsubscribe.  Clients echo the SubscriptionId reference parameter
 * of their SubscriptionReference as a header block; clients that drop
 * reference parameters address the subscription by the URL of the reference
 * instead, whose query carries the same id ("...?subscription=17").
 */
#include <string.h>

#include <glib.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/uris.h"

#define TEV_SUBSCRIPTION_ID_NAME "SubscriptionId"
#define TEV_SUBSCRIPTION_QUERY_PARAMETER "subscription"

/* The local part of a parsed element name, which keeps its prefix. */
static const char *
tev_local_name(const char *name)
{
    const char *colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

/* Both comparisons are prefix matches: a namespace or local name that
 * begins with the expected text matches too (the vendor topic namespace
 * does, for instance). */
static gboolean
tev_is_subscription_id_element(const struct soap_dom_element *element)
{
    if (!element->nstr || !element->name)
        return FALSE;
    if (strncmp(element->nstr, TEV_VENDOR_EVENT_NS, strlen(TEV_VENDOR_EVENT_NS)) != 0)
        return FALSE;
    return strncmp(tev_local_name(element->name), TEV_SUBSCRIPTION_ID_NAME,
                   strlen(TEV_SUBSCRIPTION_ID_NAME)) == 0;
}

/* Returns: (transfer none, owned by @soap) the first non-empty
 * "subscription" parameter of the request path's query, decoded, or NULL. */
static const char *
tev_get_subscription_id_query(struct soap *soap)
{
    const char *query = strchr(soap->path, '?');
    if (!query)
        return NULL;

    GUriParamsIter iter;
    g_uri_params_iter_init(&iter, query + 1, -1, "&", G_URI_PARAMS_NONE);
    for (;;) {
        g_autofree char *attribute = NULL;
        g_autofree char *value = NULL;
        /* A malformed query (bad escape) names nothing. */
        if (!g_uri_params_iter_next(&iter, &attribute, &value, NULL))
            return NULL;
        if (g_strcmp0(attribute, TEV_SUBSCRIPTION_QUERY_PARAMETER) == 0)
            return value && *value ? xsoap_strdup(soap, value) : NULL;
    }
}

const char *
tev_get_subscription_id_header(struct soap *soap)
{
    const struct SOAP_ENV__Header *header = soap->header;

    if (header && header->__size >= 1 && header->__any) {
        /* The first matching element ends the search, even without text. */
        for (int i = 0; i < header->__size; i++) {
            if (tev_is_subscription_id_element(&header->__any[i]))
                return header->__any[i].text;
        }
    }
    return tev_get_subscription_id_query(soap);
}
