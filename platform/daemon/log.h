/* The daemon's log writer: every record to the journal when stderr is
 * connected to it, else to stderr as one line that starts with its UTC
 * time; the least severe level written is LogLevel.  Any thread logs.
 */
#ifndef WSD_DAEMON_LOG_H
#define WSD_DAEMON_LOG_H

#include <glib.h>

/* The least severe level written, one of wsd_config_log_levels; any thread. */
void wsd_log_set_level(const char *name);
/* Makes the daemon's writer GLib's log writer; first thing in main(). */
void wsd_log_init(void);

#endif
