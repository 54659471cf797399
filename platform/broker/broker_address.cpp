/* A broker's Address: "scheme://host:port[/path]", the scheme one of the
 * four the device speaks, the path only for websockets.  Parsed with GUri
 * on the worker thread of the request (and at start, for the state file).
 */
#include <string.h>

#include "broker_internal.h"

// Turns a broker's address text into its separate fields, checking everything before it stores
// anything, so a refused address leaves no strings for the caller to free.
static const char *const schemes[] = {"mqtt", "mqtts", "ws", "wss"};

static gboolean
refuse(GError **error, const char *text, const char *why)
{
    g_set_error(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_ADDRESS, "broker address %s: %s",
                text, why);
    return FALSE;
}

gboolean
event_broker_address_parse(const char *text, event_broker_address *out, GError **error)
{
    // Overwrites without freeing: strings left in @out by an earlier parse must be cleared first.
    memset(out, 0, sizeof *out);
    if (!text || !*text)
        return refuse(error, "(empty)", "no address");
    const char *separator = strstr(text, "://");
    if (!separator)
        return refuse(error, text, "not scheme://host:port");
    g_autofree char *scheme = g_ascii_strdown(text, separator - text);
    gboolean known = FALSE;
    for (const char *s : schemes)
        known = known || strcmp(s, scheme) == 0;
    if (!known) {
        g_set_error(error, EVENT_BROKER_ERROR, EVENT_BROKER_ERROR_PROTOCOL,
                    "broker address %s: the scheme is none of " EVENT_BROKER_PROTOCOLS, text);
        return FALSE;
    }

    g_autoptr(GError) local = NULL;
    g_autoptr(GUri) uri = g_uri_parse(text, G_URI_FLAGS_NONE, &local);
    if (!uri)
        return refuse(error, text, local->message);
    const char *host = g_uri_get_host(uri);
    if (!host || !*host)
        return refuse(error, text, "no host");
    if (g_uri_get_port(uri) <= 0 || g_uri_get_port(uri) > 65535)
        return refuse(error, text, "no port");
    if (g_uri_get_userinfo(uri) || g_uri_get_query(uri) || g_uri_get_fragment(uri))
        return refuse(error, text, "user info, query or fragment");
    const char *path = g_uri_get_path(uri);
    // Of the four schemes accepted above, just ws and wss start with 'w'.
    gboolean websocket = scheme[0] == 'w';
    if (path && *path && !websocket)
        return refuse(error, text, "a path is only for ws and wss");

    out->scheme = g_steal_pointer(&scheme);
    out->host = g_strdup(host);
    out->port = g_uri_get_port(uri);
    out->path = path && *path ? g_strdup(path) : NULL;
    return TRUE;
}

void
event_broker_address_clear(event_broker_address *address)
{
    // Each pointer is also set to NULL, so clearing twice is harmless.
    g_clear_pointer(&address->scheme, g_free);
    g_clear_pointer(&address->host, g_free);
    g_clear_pointer(&address->path, g_free);
}

gboolean
event_broker_address_is_tls(const event_broker_address *address)
{
    // A cleared address has no scheme and counts as not TLS.
    return address->scheme && (strcmp(address->scheme, "mqtts") == 0 || strcmp(address->scheme, "wss") == 0);
}
