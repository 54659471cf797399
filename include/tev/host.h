/* The host daemon's services, as the event service sees them.
 *
 * The host owns the SOAP stack: it parses requests, calls the service's
 * operation functions on its worker threads, serialises the response, the
 * header left in the request context and the fault set there, and then
 * frees everything allocated in that context.  It also runs the GLib
 * default main context on a thread of its own.
 *
 * Memory handed out by the xsoap_* helpers belongs to the SOAP context it
 * was allocated in and lives until that context is ended.
 */
#ifndef TEV_HOST_H
#define TEV_HOST_H

#include <glib.h>
#include <time.h>
#include <stddef.h>

#include "soapH.h"   /* the host's generated toolkit: struct soap and the service types */
#include "tev/export.h"

G_BEGIN_DECLS

struct tev_userdata;

/* ---- registration ------------------------------------------------------ */

typedef void (*wsd_register_fn)(void);

/* Keeps @fn and calls it once, later, when the host registers services. */
WSD_API void wsd_services_register_init(wsd_register_fn fn);

/* Registers a service reachable under both paths.  The host copies every
 * text it keeps.  Returns 0 on success. */
WSD_API int wsd_services_register_service(const char *ns, const char *path1, const char *path2,
                                  const char *capabilities, int version_major,
                                  int version_minor, const char *config_file);

/* Returns: (transfer full) the element as text, freed with g_free(). */
WSD_API char *wsd_serialize_capabilities(const char *prefix, const char *ns,
                                 const struct tev__Capabilities *record,
                                 const char *element_name,
                                 void (*serialize)(struct soap *, const struct tev__Capabilities *),
                                 int (*put)(struct soap *, const struct tev__Capabilities *,
                                            const char *, const char *));

/* Returns: (transfer none) the record made by tev_userdata_new(). */
WSD_API struct tev_userdata *wsd_get_tev_userdata(struct soap *soap);

/* ---- parsing ------------------------------------------------------------- */

/* xsd:duration (PnYnMnDTnHnMnS, fractions of seconds, a leading minus) to
 * whole seconds.  0: stored; -1: not a duration; -2 and -3: a duration that
 * is refused (platform/host/duration.cpp documents which texts give which). */
WSD_API int wsd_parse_xsd_duration(const char *text, int *out_seconds);

/* xsd:dateTime (Z, offsets, fractions) to UTC seconds.  0: stored;
 * anything else: refused. */
WSD_API int wsd_parse_xsd_date_time(const char *text, time_t *out_time);

/* Returns: (transfer none, owned by @soap) the part of the event service's
 * address after the host: ":port/path" with the port the client used when it
 * is not the scheme's default, else "/path". */
WSD_API const char *wsd_util_event_xaddr_path(struct soap *soap);

/* ---- the subscription a request names -------------------------------------- */

/* The SubscriptionId element among @elements: the first whose namespace
 * begins with TEV_VENDOR_EVENT_NS and whose local name (after any prefix)
 * begins with "SubscriptionId".  Returns: (transfer none) or NULL. */
WSD_API const struct soap_dom_element *wsd_subscription_id_element(
    const struct soap_dom_element *elements, int count);

/* The id of the subscription the request of @soap names: the text of its
 * SubscriptionId header element when it has one (the first such element
 * decides, even without text), else the value of the first "subscription"
 * parameter of its path's query, percent-decoded; an empty or badly escaped
 * value names none.  Returns: (transfer none, owned by @soap) or NULL. */
WSD_API const char *wsd_request_subscription_id(struct soap *soap);

/* ---- access and faults --------------------------------------------------- */

/* Non-zero when the requester of @soap may call the operation named by
 * @access_tag ("tev:PullMessages", "wsnt:Subscribe", ...). */
WSD_API int wssecurity_uh_allowed_access(struct soap *soap, const char *access_tag);

/* Who sent the request of @soap, as the access check of that request found
 * it.  *@out_account: (transfer none, owned by @soap until the request ends)
 * the account's user name, "" for the anonymous account (every client
 * without credentials).  *@out_is_administrator: non-zero when the
 * requester holds every access right: an Administrator, the daemon's own
 * calls, or anybody while the device is open to everybody (no users and
 * anonymous access allowed).  Call it after wssecurity_uh_allowed_access()
 * allowed the request. */
WSD_API void wsd_get_requester(struct soap *soap, const char **out_account, int *out_is_administrator);

/* ---- caps on what one client may take --------------------------------------- */

typedef struct wsd_subscription_caps {
    int max_lifetime_seconds;      /* longest lifetime granted to a subscription */
    int max_pull_timeout_seconds;  /* longest Timeout one PullMessages may ask for */
    int account_share_percent;     /* share of the subscriptions limit that one account
                                    * below Administrator may hold, 1..100 */
} wsd_subscription_caps;

#define WSD_MAX_LIFETIME_DEFAULT 3600
#define WSD_MAX_PULL_TIMEOUT_DEFAULT 60
#define WSD_ACCOUNT_SHARE_DEFAULT 50

/* Fills *@out_caps with the caps in force. */
WSD_API void wsd_get_subscription_caps(wsd_subscription_caps *out_caps);

enum {
    WSD_FAULT_NOT_AUTHORIZED = 13,   /* access refused */
    WSD_FAULT_NOT_SUPPORTED = 14,    /* operation not supported */
};

/* Fills the generic fault @code in @soap; returns SOAP_FAULT. */
WSD_API int soap_fault_generic(struct soap *soap, int code, const char *detail);

/* ---- live state ------------------------------------------------------------ */

/* One subscription as the daemon's live view shows it.  Every text is
 * borrowed for the call of wsd_status_add_subscription(), which copies it. */
typedef struct wsd_subscription_status {
    const char *id;
    const char *kind;             /* "pull" or "push" */
    const char *consumer;         /* a push subscription's consumer address, else NULL */
    const char *filter;           /* its filter as written; "" for everything */
    const char *account;          /* the account that made it; "" anonymous */
    const char *peer;             /* the client's address, may be NULL */
    unsigned int queue_depth;     /* messages waiting */
    guint64 delivered;            /* messages pulled or accepted by the consumer */
    guint64 dropped;              /* messages dropped from a full queue */
    guint64 failed;               /* Notify requests that failed */
    time_t termination_time;
    int reader_attached;          /* a PullMessages waits, or a push sender runs */
} wsd_subscription_status;

typedef struct wsd_status_list wsd_status_list;

/* Called on a thread of the host's, when someone looks at the live state:
 * adds each subscription with wsd_status_add_subscription(). */
typedef void (*wsd_subscriptions_report_fn)(wsd_status_list *list, void *data);

/* The service that keeps subscriptions names its report; @fn NULL takes
 * the report of @data back (any report when @data is NULL).  Setting it
 * waits until a report in progress has returned, so after
 * wsd_status_set_subscriptions_report(NULL, data) @data is no longer used. */
WSD_API void wsd_status_set_subscriptions_report(wsd_subscriptions_report_fn fn, void *data);
WSD_API void wsd_status_add_subscription(wsd_status_list *list, const wsd_subscription_status *status);

/* ---- Seek on a pull point ----------------------------------------------------- */

/* A pull point's messages come from the service that keeps it; stored
 * events come from the platform.  A Seek served by the platform meets both
 * through these: the service names the function that seeks one of its pull
 * points, and that function takes the stored messages from the platform's
 * replay. */
struct event;
struct subscribe_expression;

/* @event: (transfer none) valid for the call. */
typedef void (*wsd_seek_add_fn)(void *add_data, const struct event *event, int property_operation);

typedef struct wsd_seek_replay wsd_seek_replay;
struct wsd_seek_replay {
    /* Runs @cut(@cut_data) on the event framework's dispatch thread, between
     * two deliveries: every event the replay holds reached the pull point
     * before @cut runs, every later one after it.  @cut must not wait.
     * Returns 0 when @cut ran. */
    int (*at_cut)(wsd_seek_replay *replay, void (*cut)(void *cut_data), void *cut_data);
    /* After at_cut: calls @add for each stored message of the Seek that
     * @expression (the pull point's filter, borrowed; NULL: everything)
     * matches, in the order the pull point is to deliver them. */
    void (*messages)(wsd_seek_replay *replay, const struct subscribe_expression *expression,
                     wsd_seek_add_fn add, void *add_data);
    void *data;
};

enum {
    WSD_SEEK_DONE = 0,
    WSD_SEEK_UNKNOWN = 1,     /* no pull point with that id for the requester */
    WSD_SEEK_BUSY = 2,        /* its reader did not let go of it */
    WSD_SEEK_NO_SERVICE = 3,  /* no service keeps pull points */
};

/* Called on a worker thread: replaces what the pull point @id, if the
 * requester of @soap may act on it, still has to deliver with the replay
 * (queued messages and initial states dropped at the cut, a PullMessages
 * that waits answered at once), the live stream going on behind it.
 * Returns one of WSD_SEEK_*. */
typedef int (*wsd_pull_point_seek_fn)(void *data, struct soap *soap, const char *id,
                                      wsd_seek_replay *replay);

/* The service that keeps pull points names its seek function; @fn NULL
 * takes the one of @data back, after every seek in progress returned. */
WSD_API void wsd_events_set_pull_point_seek(wsd_pull_point_seek_fn fn, void *data);
/* The platform's Seek: the named function, or WSD_SEEK_NO_SERVICE. */
WSD_API int wsd_pull_point_seek(struct soap *soap, const char *id, wsd_seek_replay *replay);

/* ---- log lines ------------------------------------------------------------ */

/* The bound wsd_log_text() applies when it is given 0. */
#define WSD_LOG_TEXT_MAX 256

/* A peer-supplied text (address, user name, topic, header name) made fit
 * for one log line: line feeds, carriage returns, tabs and backslashes are
 * written as \n, \r, \t and \\, other control characters and bytes that
 * are not UTF-8 as \xHH (\uHHHH for C1 controls and the Unicode line and
 * paragraph separators), and the result is cut at a character boundary to
 * at most @max_length bytes (0: WSD_LOG_TEXT_MAX), followed, when cut, by
 * "...(N bytes in all)".  NULL gives "(none)".
 * Returns: (transfer full) the text, freed with g_free(). */
WSD_API char *wsd_log_text(const char *text, size_t max_length);

/* ---- push consumers ---------------------------------------------------------- */

/* The longest consumer address accepted unless the daemon sets another. */
#define WSD_CONSUMER_ADDRESS_MAX 2048

/* Non-zero when @address may be a push consumer's endpoint: an http:// or
 * https:// URI with a host, without control characters, spaces, non-ASCII
 * bytes or user information, no longer than the daemon's cap, and, when its
 * host is a numeric address, inside the destination networks the daemon
 * allows.  Zero otherwise, with @out_reason (may be NULL) set to a static
 * text that says why.  Host names are judged when a Notify connects. */
WSD_API int wsd_consumer_address_check(const char *address, const char **out_reason);

/* ---- contexts, memory and DOM ---------------------------------------------- */

/* Returns: (transfer full) a client context with the daemon's connect, send
 * and receive time-outs, able to reach http:// and https:// consumers.
 * Released with soap_end() and soap_free(). */
WSD_API struct soap *xsoap_new(void);

/* Returns: (transfer full) why the last call on the client context @soap
 * failed, in a few words ("connect: Connection refused", "TLS verification
 * failed: ... (certificate subject ...)", "HTTP status 503", "time-out");
 * call it on the thread that made the call.  Freed with g_free(). */
WSD_API char *xsoap_failure_cause(struct soap *soap);

WSD_API void *xsoap_malloc(struct soap *soap, size_t size);
WSD_API void *xsoap_malloc0(struct soap *soap, size_t size);
/* NULL gives NULL. */
WSD_API char *xsoap_strdup(struct soap *soap, const char *text);

WSD_API struct soap_dom_element *xsoap_create_element(struct soap *soap);
/* A nameless attribute is written as nothing. */
WSD_API struct soap_dom_attribute *xsoap_create_attribute(struct soap *soap);
/* A new zeroed element inserted as @parent's first child. */
WSD_API struct soap_dom_element *xsoap_link_new_child_element(struct soap *soap,
                                                      struct soap_dom_element *parent);
/* A new attribute with copies of @name and @value, inserted as @element's
 * first attribute. */
WSD_API struct soap_dom_attribute *xsoap_link_new_attribute(struct soap *soap,
                                                    struct soap_dom_element *element,
                                                    const char *name, const char *value);

G_END_DECLS

#endif
