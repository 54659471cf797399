/* The dispatch of one request: read on a connected context, routed by
 * path and body element to the device service, the event service's
 * operations or the event broker, and answered.  Runs on whichever thread
 * serves the request: a worker, or the front for a lone request.
 */
#ifndef WSD_DAEMON_DISPATCH_H
#define WSD_DAEMON_DISPATCH_H

#include <glib.h>
#include "wsd.h"

/* Serves one request on a connected context: reads it, dispatches it by
 * path and body element, and answers (a response or a fault).  Returns
 * TRUE when the connection may carry a further request. */
gboolean wsd_dispatch_request(struct soap *soap);

#endif
