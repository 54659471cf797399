/* Seek on a pull point, between the platform that stores events and the
 * service that keeps pull points: the service names its seek function
 * when it makes its table and takes it back before it frees the table; the
 * daemon's Seek operation calls it on a worker thread.
 *
 * Seeks run side by side under the read side of the lock; taking the
 * function back takes the write side, so it waits for every seek in
 * progress, and afterwards the service's data is no longer used.
 */
#include "wsd.h"

static GRWLock seek_lock; /* guards the two below; read-held while a seek runs */
static wsd_pull_point_seek_fn seek_fn;
static void *seek_data;

void
wsd_events_set_pull_point_seek(wsd_pull_point_seek_fn fn, void *data)
{
    g_rw_lock_writer_lock(&seek_lock);
    /* Clearing names the data it clears: another service's function stays. */
    if (fn || !data || data == seek_data) {
        seek_fn = fn;
        seek_data = fn ? data : NULL;
    }
    g_rw_lock_writer_unlock(&seek_lock);
}

int
wsd_pull_point_seek(struct soap *soap, const char *id, wsd_seek_replay *replay)
{
    g_return_val_if_fail(soap != NULL && replay != NULL, WSD_SEEK_NO_SERVICE);
    g_rw_lock_reader_lock(&seek_lock);
    int result = seek_fn ? seek_fn(seek_data, soap, id, replay) : WSD_SEEK_NO_SERVICE;
    g_rw_lock_reader_unlock(&seek_lock);
    return result;
}
