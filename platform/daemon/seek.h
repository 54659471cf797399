/* Seek on the event service's address, for the dispatch (worker threads). */
#ifndef WSD_DAEMON_SEEK_H
#define WSD_DAEMON_SEEK_H

#include "wsd.h"

/* The event store's Seek while the store runs; the event service's own
 * (which answers that no events are kept) otherwise. */
int wsd_seek(struct soap *soap, struct _tev__Seek *request, struct _tev__SeekResponse *response);

#endif
