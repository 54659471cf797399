/* The daemon's HTTP counts (counts.h): two tables under one lock, keyed by
 * "operation code" and by reason.  The tables only grow, so a count's
 * address stays good: each counting thread remembers the counts of the
 * last operations it counted, and a request counted again under one of
 * them costs one atomic add, no lock and no key.  The readers take the
 * lock and read each count atomically.
 */
#include <stdlib.h>
#include <string.h>

#include "counts.h"

static GMutex lock;
static GHashTable *requests;   /* "operation\tcode" (owned) -> guint64 * (owned) */
static GHashTable *refusals;   /* reason (owned) -> guint64 * (owned) */

/* Returns: (transfer none) the count @key was added to. */
static guint64 *
count_key(GHashTable **table, const char *key, const char *overflow)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&lock);
    if (!*table)
        *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    guint64 *count = static_cast<guint64 *>(g_hash_table_lookup(*table, key));
    if (!count && g_hash_table_size(*table) >= WSD_COUNTS_MAX_KEYS)
        key = overflow;
    count = static_cast<guint64 *>(g_hash_table_lookup(*table, key));
    if (!count) {
        count = g_new0(guint64, 1);
        g_hash_table_insert(*table, g_strdup(key), count);
    }
    __atomic_add_fetch(count, 1, __ATOMIC_RELAXED);
    return count;
}

/* A counting thread's recent counts, by the operation's address (the
 * names are static) and the code. */
#define RECENT_COUNTS 8
typedef struct {
    const char *operation;
    int code;
    guint64 *count;
} recent_count;
static thread_local recent_count recent[RECENT_COUNTS];
static thread_local unsigned recent_next;

void
wsd_count_request(const char *operation, int code)
{
    for (recent_count &r : recent)
        if (r.count && r.operation == operation && r.code == code) {
            __atomic_add_fetch(r.count, 1, __ATOMIC_RELAXED);
            return;
        }
    g_autofree char *key = g_strdup_printf("%s\t%d", operation ? operation : "other", code);
    guint64 *count = count_key(&requests, key, "other\t0");
    recent[recent_next++ % RECENT_COUNTS] = {operation, code, count};
}

void
wsd_count_refusal(const char *reason)
{
    count_key(&refusals, reason ? reason : "other", "other");
}

static GList *
sorted_keys(GHashTable *table)
{
    return table ? g_list_sort(g_hash_table_get_keys(table), reinterpret_cast<GCompareFunc>(strcmp)) : NULL;
}

void
wsd_counts_foreach_request(wsd_request_count_fn fn, gpointer data)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&lock);
    GList *keys = sorted_keys(requests);
    for (GList *l = keys; l; l = l->next) {
        const char *key = static_cast<const char *>(l->data);
        const char *tab = strchr(key, '\t');
        g_autofree char *operation = g_strndup(key, tab - key);
        fn(operation, atoi(tab + 1),
           __atomic_load_n(static_cast<guint64 *>(g_hash_table_lookup(requests, key)), __ATOMIC_RELAXED), data);
    }
    g_list_free(keys);
}

void
wsd_counts_foreach_refusal(wsd_refusal_count_fn fn, gpointer data)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&lock);
    GList *keys = sorted_keys(refusals);
    for (GList *l = keys; l; l = l->next)
        fn(static_cast<const char *>(l->data),
           __atomic_load_n(static_cast<guint64 *>(g_hash_table_lookup(refusals, l->data)), __ATOMIC_RELAXED), data);
    g_list_free(keys);
}

int
wsd_reply_status(const guint8 *bytes, gsize length)
{
    /* "HTTP/1.1 200" */
    if (length < 12 || memcmp(bytes, "HTTP/1.", 7) != 0 || bytes[8] != ' ')
        return 0;
    int code = 0;
    for (int i = 9; i < 12; i++) {
        if (!g_ascii_isdigit(bytes[i]))
            return 0;
        code = code * 10 + (bytes[i] - '0');
    }
    return code;
}
