/* gSOAP's HTTP digest plug-in, and a bound on the challenges it remembers.
 *
 * The plug-in (httpda.c, compiled here as part of this unit) records every
 * nonce it hands out in a process-wide list, kept for ten minutes whether
 * or not the challenge is ever answered: a client that asks for challenges
 * and never answers grows that list without limit.  The functions after
 * the include see the plug-in's own list and lock and keep at most a
 * bounded number of unanswered challenges, dropping the oldest.  A client
 * whose dropped nonce comes back is challenged again, as for a stale one.
 *
 * The verification (wsd_http_digest_verify) is the plug-in's, but for the
 * nonce count: the plug-in takes a count below the highest seen for a
 * replay and ends the nonce, while a browser sends its requests on several
 * connections at once, numbered in the order it made them, and the
 * workers may verify them in another order.  Here a count is accepted
 * once, within a window of the 64 below the highest seen.
 *
 * Called by the access check (access.cpp) on worker threads, before each
 * challenge and for each digest; the plug-in's lock guards the list and
 * the counts seen.
 */
#include <glib.h>

#include "httpda.c"

/* Exported as the rest of libwsd's API (wsd.h declares them); this unit
 * is built with the toolkit, outside include/'s reach. */
#define WSD_DIGEST_API extern "C" __attribute__((visibility("default")))

static void
session_free(struct http_da_session *p)
{
    if (p->realm)
        free((void *)p->realm);
    if (p->nonce)
        free((void *)p->nonce);
    if (p->opaque)
        free((void *)p->opaque);
    free((void *)p);
}

/* The nonce counts seen of each answered nonce: the highest, and which of
 * the 64 below it came.  Under http_da_session_lock. */
typedef struct {
    unsigned long highest;
    guint64 below;          /* bit i: highest - 1 - i came */
} counts_seen;
static GHashTable *seen_counts;   /* nonce (owned) -> counts_seen (owned) */

/* A nonce left the plug-in's list.  Under http_da_session_lock. */
static void
counts_forget(const char *nonce)
{
    if (seen_counts && nonce)
        g_hash_table_remove(seen_counts, nonce);
}

WSD_DIGEST_API void
wsd_http_digest_bound_sessions(size_t max_unanswered)
{
    time_t now = time(NULL);
    size_t unanswered = 0;
    MUTEX_LOCK(http_da_session_lock);
    /* Newest first: the oldest unanswered ones beyond the bound go, and so
     * does anything past its time. */
    struct http_da_session **session = &http_da_session;
    while (*session) {
        struct http_da_session *p = *session;
        int expired = p->modified + HTTP_DA_SESSION_TIMEOUT < now;
        int surplus = p->nc == 0 && ++unanswered > max_unanswered;
        if (expired || surplus) {
            *session = p->next;
            counts_forget(p->nonce);
            session_free(p);
        } else {
            session = &p->next;
        }
    }
    /* Counts of nonces that the plug-in's own clean-up dropped. */
    if (seen_counts && g_hash_table_size(seen_counts) > 0) {
        GHashTable *live = g_hash_table_new(g_str_hash, g_str_equal);
        for (struct http_da_session *p = http_da_session; p; p = p->next)
            if (p->nonce)
                g_hash_table_add(live, (gpointer)p->nonce);
        GHashTableIter iter;
        gpointer key;
        g_hash_table_iter_init(&iter, seen_counts);
        while (g_hash_table_iter_next(&iter, &key, NULL))
            if (!g_hash_table_contains(live, key))
                g_hash_table_iter_remove(&iter);
        g_hash_table_unref(live);
    }
    MUTEX_UNLOCK(http_da_session_lock);
}

WSD_DIGEST_API size_t
wsd_http_digest_session_count(void)
{
    size_t count = 0;
    MUTEX_LOCK(http_da_session_lock);
    for (struct http_da_session *p = http_da_session; p; p = p->next)
        count++;
    MUTEX_UNLOCK(http_da_session_lock);
    return count;
}

/* Takes the count @ncount of a nonce this plug-in issued (its realm, nonce
 * and opaque): TRUE when it did not come before. */
static gboolean
session_accept(const char *realm, const char *nonce, const char *opaque, const char *cnonce,
               const char *ncount)
{
    if (!realm || !nonce || !opaque || !cnonce || !ncount)
        return FALSE;
    unsigned long nc = soap_strtoul(ncount, NULL, 16);
    if (nc == 0)
        return FALSE;
    gboolean accepted = FALSE;
    MUTEX_LOCK(http_da_session_lock);
    struct http_da_session *session = http_da_session;
    for (; session; session = session->next)
        if (session->realm && session->nonce && session->opaque && !strcmp(session->realm, realm) &&
            !strcmp(session->nonce, nonce) && !strcmp(session->opaque, opaque))
            break;
    if (session && session->modified + HTTP_DA_SESSION_TIMEOUT >= time(NULL)) {
        if (!seen_counts)
            seen_counts = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        counts_seen *seen = static_cast<counts_seen *>(g_hash_table_lookup(seen_counts, nonce));
        if (!seen) {
            seen = g_new0(counts_seen, 1);
            g_hash_table_insert(seen_counts, g_strdup(nonce), seen);
        }
        if (nc > seen->highest) {
            unsigned long shift = nc - seen->highest;
            guint64 moved = shift >= 64 ? 0 : (seen->below << shift);
            /* the previous highest is now below too */
            if (seen->highest > 0 && shift <= 64)
                moved |= G_GUINT64_CONSTANT(1) << (shift - 1);
            seen->below = moved;
            seen->highest = nc;
            accepted = TRUE;
        } else if (nc < seen->highest && seen->highest - nc <= 64) {
            guint64 bit = G_GUINT64_CONSTANT(1) << (seen->highest - nc - 1);
            accepted = (seen->below & bit) == 0;
            seen->below |= bit;
        }
        if (accepted) {
            session->nc = seen->highest;
            session->modified = time(NULL);
        }
    }
    MUTEX_UNLOCK(http_da_session_lock);
    return accepted;
}

WSD_DIGEST_API int
wsd_http_digest_verify(struct soap *soap, const char *method, const char *passwd)
{
    struct http_da_data *data = (struct http_da_data *)soap_lookup_plugin(soap, http_da_id);
    char HA1hex[65], entityHAhex[65], response[65], responseHA[32];
    size_t smd_len = 16;
    if (!data)
        return SOAP_ERR;
    if (data->alg && !soap_tag_cmp(data->alg, "SHA-256*"))
        smd_len = 32;
    /* none, or basic authentication (which fills passwd) */
    if (!soap->authrealm || !soap->userid || soap->passwd)
        return SOAP_ERR;
    /* at least qop="auth", which carries the nonce count; every part of
     * the answer there before anything is computed from it */
    if (!data->qop || !data->nonce || !data->opaque || !data->cnonce || !data->ncount)
        return SOAP_ERR;
    if (http_da_calc_HA1(soap, &data->smd_data, data->alg, soap->userid, soap->authrealm, passwd, data->nonce,
                         data->cnonce, HA1hex))
        return soap->error;
    if (!soap_tag_cmp(data->qop, "auth-int"))
        (void)soap_s2hex(soap, (unsigned char *)data->digest, entityHAhex, smd_len);
    if (http_da_calc_response(soap, &data->smd_data, data->alg, HA1hex, data->nonce, data->ncount, data->cnonce,
                              data->qop, method, soap->path, entityHAhex, response, responseHA))
        return soap->error;
    if (memcmp(data->response, responseHA, smd_len))
        return SOAP_ERR;
    /* Only a response that holds spends its count. */
    if (!session_accept(soap->authrealm, data->nonce, data->opaque, data->cnonce, data->ncount))
        return SOAP_ERR;
    return SOAP_OK;
}

WSD_DIGEST_API char *
wsd_http_digest_challenge(struct soap *soap, const char *realm)
{
    char nonce[HTTP_DA_NONCELEN];
    char opaque[HTTP_DA_OPAQUELEN];
    http_da_calc_nonce(soap, nonce);
    http_da_calc_opaque(soap, opaque);
    http_da_session_start(realm, nonce, opaque);
    return g_strdup_printf("Digest algorithm=MD5, realm=\"%s\", qop=\"auth\", nonce=\"%s\", opaque=\"%s\"",
                           realm, nonce, opaque);
}
