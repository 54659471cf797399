/* A stream: a reply that goes on after its header (Server-Sent Events),
 * kept by the front without a worker.  Producers on any thread push
 * messages into a bounded buffer; the front takes what waits whenever the
 * socket can take more.  A reader that is slow loses the oldest messages,
 * counted, and the next bytes it gets say how many; a producer never
 * waits for it.
 *
 * The console (platform/console) makes a stream for a request and hands
 * it to the front through the request's job; the front (front.cpp) drains
 * it until the client goes or the daemon stops, then closes it.
 */
#ifndef WSD_DAEMON_STREAM_H
#define WSD_DAEMON_STREAM_H

#include <glib.h>

typedef struct wsd_stream wsd_stream;

/* Returns: (transfer full) a stream that keeps at most @max_messages
 * waiting. */
wsd_stream *wsd_stream_new(guint max_messages);
wsd_stream *wsd_stream_ref(wsd_stream *stream);
void wsd_stream_unref(wsd_stream *stream);

/* Any thread: queues @text (copied), a whole message as the client reads
 * it.  Returns FALSE, queuing nothing, once the stream is closed. */
gboolean wsd_stream_push(wsd_stream *stream, const char *text);
/* Messages dropped for lack of room since the stream began. */
guint64 wsd_stream_dropped(wsd_stream *stream);
/* TRUE once the front closed it (the client went, or the daemon stops). */
gboolean wsd_stream_closed(wsd_stream *stream);

/* ---- the front's side ---------------------------------------------------- */

/* Called, on a producer's thread, when messages wait and the front was
 * not told yet; the front then calls wsd_stream_take(). */
typedef void (*wsd_stream_wake_fn)(wsd_stream *stream, gpointer data);
void wsd_stream_attach(wsd_stream *stream, wsd_stream_wake_fn wake, gpointer data);
/* Returns: (transfer full) the bytes of every waiting message, preceded by
 * the note of what was dropped since the last take; NULL when nothing
 * waits.  The next push after it wakes the front again. */
GByteArray *wsd_stream_take(wsd_stream *stream);
/* The connection that writes the stream, for the front's own use: set and
 * read on the front's thread only (a wake-up that comes after the
 * connection closed finds NULL). */
void wsd_stream_set_owner(wsd_stream *stream, gpointer owner);
gpointer wsd_stream_owner(wsd_stream *stream);
/* The connection is gone: later pushes are refused. */
void wsd_stream_close(wsd_stream *stream);

/* Text of the note of @dropped lost messages, as the stream sends it. */
#define WSD_STREAM_DROPPED_FORMAT "event: dropped\ndata: %" G_GUINT64_FORMAT "\n\n"

G_DEFINE_AUTOPTR_CLEANUP_FUNC(wsd_stream, wsd_stream_unref)

#endif
