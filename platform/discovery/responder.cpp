/* The discovery responder: two UDP sockets on the discovery port (IPv4 on
 * 0.0.0.0, IPv6 on ::), joined to 239.255.255.250 and FF02::C on every
 * interface that does multicast, served on a thread and main context of
 * their own (a wsd_loop_thread).
 *
 * A Probe that matches is answered to its sender, unicast, after a short
 * random delay (so that devices answering the same Probe do not collide),
 * with the device service's address as the sender reaches this host.
 * Only senders on a network of the interface the datagram came in on (or
 * the host itself) are answered, whether they sent to the group or to the
 * device alone: a made-up source elsewhere gets nothing (peer_check.cpp).
 * Answers are bounded per second, in all and per sender: a flood of Probes
 * costs the responder its own thread and some counting, never the HTTP
 * side, makes the device no amplifier, and leaves the other senders their
 * answers.  Datagrams that are too large or not readable are dropped and
 * counted.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>

#include <initializer_list>

#include "discovery_internal.h"
#include "wsd_loop_thread.h"

#define MULTICAST_V4 "239.255.255.250"
#define MULTICAST_V6 "FF02::C"
#define MAX_DATAGRAM 16384   /* discovery messages are a few KiB at most */
#define MAX_DELAY_MS 100     /* answers wait a random time up to this */
#define MAX_SENDERS 4096     /* senders counted in one second; beyond, new ones wait */

typedef struct {
    GMutex lock;                 /* guards counters and running */
    wsd_discovery_counters counters;
    gboolean running;
    wsd_loop_thread *thread;     /* owned, from start to stop */
    int fd4, fd6;                /* -1 when not open */
    GArray *interfaces6;         /* int: interfaces joined on IPv6 */
    char *endpoint;
    char **scopes;
    int port, http_port;
    char *device_path;
    char *fallback4, *fallback6; /* an address of a joined interface, for Hello */
    gboolean discoverable;
    guint max_answers;
    guint instance_id;
    guint message_number;        /* responder thread, and start/stop */
    guint max_answers_per_sender;
    gint64 window_start;         /* the second answers are counted in */
    guint window_answers;
    GHashTable *window_senders;  /* sender's address text -> answers this second */
} responder;

static responder self = {{}, {}, FALSE, NULL, -1, -1, NULL, NULL, NULL, 0, 0, NULL, NULL, NULL, FALSE, 0, 0, 0, 0, 0, 0, NULL};

#define COUNT(field)                                      \
    do {                                                  \
        g_mutex_lock(&self.lock);                         \
        self.counters.field++;                            \
        g_mutex_unlock(&self.lock);                       \
    } while (0)

static wsdisc_device
device(void)
{
    wsdisc_device d = {self.endpoint, self.scopes, self.instance_id, 1};
    return d;
}

/* Returns: (transfer full) the device service's address as a peer at
 * @peer reaches this host: the local address the kernel would use. */
static char *
xaddr_towards(const struct sockaddr *peer, socklen_t length)
{
    int fd = socket(peer->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NULL;
    struct sockaddr_storage local = {};
    socklen_t local_length = sizeof local;
    char host[INET6_ADDRSTRLEN] = "";
    if (connect(fd, peer, length) == 0 && getsockname(fd, (struct sockaddr *)&local, &local_length) == 0) {
        if (local.ss_family == AF_INET)
            inet_ntop(AF_INET, &((struct sockaddr_in *)&local)->sin_addr, host, sizeof host);
        else
            inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&local)->sin6_addr, host, sizeof host);
    }
    close(fd);
    gboolean v6 = local.ss_family == AF_INET6;
    /* Towards a group the kernel may name no source: take a joined
     * interface's address. */
    if (!*host || strcmp(host, "0.0.0.0") == 0 || strcmp(host, "::") == 0) {
        const char *fallback = peer->sa_family == AF_INET6 ? self.fallback6 : self.fallback4;
        if (!fallback)
            return NULL;
        g_strlcpy(host, fallback, sizeof host);
        v6 = peer->sa_family == AF_INET6;
    }
    return g_strdup_printf("http://%s%s%s:%d/%s", v6 ? "[" : "", host, v6 ? "]" : "", self.http_port,
                           self.device_path);
}

/* ---- answers, after their delay ---------------------------------------------- */

typedef struct {
    int fd;
    struct sockaddr_storage peer;
    socklen_t length;
    char *text;
} pending_answer;

static gboolean
send_answer(gpointer data)
{
    pending_answer *answer = static_cast<pending_answer *>(data);
    if (sendto(answer->fd, answer->text, strlen(answer->text), 0, (struct sockaddr *)&answer->peer,
               answer->length) < 0)
        g_debug("discovery: answer not sent: %s", g_strerror(errno));
    return G_SOURCE_REMOVE;
}

static void
free_answer(gpointer data)
{
    pending_answer *answer = static_cast<pending_answer *>(data);
    g_free(answer->text);
    g_free(answer);
}

static void
answer_later(int fd, const struct sockaddr_storage *peer, socklen_t length, char *text)
{
    pending_answer *answer = g_new0(pending_answer, 1);
    answer->fd = fd;
    answer->peer = *peer;
    answer->length = length;
    answer->text = text; /* (transfer full) */
    wsd_loop_thread_post_later(self.thread, (guint)g_random_int_range(0, MAX_DELAY_MS + 1), send_answer, answer,
                               free_answer);
}

/* Within the answers allowed this second, in all and to @peer. */
static gboolean
answer_allowed(const struct sockaddr_storage *peer)
{
    gint64 now = g_get_monotonic_time();
    if (now - self.window_start >= G_TIME_SPAN_SECOND) {
        self.window_start = now;
        self.window_answers = 0;
        g_hash_table_remove_all(self.window_senders);
    }
    if (self.max_answers && self.window_answers >= self.max_answers)
        return FALSE;
    char sender[INET6_ADDRSTRLEN] = "";
    if (peer->ss_family == AF_INET)
        inet_ntop(AF_INET, &((const struct sockaddr_in *)peer)->sin_addr, sender, sizeof sender);
    else
        inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)peer)->sin6_addr, sender, sizeof sender);
    guint answered = GPOINTER_TO_UINT(g_hash_table_lookup(self.window_senders, sender));
    if (self.max_answers_per_sender && answered >= self.max_answers_per_sender)
        return FALSE;
    if (!answered && g_hash_table_size(self.window_senders) >= MAX_SENDERS)
        return FALSE;
    g_hash_table_replace(self.window_senders, g_strdup(sender), GUINT_TO_POINTER(answered + 1));
    self.window_answers++;
    return TRUE;
}

static void
handle(int fd, const char *data, gsize length, const struct sockaddr_storage *peer, socklen_t peer_length,
       unsigned int index)
{
    wsdisc_message *message = wsdisc_message_parse(data, length);
    if (!message) {
        COUNT(malformed);
        return;
    }
    gboolean probe = message->kind == WSDISC_PROBE;
    gboolean resolve = message->kind == WSDISC_RESOLVE;
    gboolean ours = FALSE;
    if (probe)
        ours = self.discoverable && wsdisc_types_match(message) && wsdisc_scopes_match(message, self.scopes);
    else if (resolve)
        ours = message->resolve_address && g_ascii_strcasecmp(message->resolve_address, self.endpoint) == 0;
    if (!probe && !resolve) {
        wsdisc_message_free(message); /* Hello, Bye, matches of other devices */
        return;
    }
    if (!ours) {
        COUNT(not_matched);
        wsdisc_message_free(message);
        return;
    }
    if (!wsdisc_peer_on_link(peer, index)) {
        char text[INET6_ADDRSTRLEN] = "";
        if (peer->ss_family == AF_INET)
            inet_ntop(AF_INET, &((const struct sockaddr_in *)peer)->sin_addr, text, sizeof text);
        else
            inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)peer)->sin6_addr, text, sizeof text);
        g_debug("discovery: %s on interface %u is on none of its networks: not answered", text, index);
        COUNT(off_link);
        wsdisc_message_free(message);
        return;
    }
    if (!answer_allowed(peer)) {
        COUNT(over_rate);
        wsdisc_message_free(message);
        return;
    }
    g_autofree char *xaddrs = xaddr_towards((const struct sockaddr *)peer, peer_length);
    wsdisc_device d = device();
    char *text = wsdisc_write_matches(&d, probe, message->message_id, xaddrs, ++self.message_number);
    answer_later(fd, peer, peer_length, text);
    if (probe)
        COUNT(probes_answered);
    else
        COUNT(resolves_answered);
    wsdisc_message_free(message);
}

static gboolean
readable(gint fd, GIOCondition condition, gpointer data)
{
    /* One byte more than accepted tells an oversized datagram. */
    static char buffer[MAX_DATAGRAM + 1];
    for (int i = 0; i < 64; i++) {
        struct sockaddr_storage peer = {};
        /* The interface the datagram came in on, for the sender check. */
        union {
            char space[CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(sizeof(struct in_pktinfo))];
            struct cmsghdr align;
        } control = {};
        struct iovec iov = {buffer, sizeof buffer};
        struct msghdr msg = {};
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof peer;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof control.space;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0)
            break;
        COUNT(received);
        if ((size_t)n > MAX_DATAGRAM) {
            COUNT(oversized);
            continue;
        }
        unsigned int index = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                index = (unsigned int)info.ipi_ifindex;
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                struct in6_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                index = info.ipi6_ifindex;
            }
        }
        handle(fd, buffer, (gsize)n, &peer, msg.msg_namelen, index);
    }
    return G_SOURCE_CONTINUE;
}

/* ---- sockets ------------------------------------------------------------------ */

static int
open_socket(int family, GError **error)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET)
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    else
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    int bound;
    if (family == AF_INET) {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)self.port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = bind(fd, (struct sockaddr *)&a, sizeof a);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons((uint16_t)self.port);
        a.sin6_addr = in6addr_any;
        bound = bind(fd, (struct sockaddr *)&a, sizeof a);
    }
    if (bound != 0) {
        g_set_error(error, WSD_DISCOVERY_ERROR, 4, "discovery: cannot bind UDP port %d (%s): %s", self.port,
                    family == AF_INET ? "IPv4" : "IPv6", g_strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

/* Joins the group on every interface that does multicast; the number joined. */
static int
join_groups(void)
{
    struct ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0)
        return 0;
    int joined = 0;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_MULTICAST) || !(i->ifa_flags & IFF_UP))
            continue;
        unsigned int index = if_nametoindex(i->ifa_name);
        if (i->ifa_addr->sa_family == AF_INET && self.fd4 >= 0) {
            struct ip_mreqn m = {};
            inet_pton(AF_INET, MULTICAST_V4, &m.imr_multiaddr);
            m.imr_address = ((struct sockaddr_in *)i->ifa_addr)->sin_addr;
            m.imr_ifindex = (int)index;
            if (setsockopt(self.fd4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
                joined++;
                char text[INET_ADDRSTRLEN];
                gboolean loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
                if (inet_ntop(AF_INET, &m.imr_address, text, sizeof text) && (!self.fallback4 || !loopback)) {
                    g_free(self.fallback4);
                    self.fallback4 = g_strdup(text);
                }
            }
        } else if (i->ifa_addr->sa_family == AF_INET6 && self.fd6 >= 0) {
            gboolean seen = FALSE;
            for (guint k = 0; k < self.interfaces6->len; k++)
                seen = seen || g_array_index(self.interfaces6, int, k) == (int)index;
            if (seen)
                continue;
            struct ipv6_mreq m = {};
            inet_pton(AF_INET6, MULTICAST_V6, &m.ipv6mr_multiaddr);
            m.ipv6mr_interface = index;
            if (setsockopt(self.fd6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0) {
                char text[INET6_ADDRSTRLEN];
                if (!self.fallback6 &&
                    inet_ntop(AF_INET6, &((struct sockaddr_in6 *)i->ifa_addr)->sin6_addr, text, sizeof text))
                    self.fallback6 = g_strdup(text);
                int value = (int)index;
                g_array_append_val(self.interfaces6, value);
                joined++;
            }
        }
    }
    freeifaddrs(list);
    return joined;
}

/* Hello and Bye go to the group on each family (IPv6: each joined interface,
 * @index 0 for IPv4). */
static void
send_multicast(char *(*write)(gboolean v4, unsigned int index))
{
    if (self.fd4 >= 0) {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)self.port);
        inet_pton(AF_INET, MULTICAST_V4, &to.sin_addr);
        g_autofree char *text = write(TRUE, 0);
        if (text && sendto(self.fd4, text, strlen(text), 0, (struct sockaddr *)&to, sizeof to) < 0)
            g_debug("discovery: IPv4 multicast not sent: %s", g_strerror(errno));
    }
    for (guint k = 0; self.fd6 >= 0 && k < self.interfaces6->len; k++) {
        unsigned int index = (unsigned int)g_array_index(self.interfaces6, int, k);
        setsockopt(self.fd6, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
        struct sockaddr_in6 to = {};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons((uint16_t)self.port);
        to.sin6_scope_id = index;
        inet_pton(AF_INET6, MULTICAST_V6, &to.sin6_addr);
        g_autofree char *text = write(FALSE, index);
        if (text && sendto(self.fd6, text, strlen(text), 0, (struct sockaddr *)&to, sizeof to) < 0)
            g_debug("discovery: IPv6 multicast not sent: %s", g_strerror(errno));
    }
}

static char *
hello_text(gboolean v4, unsigned int index)
{
    /* The address the group's members reach: on IPv6 the one of the link
     * the Hello goes out on, since each link's members reach only their
     * own; on IPv4 the one the kernel picks for the group. */
    struct sockaddr_storage any = {};
    socklen_t length;
    if (v4) {
        struct sockaddr_in *a = (struct sockaddr_in *)&any;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)self.port);
        inet_pton(AF_INET, MULTICAST_V4, &a->sin_addr);
        length = sizeof *a;
    } else {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)&any;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)self.port);
        inet_pton(AF_INET6, MULTICAST_V6, &a->sin6_addr);
        a->sin6_scope_id = index;
        length = sizeof *a;
    }
    g_autofree char *xaddrs = xaddr_towards((struct sockaddr *)&any, length);
    wsdisc_device d = device();
    return wsdisc_write_hello(&d, xaddrs, ++self.message_number);
}

static char *
bye_text(gboolean v4, unsigned int index)
{
    wsdisc_device d = device();
    return wsdisc_write_bye(&d, ++self.message_number);
}

gboolean
wsd_discovery_start(const wsd_discovery_settings *settings, GError **error)
{
    g_return_val_if_fail(settings != NULL, FALSE);
    if (self.running)
        return TRUE;
    if (settings->state_directory) {
        g_autofree char *path = g_build_filename(settings->state_directory, "discovery-endpoint", NULL);
        self.endpoint = wsd_discovery_endpoint_load(path, error);
        if (!self.endpoint)
            return FALSE;
    } else {
        g_autofree char *uuid = g_uuid_string_random();
        self.endpoint = g_strconcat("urn:uuid:", uuid, NULL);
        g_warning("discovery: no StateDirectory set: the endpoint reference %s changes at the next start",
                  self.endpoint);
    }
    self.scopes = g_strdupv(settings->scopes);
    self.port = settings->port > 0 ? settings->port : 3702;
    self.http_port = settings->http_port;
    self.device_path = g_strdup(settings->device_path ? settings->device_path : "onvif/device_service");
    self.discoverable = settings->discoverable;
    self.max_answers = settings->max_answers_per_second;
    self.max_answers_per_sender = settings->max_answers_per_sender;
    self.window_start = 0;
    self.window_answers = 0;
    self.window_senders = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    self.instance_id = (guint)(g_get_real_time() / G_TIME_SPAN_SECOND);
    self.message_number = 0;
    memset(&self.counters, 0, sizeof self.counters);
    self.interfaces6 = g_array_new(FALSE, FALSE, sizeof(int));

    GError *v4_error = NULL, *v6_error = NULL;
    self.fd4 = open_socket(AF_INET, &v4_error);
    self.fd6 = open_socket(AF_INET6, &v6_error);
    if (self.fd4 < 0 && self.fd6 < 0) {
        g_propagate_error(error, v4_error);
        g_clear_error(&v6_error);
        wsd_discovery_stop();
        return FALSE;
    }
    if (v6_error)
        g_message("%s", v6_error->message); /* a host without IPv6 */
    g_clear_error(&v4_error);
    g_clear_error(&v6_error);
    if (join_groups() == 0)
        g_warning("discovery: no interface joined the discovery group; Probes sent to it are not seen");

    self.thread = wsd_loop_thread_new();
    for (int fd : {self.fd4, self.fd6}) {
        if (fd < 0)
            continue;
        GSource *source = g_unix_fd_source_new(fd, G_IO_IN);
        g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)(void)>(readable)),
                              NULL, NULL);
        wsd_loop_thread_attach(self.thread, source);
        g_source_unref(source);
    }
    if (self.discoverable)
        send_multicast(hello_text);
    g_mutex_lock(&self.lock);
    self.running = TRUE;
    g_mutex_unlock(&self.lock);
    wsd_loop_thread_start(self.thread, "discovery", NULL, NULL);
    g_message("discovery: %s on UDP port %d as %s", self.discoverable ? "discoverable" : "not discoverable",
              self.port, self.endpoint);
    return TRUE;
}

void
wsd_discovery_stop(void)
{
    if (self.thread)
        wsd_loop_thread_stop(self.thread);
    if (self.running && self.discoverable)
        send_multicast(bye_text);
    g_mutex_lock(&self.lock);
    self.running = FALSE;
    g_mutex_unlock(&self.lock);
    if (self.fd4 >= 0)
        close(self.fd4);
    if (self.fd6 >= 0)
        close(self.fd6);
    self.fd4 = self.fd6 = -1;
    g_clear_pointer(&self.thread, wsd_loop_thread_free); /* pending answers go with it */
    g_clear_pointer(&self.interfaces6, g_array_unref);
    g_clear_pointer(&self.window_senders, g_hash_table_unref);
    wsdisc_peer_check_reset();
    g_clear_pointer(&self.endpoint, g_free);
    g_clear_pointer(&self.scopes, g_strfreev);
    g_clear_pointer(&self.device_path, g_free);
    g_clear_pointer(&self.fallback4, g_free);
    g_clear_pointer(&self.fallback6, g_free);
}

gboolean
wsd_discovery_running(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self.lock);
    return self.running;
}

gboolean
wsd_discovery_snapshot(char **out_endpoint, wsd_discovery_counters *out_counters)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&self.lock);
    *out_endpoint = self.running ? g_strdup(self.endpoint) : NULL;
    *out_counters = self.running ? self.counters : wsd_discovery_counters{};
    return self.running;
}

const char *
wsd_discovery_endpoint(void)
{
    return self.endpoint;
}

void
wsd_discovery_get_counters(wsd_discovery_counters *out)
{
    g_mutex_lock(&self.lock);
    *out = self.counters;
    g_mutex_unlock(&self.lock);
}
