/* The namespaces a reply declares (reply_namespaces.h): which replies are
 * closed, with which prefixes, and the table installed for them.
 *
 * Called by the dispatch on the thread serving the request.
 */
#include <string.h>

#include "reply_namespaces.h"

/* The envelope's first: gSOAP takes the SOAP version of the reply from
 * the first entry's URI. */
static const char *const tev_prefixes[] = {"SOAP-ENV", "wsa5", "tev", NULL};
static const char *const wsnt_prefixes[] = {"SOAP-ENV", "wsa5", "wsnt", NULL};

/* The reply header is closed when it holds only To, Action, MessageID and
 * RelatesTo (wsa5 elements with text and unqualified attributes). */
static gboolean
header_closed(const struct SOAP_ENV__Header *header)
{
    return !header || (!header->wsa5__From && !header->wsa5__ReplyTo && !header->wsa5__FaultTo &&
                       header->__size == 0 && !header->__any);
}

/* The prefixes of a reply with @header (NULL: none) and a body written
 * with @body's elements and unqualified attributes only; NULL when
 * @header is open (endpoint references, extension blocks). */
static const char *const *
closed(const struct SOAP_ENV__Header *header, const char *const *body)
{
    return header_closed(header) ? body : NULL;
}

/* tev:Capabilities: attributes only, unless its extension points carry
 * something. */
const char *const *
wsd_reply_prefixes(const struct SOAP_ENV__Header *header, const struct _tev__GetServiceCapabilitiesResponse *response)
{
    const struct tev__Capabilities *capabilities = response->Capabilities;
    if (capabilities && (capabilities->__size || capabilities->__any || capabilities->__anyAttribute))
        return NULL;
    return closed(header, tev_prefixes);
}

/* A PullMessages reply without messages: tev:CurrentTime and
 * tev:TerminationTime.  Messages carry topics and payloads in namespaces
 * of their own. */
const char *const *
wsd_reply_prefixes(const struct SOAP_ENV__Header *header, const struct _tev__PullMessagesResponse *response)
{
    if (response->__sizeNotificationMessage || response->wsnt__NotificationMessage)
        return NULL;
    return closed(header, tev_prefixes);
}

/* The URI the installed table binds @prefix to for this request (the one
 * the request used, else the table's own), NULL when it has no @prefix. */
static const char *
bound_uri(const struct soap *soap, const char *prefix)
{
    for (const struct Namespace *ns = soap->local_namespaces; ns && ns->id; ns++)
        if (strcmp(ns->id, prefix) == 0)
            return ns->out ? ns->out : ns->ns;
    return NULL;
}

void
wsd_reply_namespaces_install(struct soap *soap, const char *const *prefixes)
{
    if (!prefixes)
        return;
    size_t n = 0;
    while (prefixes[n])
        n++;
    struct Namespace *table = static_cast<struct Namespace *>(soap_malloc(soap, (n + 1) * sizeof *table));
    if (!table)
        return;
    for (size_t i = 0; i < n; i++) {
        const char *uri = bound_uri(soap, prefixes[i]);
        if (!uri)
            return;
        /* In gSOAP's memory of the request: the installed table's own
         * strings go with it. */
        table[i] = {prefixes[i], soap_strdup(soap, uri), NULL, NULL};
        if (!table[i].ns)
            return;
    }
    table[n] = {NULL, NULL, NULL, NULL};
    soap_set_namespaces(soap, table);
}

const char *const *
wsd_reply_prefixes(const struct SOAP_ENV__Header *header, const struct _tev__SetSynchronizationPointResponse *)
{
    return closed(header, tev_prefixes);
}

/* wsnt:TerminationTime and wsnt:CurrentTime, unless the extension point
 * carries something. */
const char *const *
wsd_reply_prefixes(const struct SOAP_ENV__Header *header, const struct _wsnt__RenewResponse *response)
{
    return response->__size || response->__any ? NULL : closed(header, wsnt_prefixes);
}

const char *const *
wsd_reply_prefixes(const struct SOAP_ENV__Header *header, const struct _wsnt__UnsubscribeResponse *response)
{
    return response->__size || response->__any ? NULL : closed(header, wsnt_prefixes);
}
