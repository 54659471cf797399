/* The worker pool: runs gSOAP and the operations on complete requests.
 *
 * The front (front_connection.cpp) hands over each request whole, as
 * bytes in memory; a worker reads it through a context of its own whose frecv reads those
 * bytes and whose fsend collects the reply in memory, so gSOAP's own HTTP
 * header parsing, the HTTP digest plug-in and WS-Security see the request
 * as they would on a socket.  The reply goes back to the front, which
 * writes it out; a worker never touches a socket.
 *
 * A waiting PullMessages keeps its worker until it returns.  So that no
 * other request ever queues behind such waits, every waiting pull lends
 * the pool one more thread for as long as it waits: WorkerThreads threads
 * are always left for everything else.
 *
 * Each front loop serves the requests of its connections on its own
 * thread (wsd_workers_serve_here), where handing them over would buy
 * nothing.  Such a
 * request is served exactly as on a worker, up to the point where the
 * dispatch knows its operation: one that may wait (a PullMessages with a
 * Timeout) or that reaches outside the process is left untouched, as it
 * came, for the pool.
 */
#include <openssl/crypto.h>
#include <arpa/inet.h>
#include <string.h>

#include "wsd.h"
#include "workers.h"
#include "config.h"
#include "dispatch.h"
#include "front.h"
#include "counts.h"
#include "http_request.h"
#include "xml_bounds.h"
#include "daemon_error.h"

static const char request_plugin_id[] = "wsd-request";

/* Parse limits of every request context: deep nesting, huge strings and
 * huge arrays are refused by gSOAP as it meets them.  Attributes and
 * namespace declarations, which gSOAP does not bound, are bounded by the
 * front before a request reaches a worker (xml_bounds.cpp). */
#define WSD_MAX_XML_DEPTH 64
#define WSD_MAX_XML_OCCURS 4096

static struct {
    GThreadPool *pool;
    struct soap *templ;     /* owned: what every request context copies */
    GPtrArray *contexts;    /* struct soap *, owned: the serving threads' (under lock) */
    GMutex lock;            /* guards waiting_pulls, the pool's size and contexts */
    int threads;            /* WorkerThreads */
    int waiting_pulls;
    int running;            /* atomic: requests pushed and not done, less those waiting in a pull */
} workers;

/* ---- the request transport ---------------------------------------------------- */

static int
request_plugin_copy(struct soap *soap, struct soap_plugin *dst, struct soap_plugin *src)
{
    /* A copy of a context never carries a request of its own. */
    dst->data = NULL;
    return SOAP_OK;
}

static void
request_plugin_delete(struct soap *soap, struct soap_plugin *p)
{
}

static int
request_plugin(struct soap *soap, struct soap_plugin *p, void *arg)
{
    p->id = request_plugin_id;
    p->data = arg;
    p->fcopy = request_plugin_copy;
    p->fdelete = request_plugin_delete;
    return SOAP_OK;
}

/* The request plug-in's record on @soap, NULL when it has none.  Found by
 * its id's address: registered last, it is the first in the list. */
static struct soap_plugin *
request_plugin_of(struct soap *soap)
{
    for (struct soap_plugin *p = soap->plugins; p; p = p->next)
        if (p->id == request_plugin_id)
            return p;
    return NULL;
}

wsd_request_job *
wsd_request_job_of(struct soap *soap)
{
    struct soap_plugin *p = request_plugin_of(soap);
    return p ? static_cast<wsd_request_job *>(p->data) : NULL;
}

static size_t
job_recv(struct soap *soap, char *buffer, size_t size)
{
    wsd_request_job *job = wsd_request_job_of(soap);
    if (!job)
        return 0;
    size_t left = job->request->len - job->read;
    size_t n = MIN(left, size);
    memcpy(buffer, job->request->data + job->read, n);
    job->read += n;
    return n;
}

static int
job_send(struct soap *soap, const char *bytes, size_t size)
{
    wsd_request_job *job = wsd_request_job_of(soap);
    if (!job)
        return SOAP_EOF;
    g_byte_array_append(job->reply, reinterpret_cast<const guint8 *>(bytes), size);
    return SOAP_OK;
}

static int (*gsoap_parse)(struct soap *soap);

/* gSOAP names the endpoint "http://" + Host + target; a request that came
 * over TLS names it https://, as the addresses built from it must. */
static int
job_parse(struct soap *soap)
{
    int result = gsoap_parse(soap);
    wsd_request_job *job = wsd_request_job_of(soap);
    if (job && job->tls && g_str_has_prefix(soap->endpoint, "http://")) {
        char endpoint[sizeof soap->endpoint];
        g_snprintf(endpoint, sizeof endpoint, "https://%s", soap->endpoint + strlen("http://"));
        g_strlcpy(soap->endpoint, endpoint, sizeof soap->endpoint);
    }
    return result;
}

/* ---- the serving thread's context -------------------------------------------------- */

/* Each serving thread (the front, each worker) keeps one request context
 * from request to request, as a kept-alive gSOAP server keeps its
 * connection's: a fresh copy of the template for every request (160 KiB
 * copied, plug-ins set up and torn down) costs more than serving a small
 * request.  The next request may come from another peer: what one leaves
 * is cleared before the next (here, and by the access plug-in as each
 * request starts). */

static void
context_free(struct soap *soap)
{
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

/* At the thread's end; a context that the pool's end freed already is no
 * longer listed. */
static void
thread_context_release(gpointer data)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&workers.lock);
    if (workers.contexts && g_ptr_array_remove_fast(workers.contexts, data))
        context_free(static_cast<struct soap *>(data));
}

static GPrivate thread_context = G_PRIVATE_INIT(thread_context_release);

static void
request_plugin_set(struct soap *soap, wsd_request_job *job)
{
    struct soap_plugin *p = request_plugin_of(soap);
    if (p)
        p->data = job;
}

/* Returns: (transfer none) the calling thread's request context, NULL
 * when out of memory. */
static struct soap *
thread_context_get(void)
{
    struct soap *soap = static_cast<struct soap *>(g_private_get(&thread_context));
    if (soap)
        return soap;
    soap = soap_copy(workers.templ);
    if (!soap)
        return NULL;
    soap->frecv = job_recv;
    soap->fsend = job_send;
    /* Before the access plug-ins, which parse ahead of it. */
    soap->fparse = job_parse;
    wsd_access_prepare_context(soap);
    /* Registered last: found first by every read and write. */
    soap_register_plugin_arg(soap, request_plugin, NULL);
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&workers.lock);
        g_ptr_array_add(workers.contexts, soap);
    }
    g_private_set(&thread_context, soap);
    return soap;
}

/* ---- one request ------------------------------------------------------------------ */

/* Runs @job's request through gSOAP on the calling thread; its reply (or
 * nothing, when the job was deferred) is in job->reply. */
static void
serve_request(wsd_request_job *job)
{
    struct soap *soap = thread_context_get();
    if (!soap) {
        job->keep_alive = FALSE;
        return;
    }
    request_plugin_set(soap, job);
    /* No socket and no standard streams: gSOAP would take the context
     * for a CGI one (Status: lines, no HTTP status line). */
    soap->socket = SOAP_INVALID_SOCKET;
    soap->recvfd = -1;
    soap->sendfd = -1;
    /* Nothing of the last request: input it left unread, its modes (which
     * a request may change for its reply), its header and fault. */
    soap->buflen = 0;
    soap->bufidx = 0;
    soap->imode = workers.templ->imode;
    soap->omode = workers.templ->omode;
    soap->mode = workers.templ->mode;
    soap->header = NULL;
    soap->fault = NULL;
    soap->action = NULL;
    g_strlcpy(soap->host, job->peer, sizeof soap->host);
    soap->port = job->peer_port;
    /* The last request a connection may carry says so in its answer. */
    soap->keep_alive = job->keep_alive;
    gboolean more = wsd_dispatch_request(soap);
    job->keep_alive = more && soap->keep_alive && !wsd_server_stopping();
    soap_set_namespaces(soap, namespaces);
    /* What the request deserialized and the reply allocated goes now; the
     * temporary data (soap_end would clear it too) is cleared by the
     * next request's soap_begin_recv(), before it reads anything. */
    soap_destroy(soap);
    soap_dealloc(soap, NULL);
    request_plugin_set(soap, NULL);
}

/* The answered request counts under its operation and status. */
static void
count_job(const wsd_request_job *job)
{
    int code = wsd_reply_status(job->reply->data, job->reply->len);
    if (code)
        wsd_count_request(job->operation, code);
}

static void
serve_job(gpointer data, gpointer user_data)
{
    wsd_request_job *job = static_cast<wsd_request_job *>(data);
    serve_request(job);
    count_job(job);
    /* Pool threads outlive their requests, idle, until the process ends:
     * release what OpenSSL keeps for this thread (its error queue, digest
     * and random state) now rather than leave it to the thread's exit. */
    OPENSSL_thread_stop();
    g_atomic_int_add(&workers.running, -1);
    job->done(job);
}

gboolean
wsd_workers_serve_here(wsd_request_job *job)
{
    gboolean keep_alive = job->keep_alive;
    job->on_front = TRUE;
    serve_request(job);
    job->on_front = FALSE;
    if (!job->deferred) {
        count_job(job);
        return TRUE;
    }
    /* Nothing was answered: the job goes to the pool as it came. */
    job->deferred = FALSE;
    job->read = 0;
    g_byte_array_set_size(job->reply, 0);
    job->keep_alive = keep_alive;
    return FALSE;
}

gboolean
wsd_request_defer(struct soap *soap)
{
    wsd_request_job *job = wsd_request_job_of(soap);
    if (!job || !job->on_front)
        return FALSE;
    job->deferred = TRUE;
    return TRUE;
}

gboolean
wsd_workers_idle(void)
{
    return g_atomic_int_get(&workers.running) == 0;
}

gboolean
wsd_workers_start(const wsd_config *config, GError **error)
{
    struct soap *soap = soap_new1(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
    if (!soap) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "out of memory");
        return FALSE;
    }
    soap->recv_maxlength = config->max_request_bytes + WSD_MAX_HEADER_BYTES;
    soap->maxlevel = WSD_MAX_XML_DEPTH;
    soap->maxlength = config->max_request_bytes;
    soap->maxoccurs = WSD_MAX_XML_OCCURS;
    soap->max_keep_alive = config->max_keep_alive;
    /* Replies are kept whole in the context and handed over in one piece
     * with their length: no pass that only counts the bytes, and one
     * hand-over instead of one for every piece gSOAP writes. */
    soap_set_omode(soap, SOAP_IO_STORE);
    /* Document/literal requests carry no id/href graph: none is resolved,
     * and no forward reference is looked for as the blocks of input end. */
    soap_set_imode(soap, SOAP_XML_TREE);
    gsoap_parse = soap->fparse;
    workers.templ = soap;
    workers.contexts = g_ptr_array_new();
    workers.threads = config->worker_threads;
    workers.pool = g_thread_pool_new(serve_job, NULL, config->worker_threads, FALSE, error);
    return workers.pool != NULL;
}

void
wsd_workers_push(wsd_request_job *job)
{
    g_atomic_int_inc(&workers.running);
    g_thread_pool_push(workers.pool, job, NULL);
}

/* A waiting pull lends the pool a thread while it waits. */
void
wsd_workers_pull_begin(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&workers.lock);
    g_atomic_int_add(&workers.running, -1);
    if (!workers.pool)
        return;
    workers.waiting_pulls++;
    g_thread_pool_set_max_threads(workers.pool, workers.threads + workers.waiting_pulls, NULL);
}

void
wsd_workers_pull_end(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&workers.lock);
    g_atomic_int_inc(&workers.running);
    if (!workers.pool)
        return;
    workers.waiting_pulls--;
    g_thread_pool_set_max_threads(workers.pool, workers.threads + workers.waiting_pulls, NULL);
}

void
wsd_workers_join(void)
{
    GThreadPool *pool = NULL;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&workers.lock);
        pool = g_steal_pointer(&workers.pool);
    }
    if (pool)
        g_thread_pool_free(pool, FALSE, TRUE);
    {
        /* No request runs any more: the threads' contexts go now (a
         * thread that ends later finds its own gone). */
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&workers.lock);
        if (workers.contexts) {
            for (guint i = 0; i < workers.contexts->len; i++)
                context_free(static_cast<struct soap *>(workers.contexts->pdata[i]));
            g_clear_pointer(&workers.contexts, g_ptr_array_unref);
        }
    }
    if (workers.templ) {
        soap_free(workers.templ);
        workers.templ = NULL;
    }
}
