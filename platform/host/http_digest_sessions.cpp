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
 * Called by the access check (access.cpp) on worker threads, before each
 * challenge; the plug-in's lock guards the list.
 */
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
            session_free(p);
        } else {
            session = &p->next;
        }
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
