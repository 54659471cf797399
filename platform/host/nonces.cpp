/* The nonces of recent WS-Security PasswordDigest tokens, so that a token
 * seen once is refused when it comes again while its Created time is still
 * inside the accepted window.  A nonce is kept only that long: once its
 * Created has left the window, the window check refuses the token anyway.
 *
 * Called by the access check on the daemon's worker threads, with the
 * account of a token whose password held.  nonces_lock guards every table.
 * Each account has its own table with room for `capacity` live nonces:
 * when it is full, its expired entries are swept, and when it is still full
 * that account's newer tokens are refused until entries expire, because
 * forgetting a live nonce would let its token be replayed.  Other accounts
 * are not touched by it.
 */
#include "wsd.h"

#define WSD_NONCE_CACHE_DEFAULT_CAPACITY 16384

typedef struct nonce_account {
    GHashTable *nonces;   /* char * nonce (owned) -> gint64 * expiry (owned), seconds */
    gint64 earliest;      /* no entry expires before this; G_MAXINT64 when empty */
} nonce_account;

static void
nonce_account_free(gpointer data)
{
    nonce_account *account = static_cast<nonce_account *>(data);
    g_hash_table_unref(account->nonces);
    g_free(account);
}

static GMutex nonces_lock;
static GHashTable *accounts;   /* char * account (owned) -> nonce_account * (owned) */
static guint capacity = WSD_NONCE_CACHE_DEFAULT_CAPACITY;

static nonce_account *
account_of(const char *name, gboolean create)
{
    if (!accounts) {
        if (!create)
            return NULL;
        accounts = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nonce_account_free);
    }
    nonce_account *account = static_cast<nonce_account *>(g_hash_table_lookup(accounts, name));
    if (!account && create) {
        account = g_new0(nonce_account, 1);
        account->nonces = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        account->earliest = G_MAXINT64;
        g_hash_table_insert(accounts, g_strdup(name), account);
    }
    return account;
}

/* Drops the expired entries of @account and finds its new earliest expiry. */
static void
sweep(nonce_account *account, gint64 now)
{
    GHashTableIter iter;
    gpointer value;
    gint64 earliest = G_MAXINT64;
    g_hash_table_iter_init(&iter, account->nonces);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        gint64 expiry = *static_cast<gint64 *>(value);
        if (expiry <= now)
            g_hash_table_iter_remove(&iter);
        else
            earliest = MIN(earliest, expiry);
    }
    account->earliest = earliest;
}

wsd_nonce_result
wsd_nonce_cache_admit(const char *account_name, const char *nonce, gint64 now, gint64 expires)
{
    g_return_val_if_fail(account_name != NULL && nonce != NULL, WSD_NONCE_REPLAYED);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&nonces_lock);
    nonce_account *account = account_of(account_name, TRUE);
    gint64 *seen = static_cast<gint64 *>(g_hash_table_lookup(account->nonces, nonce));
    if (seen && *seen > now)
        return WSD_NONCE_REPLAYED;
    if (!seen && g_hash_table_size(account->nonces) >= capacity) {
        /* A full table whose entries all outlive now refuses at once,
         * without a sweep per refused token. */
        if (account->earliest > now)
            return WSD_NONCE_CACHE_FULL;
        sweep(account, now);
        if (g_hash_table_size(account->nonces) >= capacity)
            return WSD_NONCE_CACHE_FULL;
    }
    gint64 *expiry = g_new(gint64, 1);
    *expiry = expires;
    g_hash_table_replace(account->nonces, g_strdup(nonce), expiry);
    account->earliest = MIN(account->earliest, expires);
    return WSD_NONCE_FRESH;
}

gboolean
wsd_nonce_cache_contains(const char *account_name, const char *nonce, gint64 now)
{
    g_return_val_if_fail(account_name != NULL && nonce != NULL, FALSE);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&nonces_lock);
    nonce_account *account = account_of(account_name, FALSE);
    gint64 *seen = account ? static_cast<gint64 *>(g_hash_table_lookup(account->nonces, nonce)) : NULL;
    return seen && *seen > now;
}

void
wsd_nonce_cache_reset(guint new_capacity)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&nonces_lock);
    g_clear_pointer(&accounts, g_hash_table_unref);
    capacity = new_capacity ? new_capacity : WSD_NONCE_CACHE_DEFAULT_CAPACITY;
}
