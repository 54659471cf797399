/* Which consumer addresses a push subscription may name, and which
 * destinations the daemon may connect to for them.
 *
 * A push subscription makes the device open connections to an address that
 * a client chose.  Left unchecked, that lets a client aim the device at
 * services on its own loopback or on the networks behind it (any host and
 * port, any scheme gSOAP would speak raw XML to), or put text into the
 * Notify's request line.  Two checks stand in the way:
 *   - wsd_consumer_address_check(), called by Subscribe: an absolute
 *     http:// or https:// URI (RFC 3986) with a host, no control
 *     characters, spaces or non-ASCII bytes, no user information, within
 *     the length cap, and, when its host is a numeric address in any of the
 *     forms the resolver accepts (127.0.0.1, 2130706433, 0177.0.0.1, ::1),
 *     inside the allowed networks;
 *   - wsd_consumer_destination_allowed(), called by the client contexts of
 *     client.cpp for every address a consumer's host name resolves to, and
 *     again for the peer actually connected, so that a name cannot lead
 *     elsewhere than a numeric address could.
 *
 * The policy is set at start (and on reload) by the daemon and read by
 * worker and sender threads; a lock guards it.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "wsd.h"

typedef struct {
    int family;              /* AF_INET or AF_INET6 */
    guint8 bytes[16];
    guint prefix;            /* bits that must match */
} wsd_network;

/* Guards everything below. */
static GMutex policy_lock;
static gsize max_address_length = WSD_CONSUMER_ADDRESS_MAX;
static GArray *networks = NULL;   /* wsd_network; NULL or empty: any destination */

/* Parses "ADDRESS" or "ADDRESS/PREFIX" (IPv4 or IPv6, canonical forms only). */
static gboolean
parse_network(const char *text, wsd_network *out)
{
    g_auto(GStrv) parts = g_strsplit(text, "/", 2);
    g_autofree char *address = g_strstrip(g_strdup(parts[0]));
    memset(out, 0, sizeof *out);
    if (inet_pton(AF_INET, address, out->bytes) == 1)
        out->family = AF_INET;
    else if (inet_pton(AF_INET6, address, out->bytes) == 1)
        out->family = AF_INET6;
    else
        return FALSE;
    guint bits = out->family == AF_INET ? 32 : 128;
    out->prefix = bits;
    if (parts[1]) {
        g_autofree char *prefix = g_strstrip(g_strdup(parts[1]));
        guint64 value;
        if (!*prefix || !g_ascii_string_to_unsigned(prefix, 10, 0, bits, &value, NULL))
            return FALSE;
        out->prefix = (guint)value;
    }
    return TRUE;
}

gboolean
wsd_consumer_policy_set(gsize max_length, const char *const *allowed, GError **error)
{
    g_autoptr(GArray) parsed = g_array_new(FALSE, TRUE, sizeof(wsd_network));
    for (const char *const *p = allowed; p && *p; p++) {
        if (!**p)
            continue;
        wsd_network network;
        if (!parse_network(*p, &network)) {
            g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                        "'%s' is not a network (ADDRESS or ADDRESS/PREFIX)", *p);
            return FALSE;
        }
        g_array_append_val(parsed, network);
    }
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&policy_lock);
    max_address_length = max_length ? max_length : WSD_CONSUMER_ADDRESS_MAX;
    g_clear_pointer(&networks, g_array_unref);
    if (parsed->len)
        networks = static_cast<GArray *>(g_steal_pointer(&parsed));
    return TRUE;
}

gboolean
wsd_consumer_destinations_restricted(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&policy_lock);
    return networks != NULL;
}

static gboolean
prefix_matches(const guint8 *a, const guint8 *b, guint prefix)
{
    guint whole = prefix / 8, rest = prefix % 8;
    if (memcmp(a, b, whole) != 0)
        return FALSE;
    if (!rest)
        return TRUE;
    guint8 mask = (guint8)(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

gboolean
wsd_consumer_destination_allowed(const struct sockaddr *address)
{
    int family;
    guint8 bytes[16];
    if (address->sa_family == AF_INET) {
        family = AF_INET;
        memcpy(bytes, &reinterpret_cast<const struct sockaddr_in *>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        const struct in6_addr *a6 = &reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_addr;
        /* ::ffff:a.b.c.d is a.b.c.d: judged by the IPv4 networks. */
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            family = AF_INET;
            memcpy(bytes, a6->s6_addr + 12, 4);
        } else {
            family = AF_INET6;
            memcpy(bytes, a6->s6_addr, 16);
        }
    } else {
        return FALSE;
    }

    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&policy_lock);
    if (!networks)
        return TRUE;
    for (guint i = 0; i < networks->len; i++) {
        const wsd_network *network = &g_array_index(networks, wsd_network, i);
        if (network->family == family && prefix_matches(bytes, network->bytes, network->prefix))
            return TRUE;
    }
    return FALSE;
}

/* Whether @host is a numeric address (any form the resolver takes as one);
 * then *out_allowed says whether it lies in the allowed networks. */
static gboolean
numeric_host_allowed(const char *host, gboolean *out_allowed)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *found = NULL;
    if (getaddrinfo(host, NULL, &hints, &found) != 0 || !found)
        return FALSE;
    *out_allowed = TRUE;
    for (struct addrinfo *a = found; a; a = a->ai_next) {
        if (!wsd_consumer_destination_allowed(a->ai_addr))
            *out_allowed = FALSE;
    }
    freeaddrinfo(found);
    return TRUE;
}

int
wsd_consumer_address_check(const char *address, const char **out_reason)
{
    const char *unused;
    const char **reason = out_reason ? out_reason : &unused;
    if (!address || !*address) {
        *reason = "no address";
        return FALSE;
    }
    gsize cap;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&policy_lock);
        cap = max_address_length;
    }
    gsize length = strnlen(address, cap + 1);
    if (length > cap) {
        *reason = "address too long";
        return FALSE;
    }
    for (const char *p = address; *p; p++) {
        guchar c = (guchar)*p;
        if (c <= 0x20 || c >= 0x7f) {
            *reason = "control character, space or non-ASCII byte in the address";
            return FALSE;
        }
    }
    g_autoptr(GUri) uri = g_uri_parse(address, G_URI_FLAGS_NONE, NULL);
    if (!uri) {
        *reason = "not a URI";
        return FALSE;
    }
    const char *scheme = g_uri_get_scheme(uri);
    if (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0) {
        *reason = "not an http:// or https:// address";
        return FALSE;
    }
    const char *host = g_uri_get_host(uri);
    if (!host || !*host) {
        *reason = "no host";
        return FALSE;
    }
    if (g_uri_get_userinfo(uri)) {
        *reason = "user information in the address";
        return FALSE;
    }
    if (g_uri_get_port(uri) == 0) {
        *reason = "port 0";
        return FALSE;
    }
    gboolean allowed;
    if (numeric_host_allowed(host, &allowed) && !allowed) {
        *reason = "destination outside the allowed networks";
        return FALSE;
    }
    *reason = NULL;
    return TRUE;
}
