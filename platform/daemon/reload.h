/* SIGHUP: what a reload puts in force while the daemon runs (access,
 * declarations, log level), and the declarations file it shares with the
 * start.  Runs on the start-up thread, which takes the signals.
 */
#ifndef WSD_DAEMON_RELOAD_H
#define WSD_DAEMON_RELOAD_H

#include <glib.h>
#include "config.h"

/* Loads the declarations file @path (NULL: none) and withdraws the topics
 * the previously loaded file declared and @path no longer does; their
 * number goes to @withdrawn.  On failure nothing changes. */
gboolean wsd_declarations_load(const char *path, guint *withdrawn, GError **error);
void wsd_declarations_forget(void);
/* SIGHUP: reads @running's file again and puts its reloadable settings in
 * force (access, declarations, log level), logging what it reloaded and
 * which other changes wait for a restart.  A file that cannot be read
 * changes nothing. */
void wsd_reload(wsd_config *running);

#endif
