/* The plug-ins the daemon loads (GModule), and their symbols.  Loaded and
 * unloaded on the start-up thread; the symbols are read from any thread
 * while they are loaded.
 */
#ifndef WSD_DAEMON_PLUGIN_H
#define WSD_DAEMON_PLUGIN_H

#include <glib.h>
#include "config.h"

/* Opens every configured plug-in; their constructors hand their
 * registration callbacks to wsd_services_register_init(). */
gboolean wsd_plugins_load(const wsd_config *config, GError **error);
/* Returns: (transfer none) the symbol from the first plug-in that has it. */
gpointer wsd_plugins_symbol(const char *name);
void wsd_plugins_unload(void);

#endif
