/* See service_support.h. */
#include "service_support.h"

#include <glib.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/operations.h"
#include "wsd.h"

namespace tev_test {

struct soap *
new_request_context(const char *path)
{
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING);
    wsd_access_prepare_context(soap);
    tev_set_namespaces(soap);
    g_strlcpy(soap->endpoint, "http://127.0.0.1:8080/onvif/services", sizeof soap->endpoint);
    g_strlcpy(soap->path, path, sizeof soap->path);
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
set_subscription_id_header(struct soap *soap, const char *id)
{
    wsd_request_set_subscription_id(soap, id);
}

std::string
reference_subscription_id(const struct wsa5__EndpointReferenceType &reference)
{
    const struct wsa5__ReferenceParametersType *parameters = reference.ReferenceParameters;
    if (!parameters || parameters->__size != 1 || !parameters->__any[0].text)
        return "";
    return parameters->__any[0].text;
}

std::string
open_pull_point()
{
    struct soap *soap = new_request_context();
    struct _tev__CreatePullPointSubscription request;
    struct _tev__CreatePullPointSubscriptionResponse response;
    soap_default__tev__CreatePullPointSubscription(soap, &request);
    soap_default__tev__CreatePullPointSubscriptionResponse(soap, &response);
    std::string id;
    if (__tev2__CreatePullPointSubscription(soap, &request, &response) == SOAP_OK)
        id = reference_subscription_id(response.SubscriptionReference);
    free_context(soap);
    return id;
}

void
free_table(tev_subscriptions_table *table)
{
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

}  // namespace tev_test
