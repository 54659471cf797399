/* Who sent the request: the account the host's access check found, as the
 * subscriptions table needs it to keep each account to its own
 * subscriptions.  Called on the host worker thread of the request, after
 * the operation's access check allowed it.
 */
#include "tev/frame.h"
#include "tev/host.h"

void
tev_get_requester(struct soap *soap, tev_requester *out_requester)
{
    const char *account = "";
    int is_administrator = 0;
    wsd_get_requester(soap, &account, &is_administrator);
    out_requester->account = account ? account : ""; /* (transfer none, owned by @soap) */
    out_requester->is_administrator = is_administrator;
    out_requester->peer = soap->host; /* (transfer none, owned by @soap) */
}
