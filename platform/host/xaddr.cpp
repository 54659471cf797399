/* The path part of the event service's address, as the client can reach
 * it: the port the client used (from its Host header) when that is not the
 * scheme's default, then the event service's path.
 *
 * Called by the event service while it builds a SubscriptionReference, on
 * the worker thread of the request.
 */
#include <stdlib.h>
#include <string.h>

#include "wsd.h"
#include "tev/uris.h"

#define WSD_EVENT_SERVICE_DEFAULT_PATH "onvif/services"

/* The port of an authority ("host", "host:port", "[v6]", "[v6]:port"), or 0
 * when there is none or it is not a port number. */
static long
authority_port(const char *authority, size_t length)
{
    const char *end = authority + length;
    const char *colon = NULL;
    if (length > 0 && authority[0] == '[') {
        const char *bracket = static_cast<const char *>(memchr(authority, ']', length));
        if (!bracket || bracket + 1 == end || bracket[1] != ':')
            return 0;
        colon = bracket + 1;
    } else {
        colon = static_cast<const char *>(memchr(authority, ':', length));
        /* A bare IPv6 address is no valid Host: it names no port. */
        if (!colon || memchr(colon + 1, ':', (size_t)(end - colon - 1)))
            return 0;
    }
    const char *digits = colon + 1;
    if (digits == end || end - digits > 5)
        return 0;
    long port = 0;
    for (const char *d = digits; d < end; d++) {
        if (!g_ascii_isdigit(*d))
            return 0;
        port = port * 10 + (*d - '0');
    }
    return port >= 1 && port <= 65535 ? port : 0;
}

/* The event service's path as registered (its second path, the one ONVIF
 * clients expect), without leading '/'. */
static const char *
event_service_path(void)
{
    const wsd_service *service = wsd_services_find_by_namespace(TEV_NS_TEV);
    if (service)
        return service->paths[1] ? service->paths[1] : service->paths[0];
    return WSD_EVENT_SERVICE_DEFAULT_PATH;
}

const char *
wsd_util_event_xaddr_path(struct soap *soap)
{
    g_return_val_if_fail(soap != NULL, NULL);
    const char *endpoint = soap->endpoint;
    long port = 0;
    if (g_str_has_prefix(endpoint, "http://") || g_str_has_prefix(endpoint, "https://")) {
        gboolean tls = endpoint[4] == 's';
        const char *authority = strstr(endpoint, "//") + 2;
        size_t length = strcspn(authority, "/?#");
        port = authority_port(authority, length);
        if (port == (tls ? 443 : 80))
            port = 0;
    }
    const char *path = event_service_path();
    g_autofree char *text = port ? g_strdup_printf(":%ld/%s", port, path) : g_strdup_printf("/%s", path);
    return soap_strdup(soap, text);
}
