/* The bounded buffer of a stream (stream.h): producers' pushes on any
 * thread, the front's takes on its own.  One lock guards the queue; the
 * wake-up goes out once per batch, outside the lock.
 */
#include <string.h>

#include "stream.h"

struct wsd_stream {
    gint refs;                  /* atomic */
    GMutex lock;                /* guards the fields below */
    GQueue messages;            /* char * (owned) */
    guint max_messages;
    guint64 dropped;            /* in all */
    guint64 dropped_untold;     /* since the last take */
    gboolean closed;
    gboolean told;              /* the front was woken and has not taken yet */
    wsd_stream_wake_fn wake;
    gpointer wake_data;
    gpointer owner;             /* the front's thread only */
};

wsd_stream *
wsd_stream_new(guint max_messages)
{
    wsd_stream *stream = g_new0(wsd_stream, 1);
    stream->refs = 1;
    g_mutex_init(&stream->lock);
    g_queue_init(&stream->messages);
    stream->max_messages = MAX(max_messages, 1u);
    return stream;
}

wsd_stream *
wsd_stream_ref(wsd_stream *stream)
{
    g_atomic_int_inc(&stream->refs);
    return stream;
}

void
wsd_stream_unref(wsd_stream *stream)
{
    if (!stream || !g_atomic_int_dec_and_test(&stream->refs))
        return;
    g_queue_clear_full(&stream->messages, g_free);
    g_mutex_clear(&stream->lock);
    g_free(stream);
}

gboolean
wsd_stream_push(wsd_stream *stream, const char *text)
{
    wsd_stream_wake_fn wake = NULL;
    gpointer data = NULL;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&stream->lock);
        if (stream->closed)
            return FALSE;
        while (stream->messages.length >= stream->max_messages) {
            g_free(g_queue_pop_head(&stream->messages));
            stream->dropped++;
            stream->dropped_untold++;
        }
        g_queue_push_tail(&stream->messages, g_strdup(text));
        if (!stream->told && stream->wake) {
            stream->told = TRUE;
            wake = stream->wake;
            data = stream->wake_data;
        }
    }
    if (wake)
        wake(stream, data);
    return TRUE;
}

guint64
wsd_stream_dropped(wsd_stream *stream)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&stream->lock);
    return stream->dropped;
}

gboolean
wsd_stream_closed(wsd_stream *stream)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&stream->lock);
    return stream->closed;
}

void
wsd_stream_attach(wsd_stream *stream, wsd_stream_wake_fn wake, gpointer data)
{
    gboolean waiting;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&stream->lock);
        stream->wake = wake;
        stream->wake_data = data;
        waiting = stream->messages.length > 0 && !stream->told;
        stream->told = waiting;
    }
    /* What came before the front took the stream on. */
    if (waiting && wake)
        wake(stream, data);
}

GByteArray *
wsd_stream_take(wsd_stream *stream)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&stream->lock);
    stream->told = FALSE;
    if (stream->messages.length == 0 && stream->dropped_untold == 0)
        return NULL;
    GByteArray *bytes = g_byte_array_new();
    if (stream->dropped_untold) {
        g_autofree char *note = g_strdup_printf(WSD_STREAM_DROPPED_FORMAT, stream->dropped_untold);
        g_byte_array_append(bytes, reinterpret_cast<const guint8 *>(note), strlen(note));
        stream->dropped_untold = 0;
    }
    while (char *text = static_cast<char *>(g_queue_pop_head(&stream->messages))) {
        g_byte_array_append(bytes, reinterpret_cast<const guint8 *>(text), strlen(text));
        g_free(text);
    }
    return bytes;
}

void
wsd_stream_set_owner(wsd_stream *stream, gpointer owner)
{
    stream->owner = owner;
}

gpointer
wsd_stream_owner(wsd_stream *stream)
{
    return stream->owner;
}

void
wsd_stream_close(wsd_stream *stream)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&stream->lock);
    stream->closed = TRUE;
    stream->wake = NULL;
    g_queue_clear_full(&stream->messages, g_free);
    g_queue_init(&stream->messages);
}
