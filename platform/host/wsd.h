/* libwsd's own API: what the daemon (and in-process tests, which set up a
 * request context exactly as the daemon does) use besides the host services
 * of include/tev/host.h. */
#ifndef WSD_H
#define WSD_H

#include <glib.h>

#include "tev/host.h"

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
void wsd_services_run_registrations(void);
/* Returns: (transfer none) the registered services, in registration order. */
GPtrArray *wsd_services_get(void);
/* Returns: (transfer none) the service one of whose paths is @path (without
 * leading '/' and query), or NULL. */
const wsd_service *wsd_services_find_by_path(const char *path);
void wsd_services_clear(void);

/* The event service's user data, returned by wsd_get_tev_userdata(). */
void wsd_set_tev_userdata(struct tev_userdata *userdata);

/* ---- access (access.cpp) ------------------------------------------------- */

typedef struct wsd_access_settings {
    const char *users_file;          /* NULL: no users, the factory state */
    gboolean allow_anonymous;        /* with no users: every operation is open */
    int created_window_seconds;      /* how far a UsernameToken Created may lie from now */
} wsd_access_settings;

gboolean wsd_access_configure(const wsd_access_settings *settings, GError **error);
/* Prepares a serving context: HTTP digest and WS-Security plug-ins. */
void wsd_access_prepare_context(struct soap *soap);
/* After an access refusal: whether the reply should be an HTTP 401 digest
 * challenge (the request carried no WS-Security token). */
gboolean wsd_access_wants_http_challenge(struct soap *soap);
/* Marks a context that the daemon made for its own call into a service
 * (never one that serves a client): every access check on it is allowed.
 * The daemon uses it at shutdown, to end the remaining subscriptions
 * through the service's own Unsubscribe. */
void wsd_access_trust_context(struct soap *soap);

/* ---- client contexts (xsoap_new) ------------------------------------------ */

void wsd_client_set_timeouts(int connect_seconds, int send_seconds, int recv_seconds);

#endif
