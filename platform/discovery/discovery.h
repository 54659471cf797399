/* WS-Discovery (the 2005/04 version ONVIF clients speak): the device's
 * responder on UDP 3702.  It announces the device (Hello) when it starts
 * and leaves (Bye) when it stops, and answers Probe and Resolve messages
 * of senders on its links with the device's types (tds:Device,
 * dn:NetworkVideoTransmitter), its scopes and the address of its device
 * service.
 *
 * The daemon starts and stops it on its main thread; the responder runs on
 * a thread and GLib main context of its own.  What it needs of the daemon
 * is in wsd_discovery_settings: nothing else of the daemon is reached.
 */
#ifndef WSD_DISCOVERY_H
#define WSD_DISCOVERY_H

#include <glib.h>

G_BEGIN_DECLS

#define WSD_DISCOVERY_ERROR (wsd_discovery_error_quark())
GQuark wsd_discovery_error_quark(void);

typedef struct {
    gboolean discoverable;       /* FALSE: no Hello, Probes unanswered (NonDiscoverable) */
    int port;                    /* 3702 unless a test says otherwise */
    const char *state_directory; /* where the endpoint reference is kept; NULL: not kept */
    char **scopes;               /* NULL-terminated scope URIs */
    int http_port;               /* the port of the device service */
    const char *device_path;     /* "onvif/device_service" */
    guint max_answers_per_second; /* Probes answered beyond it are dropped, counted */
    guint max_answers_per_sender; /* the same, to one sender address (0: no bound of its own) */
} wsd_discovery_settings;

/* What the responder saw since it started. */
typedef struct {
    guint64 received;            /* datagrams */
    guint64 probes_answered;
    guint64 resolves_answered;
    guint64 not_matched;         /* Probes and Resolves for others */
    guint64 malformed;           /* not a SOAP envelope we can read: dropped */
    guint64 oversized;           /* larger than a discovery message may be: dropped */
    guint64 over_rate;           /* Probes beyond the answer rate: dropped */
    guint64 off_link;            /* from a sender on no network of the interface: dropped */
} wsd_discovery_counters;

/* Reads or makes the endpoint reference, opens the sockets (IPv4 and
 * IPv6, joined to the discovery group on every multicast interface) and
 * sends Hello.  FALSE with @error set when no socket could be opened or
 * the state file is damaged (named in the message). */
gboolean wsd_discovery_start(const wsd_discovery_settings *settings, GError **error);
/* Sends Bye, closes the sockets and ends the thread. */
void wsd_discovery_stop(void);
gboolean wsd_discovery_running(void);
/* Returns: (transfer none) the endpoint reference ("urn:uuid:..."), or NULL. */
const char *wsd_discovery_endpoint(void);
void wsd_discovery_get_counters(wsd_discovery_counters *out);
/* Any thread, also while the responder starts or stops: TRUE when it runs,
 * with *@out_endpoint (transfer full) and *@out_counters filled; FALSE
 * with NULL and zeros otherwise. */
gboolean wsd_discovery_snapshot(char **out_endpoint, wsd_discovery_counters *out_counters);

/* Returns: (transfer full) the endpoint reference kept in @path, made and
 * written there (atomically, mode 0600) when the file does not exist.
 * NULL with @error set when the file exists and is not one. */
char *wsd_discovery_endpoint_load(const char *path, GError **error);

G_END_DECLS

#endif
