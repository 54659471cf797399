/* A reply that goes on as a stream (stream.h: the console's Server-Sent
 * Events), on its connection's loop.  After the reply's header the
 * connection stays in CONN_STREAM: the loop writes what the stream's
 * producers queue whenever the socket takes more, reads and drops what
 * the client sends, and ends the stream when the client goes or the
 * daemon stops.  A stream holds no worker; it counts as a connection of
 * its peer (MaxConnections, MaxConnectionsPerPeer) but is never idle, so
 * never evicted, and has no deadline.
 *
 * A producer's push wakes the loop through a call (front_call_push) that
 * carries a reference on the stream; the stream's owner, set and cleared
 * on the loop's thread, says whether its connection is still there.
 */
#include <sys/socket.h>

#include "front_internal.h"

/* The socket send buffer of a stream: what a slow reader has not read
 * waits in the stream's bounded queue, not in megabytes of kernel buffer. */
#define STREAM_SEND_BUFFER (64 * 1024)
/* Batches taken a turn: one fast stream does not hold up the loop. */
#define STREAM_BATCHES_A_TURN 4

static void stream_woken(front_loop *loop, gpointer data);

/* Writes what the stream holds as long as the socket takes it. */
static void
stream_write(wsd_connection *conn)
{
    for (int batch = 0;; batch++) {
        if (!conn->out) {
            if (batch == STREAM_BATCHES_A_TURN) {
                /* More may wait: another turn, after the other sockets. */
                front_call_push(conn->loop, stream_woken, wsd_stream_ref(conn->stream));
                return;
            }
            conn->out = wsd_stream_take(conn->stream);
            conn->out_done = 0;
            if (!conn->out) {
                front_connection_watch(conn, G_IO_IN);
                return;
            }
        }
        GIOCondition want;
        if (!front_connection_send_out(conn, &want)) {
            if (want)
                front_connection_watch(conn, (GIOCondition)(G_IO_IN | want));
            return;
        }
    }
}

/* On the loop's thread, after a producer queued messages. */
static void
stream_woken(front_loop *loop, gpointer data)
{
    wsd_stream *stream = static_cast<wsd_stream *>(data);
    wsd_connection *conn = static_cast<wsd_connection *>(wsd_stream_owner(stream));
    if (conn && conn->state == CONN_STREAM)
        stream_write(conn);
    wsd_stream_unref(stream);
}

/* A producer's thread: messages wait. */
static void
stream_wake(wsd_stream *stream, gpointer data)
{
    front_call_push(static_cast<front_loop *>(data), stream_woken, wsd_stream_ref(stream));
}

void
front_stream_begin(wsd_connection *conn, wsd_stream *stream, GByteArray *header)
{
    g_clear_pointer(&conn->pending, g_byte_array_unref);
    conn->stream = stream;
    wsd_stream_set_owner(stream, conn);
    int send_buffer = STREAM_SEND_BUFFER;
    setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    front_connection_enter(conn, CONN_STREAM);
    g_clear_pointer(&conn->out, g_byte_array_unref);
    conn->out = header;
    conn->out_done = 0;
    wsd_stream_attach(stream, stream_wake, conn->loop);
    stream_write(conn);
}

void
front_stream_ready(wsd_connection *conn)
{
    for (;;) {
        GIOCondition want;
        gssize n = conn->io->recv(conn, conn->loop->read_buffer, sizeof conn->loop->read_buffer, &want);
        if (n == -1)
            break;
        if (n <= 0) {
            front_connection_close(conn);
            return;
        }
    }
    stream_write(conn);
}

void
front_stream_end(wsd_connection *conn)
{
    if (!conn->stream)
        return;
    wsd_stream_set_owner(conn->stream, NULL);
    wsd_stream_close(conn->stream);
    g_clear_pointer(&conn->stream, wsd_stream_unref);
}
