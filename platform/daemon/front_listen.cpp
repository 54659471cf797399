/* The front's listeners and TLS set-up: parsing the Listen addresses,
 * opening the listening sockets, the TLS context of the https listeners,
 * the text of addresses, and the open files limit the connections need.
 *
 * Called by wsd_server_start() on the start-up thread before the loops
 * run, and (the address texts) on the loops' threads.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "front_internal.h"
#include "daemon_error.h"

char *
front_address_text(const struct sockaddr_storage *address, int *port)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        *port = ntohs(in6->sin6_port);
    } else if (address->ss_family == AF_INET) {
        const struct sockaddr_in *in4 = reinterpret_cast<const struct sockaddr_in *>(address);
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        *port = ntohs(in4->sin_port);
    }
    return g_strdup(text);
}

/* "http://HOST:PORT" of the local end of @fd. */
char *
front_base_address(int fd, gboolean tls)
{
    struct sockaddr_storage local;
    socklen_t size = sizeof local;
    int port = 0;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &size) != 0)
        return g_strdup(tls ? "https://127.0.0.1" : "http://127.0.0.1");
    g_autofree char *host = front_address_text(&local, &port);
    gboolean v6 = strchr(host, ':') != NULL;
    return g_strdup_printf("%s://%s%s%s:%d", tls ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "",
                           port);
}

/* Makes room for one more connection: closes the one idle the longest.
 * Returns FALSE when none is idle. */
/* ---- listeners ---------------------------------------------------------------------------- */

/* Splits "host:port", "[v6]:port" or ":port" (every IPv4 address), with
 * an optional "http://" or "https://" in front and "/" after. */
static gboolean
parse_address(const char *text, char **host, int *port, gboolean *tls)
{
    g_autofree char *copy = NULL;
    *tls = FALSE;
    if (g_str_has_prefix(text, "https://")) {
        *tls = TRUE;
        text += strlen("https://");
    } else if (g_str_has_prefix(text, "http://")) {
        text += strlen("http://");
    }
    copy = g_strdup(text);
    if (g_str_has_suffix(copy, "/"))
        copy[strlen(copy) - 1] = '\0';
    const char *colon;
    const char *start = copy;
    if (start[0] == '[') {
        const char *end = strchr(start, ']');
        if (!end || end[1] != ':')
            return FALSE;
        *host = g_strndup(start + 1, end - start - 1);
        colon = end + 1;
    } else {
        colon = strrchr(start, ':');
        if (!colon || strchr(start, ':') != colon)
            return FALSE;
        *host = colon == start ? NULL : g_strndup(start, colon - start);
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

/* A listening socket on @address, with SO_REUSEPORT when @shared; -1
 * with errno set. */
static int
listening_socket(const struct sockaddr *address, socklen_t size, gboolean shared)
{
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (shared)
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (address->sa_family == AF_INET6)   /* [::]:port serves IPv6 only; list 0.0.0.0 too for both */
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, address, size) != 0 || (shared && listen(fd, 1024) != 0)) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

gboolean
front_listener_open(const char *address, int loops, GError **error)
{
    g_autofree char *host = NULL;
    int port = 0;
    gboolean tls = FALSE;
    if (!parse_address(address, &host, &port, &tls)) {
        g_set_error(error, WSD_DAEMON_ERROR, 0,
                    "not a listen address ([http://|https://]host:port or [v6]:port): %s", address);
        return FALSE;
    }
    if (tls && !front.tls) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "%s: https needs TLSCertificateFile and TLSKeyFile",
                    address);
        return FALSE;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo *found = NULL;
    g_autofree char *service = g_strdup_printf("%d", port);
    int rc = getaddrinfo(host, service, &hints, &found);
    if (rc != 0) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot listen on %s: %s", address, gai_strerror(rc));
        return FALSE;
    }
    /* Without a host, every IPv4 address (as ":port" always meant). */
    struct addrinfo *use = found;
    for (struct addrinfo *a = found; !host && a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            use = a;
            break;
        }
    /* A socket of each loop shares the port (SO_REUSEPORT): the kernel
     * spreads the connections over them.  A port given is first bound
     * once without sharing, so that a port another process holds (even
     * one that shares it) is refused as before.  Port 0 needs no such
     * test: the first socket gets a port no socket has, shared or not (the
     * kernel's search for a free port joins no sharing group), and the
     * others take the same. */
    struct sockaddr_storage bound;
    socklen_t bound_size = sizeof bound;
    if (port != 0) {
        int probe = listening_socket(use->ai_addr, use->ai_addrlen, FALSE);
        if (probe < 0) {
            int saved = errno;
            freeaddrinfo(found);
            g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot listen on %s: %s", address, g_strerror(saved));
            return FALSE;
        }
        close(probe);
    }
    memcpy(&bound, use->ai_addr, use->ai_addrlen);
    bound_size = use->ai_addrlen;
    freeaddrinfo(found);
    for (int k = 0; k < loops; k++) {
        int fd = listening_socket(reinterpret_cast<struct sockaddr *>(&bound), bound_size, TRUE);
        if (fd < 0) {
            g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot listen on %s: %s", address, g_strerror(errno));
            return FALSE;
        }
        /* The others bind to the port the first one got. */
        if (k == 0 && port == 0) {
            bound_size = sizeof bound;
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &bound_size);
        }
        wsd_listener *listener = g_new0(wsd_listener, 1);
        listener->watch = FRONT_WATCH_LISTENER;
        listener->fd = fd;
        listener->tls = tls;
        listener->loop = k;
        g_autofree char *base = front_base_address(fd, tls);
        listener->url = g_strdup_printf("%s/", base);
        g_ptr_array_add(front.listeners, listener);
    }
    return TRUE;
}

void
front_listener_free(wsd_listener *listener)
{
    if (listener->fd >= 0)
        close(listener->fd);
    g_free(listener->url);
    g_free(listener);
}

/* ---- TLS -------------------------------------------------------------------------------------- */

/* The sessions the TLS context keeps for resumption by session ID, each
 * about 1 KiB held after its connection has gone (300 s, OpenSSL's
 * default).  Only TLS 1.2 clients that take no session ticket leave one:
 * TLS 1.3 and ticket-taking clients resume from tickets, which the daemon
 * does not keep.  OpenSSL's own bound (20,480, about 20 MiB) would let a
 * churn of such handshakes outgrow a camera's memory; past this many the
 * oldest goes. */
#define TLS_SESSION_CACHE_SIZE 1024

gboolean
front_tls_setup(const wsd_config *config, GError **error)
{
    gboolean wanted = FALSE;
    for (guint i = 0; i < config->listen->len; i++)
        if (g_str_has_prefix(static_cast<char *>(config->listen->pdata[i]), "https://"))
            wanted = TRUE;
    if (!wanted)
        return TRUE;
    if (!config->tls_certificate || !config->tls_key) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "https listeners need TLSCertificateFile and TLSKeyFile");
        return FALSE;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot make a TLS context");
        return FALSE;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    /* Idle connections keep no record buffers. */
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_sess_set_cache_size(ctx, TLS_SESSION_CACHE_SIZE);
    const char *failed = NULL;
    if (SSL_CTX_use_certificate_chain_file(ctx, config->tls_certificate) != 1)
        failed = config->tls_certificate;
    else if (SSL_CTX_use_PrivateKey_file(ctx, config->tls_key, SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1)
        failed = config->tls_key;
    else if (config->tls_client_ca) {
        if (SSL_CTX_load_verify_locations(ctx, config->tls_client_ca, NULL) != 1)
            failed = config->tls_client_ca;
        else
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, NULL);
    }
    if (failed) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot use %s: %s", failed, text);
        SSL_CTX_free(ctx);
        return FALSE;
    }
    front.tls = ctx;
    return TRUE;
}

/* Room for the connections the limits allow, plus the daemon's own files. */
void
front_raise_file_limit(int connections)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = (rlim_t)connections + 1024;
    if (limit.rlim_cur >= wanted)
        return;
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = MIN(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
        g_warning("open files are limited to %lu, fewer than MaxConnections=%d needs (%lu); "
                  "raise the hard limit (LimitNOFILE=)", (unsigned long)limit.rlim_cur, connections,
                  (unsigned long)wanted);
    else
        g_debug("open files limit raised from %lu to %lu", (unsigned long)before,
                (unsigned long)limit.rlim_cur);
}

