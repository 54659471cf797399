/* Push subscriptions' senders: Subscribe under its lock, then one sender
 * thread for each subscription it made, which sends its Notify requests;
 * the stop ends and waits for them.
 */
#ifndef WSD_DAEMON_PUSH_SENDERS_H
#define WSD_DAEMON_PUSH_SENDERS_H

#include <glib.h>
#include "tev/operations.h"

/* Calls Subscribe under the Subscribe lock and starts the sender of the
 * subscription it made, if any. */
int wsd_push_subscribe(struct soap *soap, tev_operation_fn subscribe,
                       struct _wsnt__Subscribe *request, struct _wsnt__SubscribeResponse *response);
/* At shutdown: ends every subscription that has a sender, and waits until
 * @deadline (monotonic microseconds) for the senders.  Returns the number
 * still running. */
int wsd_push_senders_stop(gint64 deadline);
int wsd_push_senders_running(void);

#endif
