/* The nonces of recent WS-Security PasswordDigest tokens, so that a token
 * seen once is refused when it comes again while its Created time is still
 * inside the accepted window.
 *
 * Called by the access check on the daemon's worker threads.  nonces_lock
 * guards the table.  The table is bounded: expired entries are swept when
 * it is full, and when it is still full every newer token is refused until
 * entries expire, because forgetting a live nonce would let its token be
 * replayed.
 */
#include "wsd.h"

#define WSD_NONCE_CACHE_DEFAULT_CAPACITY 16384

static GMutex nonces_lock;
static GHashTable *nonces;   /* char * nonce (owned) -> expiry, seconds since the epoch */
static guint capacity = WSD_NONCE_CACHE_DEFAULT_CAPACITY;

static gboolean
expired_entry(gpointer key, gpointer value, gpointer now)
{
    return *static_cast<gint64 *>(value) <= *static_cast<gint64 *>(now);
}

wsd_nonce_result
wsd_nonce_cache_admit(const char *nonce, gint64 now, gint64 expires)
{
    g_return_val_if_fail(nonce != NULL, WSD_NONCE_REPLAYED);
    g_mutex_lock(&nonces_lock);
    if (!nonces)
        nonces = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    wsd_nonce_result result = WSD_NONCE_FRESH;
    gint64 *seen = static_cast<gint64 *>(g_hash_table_lookup(nonces, nonce));
    if (seen && *seen > now) {
        result = WSD_NONCE_REPLAYED;
    } else {
        if (!seen && g_hash_table_size(nonces) >= capacity)
            g_hash_table_foreach_remove(nonces, expired_entry, &now);
        if (!seen && g_hash_table_size(nonces) >= capacity) {
            result = WSD_NONCE_CACHE_FULL;
        } else {
            gint64 *expiry = g_new(gint64, 1);
            *expiry = expires;
            g_hash_table_replace(nonces, g_strdup(nonce), expiry);
        }
    }
    g_mutex_unlock(&nonces_lock);
    return result;
}

gboolean
wsd_nonce_cache_contains(const char *nonce, gint64 now)
{
    g_return_val_if_fail(nonce != NULL, FALSE);
    g_mutex_lock(&nonces_lock);
    gint64 *seen = nonces ? static_cast<gint64 *>(g_hash_table_lookup(nonces, nonce)) : NULL;
    gboolean live = seen && *seen > now;
    g_mutex_unlock(&nonces_lock);
    return live;
}

void
wsd_nonce_cache_reset(guint new_capacity)
{
    g_mutex_lock(&nonces_lock);
    g_clear_pointer(&nonces, g_hash_table_unref);
    capacity = new_capacity ? new_capacity : WSD_NONCE_CACHE_DEFAULT_CAPACITY;
    g_mutex_unlock(&nonces_lock);
}
