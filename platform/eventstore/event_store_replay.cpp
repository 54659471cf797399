/* What a Seek replays: the stored events at or after (or, in reverse, at
 * or before) its UtcTime, up to the cut the Seek made, in UtcTime order,
 * kept when the pull point's filter matches them, with
 * tns1:EventBuffer/Begin where the replay reaches the oldest stored event.
 *
 * Called on a worker thread.  The events come from two places that never
 * overlap: the database through the sequence committed when the replay
 * starts, and the writer's queue after it.  The queue is copied first: an
 * event committed meanwhile is then still read from the copy, and the
 * database read stops at the sequence committed before the copy.
 */
#include "event_store_internal.h"

void
event_store_message_free(event_store_message *message)
{
    if (!message)
        return;
    event_free(message->event);
    g_free(message);
}

static gint64
message_utc(const event_store_message *message)
{
    return event_store_event_utc_us(message->event);
}

static gint
oldest_first(gconstpointer a, gconstpointer b)
{
    const event_store_message *x = *static_cast<event_store_message *const *>(a);
    const event_store_message *y = *static_cast<event_store_message *const *>(b);
    gint64 tx = message_utc(x), ty = message_utc(y);
    if (tx != ty)
        return tx < ty ? -1 : 1;
    return x->sequence < y->sequence ? -1 : x->sequence > y->sequence;
}

static gint
newest_first(gconstpointer a, gconstpointer b)
{
    return oldest_first(b, a);
}

/* The oldest UtcTime among @pending (event_store_pending*), -1 for none. */
static gint64
pending_oldest(const GPtrArray *pending)
{
    gint64 oldest = -1;
    for (guint i = 0; i < pending->len; i++) {
        gint64 utc = event_store_event_utc_us(static_cast<event_store_pending *>(pending->pdata[i])->event);
        if (oldest < 0 || utc < oldest)
            oldest = utc;
    }
    return oldest;
}

gint64
event_store_oldest_utc_us(void)
{
    g_autoptr(GPtrArray) pending = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_store_pending_free));
    g_mutex_lock(&store.lock);
    for (GList *l = store.pending.head; l; l = l->next)
        g_ptr_array_add(pending, event_store_pending_copy(static_cast<event_store_pending *>(l->data)));
    g_mutex_unlock(&store.lock);
    gint64 stored = -1;
    g_mutex_lock(&store.read_lock);
    if (store.read_db)
        stored = event_store_db_oldest(store.read_db);
    g_mutex_unlock(&store.read_lock);
    gint64 queued = pending_oldest(pending);
    return stored < 0 ? queued : queued < 0 ? stored : MIN(stored, queued);
}

static event_store_message *
begin_message(gint64 utc_us)
{
    event *e = event_new(EVENT_STORE_BEGIN_TOPIC);
    struct timeval time = {(time_t)(utc_us / G_USEC_PER_SEC), (suseconds_t)(utc_us % G_USEC_PER_SEC)};
    event_set_timestamp(e, &time);
    event_store_message *message = g_new0(event_store_message, 1);
    message->event = e;
    message->property_operation = EVENT_PROPERTY_NONE;
    return message;
}

GPtrArray *
event_store_replay(const event_store_query *query)
{
    GPtrArray *out = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_store_message_free));
    g_autoptr(GPtrArray) pending = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_store_pending_free));

    g_mutex_lock(&store.lock);
    guint64 committed = store.committed;
    for (GList *l = store.pending.head; l; l = l->next) {
        const event_store_pending *p = static_cast<event_store_pending *>(l->data);
        if (p->sequence > committed && p->sequence <= query->through)
            g_ptr_array_add(pending, event_store_pending_copy(p));
    }
    g_mutex_unlock(&store.lock);

    gint64 oldest = -1;
    g_mutex_lock(&store.read_lock);
    if (store.read_db) {
        event_store_db_read(store.read_db, query->utc_us, query->reverse, MIN(committed, query->through),
                            query->expression, out);
        oldest = event_store_db_oldest(store.read_db);
    }
    g_mutex_unlock(&store.read_lock);
    gint64 queued = pending_oldest(pending);
    if (oldest < 0 || (queued >= 0 && queued < oldest))
        oldest = queued;

    for (guint i = 0; i < pending->len; i++) {
        event_store_pending *p = static_cast<event_store_pending *>(pending->pdata[i]);
        gint64 utc = event_store_event_utc_us(p->event);
        if (query->reverse ? utc > query->utc_us : utc < query->utc_us)
            continue;
        if (query->expression && !subscribe_expression_matches(query->expression, p->event))
            continue;
        event_store_message *message = g_new0(event_store_message, 1);
        message->event = event_copy(p->event);
        message->property_operation = p->property_operation;
        message->sequence = p->sequence;
        g_ptr_array_add(out, message);
    }
    g_ptr_array_sort(out, query->reverse ? newest_first : oldest_first);

    /* The start of the buffer: reached by every reverse replay (or passed,
     * by a Seek to before it), and by a forward one from at or before it. */
    gboolean reaches_start = query->reverse || oldest < 0 || query->utc_us <= oldest;
    if (reaches_start) {
        event_store_message *begin = begin_message(oldest >= 0 ? oldest : g_get_real_time());
        if (query->expression && !subscribe_expression_matches(query->expression, begin->event))
            event_store_message_free(begin);
        else if (query->reverse)
            g_ptr_array_add(out, begin);
        else
            g_ptr_array_insert(out, 0, begin);
    }
    return out;
}
