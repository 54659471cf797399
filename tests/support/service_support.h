/* In-process pieces of the service that tests and benchmarks share:
 * request contexts as the daemon makes them, the SubscriptionId a client
 * echoes, and the end of a subscriptions table. */
#ifndef TEV_TEST_SERVICE_SUPPORT_H
#define TEV_TEST_SERVICE_SUPPORT_H

#include <string>

#include "soapH.h"
#include "tev/store.h"

namespace tev_test {

/* Returns: (transfer full) a request context set up as the daemon sets up
 * its workers' (UTF-8 strings, libwsd's access plug-in, the service's
 * namespace table), addressed to @path on 127.0.0.1:8080.  Free with
 * free_context(). */
struct soap *new_request_context(const char *path = "/onvif/services");
void free_context(struct soap *soap);

/* Gives @soap a header that carries only the SubscriptionId reference
 * parameter @id, as a client echoes it (allocated in @soap). */
void set_subscription_id_header(struct soap *soap, const char *id);

/* The id in the SubscriptionReference of a response: the text of its one
 * reference parameter; "" when it has not exactly one with text. */
std::string reference_subscription_id(const struct wsa5__EndpointReferenceType &reference);

/* Opens a pull point through CreatePullPointSubscription with an empty
 * request, on a context of its own; returns its id, "" when refused. */
std::string open_pull_point();

/* Frees @table after removing the expiry timers of its subscriptions from
 * the default main context, so that none fires on a freed subscription. */
void free_table(tev_subscriptions_table *table);

}  // namespace tev_test

#endif
