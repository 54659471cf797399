/* The SubscriptionReference handed to clients by CreatePullPointSubscription
 * and Subscribe, on the host worker thread of the request.
 *
 * Its Address is the event service's address as the client can reach it:
 * the local address that the device uses on its route towards the requester,
 * found by connecting a datagram socket (which sends nothing), then the
 * event service path, then the subscription id as a query parameter for the
 * clients that drop reference parameters.  Its one reference parameter is
 * the SubscriptionId element that clients echo as a header block.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/uris.h"

#define TEV_PROBE_PORT "1024"
#define TEV_LINK_LOCAL_INTERFACE "eth0"
#define TEV_SUBSCRIPTION_QUERY "subscription="

/* fe80::/10: first byte 0xfe, top two bits of the second byte 10. */
static gboolean
tev_is_link_local(const char *host)
{
    struct in6_addr address;
    if (inet_pton(AF_INET6, host, &address) != 1)
        return FALSE;
    return address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
}

/* Returns: a datagram socket of @family connected towards @host (NULL: the
 * loopback address), or -1.  Only the first address the resolver gives is
 * tried.  A resolution failure is not logged here. */
int
tev_open_route_probe(int family, const char *host)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;

    /* A link-local peer is only reachable through a named interface. */
    g_autofree char *scoped = NULL;
    if (family == AF_INET6 && host && tev_is_link_local(host))
        scoped = g_strdup_printf("%s%%%s", host, TEV_LINK_LOCAL_INTERFACE);
    const char *name = scoped ? scoped : host;

    struct addrinfo *results = NULL;
    if (getaddrinfo(name, TEV_PROBE_PORT, &hints, &results) != 0 || !results)
        return -1;

    int s = socket(results->ai_family, SOCK_DGRAM, 0);
    if (s != -1 && connect(s, results->ai_addr, results->ai_addrlen) != 0) {
        int saved = errno;
        close(s);
        errno = saved;
        s = -1;
    }
    freeaddrinfo(results);
    return s;
}

/* Returns: (transfer full) the name to probe the route towards, from the
 * request host text, or NULL for none (the loopback address).
 *
 * An IPv6 address text (with or without brackets, with or without a zone)
 * is taken whole, and an IPv4-mapped one as its IPv4 address; any other
 * text is cut at its first ':', which drops a port. */
static char *
tev_route_host_from_request(const char *text)
{
    g_autofree char *candidate = NULL;
    if (text[0] == '[') {
        const char *end = strchr(text, ']');
        if (end)
            candidate = g_strndup(text + 1, end - text - 1);
    } else {
        candidate = g_strdup(text);
    }

    if (candidate) {
        /* The zone ("%eth1") is not part of what inet_pton reads. */
        g_autofree char *address_text = g_strndup(candidate, strcspn(candidate, "%"));
        struct in6_addr address;
        if (inet_pton(AF_INET6, address_text, &address) == 1) {
            if (IN6_IS_ADDR_V4MAPPED(&address)) {
                char ipv4[INET_ADDRSTRLEN];
                if (inet_ntop(AF_INET, &address.s6_addr[12], ipv4, sizeof ipv4))
                    return g_strdup(ipv4);
            }
            return g_steal_pointer(&candidate);
        }
    }

    g_auto(GStrv) pieces = g_strsplit(text, ":", 2);
    return pieces[0] ? g_strdup(pieces[0]) : NULL;
}

static void
tev_warn_local_ip(const char *host, int saved_errno)
{
    errno = saved_errno;
    g_warning("%sFailed to resolve local IP from: %s, %m", "", host);
}

/* Reads the local address of the connected probe @s as text into @buffer.
 * Returns FALSE with errno set on failure. */
static gboolean
tev_probe_local_address(int s, int family, char *buffer, socklen_t size)
{
    struct sockaddr_storage local;
    socklen_t length = sizeof local;
    memset(&local, 0, sizeof local);
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&local), &length) != 0)
        return FALSE;
    const void *address =
        family == AF_INET
            ? static_cast<const void *>(&reinterpret_cast<struct sockaddr_in *>(&local)->sin_addr)
            : static_cast<const void *>(&reinterpret_cast<struct sockaddr_in6 *>(&local)->sin6_addr);
    return inet_ntop(family, address, buffer, size) != NULL;
}

static const char *
tev_request_scheme(const struct soap *soap)
{
    if (strncmp(soap->endpoint, "https://", 8) == 0)
        return "https://";
    /* "http://", and the default for an endpoint of no known scheme. */
    return "http://";
}

/* @out_reference: the response's SubscriptionReference, filled in the
 * request context.  @id: (transfer none) the subscription's id, copied.
 * Returns TRUE when filled; FALSE after a warning, with nothing left but
 * what lives in the request context. */
int
tev_make_subscription_reference(struct soap *soap,
                                struct wsa5__EndpointReferenceType *out_reference,
                                const char *id)
{
    g_autofree char *host = tev_route_host_from_request(soap->host);

    int family = AF_INET;
    int s = tev_open_route_probe(AF_INET, host);
    if (s == -1) {
        family = AF_INET6;
        s = tev_open_route_probe(AF_INET6, host);
    }
    if (s == -1) {
        tev_warn_local_ip(host, errno);
        return FALSE;
    }

    char local[INET6_ADDRSTRLEN];
    socklen_t local_size = family == AF_INET ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN;
    if (!tev_probe_local_address(s, family, local, local_size)) {
        int saved = errno;
        close(s);
        tev_warn_local_ip(host, saved);
        return FALSE;
    }
    close(s);

    const char *scheme = tev_request_scheme(soap);
    const char *path = wsd_util_event_xaddr_path(soap);
    if (!path)
        path = "";
    g_autofree char *escaped_id = g_uri_escape_string(id, NULL, FALSE);
    const char *separator = strchr(path, '?') ? "&" : "?";

    struct in6_addr scratch;
    gboolean is_ipv6 = inet_pton(AF_INET6, local, &scratch) == 1;

    /* Room for exactly scheme, address (in brackets for IPv6), path, the
     * query and the terminator. */
    size_t size = strlen(scheme) + strlen(local) + strlen(path) + strlen(separator) +
                  strlen(TEV_SUBSCRIPTION_QUERY) + strlen(escaped_id) + (is_ipv6 ? 3 : 1);
    char *address = static_cast<char *>(xsoap_malloc(soap, size));
    struct wsa5__ReferenceParametersType *parameters =
        static_cast<struct wsa5__ReferenceParametersType *>(
            xsoap_malloc0(soap, sizeof *parameters));
    struct soap_dom_element *subscription_id = xsoap_create_element(soap);
    if (!address || !parameters || !subscription_id) {
        tev_warn_local_ip(host, ENOMEM);
        return FALSE;
    }
    snprintf(address, size, is_ipv6 ? "%s[%s]%s%s%s%s" : "%s%s%s%s%s%s", scheme, local, path,
             separator, TEV_SUBSCRIPTION_QUERY, escaped_id);

    subscription_id->nstr = xsoap_strdup(soap, TEV_VENDOR_EVENT_NS);
    subscription_id->name = xsoap_strdup(soap, "SubscriptionId");
    subscription_id->text = xsoap_strdup(soap, id);
    parameters->__size = 1;
    parameters->__any = subscription_id;

    out_reference->Address = address;
    out_reference->ReferenceParameters = parameters;
    return TRUE;
}
