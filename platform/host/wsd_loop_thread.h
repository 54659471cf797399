/* A thread with a main context of its own and a mailbox onto it: the one
 * way the platform runs a component on a thread of its own (the event
 * broker's connections, the discovery responder, the control socket, the
 * simulator).
 *
 * Any thread posts functions (and attaches sources) to the context; the
 * thread runs them in order.  At the stop the mailbox flushes: from then on
 * every post is refused, its data freed at once, so that a library's
 * callback that comes late finds a closed door instead of a freed context.
 * What is posted and not yet run when the loop ends is freed with the
 * mailbox.
 *
 * The owner makes, starts, stops and frees it on one thread, never on the
 * loop's own.
 */
#ifndef WSD_LOOP_THREAD_H
#define WSD_LOOP_THREAD_H

#include <glib.h>

#include "tev/export.h"

G_BEGIN_DECLS

typedef struct wsd_loop_thread wsd_loop_thread;

/* Returns: (transfer full) a main context and its mailbox, not run by any
 * thread yet: what is posted before wsd_loop_thread_start() runs first,
 * in the order posted. */
WSD_API wsd_loop_thread *wsd_loop_thread_new(void);

/* Runs the context on a new thread named @name, as that thread's default
 * context.  @on_exit (nullable) runs there with @data after the loop ended,
 * the context still its default: the place to take down what the thread
 * set up. */
WSD_API void wsd_loop_thread_start(wsd_loop_thread *thread, const char *name, GFunc on_exit, gpointer data);

/* Returns: (transfer none) the context, for the thread's own use (its
 * functions may attach to it directly). */
WSD_API GMainContext *wsd_loop_thread_get_context(wsd_loop_thread *thread);

/* Posts @func to run on the thread, from any thread: posts run in the order
 * posted, at idle priority (the thread's timers and sockets go first); one
 * that returns G_SOURCE_CONTINUE runs again, behind what was posted
 * meanwhile.  @data: (transfer full), freed with @destroy (nullable) once
 * @func returned G_SOURCE_REMOVE.
 * Returns: FALSE when the mailbox is flushing: @func never runs and @data is
 * freed before the return. */
WSD_API gboolean wsd_loop_thread_post(wsd_loop_thread *thread, GSourceFunc func, gpointer data,
                                      GDestroyNotify destroy);

/* As wsd_loop_thread_post(), @interval_ms from now (a timeout source, of
 * default priority); @func runs again every @interval_ms for as long as it
 * returns G_SOURCE_CONTINUE. */
WSD_API gboolean wsd_loop_thread_post_later(wsd_loop_thread *thread, guint interval_ms, GSourceFunc func,
                                            gpointer data, GDestroyNotify destroy);

/* Attaches @source (transfer none) to the context, from any thread.
 * Returns: FALSE, and @source is not attached, when the mailbox is
 * flushing. */
WSD_API gboolean wsd_loop_thread_attach(wsd_loop_thread *thread, GSource *source);

/* Flushes the mailbox (every post from now on is refused), ends the loop
 * once the function it runs returned, runs the thread's @on_exit and joins
 * it.  Nothing when the thread never started or stopped already. */
WSD_API void wsd_loop_thread_stop(wsd_loop_thread *thread);

/* Stops the thread if it runs, then frees the context with whatever is
 * still attached to it (their destroy notifies run here).  NULL: nothing. */
WSD_API void wsd_loop_thread_free(wsd_loop_thread *thread);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(wsd_loop_thread, wsd_loop_thread_free)

G_END_DECLS

#endif
