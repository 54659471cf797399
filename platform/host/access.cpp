/* The access check: who is asking (WS-Security UsernameToken, HTTP digest
 * or nobody), which ONVIF user level that gives, and whether that level may
 * use the access class of the operation.
 *
 * Configured by the daemon at start-up (wsd_access_configure); the check
 * runs on the worker threads, once per operation call.  config_lock guards
 * the settings; the users set is shared by reference, so a reconfiguration
 * never frees users a check is still reading.
 *
 * Policy (the default access policy of ONVIF Core):
 *   Anonymous      PRE_AUTH
 *   User           PRE_AUTH, READ_SYSTEM, READ_MEDIA
 *   Operator       all but READ_SYSTEM_SECRET, WRITE_SYSTEM, UNRECOVERABLE
 *   Administrator  everything
 * PRE_AUTH operations are open to everyone, whatever credentials came.
 * With no users configured (the factory state) nobody can authenticate:
 * PRE_AUTH only, or every operation when allow_anonymous is set.
 *
 * Credentials: a UsernameToken with a non-empty user name, checked with
 * gSOAP's WS-Security functions (PasswordText or PasswordDigest; a digest
 * needs Nonce and Created, Created with its zone ('Z' or an offset) and
 * within created_window_seconds of now in either direction, and a nonce is
 * accepted once per account while its Created is in the window, each
 * account's nonces bounded on their own: nonces.cpp); an HTTP digest
 * Authorization for this daemon's realm,
 * checked with gSOAP's httpda plug-in.  When both come, both must hold and
 * the lower level counts.  HTTP basic authentication is not accepted (the
 * password would cross in clear): such a request counts as anonymous and
 * is challenged for digest.  A UsernameToken with an empty user name counts
 * as no credentials.
 *
 * The account that authenticated, and whether it holds every right, is
 * what wsd_get_requester() tells the services: a subscription belongs to
 * the account that made it.
 *
 * Refusals are logged at warning level with the user name and the reason;
 * passwords, digests and nonces are never logged.
 */
#include <string.h>

#include "wsd.h"
#include "httpda.h"
#include "wsseapi.h"

#define WSD_ACCESS_PLUGIN_ID "wsd-access-1.0"
#define WSD_CREATED_WINDOW_DEFAULT 300
/* gSOAP's own digest session check refuses a Created more than 300 s
 * ahead of now, so a wider window could never be honoured. */
#define WSD_CREATED_WINDOW_MAX 300

/* ---- access classes ------------------------------------------------------ */

static const struct {
    const char *tag;
    wsd_access_class access_class;
} tag_classes[] = {
    {"tev:GetServiceCapabilities", WSD_ACCESS_PRE_AUTH},
    /* The MQTT event broker's entries change what the device sends where;
     * GetEventBrokers reads event data, as the other tev: operations. */
    {"tev:AddEventBroker", WSD_ACCESS_WRITE_SYSTEM},
    {"tev:DeleteEventBroker", WSD_ACCESS_WRITE_SYSTEM},
    {"tev:GetEventBrokers", WSD_ACCESS_READ_MEDIA},
    /* The operator's console (pages, live stream and actions) and the
     * metrics: administrators, or users when MetricsAccess says so. */
    {"wsd:Console", WSD_ACCESS_WRITE_SYSTEM},
    {"wsd:Metrics", WSD_ACCESS_READ_SYSTEM_SECRET},
    {"wsd:MetricsForUsers", WSD_ACCESS_READ_SYSTEM},
    {"tds:GetSystemDateAndTime", WSD_ACCESS_PRE_AUTH},
    {"tds:GetCapabilities", WSD_ACCESS_PRE_AUTH},
    {"tds:GetServices", WSD_ACCESS_PRE_AUTH},
    {"tds:GetServiceCapabilities", WSD_ACCESS_PRE_AUTH},
    {"tds:GetWsdlUrl", WSD_ACCESS_PRE_AUTH},
    {"tds:GetHostname", WSD_ACCESS_PRE_AUTH},
    {"tds:GetEndpointReference", WSD_ACCESS_PRE_AUTH},
    {"tds:GetDeviceInformation", WSD_ACCESS_READ_SYSTEM},
    {"tds:GetScopes", WSD_ACCESS_READ_SYSTEM},
    {"tds:GetNetworkInterfaces", WSD_ACCESS_READ_SYSTEM},
    {"tds:GetDiscoveryMode", WSD_ACCESS_READ_SYSTEM},
    {"tds:GetDNS", WSD_ACCESS_READ_SYSTEM},
    {"tds:GetNTP", WSD_ACCESS_READ_SYSTEM},
    {"tds:GetNetworkProtocols", WSD_ACCESS_READ_SYSTEM},
    {"tds:GetNetworkDefaultGateway", WSD_ACCESS_READ_SYSTEM},
    {"tds:GetSystemLog", WSD_ACCESS_READ_SYSTEM_SENSITIVE},
    {"tds:GetSystemSupportInformation", WSD_ACCESS_READ_SYSTEM_SENSITIVE},
    {"tds:GetUsers", WSD_ACCESS_READ_SYSTEM_SECRET},
    {"tds:SetSystemDateAndTime", WSD_ACCESS_WRITE_SYSTEM},
    {"tds:SetScopes", WSD_ACCESS_WRITE_SYSTEM},
    {"tds:AddScopes", WSD_ACCESS_WRITE_SYSTEM},
    {"tds:RemoveScopes", WSD_ACCESS_WRITE_SYSTEM},
    {"tds:SetHostname", WSD_ACCESS_WRITE_SYSTEM},
    {"tds:SetDiscoveryMode", WSD_ACCESS_WRITE_SYSTEM},
    {"tds:CreateUsers", WSD_ACCESS_WRITE_SYSTEM},
    {"tds:DeleteUsers", WSD_ACCESS_WRITE_SYSTEM},
    {"tds:SetUser", WSD_ACCESS_WRITE_SYSTEM},
    {"tds:SystemReboot", WSD_ACCESS_UNRECOVERABLE},
    {"tds:SetSystemFactoryDefault", WSD_ACCESS_UNRECOVERABLE},
    {"tds:UpgradeSystemFirmware", WSD_ACCESS_UNRECOVERABLE},
};

wsd_access_class
wsd_access_class_of(const char *access_tag)
{
    if (!access_tag)
        return WSD_ACCESS_UNRECOVERABLE;
    for (const auto &entry : tag_classes)
        if (strcmp(entry.tag, access_tag) == 0)
            return entry.access_class;
    /* Every other operation of the event service reads event data. */
    if (g_str_has_prefix(access_tag, "tev:") || g_str_has_prefix(access_tag, "wsnt:"))
        return WSD_ACCESS_READ_MEDIA;
    /* An operation nobody classified is left to administrators. */
    return WSD_ACCESS_UNRECOVERABLE;
}

gboolean
wsd_access_level_allows(wsd_user_level level, wsd_access_class access_class)
{
    switch (level) {
    case WSD_USER_LEVEL_ADMINISTRATOR:
        return TRUE;
    case WSD_USER_LEVEL_OPERATOR:
        return access_class != WSD_ACCESS_READ_SYSTEM_SECRET &&
               access_class != WSD_ACCESS_WRITE_SYSTEM && access_class != WSD_ACCESS_UNRECOVERABLE;
    case WSD_USER_LEVEL_USER:
        return access_class == WSD_ACCESS_PRE_AUTH || access_class == WSD_ACCESS_READ_SYSTEM ||
               access_class == WSD_ACCESS_READ_MEDIA;
    case WSD_USER_LEVEL_ANONYMOUS:
    default:
        return access_class == WSD_ACCESS_PRE_AUTH;
    }
}

/* ---- settings ------------------------------------------------------------ */

/* config_lock guards the three settings below; taken alone. */
static GMutex config_lock;
static wsd_users *configured_users;      /* (owned) NULL: none */
static gboolean configured_allow_anonymous;
static int configured_window = WSD_CREATED_WINDOW_DEFAULT;
/* How many users configured_users holds, readable without config_lock by
 * the request parser of every worker. */
static gint configured_user_count;

gboolean
wsd_access_configure(const wsd_access_settings *settings, GError **error)
{
    wsd_users *users = NULL;
    gboolean allow_anonymous = FALSE;
    int window = WSD_CREATED_WINDOW_DEFAULT;
    if (settings) {
        if (settings->users_file) {
            users = wsd_users_load(settings->users_file, error);
            if (!users)
                return FALSE;
        }
        allow_anonymous = settings->allow_anonymous;
        if (settings->created_window_seconds > WSD_CREATED_WINDOW_MAX) {
            g_info("UsernameToken Created window limited to %d s", WSD_CREATED_WINDOW_MAX);
            window = WSD_CREATED_WINDOW_MAX;
        } else if (settings->created_window_seconds > 0) {
            window = settings->created_window_seconds;
        }
    }
    if (wsd_users_count(users) > 0 && allow_anonymous)
        g_info("Users are configured: anonymous access is limited to PRE_AUTH operations");
    /* A users file that was meant to protect the device but holds nobody
     * leaves it as open as having none. */
    if (settings && settings->users_file && wsd_users_count(users) == 0)
        g_warning("Users file %s holds no valid user: the device is in its factory state%s",
                  settings->users_file,
                  allow_anonymous ? ", and with AllowAnonymous every operation is open to everybody"
                                  : ": only PRE_AUTH operations are open");

    g_mutex_lock(&config_lock);
    wsd_users *previous = configured_users;
    configured_users = users;
    configured_allow_anonymous = allow_anonymous;
    configured_window = window;
    g_atomic_int_set(&configured_user_count, (gint)wsd_users_count(users));
    g_mutex_unlock(&config_lock);
    wsd_users_unref(previous);
    return TRUE;
}

/* ---- per-context state ------------------------------------------------------ */

/* What one request's credentials gave, so that a second check of the same
 * request (the daemon's and a service's) neither re-verifies a one-time
 * nonce nor disagrees with the first.  Reset whenever a request starts. */
typedef struct access_state {
    int (*fprepareinitrecv)(struct soap *);
    int (*fprepareinitsend)(struct soap *);
    int (*fparse)(struct soap *);                                     /* httpda's */
    int (*fparsehdr)(struct soap *, const char *, const char *);      /* httpda's */
    gboolean evaluated;
    gboolean credentials_ok;      /* every credential presented held */
    gboolean had_token;           /* a UsernameToken with a user name came */
    wsd_user_level level;
    const char *account;          /* (owned by the request) who authenticated; NULL: nobody */
    gboolean trusted;             /* the daemon's own context: every check passes */
} access_state;

static access_state *
access_state_of(struct soap *soap)
{
    return static_cast<access_state *>(soap_lookup_plugin(soap, WSD_ACCESS_PLUGIN_ID));
}

static int
access_prepareinitrecv(struct soap *soap)
{
    access_state *state = access_state_of(soap);
    if (!state)
        return SOAP_PLUGIN_ERROR;
    state->evaluated = FALSE;
    state->credentials_ok = FALSE;
    state->had_token = FALSE;
    state->level = WSD_USER_LEVEL_ANONYMOUS;
    state->account = NULL;
    /* A context may serve one peer after another: nothing the last
     * request's Authorization left (in gSOAP, and in httpda, whose strings
     * were in that request's memory) may stand for this one's. */
    soap->userid = NULL;
    soap->passwd = NULL;
    soap->authrealm = NULL;
    auto *digest = static_cast<struct http_da_data *>(soap_lookup_plugin(soap, http_da_id));
    if (digest) {
        if (digest->smd_data.ctx)
            soap_smd_final(soap, &digest->smd_data, NULL, NULL);
        digest->smd_data.ctx = NULL;
        digest->nonce = NULL;
        digest->opaque = NULL;
        digest->qop = NULL;
        digest->alg = NULL;
        digest->nc = 0;
        digest->ncount = NULL;
        digest->cnonce = NULL;
        memset(digest->response, 0, sizeof digest->response);
    }
    return state->fprepareinitrecv ? state->fprepareinitrecv(soap) : SOAP_OK;
}

/* A reply that keeps the request's header would carry the client's token
 * (its digest, nonce or clear password) back on the wire. */
static int
access_prepareinitsend(struct soap *soap)
{
    access_state *state = access_state_of(soap);
    if (!state)
        return SOAP_PLUGIN_ERROR;
    if (soap->header)
        soap->header->wsse__Security = NULL;
    return state->fprepareinitsend ? state->fprepareinitsend(soap) : SOAP_OK;
}

/* With no users nobody can authenticate, so an HTTP digest Authorization
 * is not worth reading: the request's headers go straight to gSOAP's own
 * parser, past httpda's, which would set up a digest of the request and
 * pick the Authorization apart on every request.  With users, httpda sees
 * every request as before. */
static int access_parse(struct soap *soap);

static struct http_da_data *
http_digest_bypassed(struct soap *soap)
{
    if (g_atomic_int_get(&configured_user_count) > 0)
        return NULL;
    auto *digest = static_cast<struct http_da_data *>(soap_lookup_plugin(soap, http_da_id));
    /* Only when httpda sits below this plug-in (registered first), so that
     * what it saved is gSOAP's own parser. */
    if (!digest || digest->fparse == access_parse)
        return NULL;
    return digest;
}

static int
access_parse(struct soap *soap)
{
    access_state *state = access_state_of(soap);
    if (!state)
        return SOAP_PLUGIN_ERROR;
    struct http_da_data *digest = http_digest_bypassed(soap);
    return digest ? digest->fparse(soap) : state->fparse(soap);
}

static int
access_parsehdr(struct soap *soap, const char *key, const char *value)
{
    access_state *state = access_state_of(soap);
    if (!state)
        return SOAP_PLUGIN_ERROR;
    struct http_da_data *digest = http_digest_bypassed(soap);
    return digest ? digest->fparsehdr(soap, key, value) : state->fparsehdr(soap, key, value);
}

static int
access_copy(struct soap *soap, struct soap_plugin *dst, struct soap_plugin *src)
{
    access_state *copy = static_cast<access_state *>(SOAP_MALLOC(soap, sizeof(access_state)));
    if (!copy)
        return SOAP_EOM;
    *copy = *static_cast<access_state *>(src->data);
    copy->evaluated = FALSE;
    copy->account = NULL;
    copy->trusted = FALSE;   /* trust is given to one context, by name */
    dst->data = copy;
    return SOAP_OK;
}

static void
access_delete(struct soap *soap, struct soap_plugin *p)
{
    SOAP_FREE(soap, p->data);
}

static int
access_plugin(struct soap *soap, struct soap_plugin *p, void *arg)
{
    access_state *state = static_cast<access_state *>(SOAP_MALLOC(soap, sizeof(access_state)));
    if (!state)
        return SOAP_EOM;
    memset(state, 0, sizeof *state);
    state->fprepareinitrecv = soap->fprepareinitrecv;
    state->fprepareinitsend = soap->fprepareinitsend;
    state->fparse = soap->fparse;
    state->fparsehdr = soap->fparsehdr;
    soap->fprepareinitrecv = access_prepareinitrecv;
    soap->fprepareinitsend = access_prepareinitsend;
    soap->fparse = access_parse;
    soap->fparsehdr = access_parsehdr;
    p->id = WSD_ACCESS_PLUGIN_ID;
    p->data = state;
    p->fcopy = access_copy;
    p->fdelete = access_delete;
    return SOAP_OK;
}

void
wsd_access_prepare_context(struct soap *soap)
{
    g_return_if_fail(soap != NULL);
    if (!soap_lookup_plugin(soap, http_da_id))
        soap_register_plugin(soap, http_da);
    if (!soap_lookup_plugin(soap, WSD_ACCESS_PLUGIN_ID))
        soap_register_plugin(soap, access_plugin);
}

void
wsd_access_trust_context(struct soap *soap)
{
    g_return_if_fail(soap != NULL);
    wsd_access_prepare_context(soap);
    access_state *state = access_state_of(soap);
    if (state)
        state->trusted = TRUE;
}

/* ---- credentials ------------------------------------------------------------- */

static struct _wsse__UsernameToken *
named_username_token(struct soap *soap)
{
    if (!soap->header || !soap->header->wsse__Security)
        return NULL;
    struct _wsse__UsernameToken *token = soap_wsse_UsernameToken(soap, NULL);
    return token && token->Username && *token->Username ? token : NULL;
}

/* Leaves the context as it was: gSOAP's checks set a WS-Security fault on
 * failure, which is not the fault this daemon answers with. */
static void
clear_verify_error(struct soap *soap)
{
    soap->error = SOAP_OK;
}

/* Whether a dateTime text ends with 'Z' or an offset "+hh:mm" / "-hh:mm". */
static gboolean
has_zone(const char *text)
{
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == 'Z')
        return TRUE;
    return length > 6 && (text[length - 6] == '+' || text[length - 6] == '-') &&
           text[length - 3] == ':';
}

static gboolean
verify_username_token(struct soap *soap, const wsd_users *users, int window,
                      struct _wsse__UsernameToken *token, wsd_user_level *out_level,
                      const char **out_reason)
{
    const char *password;
    if (!wsd_users_lookup(users, token->Username, &password, out_level)) {
        *out_reason = "unknown user";
        return FALSE;
    }
    if (!token->Password || !token->Password->__item) {
        *out_reason = "no password";
        return FALSE;
    }
    gboolean digest = token->Password->Type &&
                      strcmp(token->Password->Type, wsse_PasswordDigestURI) == 0;
    time_t created = 0;
    if (digest) {
        if (!token->Nonce || !token->Nonce->__item || !*token->Nonce->__item ||
            !token->wsu__Created) {
            *out_reason = "digest without Nonce or Created";
            return FALSE;
        }
        /* gSOAP's replay check reads Created with its own parser, which
         * takes a time without zone as local time: a Created must name its
         * zone, and both readings must agree. */
        time_t gsoap_created = 0;
        if (!has_zone(token->wsu__Created) ||
            wsd_parse_xsd_date_time(token->wsu__Created, &created) != 0 ||
            soap_s2dateTime(soap, token->wsu__Created, &gsoap_created) != SOAP_OK ||
            gsoap_created != created) {
            clear_verify_error(soap);
            *out_reason = "Created is not a dateTime";
            return FALSE;
        }
        time_t now = time(NULL);
        if (created > now + window) {
            *out_reason = "Created is in the future";
            return FALSE;
        }
        if (created < now - window) {
            *out_reason = "Created is too old";
            return FALSE;
        }
        /* Only a hint, for the log: admission below decides. */
        if (wsd_nonce_cache_contains(token->Username, token->Nonce->__item, now)) {
            *out_reason = "nonce already used";
            return FALSE;
        }
    }
    if (soap_wsse_verify_Password(soap, password) != SOAP_OK) {
        clear_verify_error(soap);
        *out_reason = "wrong password or replayed token";
        return FALSE;
    }
    if (digest) {
        /* Remembered until its Created leaves the window: after that the
         * window check refuses the token anyway. */
        switch (wsd_nonce_cache_admit(token->Username, token->Nonce->__item, time(NULL),
                                      (gint64)created + window + 1)) {
        case WSD_NONCE_FRESH:
            break;
        case WSD_NONCE_REPLAYED:
            *out_reason = "nonce already used";
            return FALSE;
        case WSD_NONCE_CACHE_FULL:
            *out_reason = "too many recent tokens";
            return FALSE;
        }
    }
    return TRUE;
}

static gboolean
has_http_digest(struct soap *soap)
{
    /* httpda fills userid and authrealm from a Digest Authorization and
     * leaves passwd empty; basic authentication fills passwd. */
    return soap->userid && soap->authrealm && !soap->passwd;
}

static gboolean
verify_http_digest(struct soap *soap, const wsd_users *users, wsd_user_level *out_level,
                   const char **out_reason)
{
    const char *password;
    if (strcmp(soap->authrealm, WSD_ACCESS_REALM) != 0) {
        *out_reason = "HTTP digest for another realm";
        return FALSE;
    }
    if (!wsd_users_lookup(users, soap->userid, &password, out_level)) {
        *out_reason = "unknown user";
        return FALSE;
    }
    /* The console's pages are fetched with GET; everything else is POST. */
    const char *method = soap->status == SOAP_GET ? "GET" : "POST";
    if (!soap_lookup_plugin(soap, http_da_id) || wsd_http_digest_verify(soap, method, password) != SOAP_OK) {
        clear_verify_error(soap);
        *out_reason = "wrong HTTP digest";
        return FALSE;
    }
    return TRUE;
}

/* Evaluates every credential of the request once.  Returns FALSE when one
 * of them failed; *out_level is the requester's level otherwise. */
static gboolean
evaluate_credentials(struct soap *soap, const wsd_users *users, int window,
                     wsd_user_level *out_level, gboolean *out_had_token, const char **out_account)
{
    wsd_user_level level = WSD_USER_LEVEL_ANONYMOUS;
    const char *reason = NULL;
    struct _wsse__UsernameToken *token = named_username_token(soap);
    *out_had_token = token != NULL;
    if (token) {
        if (!verify_username_token(soap, users, window, token, &level, &reason)) {
            g_autofree char *name = wsd_log_text(token->Username, 0);
            g_warning("WS-Security authentication of user %s failed: %s", name, reason);
            return FALSE;
        }
    }
    if (has_http_digest(soap)) {
        wsd_user_level digest_level;
        if (!verify_http_digest(soap, users, &digest_level, &reason)) {
            g_autofree char *name = wsd_log_text(soap->userid, 0);
            g_warning("HTTP digest authentication of user %s failed: %s", name, reason);
            return FALSE;
        }
        level = token ? MIN(level, digest_level) : digest_level;
    }
    *out_level = level;
    /* The account is the token's user when one came (a digest that came
     * with it had to hold as well), else the digest's. */
    if (token)
        *out_account = soap_strdup(soap, token->Username);
    else if (has_http_digest(soap))
        *out_account = soap_strdup(soap, soap->userid);
    return TRUE;
}

int
wssecurity_uh_allowed_access(struct soap *soap, const char *access_tag)
{
    g_return_val_if_fail(soap != NULL, 0);
    wsd_access_class access_class = wsd_access_class_of(access_tag);
    if (access_class == WSD_ACCESS_PRE_AUTH)
        return 1;
    access_state *state = access_state_of(soap);
    if (state && state->trusted)
        return 1;

    g_mutex_lock(&config_lock);
    wsd_users *users = configured_users ? wsd_users_ref(configured_users) : NULL;
    gboolean allow_anonymous = configured_allow_anonymous;
    int window = configured_window;
    g_mutex_unlock(&config_lock);

    int allowed = 0;
    if (wsd_users_count(users) == 0) {
        allowed = allow_anonymous;
    } else {
        gboolean credentials_ok, had_token = FALSE;
        wsd_user_level level = WSD_USER_LEVEL_ANONYMOUS;
        if (state && state->evaluated) {
            credentials_ok = state->credentials_ok;
            had_token = state->had_token;
            level = state->level;
        } else {
            const char *account = NULL;
            credentials_ok = evaluate_credentials(soap, users, window, &level, &had_token, &account);
            if (state) {
                state->evaluated = TRUE;
                state->credentials_ok = credentials_ok;
                state->had_token = had_token;
                state->level = level;
                state->account = credentials_ok ? account : NULL;
            }
        }
        allowed = credentials_ok && wsd_access_level_allows(level, access_class);
    }
    wsd_users_unref(users);
    return allowed;
}

void
wsd_get_requester(struct soap *soap, const char **out_account, int *out_is_administrator)
{
    const char *account = "";
    int is_administrator = 0;
    access_state *state = soap ? access_state_of(soap) : NULL;
    if (state && state->trusted) {
        is_administrator = 1;
    } else {
        g_mutex_lock(&config_lock);
        gboolean have_users = wsd_users_count(configured_users) > 0;
        gboolean allow_anonymous = configured_allow_anonymous;
        g_mutex_unlock(&config_lock);
        if (!have_users) {
            /* Nobody can authenticate: everybody is the anonymous account,
             * which holds every right when the device is open to all. */
            is_administrator = allow_anonymous;
        } else if (state && state->evaluated && state->credentials_ok && state->account) {
            account = state->account;
            is_administrator = state->level == WSD_USER_LEVEL_ADMINISTRATOR;
        }
    }
    if (out_account)
        *out_account = account;
    if (out_is_administrator)
        *out_is_administrator = is_administrator;
}

gboolean
wsd_access_wants_http_challenge(struct soap *soap)
{
    g_return_val_if_fail(soap != NULL, FALSE);
    g_mutex_lock(&config_lock);
    gboolean have_users = wsd_users_count(configured_users) > 0;
    g_mutex_unlock(&config_lock);
    /* Without users no digest can succeed; a request that authenticated
     * with WS-Security is answered at that level. */
    if (!have_users)
        return FALSE;
    /* Only a request that did not authenticate is asked for credentials:
     * one that came with a UsernameToken, or whose digest held but whose
     * level is too low, would be refused again. */
    access_state *state = access_state_of(soap);
    if (state && state->evaluated) {
        if (state->had_token || (state->credentials_ok && state->level != WSD_USER_LEVEL_ANONYMOUS))
            return FALSE;
    } else if (named_username_token(soap)) {
        return FALSE;
    }
    /* Each challenge is remembered until answered or stale: a bound keeps
     * clients that never answer from filling memory. */
    wsd_http_digest_bound_sessions(WSD_DIGEST_UNANSWERED_MAX);
    soap->authrealm = WSD_ACCESS_REALM;
    return TRUE;
}
