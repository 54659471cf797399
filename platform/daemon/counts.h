/* What the daemon counts of its HTTP side, for the metrics: requests
 * answered by operation and status code, and the front's refusals by
 * reason.  Added to where each happens (workers.cpp once a request is
 * answered, front.cpp at each refusal), on any thread; read by the
 * console's metrics writer.
 */
#ifndef WSD_DAEMON_COUNTS_H
#define WSD_DAEMON_COUNTS_H

#include <glib.h>

/* Distinct operations, codes and reasons kept; past that they count
 * under "other" (the sets are small and fixed in practice). */
#define WSD_COUNTS_MAX_KEYS 256

/* @operation: (transfer none, static) a name of the dispatch table
 * ("PullMessages"), "console", "metrics" or NULL for anything else
 * ("other"), remembered by its address; @code: the HTTP status. */
void wsd_count_request(const char *operation, int code);
/* @reason: the refusal's reason as the log names it. */
void wsd_count_refusal(const char *reason);

typedef void (*wsd_request_count_fn)(const char *operation, int code, guint64 count, gpointer data);
typedef void (*wsd_refusal_count_fn)(const char *reason, guint64 count, gpointer data);
/* Calls @fn for each count, sorted, under the counts' lock (@fn must not
 * count). */
void wsd_counts_foreach_request(wsd_request_count_fn fn, gpointer data);
void wsd_counts_foreach_refusal(wsd_refusal_count_fn fn, gpointer data);

/* The HTTP status of a reply as written ("HTTP/1.1 200 OK..."), 0 if none. */
int wsd_reply_status(const guint8 *bytes, gsize length);

#endif
