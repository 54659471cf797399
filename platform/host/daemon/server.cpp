/* The HTTP side of the daemon: the listening sockets, one accept thread per
 * listener, and the pool of worker threads that serve connections.
 *
 * Each accepted connection becomes a copy of its listener's context
 * (soap_copy) that one worker owns until the connection closes; it serves
 * the requests of the connection one after the other (HTTP/1.1 keep-alive)
 * and closes it when the client does, when it has been idle for IdleTimeout
 * seconds, after MaxKeepAlive requests, or when the stop begins.
 *
 * Started and stopped by main() on its thread.  The stop sets `stopping`
 * and makes the wake pipe readable: accept threads and idle connections
 * poll it next to their socket and return at once.
 */
#include <openssl/crypto.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon.h"

typedef struct wsd_listener {
    struct soap *soap;   /* owned: the listening context */
    char *url;           /* "http://127.0.0.1:8080/" */
    GThread *thread;     /* its accept thread */
} wsd_listener;

static struct {
    GPtrArray *listeners;   /* wsd_listener *, owned */
    GThreadPool *workers;
    int wake[2];            /* the wake pipe: readable once the stop began */
    int stopping;           /* atomic */
    int active;             /* atomic: connections accepted and not yet closed */
    int idle_timeout_ms;
    int max_keep_alive;
} server = {NULL, NULL, {-1, -1}, 0, 0, 0, 0};

gboolean
wsd_server_stopping(void)
{
    return g_atomic_int_get(&server.stopping) != 0;
}

int
wsd_server_active_connections(void)
{
    return g_atomic_int_get(&server.active);
}

/* Waits until @fd has input or the stop begins.  Returns TRUE when there is
 * input to read (or the peer closed: the read then tells). */
static gboolean
wait_readable(int fd, int timeout_ms)
{
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {server.wake[0], POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (fds[1].revents & POLLIN))
            return FALSE;
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

static void
serve_connection(gpointer data, gpointer user_data)
{
    struct soap *soap = static_cast<struct soap *>(data);
    wsd_access_prepare_context(soap);
    for (int served = 0; served < server.max_keep_alive; served++) {
        gboolean buffered = soap->bufidx < soap->buflen;
        if (wsd_server_stopping() ||
            (!buffered && !wait_readable(soap->socket, server.idle_timeout_ms)) ||
            wsd_server_stopping())
            break;
        /* The last request a connection may carry says so in its answer. */
        soap->keep_alive = served + 1 < server.max_keep_alive;
        gboolean more = wsd_dispatch_request(soap);
        /* Closes the socket when the client asked for it (or a fault did). */
        soap_closesock(soap);
        /* The request's memory, and the namespace table an operation may
         * have installed in it, go with the request. */
        soap_set_namespaces(soap, namespaces);
        soap_destroy(soap);
        soap_end(soap);
        if (!more || !soap->keep_alive || !soap_valid_socket(soap->socket))
            break;
    }
    soap->keep_alive = 0;
    soap_force_closesock(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    /* Pool threads outlive their connections, idle, until the process ends:
     * release what OpenSSL keeps for this thread (its error queue, digest
     * and random state) now rather than leave it to the thread's exit. */
    OPENSSL_thread_stop();
    g_atomic_int_add(&server.active, -1);
}

static gpointer
accept_main(gpointer data)
{
    wsd_listener *listener = static_cast<wsd_listener *>(data);
    struct soap *soap = listener->soap;
    while (!wsd_server_stopping()) {
        if (!wait_readable(soap->master, -1))
            break;
        SOAP_SOCKET s = soap_accept(soap);
        if (!soap_valid_socket(s)) {
            if (soap->errnum && !wsd_server_stopping()) {
                g_warning("accept on %s failed: %s", listener->url, g_strerror(soap->errnum));
                g_usleep(100 * 1000);   /* out of descriptors: do not spin */
            }
            continue;
        }
        struct soap *copy = soap_copy(soap);
        soap->socket = SOAP_INVALID_SOCKET;
        if (!copy) {
            close(s);
            continue;
        }
        copy->socket = s;
        g_atomic_int_inc(&server.active);
        g_thread_pool_push(server.workers, copy, NULL);
    }
    return NULL;
}

/* Splits "host:port", "[v6]:port" or ":port" (every IPv4 address). */
static gboolean
parse_address(const char *text, char **host, int *port)
{
    const char *colon;
    if (text[0] == '[') {
        const char *end = strchr(text, ']');
        if (!end || end[1] != ':')
            return FALSE;
        *host = g_strndup(text + 1, end - text - 1);
        colon = end + 1;
    } else {
        colon = strrchr(text, ':');
        if (!colon || strchr(text, ':') != colon)
            return FALSE;
        *host = colon == text ? NULL : g_strndup(text, colon - text);
    }
    char *end = NULL;
    long value = strtol(colon + 1, &end, 10);
    if (!colon[1] || *end || value < 0 || value > 65535) {
        g_clear_pointer(host, g_free);
        return FALSE;
    }
    *port = (int)value;
    return TRUE;
}

static char *
listener_url(SOAP_SOCKET socket)
{
    struct sockaddr_storage address;
    socklen_t size = sizeof address;
    char text[INET6_ADDRSTRLEN] = "";
    if (getsockname(socket, reinterpret_cast<struct sockaddr *>(&address), &size) != 0)
        return g_strdup("http://?/");
    if (address.ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return g_strdup_printf("http://[%s]:%d/", text, ntohs(in6->sin6_port));
    }
    const struct sockaddr_in *in4 = reinterpret_cast<const struct sockaddr_in *>(&address);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return g_strdup_printf("http://%s:%d/", text, ntohs(in4->sin_port));
}

static gboolean
open_listener(const wsd_config *config, const char *address, GError **error)
{
    g_autofree char *host = NULL;
    int port = 0;
    if (!parse_address(address, &host, &port)) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "not a listen address (host:port or [v6]:port): %s",
                    address);
        return FALSE;
    }
    struct soap *soap = soap_new1(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
    soap->bind_flags = SO_REUSEADDR;
    soap->bind_v6only = 1;   /* [::]:port serves IPv6 only; list 0.0.0.0 too for both */
    soap->accept_timeout = 1;   /* never blocks the accept thread for long */
    soap->recv_timeout = config->recv_timeout;
    soap->send_timeout = config->send_timeout;
    soap->transfer_timeout = config->request_timeout;
    soap->recv_maxlength = config->max_request_bytes;
    soap->max_keep_alive = config->max_keep_alive;
    if (!soap_valid_socket(soap_bind(soap, host, port, 128))) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot listen on %s: %s", address,
                    soap->errnum ? g_strerror(soap->errnum) : "address not usable");
        soap_free(soap);
        return FALSE;
    }
    fcntl(soap->master, F_SETFD, FD_CLOEXEC);
    wsd_listener *listener = g_new0(wsd_listener, 1);
    listener->soap = soap;
    listener->url = listener_url(soap->master);
    g_ptr_array_add(server.listeners, listener);
    return TRUE;
}

gboolean
wsd_server_start(const wsd_config *config, GError **error)
{
    server.idle_timeout_ms = config->idle_timeout * 1000;
    server.max_keep_alive = config->max_keep_alive;
    server.listeners = g_ptr_array_new();
    if (pipe2(server.wake, O_CLOEXEC) != 0) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "pipe: %s", g_strerror(errno));
        return FALSE;
    }
    if (config->listen->len == 0) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "no listen address configured");
        return FALSE;
    }
    for (guint i = 0; i < config->listen->len; i++)
        if (!open_listener(config, static_cast<char *>(config->listen->pdata[i]), error))
            return FALSE;
    server.workers = g_thread_pool_new(serve_connection, NULL, config->worker_threads, FALSE, error);
    if (!server.workers)
        return FALSE;
    for (guint i = 0; i < server.listeners->len; i++) {
        wsd_listener *listener = static_cast<wsd_listener *>(server.listeners->pdata[i]);
        listener->thread = g_thread_new("accept", accept_main, listener);
        g_message("listening on %s", listener->url);
    }
    return TRUE;
}

void
wsd_server_stop_accepting(void)
{
    if (!server.listeners)
        return;
    g_atomic_int_set(&server.stopping, 1);
    if (server.wake[1] >= 0) {
        char byte = 1;
        while (write(server.wake[1], &byte, 1) < 0 && errno == EINTR)
            ;
    }
    for (guint i = 0; i < server.listeners->len; i++) {
        wsd_listener *listener = static_cast<wsd_listener *>(server.listeners->pdata[i]);
        if (listener->thread)
            g_thread_join(g_steal_pointer(&listener->thread));
        soap_destroy(listener->soap);
        soap_end(listener->soap);
        soap_free(listener->soap);
        g_free(listener->url);
        g_free(listener);
    }
    g_clear_pointer(&server.listeners, g_ptr_array_unref);
}

void
wsd_server_join(void)
{
    if (server.workers)
        g_thread_pool_free(g_steal_pointer(&server.workers), FALSE, TRUE);
}
