/* libwsd's own API: what the daemon (and in-process tests, which set up a
 * request context exactly as the daemon does) use besides the host services
 * of include/tev/host.h. */
#ifndef WSD_H
#define WSD_H

#include <glib.h>

#include "tev/host.h"

G_BEGIN_DECLS

/* ---- services registry (registration.cpp) -------------------------------- */

typedef struct wsd_service {
    char *ns;
    char *paths[2];
    char *capabilities;      /* the tev:Capabilities text, or NULL */
    int version_major;
    int version_minor;
    char *config_file;
} wsd_service;

/* Calls every callback handed to wsd_services_register_init(), once. */
WSD_API void wsd_services_run_registrations(void);
/* Returns: (transfer none) the registered services, in registration order. */
WSD_API GPtrArray *wsd_services_get(void);
/* Returns: (transfer none) the service one of whose paths is @path (without
 * leading '/' and query), or NULL. */
WSD_API const wsd_service *wsd_services_find_by_path(const char *path);
/* Returns: (transfer none) the first service registered under @ns, or NULL. */
WSD_API const wsd_service *wsd_services_find_by_namespace(const char *ns);
WSD_API void wsd_services_clear(void);

/* The event service's user data, returned by wsd_get_tev_userdata(). */
WSD_API void wsd_set_tev_userdata(struct tev_userdata *userdata);

/* ---- access (access.cpp, users.cpp, nonces.cpp) ------------------------- */

typedef struct wsd_access_settings {
    const char *users_file;          /* NULL: no users, the factory state (users.cpp: format) */
    gboolean allow_anonymous;        /* with no users: every operation is open */
    int created_window_seconds;      /* how far a UsernameToken Created may lie from now,
                                      * either way; <= 0: 300; at most 300 */
} wsd_access_settings;

/* The realm of the HTTP digest challenges. */
#define WSD_ACCESS_REALM "wsd"

/* ONVIF user levels, lowest first. */
typedef enum {
    WSD_USER_LEVEL_ANONYMOUS,
    WSD_USER_LEVEL_USER,
    WSD_USER_LEVEL_OPERATOR,
    WSD_USER_LEVEL_ADMINISTRATOR,
} wsd_user_level;

/* ONVIF access classes of operations. */
typedef enum {
    WSD_ACCESS_PRE_AUTH,
    WSD_ACCESS_READ_SYSTEM,
    WSD_ACCESS_READ_SYSTEM_SENSITIVE,
    WSD_ACCESS_READ_SYSTEM_SECRET,
    WSD_ACCESS_WRITE_SYSTEM,
    WSD_ACCESS_UNRECOVERABLE,
    WSD_ACCESS_READ_MEDIA,
    WSD_ACCESS_ACTUATE,
} wsd_access_class;

/* Replaces the settings (NULL: the factory state).  On failure (users file
 * missing or not a key file) the previous settings stay. */
WSD_API gboolean wsd_access_configure(const wsd_access_settings *settings, GError **error);
/* Prepares a serving context (once, before soap_copy makes the workers'
 * contexts): the HTTP digest plug-in, and libwsd's access plug-in, which
 * remembers each request's verified credentials and keeps the request's
 * WS-Security header out of the reply. */
WSD_API void wsd_access_prepare_context(struct soap *soap);
/* After an access refusal: whether the reply should be an HTTP 401 digest
 * challenge (the request did not authenticate and carried no WS-Security
 * token).  When TRUE it sets soap->authrealm, so that with soap->error =
 * 401 gSOAP's reply carries the digest challenge. */
WSD_API gboolean wsd_access_wants_http_challenge(struct soap *soap);
/* Marks a context that the daemon made for its own call into a service
 * (never one that serves a client): every access check on it is allowed.
 * The daemon uses it at shutdown, to end the remaining subscriptions
 * through the service's own Unsubscribe.  Copies of the context
 * (soap_copy) are not trusted. */
WSD_API void wsd_access_trust_context(struct soap *soap);

/* The access class of an operation's tag; an unknown tag is UNRECOVERABLE
 * (administrators only). */
WSD_API wsd_access_class wsd_access_class_of(const char *access_tag);
WSD_API gboolean wsd_access_level_allows(wsd_user_level level, wsd_access_class access_class);

typedef struct wsd_users wsd_users;
/* Returns: (transfer full) the users of the file, or NULL with @error. */
WSD_API wsd_users *wsd_users_load(const char *path, GError **error);
WSD_API wsd_users *wsd_users_ref(wsd_users *users);
WSD_API void wsd_users_unref(wsd_users *users);
/* NULL counts no users. */
WSD_API guint wsd_users_count(const wsd_users *users);
/* @out_password: (transfer none) valid while @users is held. */
WSD_API gboolean wsd_users_lookup(const wsd_users *users, const char *name, const char **out_password,
                          wsd_user_level *out_level);
WSD_API gboolean wsd_user_level_from_text(const char *text, wsd_user_level *out_level);

typedef enum {
    WSD_NONCE_FRESH,        /* recorded until the expiry given */
    WSD_NONCE_REPLAYED,     /* seen before, not yet expired */
    WSD_NONCE_CACHE_FULL,   /* refused: every slot holds a live nonce */
} wsd_nonce_result;

/* Records @nonce of @account (times in seconds since the epoch) unless it
 * is still live for that account.  Each account has room for @capacity
 * live nonces of its own (wsd_nonce_cache_reset), so one account's flood
 * refuses only that account's new tokens. */
WSD_API wsd_nonce_result wsd_nonce_cache_admit(const char *account, const char *nonce, gint64 now,
                                               gint64 expires);
/* Whether @nonce is recorded for @account and still live; records nothing. */
WSD_API gboolean wsd_nonce_cache_contains(const char *account, const char *nonce, gint64 now);
/* Forgets every nonce; @capacity is the room of each account, 0 restores
 * the default (16384). */
WSD_API void wsd_nonce_cache_reset(guint capacity);

/* ---- replies of the platform's own operations (reply.cpp) ---------------- */

/* Replaces the request's header in @soap with a reply's: Action @action,
 * RelatesTo the request's MessageID, To its FaultTo (@fault only), else its
 * ReplyTo, else the anonymous address.  With no request header, a header
 * with To anonymous and the Action.  Everything lives in the request
 * context; the request's texts stay valid until the request ends. */
WSD_API void wsd_reply_header_set(struct soap *soap, const char *action, gboolean fault);

/* Sets the fault of @soap, its header left as it is: env:Sender (@sender)
 * or env:Receiver, the subcode @subcode (WSD_TER("InvalidArgVal")), under
 * it @nested (nullable: WSD_TER("InvalidAddress")), @reason, and @detail
 * (nullable) as the fault's Detail text.  Returns SOAP_FAULT. */
WSD_API int wsd_fault_set(struct soap *soap, gboolean sender, const char *subcode, const char *nested,
                          const char *reason, const char *detail);

/* A fault reply of one of the platform's operations: the fault's reply
 * header (wsd_reply_header_set(), Action the WS-Addressing fault), then
 * wsd_fault_set().  Returns SOAP_FAULT. */
WSD_API int wsd_fault_reply(struct soap *soap, gboolean sender, const char *subcode, const char *nested,
                            const char *reason);

/* ---- subscription caps (subscription_caps.cpp) ------------------------------ */

/* Replaces the caps (NULL: the defaults of tev/host.h).  A value out of its
 * range keeps its default. */
WSD_API void wsd_subscription_caps_configure(const wsd_subscription_caps *caps);

/* ---- HTTP digest challenges (http_digest_sessions.cpp) -------------------- */

/* Unanswered digest challenges remembered at most; older ones are
 * forgotten (their nonce is then challenged again). */
#define WSD_DIGEST_UNANSWERED_MAX 1024

/* Drops expired challenges, and the oldest unanswered ones beyond
 * @max_unanswered. */
WSD_API void wsd_http_digest_bound_sessions(size_t max_unanswered);
/* The challenges remembered, answered or not. */
WSD_API size_t wsd_http_digest_session_count(void);
/* Verifies the HTTP digest of the request of @soap for @method ("GET",
 * "POST") against @passwd, as httpda's http_da_verify_method() does, but
 * takes each nonce count once in any order within 64 of the highest seen
 * (a browser's requests on several connections may be verified out of
 * their order).  SOAP_OK when it holds. */
WSD_API int wsd_http_digest_verify(struct soap *soap, const char *method, const char *passwd);
/* Returns: (transfer full) the value of a WWW-Authenticate field that
 * challenges for a digest in @realm, its nonce remembered as httpda's own
 * challenges are. */
WSD_API char *wsd_http_digest_challenge(struct soap *soap, const char *realm);

/* ---- push consumers (consumer_address.cpp) ------------------------------- */

/* Sets the longest consumer address (0: WSD_CONSUMER_ADDRESS_MAX) and the
 * networks ("10.0.0.0/8", "fd00::/8", "192.0.2.7") that consumers may be
 * in; none (NULL or empty): any destination.  FALSE with @error, the policy
 * unchanged, when a network does not parse. */
WSD_API gboolean wsd_consumer_policy_set(gsize max_length, const char *const *allowed, GError **error);
/* Whether a Notify may be sent to @address (IPv4, IPv6; an IPv4-mapped
 * IPv6 address counts as its IPv4 address). */
struct sockaddr;
WSD_API gboolean wsd_consumer_destination_allowed(const struct sockaddr *address);
/* Whether any networks are set (else every destination is allowed). */
WSD_API gboolean wsd_consumer_destinations_restricted(void);

/* ---- the subscription a request names (subscription_id.cpp) -------------- */

/* Gives @soap a header holding only the SubscriptionId reference parameter
 * @id, as a client echoes it; the reader of tev/host.h finds it.  Everything
 * is allocated in @soap.  FALSE when out of memory. */
WSD_API gboolean wsd_request_set_subscription_id(struct soap *soap, const char *id);

/* ---- state files (state_file.cpp) ---------------------------------------- */

#define WSD_STATE_FILE_ERROR (wsd_state_file_error_quark())
WSD_API GQuark wsd_state_file_error_quark(void);
enum { WSD_STATE_FILE_DAMAGED = 1 };

/* Returns: (transfer full) the body of the state file @path, checked
 * against its closing record, its @length; NULL with @error when it cannot
 * be read (G_FILE_ERROR_NOENT when there is none) or fails the check
 * (WSD_STATE_FILE_DAMAGED, the message naming @path).  A file written
 * before the record existed comes back whole, with @older_form set. */
WSD_API char *wsd_state_file_read(const char *path, gsize *length, gboolean *older_form, GError **error);
/* Replaces @path atomically with @body (@length bytes, -1: a string) and
 * its closing record, readable by the owner only. */
WSD_API gboolean wsd_state_file_write(const char *path, const char *body, gssize length, GError **error);
/* Removes what an interrupted write of @path left ("@path.XXXXXX");
 * returns how many.  At start, before anything writes @path. */
WSD_API guint wsd_state_file_remove_temporaries(const char *path);

/* ---- live state (status.cpp) ---------------------------------------------- */

/* Returns: (transfer full) every subscription the services report
 * (wsd_subscription_status*, in the order of their ids). */
WSD_API GPtrArray *wsd_status_list_subscriptions(void);

/* ---- client contexts (xsoap_new) ------------------------------------------ */

WSD_API void wsd_client_set_timeouts(int connect_seconds, int send_seconds, int recv_seconds);
/* https:// consumers: whether their certificate is checked (the default),
 * against @ca_file or, when NULL, the system's CA certificates. */
WSD_API void wsd_client_set_tls(gboolean verify, const char *ca_file);
/* The certificate check of every client context (client_failure.cpp):
 * keeps OpenSSL's verdict and remembers, per thread, the subject and
 * reason of a refused certificate for xsoap_failure_cause(). */
int wsd_client_tls_verify(int ok, X509_STORE_CTX *store);
/* Installs that check and a receive wrapper that tells a time-out from a
 * peer that hung up, on the client context @soap. */
void wsd_client_watch_failures(struct soap *soap);

G_END_DECLS

#endif
