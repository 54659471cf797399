/* The subscription a request names, read the same way by the daemon (which
 * tracks the readers of pull points and ends them at its stop) and by the
 * event service's operations.
 *
 * Clients echo the SubscriptionId reference parameter of their
 * SubscriptionReference as a header block; clients that drop reference
 * parameters address the subscription by the URL of the reference instead,
 * whose query carries the same id ("...?subscription=17").  Any thread; the
 * result lives in the request's context.
 */
#include <string.h>

#include "tev/event_namespaces.h"
#include "wsd.h"

#define WSD_SUBSCRIPTION_ID_NAME "SubscriptionId"
#define WSD_SUBSCRIPTION_QUERY_PARAMETER "subscription"

const struct soap_dom_element *
wsd_subscription_id_element(const struct soap_dom_element *elements, int count)
{
    for (int i = 0; elements && i < count; i++) {
        const struct soap_dom_element *e = &elements[i];
        if (!e->nstr || !e->name || !g_str_has_prefix(e->nstr, TEV_VENDOR_EVENT_NS))
            continue;
        /* A parsed name keeps its prefix. */
        const char *colon = strchr(e->name, ':');
        if (g_str_has_prefix(colon ? colon + 1 : e->name, WSD_SUBSCRIPTION_ID_NAME))
            return e;
    }
    return NULL;
}

/* Returns: (transfer full) the value of the first "subscription" parameter
 * of @query, decoded, or NULL when there is none, when its value is empty
 * or when its own escapes are bad.  Each parameter is decoded on its own, so
 * a bad escape in another parameter hides nothing. */
static char *
wsd_query_subscription_id(const char *query)
{
    g_auto(GStrv) parameters = g_strsplit(query, "&", -1);
    for (char **p = parameters; *p; p++) {
        const char *equals = strchr(*p, '=');
        g_autofree char *raw_name = g_strndup(*p, equals ? (gsize)(equals - *p) : strlen(*p));
        g_autofree char *name = g_uri_unescape_string(raw_name, NULL);
        if (g_strcmp0(name, WSD_SUBSCRIPTION_QUERY_PARAMETER) != 0)
            continue;
        char *value = equals ? g_uri_unescape_string(equals + 1, NULL) : NULL;
        if (value && !*value)
            g_clear_pointer(&value, g_free);
        return value;
    }
    return NULL;
}

gboolean
wsd_request_set_subscription_id(struct soap *soap, const char *id)
{
    struct SOAP_ENV__Header *header =
        static_cast<struct SOAP_ENV__Header *>(xsoap_malloc0(soap, sizeof *header));
    struct soap_dom_element *element = xsoap_create_element(soap);
    if (!header || !element)
        return FALSE;
    element->nstr = TEV_VENDOR_EVENT_NS;
    element->name = WSD_SUBSCRIPTION_ID_NAME;
    element->text = xsoap_strdup(soap, id);
    header->__size = 1;
    header->__any = element;
    soap->header = header;
    return TRUE;
}

const char *
wsd_request_subscription_id(struct soap *soap)
{
    const struct SOAP_ENV__Header *header = soap->header;
    if (header && header->__size >= 1) {
        /* The first matching element ends the search, even without text. */
        const struct soap_dom_element *element =
            wsd_subscription_id_element(header->__any, header->__size);
        if (element)
            return element->text;
    }
    const char *query = strchr(soap->path, '?');
    if (!query)
        return NULL;
    g_autofree char *id = wsd_query_subscription_id(query + 1);
    return id ? xsoap_strdup(soap, id) : NULL;
}
