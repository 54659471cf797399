/* The error domain of the daemon's own pieces (defined in main.cpp). */
#ifndef WSD_DAEMON_ERROR_H
#define WSD_DAEMON_ERROR_H

#include <glib.h>

#define WSD_DAEMON_ERROR (wsd_daemon_error_quark())
GQuark wsd_daemon_error_quark(void);

#endif
