/* The worker pool: threads that serve complete requests handed over by the
 * front (a wsd_request_job each), and hand the reply back.  A waiting
 * PullMessages lends the pool one more thread meanwhile.  The front's
 * loops serve the other requests themselves through the same job.
 */
#ifndef WSD_DAEMON_WORKERS_H
#define WSD_DAEMON_WORKERS_H

#include <glib.h>
#include "wsd.h"
#include "config.h"

typedef struct wsd_request_job wsd_request_job;
struct wsd_request_job {
    GByteArray *request;     /* owned: the complete request (wsd_http_request_take) */
    gsize read;              /* bytes of @request gSOAP has read */
    GByteArray *reply;       /* owned: the reply as gSOAP wrote it */
    gboolean keep_alive;     /* in: the connection may carry another request; out: it will */
    gboolean tls;            /* the request came over TLS */
    char peer[48];           /* the client's address */
    int peer_port;
    const char *base;        /* (transfer none, the connection's) "http://HOST:PORT" it reached */
    gpointer connection;     /* (transfer none) the front's */
    gboolean on_front;       /* served by the front itself: what may wait is deferred */
    gboolean deferred;       /* out: left unanswered, for a worker */
    const char *operation;   /* out: (transfer none, static) the operation served, for the counts */
    gpointer stream;         /* out: (transfer full) a wsd_stream that the reply opens, or NULL */
    /* Called on the worker's thread when the reply is ready; takes @job. */
    void (*done)(wsd_request_job *job);
};

gboolean wsd_workers_start(const wsd_config *config, GError **error);
/* @job: (transfer full) until its done() */
void wsd_workers_push(wsd_request_job *job);
/* Serves @job (transfer none) on the calling thread, a front loop's, unless
 * its operation may wait or reaches outside the process.  Returns TRUE
 * when job->reply holds the answer; FALSE leaves the job as it came, for
 * wsd_workers_push(). */
gboolean wsd_workers_serve_here(wsd_request_job *job);
/* The dispatch of a request the front serves, at an operation that may
 * wait or reaches outside the process: TRUE when the request is to be
 * left unanswered for a worker (the caller then answers nothing). */
gboolean wsd_request_defer(struct soap *soap);
/* No worker is running a request (waiting pulls aside). */
gboolean wsd_workers_idle(void);
/* A PullMessages begins or ends its wait: the pool grows by one thread
 * for each waiting pull, so nothing else queues behind them. */
void wsd_workers_pull_begin(void);
void wsd_workers_pull_end(void);
/* Waits for every queued and running request. */
void wsd_workers_join(void);
/* The job a request context serves, or NULL.  (transfer none) */
wsd_request_job *wsd_request_job_of(struct soap *soap);

#endif
