/* The pieces of the discovery responder as its files see each other. */
#ifndef WSD_DISCOVERY_INTERNAL_H
#define WSD_DISCOVERY_INTERNAL_H

#include <sys/socket.h>

#include "discovery.h"

G_BEGIN_DECLS

#define WSDISC_NS_A "http://schemas.xmlsoap.org/ws/2004/08/addressing"
#define WSDISC_NS_D "http://schemas.xmlsoap.org/ws/2005/04/discovery"
#define WSDISC_NS_DN "http://www.onvif.org/ver10/network/wsdl"
#define WSDISC_NS_TDS "http://www.onvif.org/ver10/device/wsdl"
#define WSDISC_TO_MULTICAST "urn:schemas-xmlsoap-org:ws:2005:04:discovery"

typedef enum { WSDISC_OTHER = 0, WSDISC_PROBE, WSDISC_RESOLVE } wsdisc_kind;

/* What the responder reads of one datagram (messages.cpp). */
typedef struct {
    gboolean is_envelope;
    wsdisc_kind kind;
    char *action;
    char *message_id;
    GPtrArray *types;          /* "uri|local" (owned) */
    GPtrArray *scopes;         /* char* (owned) */
    char *match_by;            /* NULL: the default (RFC 3986) */
    char *resolve_address;
} wsdisc_message;

/* Returns: (transfer full) the message, or NULL when @data is not a SOAP
 * envelope with an Action that the parser can read. */
wsdisc_message *wsdisc_message_parse(const char *data, gsize length);
void wsdisc_message_free(wsdisc_message *message);
/* Every type the Probe names is one of the device's (none: any). */
gboolean wsdisc_types_match(const wsdisc_message *probe);
/* Every scope the Probe names matches one of @scopes (none: any). */
gboolean wsdisc_scopes_match(const wsdisc_message *probe, char **scopes);

typedef struct {
    const char *endpoint;
    char **scopes;
    guint instance_id;
    guint metadata_version;
} wsdisc_device;

/* Returns: (transfer full) the texts of the messages the responder sends. */
char *wsdisc_write_matches(const wsdisc_device *device, gboolean probe, const char *relates_to,
                           const char *xaddrs, guint message_number);
char *wsdisc_write_hello(const wsdisc_device *device, const char *xaddrs, guint message_number);
char *wsdisc_write_bye(const wsdisc_device *device, guint message_number);

/* Whether @peer, whose datagram came in on interface @index, is on a
 * network of that interface (or is the host itself).  The responder's
 * thread only (peer_check.cpp). */
gboolean wsdisc_peer_on_link(const struct sockaddr_storage *peer, unsigned int index);
/* Forgets what it read of the interfaces; at the responder's stop. */
void wsdisc_peer_check_reset(void);

G_END_DECLS

#endif
