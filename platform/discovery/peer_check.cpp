/* Which senders the responder answers: a sender on a network of the
 * interface its datagram came in on, or the host itself.  An answer is
 * larger than the Probe that asks for it, so answering a source that is
 * not on the link (one the sender made up) would make the device a
 * reflector toward it; a sender on the link is reached directly.
 *
 * The interfaces' addresses are read again at most once a second, so that
 * a flood costs no system call per datagram and a new address is known
 * soon.  The responder's thread only.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "discovery_internal.h"

typedef struct {
    int family;
    unsigned int index;
    guint8 address[16];
    guint8 mask[16];
} local_network;

static GArray *networks;      /* local_network */
static gint64 networks_read;  /* monotonic time of the last reading */

static void
read_networks(void)
{
    if (!networks)
        networks = g_array_new(FALSE, FALSE, sizeof(local_network));
    g_array_set_size(networks, 0);
    struct ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0)
        return;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP))
            continue;
        local_network n = {};
        n.family = i->ifa_addr->sa_family;
        n.index = if_nametoindex(i->ifa_name);
        if (n.family == AF_INET) {
            memcpy(n.address, &((struct sockaddr_in *)i->ifa_addr)->sin_addr, 4);
            memcpy(n.mask, &((struct sockaddr_in *)i->ifa_netmask)->sin_addr, 4);
        } else if (n.family == AF_INET6) {
            memcpy(n.address, &((struct sockaddr_in6 *)i->ifa_addr)->sin6_addr, 16);
            memcpy(n.mask, &((struct sockaddr_in6 *)i->ifa_netmask)->sin6_addr, 16);
        } else {
            continue;
        }
        g_array_append_val(networks, n);
    }
    freeifaddrs(list);
}

static gboolean
same_network(const guint8 *a, const guint8 *b, const guint8 *mask, gsize length)
{
    for (gsize k = 0; k < length; k++)
        if ((a[k] & mask[k]) != (b[k] & mask[k]))
            return FALSE;
    return TRUE;
}

static gboolean
lookup(const guint8 *source, int family, unsigned int index)
{
    gsize length = family == AF_INET ? 4 : 16;
    for (guint k = 0; k < networks->len; k++) {
        const local_network *n = &g_array_index(networks, local_network, k);
        if (n->family != family)
            continue;
        if (memcmp(n->address, source, length) == 0)
            return TRUE;   /* the host itself */
        if (n->index == index && same_network(source, n->address, n->mask, length))
            return TRUE;
    }
    return FALSE;
}

gboolean
wsdisc_peer_on_link(const struct sockaddr_storage *peer, unsigned int index)
{
    guint8 source[16];
    int family = peer->ss_family;
    /* No source address (a sender on this host whose route names none):
     * an answer to it goes to this host, nowhere else. */
    if (family == AF_INET) {
        memcpy(source, &((const struct sockaddr_in *)peer)->sin_addr, 4);
        if (((const struct sockaddr_in *)peer)->sin_addr.s_addr == htonl(INADDR_ANY))
            return TRUE;
    } else if (family == AF_INET6) {
        const struct in6_addr *a = &((const struct sockaddr_in6 *)peer)->sin6_addr;
        /* A link-local sender is on the link it came in on by its nature. */
        if (IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_UNSPECIFIED(a))
            return TRUE;
        memcpy(source, a, 16);
    } else {
        return FALSE;
    }
    gint64 now = g_get_monotonic_time();
    if (!networks || now - networks_read >= G_TIME_SPAN_SECOND) {
        read_networks();
        networks_read = now;
    }
    return lookup(source, family, index);
}

void
wsdisc_peer_check_reset(void)
{
    g_clear_pointer(&networks, g_array_unref);
    networks_read = 0;
}
