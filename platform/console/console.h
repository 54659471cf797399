/* The operator's console and the metrics, as the daemon sees them: the
 * page at /console/ (its files compiled in with GResource), its live
 * stream of Server-Sent Events, its actions, and /metrics in the
 * Prometheus text format.
 *
 * The daemon starts it on the start-up thread before the front and stops
 * it after; the dispatch (dispatch.cpp) hands it every request whose path
 * is the console's or /metrics, on whichever thread serves the request.
 */
#ifndef WSD_CONSOLE_H
#define WSD_CONSOLE_H

#include <glib.h>
#include "wsd.h"

typedef struct wsd_console_settings {
    int max_streams;             /* live streams open at once */
    int stream_queue;            /* messages a stream keeps for a slow reader */
    const char *metrics_access;  /* "administrator", "user" or "anonymous" */
    const char *discovery_mode;  /* as configured, shown beside the counts; NULL: off */
} wsd_console_settings;

/* Starts the console's thread (state changes and the event rates). */
void wsd_console_start(const wsd_console_settings *settings);
/* Ends every stream and the thread. */
void wsd_console_stop(void);
/* TRUE when the request path @path (with its query) is the console's or
 * /metrics, and the console runs. */
gboolean wsd_console_serves(const char *path);
/* Answers the request on @soap, whose HTTP header gSOAP has read (its
 * body, if any, is in the request's job).  Returns TRUE when the
 * connection may carry a further request. */
gboolean wsd_console_serve(struct soap *soap);

#endif
