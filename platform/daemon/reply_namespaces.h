/* The namespaces a reply declares on its Envelope.
 *
 * gSOAP declares every entry of the context's namespace table on the
 * Envelope of each message it writes; with the service's table that is
 * some twenty-five declarations, most of a small reply's bytes and of the
 * time it takes to write.  A reply whose shape is closed (no open content,
 * no literal XML, no QName text whose prefix only the table would bind)
 * declares just the prefixes its elements and attributes are written
 * with, bound to the URIs the installed table binds them to for this
 * request (the envelope and addressing versions the request came in).
 * Every other reply keeps the table its operation installed.
 *
 * Called by the dispatch (dispatch.cpp) on the thread serving the request,
 * after the operation filled the response and the reply header is set.
 */
#ifndef WSD_DAEMON_REPLY_NAMESPACES_H
#define WSD_DAEMON_REPLY_NAMESPACES_H

#include "wsd.h"

/* Returns: (transfer none) the prefixes @response's reply is written with,
 * NULL when it may hold more (keep the installed table). */
const char *const *wsd_reply_prefixes(const struct SOAP_ENV__Header *header,
                                      const struct _tev__GetServiceCapabilitiesResponse *response);
const char *const *wsd_reply_prefixes(const struct SOAP_ENV__Header *header,
                                      const struct _tev__PullMessagesResponse *response);
const char *const *wsd_reply_prefixes(const struct SOAP_ENV__Header *header,
                                      const struct _tev__SetSynchronizationPointResponse *response);
const char *const *wsd_reply_prefixes(const struct SOAP_ENV__Header *header,
                                      const struct _wsnt__RenewResponse *response);
const char *const *wsd_reply_prefixes(const struct SOAP_ENV__Header *header,
                                      const struct _wsnt__UnsubscribeResponse *response);

/* Any other response: the installed table. */
template <typename Resp>
static inline const char *const *
wsd_reply_prefixes(const struct SOAP_ENV__Header *header, const Resp *response)
{
    (void)header;
    (void)response;
    return NULL;
}

/* Installs on @soap a table of @prefixes (NULL-terminated, the envelope's
 * first) with the URIs the installed table binds them to now; the table
 * lives in @soap's memory until the request ends.  Leaves the installed
 * table when one of @prefixes is not in it, or when out of memory. */
void wsd_reply_namespaces_install(struct soap *soap, const char *const *prefixes);

#endif
