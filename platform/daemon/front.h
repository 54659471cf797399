/* The network front: FrontThreads loops that own every client socket
 * between them, accept, do TLS handshakes, read each request whole and
 * write each reply, without blocking; each loop serves the complete
 * requests of its connections itself, and hands to the workers those that
 * may wait or reach outside the process.  Started and stopped by the
 * start-up thread.
 */
#ifndef WSD_DAEMON_FRONT_H
#define WSD_DAEMON_FRONT_H

#include <glib.h>
#include "config.h"

/* Opens the listeners, starts the worker pool and the front's loops. */
gboolean wsd_server_start(const wsd_config *config, GError **error);
/* Closes the listeners and every connection that no worker holds; the
 * others close once their reply is written. */
void wsd_server_stop_accepting(void);
/* Open client connections. */
int wsd_server_active_connections(void);
/* The port of the first listener (what clients that discover the device
 * are sent to), or 0 before the server started. */
int wsd_server_port(void);
/* TRUE once the stop has begun: no further request is read. */
gboolean wsd_server_stopping(void);
/* Waits for the worker threads, then ends the front's loops (call once
 * no connection is left). */
void wsd_server_join(void);

#endif
