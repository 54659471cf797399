/* The event service's life in the daemon: the plug-in's exported
 * functions found, its table and user data made and handed to libwsd, and
 * the readers (PullMessages in flight) that the stop must end.  Started
 * and stopped on the start-up thread; the operations and readers are used
 * by the workers.
 */
#ifndef WSD_DAEMON_EVENT_SERVICE_H
#define WSD_DAEMON_EVENT_SERVICE_H

#include <glib.h>
#include "tev/operations.h"
#include "tev/service.h"

/* Finds the exported functions, makes the table and the user data and hands
 * the user data to libwsd. */
gboolean wsd_event_service_start(GError **error);
gboolean wsd_event_service_running(void);
/* (transfer none) */
tev_subscriptions_table *wsd_event_service_table(void);
tev_userdata *wsd_event_service_userdata(void);
/* The operation function of @name ("__tev4__PullMessages"), or NULL. */
tev_operation_fn wsd_event_service_operation(const char *name);
/* Ends the subscription @id through the plug-in's own Unsubscribe. */
void wsd_event_service_unsubscribe(const char *id);
/* Frees the user data, then the table (only call when no operation and no
 * sender can run any more). */
void wsd_event_service_stop(void);

/* Readers in flight: a PullMessages waits on its subscription; the stop
 * ends those subscriptions so that the calls return at once. */
void wsd_readers_enter(const char *id);
void wsd_readers_leave(const char *id);
/* Unsubscribes each id with a reader in flight (each once). */
void wsd_readers_end_all(void);

#endif
