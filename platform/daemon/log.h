/* The daemon's log writer: every record to the journal when stderr is
 * connected to it, else to stderr as one line that starts with its UTC
 * time; the least severe level written is LogLevel; the event service's
 * queue-full warnings folded into sums.  Any thread logs.
 */
#ifndef WSD_DAEMON_LOG_H
#define WSD_DAEMON_LOG_H

#include <glib.h>

/* The least severe level written, one of wsd_config_log_levels; any thread. */
void wsd_log_set_level(const char *name);
/* Makes the daemon's writer GLib's log writer; first thing in main(). */
void wsd_log_init(void);
/* Writes @message as a warning of no domain, past the folding below
 * (log_repeats.cpp writes its sums with it).  Any thread. */
void wsd_log_write_warning(const char *message);

/* ---- the event service's queue-full warnings, folded (log_repeats.cpp) ---- */

/* From here on the queue-full warnings are folded: at most two lines per
 * subscription every @interval_seconds (QueueFullLogInterval), adding up
 * to what it dropped.  The sums are written from a look once a second on
 * the default main context (the daemon's main loop).  Main thread. */
void wsd_log_repeats_start(int interval_seconds);
/* Writes every sum not written yet; from here on each warning is written
 * as it comes.  Main thread, after the main loop has stopped. */
void wsd_log_repeats_stop(void);
/* The log writer's question, any thread: FALSE when @message is not a
 * queue-full warning being folded (write it as it is).  TRUE when it is:
 * *@out_message (transfer full) is the line to write now instead, or NULL
 * when nothing is written now (the count is kept for a later line). */
gboolean wsd_log_repeats_take(const char *message, char **out_message);

#endif
