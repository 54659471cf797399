/* `wsd-event subscriptions`: the control protocol's listing of the event
 * service's subscriptions, read through the report the service handed the
 * host.  Served on the control server's thread.
 */
#ifndef WSD_DAEMON_LIVE_VIEW_H
#define WSD_DAEMON_LIVE_VIEW_H

#include <glib.h>
#include "wsd.h"

/* Adds `subscriptions` to the control protocol; takes it back. */
void wsd_live_view_start(void);
void wsd_live_view_stop(void);
/* Returns: (transfer full) the line `subscriptions` prints for @status. */
char *wsd_live_view_subscription_line(const wsd_subscription_status *status);

#endif
