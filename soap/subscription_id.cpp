/* Finds the subscription a request is about.
 *
 * Called on the host worker thread by PullMessages, SetSynchronizationPoint,
 * Renew and Unsubscribe.  The host reads the SubscriptionId header block the
 * client echoes, or the query of the reference's address for clients that
 * drop reference parameters, with the one reader the daemon uses too.
 */
#include "tev/frame.h"
#include "tev/host.h"

const char *
tev_get_subscription_id_header(struct soap *soap)
{
    return wsd_request_subscription_id(soap);
}
