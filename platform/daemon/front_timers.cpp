/* Each front loop's deadlines: a binary heap of its connections by the
 * time they are next to be looked at, so that a turn of the loop costs
 * nothing for the connections whose deadline is far, however many there
 * are.  A connection is in the heap at most once (its timer_index).
 *
 * Called on the loop's own thread only (front.cpp, front_connection.cpp).
 */
#include "front_internal.h"

static wsd_connection *
at(front_loop *loop, guint i)
{
    return static_cast<wsd_connection *>(loop->timers->pdata[i]);
}

static void
place(front_loop *loop, guint i, wsd_connection *conn)
{
    loop->timers->pdata[i] = conn;
    conn->timer_index = (int)i;
}

static void
sift_up(front_loop *loop, guint i)
{
    wsd_connection *conn = at(loop, i);
    while (i > 0) {
        guint parent = (i - 1) / 2;
        if (at(loop, parent)->deadline <= conn->deadline)
            break;
        place(loop, i, at(loop, parent));
        i = parent;
    }
    place(loop, i, conn);
}

static void
sift_down(front_loop *loop, guint i)
{
    guint n = loop->timers->len;
    wsd_connection *conn = at(loop, i);
    for (;;) {
        guint child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && at(loop, child + 1)->deadline < at(loop, child)->deadline)
            child++;
        if (at(loop, child)->deadline >= conn->deadline)
            break;
        place(loop, i, at(loop, child));
        i = child;
    }
    place(loop, i, conn);
}

static void
timer_remove(front_loop *loop, wsd_connection *conn)
{
    guint i = (guint)conn->timer_index;
    guint last = loop->timers->len - 1;
    conn->timer_index = -1;
    if (i != last) {
        wsd_connection *moved = at(loop, last);
        g_ptr_array_set_size(loop->timers, last);
        place(loop, i, moved);
        sift_down(loop, i);
        sift_up(loop, (guint)moved->timer_index);
    } else {
        g_ptr_array_set_size(loop->timers, last);
    }
}

void
front_timer_set(front_loop *loop, wsd_connection *conn, gint64 deadline)
{
    if (conn->timer_index >= 0) {
        if (deadline == conn->deadline)
            return;
        timer_remove(loop, conn);
    }
    conn->deadline = deadline;
    if (!deadline)
        return;
    g_ptr_array_add(loop->timers, conn);
    conn->timer_index = (int)loop->timers->len - 1;
    sift_up(loop, (guint)conn->timer_index);
}

int
front_timer_wait(front_loop *loop)
{
    if (loop->timers->len == 0)
        return -1;
    gint64 left = at(loop, 0)->deadline - g_get_monotonic_time();
    if (left <= 0)
        return 0;
    /* Rounded up: waking before the deadline would find nothing due. */
    return (int)MIN((left + 999) / 1000, (gint64)G_MAXINT);
}

wsd_connection *
front_timer_take_due(front_loop *loop, gint64 now)
{
    if (loop->timers->len == 0 || at(loop, 0)->deadline > now)
        return NULL;
    wsd_connection *conn = at(loop, 0);
    timer_remove(loop, conn);
    conn->deadline = 0;
    return conn;
}
