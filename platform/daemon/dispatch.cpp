/* One request on a connected context, from its first byte to its answer.
 *
 * Called by workers.cpp on a worker thread, once per request, on a
 * context that reads the complete request from memory.  The request is dispatched by its path (the device service,
 * or a service path that a plug-in registered) and by its body element,
 * never by SOAPAction alone: the action only names the operation of a
 * request whose body is empty.  Each operation is served as a generated
 * serve function would: the request element is read into a record (or
 * left out when the body lacks it), the operation is called, then the
 * header and the response are serialised, with the counting pass when
 * lengths are counted.
 *
 * Headers: a reply never carries the request's header back (it may hold a
 * wsse:Security block with its digest).  An operation either builds a new
 * reply header or leaves the request's in place; the request's is told
 * apart by the blocks it points to, which stay allocated until the request
 * ends even when the operation released the header record itself (so a new
 * record at the same address is still recognised as new).  When the
 * context still holds the request's header at the answer, the answer has
 * none.
 */
#include <string.h>

#include <type_traits>

#include "wsd.h"
#include "dispatch.h"
#include "event_service.h"
#include "push_senders.h"
#include "reply_namespaces.h"
#include "device_service.h"
#include "workers.h"
#if WSD_WITH_BROKER
#include "event_broker.h"
#endif
#include "console.h"
#include "event_store.h"
#include "seek.h"
#include "tev/event_namespaces.h"

/* The request header's blocks, as they came. */
typedef struct wsd_request_header {
    const void *blocks[9];
} wsd_request_header;

typedef struct wsd_request {
    wsd_request_header header;
    gboolean has_header;
    gboolean body_read;               /* the whole request was consumed */
} wsd_request;

static wsd_request_header
header_blocks(const struct SOAP_ENV__Header *h)
{
    wsd_request_header blocks = {{h->wsse__Security, h->wsa5__MessageID, h->wsa5__RelatesTo,
                                  h->wsa5__From, h->wsa5__ReplyTo, h->wsa5__FaultTo, h->wsa5__To,
                                  h->wsa5__Action, h->__any}};
    return blocks;
}

typedef struct wsd_operation wsd_operation;
typedef int (*serve_fn)(struct soap *soap, const wsd_operation *op, wsd_request *request,
                        gboolean has_element);

enum wsd_operation_kind {
    OPERATION_PLAIN,
    OPERATION_SUBSCRIBE,     /* starts a push sender */
    OPERATION_PULL,          /* a reader in flight while it runs */
    OPERATION_CAPABILITIES,  /* the event broker and the event store add their capabilities */
};

/* Where an operation may run. */
enum wsd_operation_place {
    PLACE_ANYWHERE,          /* answers from memory: the front may serve it itself */
    PLACE_WORKER,            /* may wait, or reaches outside the process (a consumer, a broker) */
};

struct wsd_operation {
    const char *request_tag;
    const char *response_tag;
    const char *symbol;      /* plug-in operations: the exported name */
    tev_operation_fn local;  /* daemon operations */
    serve_fn serve;
    enum wsd_operation_kind kind;
    enum wsd_operation_place place;
};

/* What serve functions return for a request left to a worker: nothing was
 * answered. */
#define WSD_DEFERRED (-1000)

/* ---- the answer ------------------------------------------------------------ */

static gboolean
fault_is_set(struct soap *soap)
{
    const struct SOAP_ENV__Fault *fault = soap->fault;
    return fault && (fault->faultstring || fault->faultcode || fault->SOAP_ENV__Code ||
                     fault->SOAP_ENV__Reason);
}

/* The generic access-refused fault (ter:NotAuthorized) is set. */
static gboolean
access_refused(struct soap *soap)
{
    /* Read the fault as it is: soap_faultsubcode() would add an empty
     * Subcode to a fault that has none. */
    const struct SOAP_ENV__Fault *fault = soap->fault;
    if (!fault)
        return FALSE;
    const char *subcode = fault->faultcode;   /* SOAP 1.1 keeps the subcode here */
    const struct SOAP_ENV__Code *code = fault->SOAP_ENV__Code;
    if (code && code->SOAP_ENV__Subcode && code->SOAP_ENV__Subcode->SOAP_ENV__Value)
        subcode = code->SOAP_ENV__Subcode->SOAP_ENV__Value;
    const char *colon = subcode ? strrchr(subcode, ':') : NULL;
    return colon && strcmp(colon + 1, "NotAuthorized") == 0;
}

/* Whatever the operation did with the header: the request's own never goes
 * back (it may hold a wsse:Security block with its digest). */
static void
scrub_header(struct soap *soap, wsd_request *request)
{
    if (!request->has_header || !soap->header)
        return;
    wsd_request_header now = header_blocks(soap->header);
    for (size_t i = 0; i < G_N_ELEMENTS(now.blocks); i++)
        if (now.blocks[i] && now.blocks[i] == request->header.blocks[i]) {
            soap->header = NULL;
            return;
        }
}

/* Answers a fault: the one the operation set, or a generic receiver fault
 * for a failure that set none; an HTTP digest challenge when access was
 * refused to a request that carried no WS-Security token.  Returns the
 * context's error. */
static int
send_fault(struct soap *soap, wsd_request *request, int result)
{
    scrub_header(soap, request);
    /* gSOAP answers nothing to an end of input; inside a request that
     * began, it is a request too large or cut short. */
    if (result == SOAP_EOF) {
        if (soap->recv_maxlength && soap->count >= soap->recv_maxlength)
            result = 413;
        else
            result = SOAP_SYNTAX_ERROR;
    }
    if (result == SOAP_FAULT && !fault_is_set(soap))
        soap_receiver_fault(soap, "The operation failed", NULL);
    if (result == SOAP_FAULT && access_refused(soap) && wsd_access_wants_http_challenge(soap))
        soap->error = 401;
    else
        soap->error = result;
    g_debug("answering a fault (SOAP error %d) to %s", soap->error, soap->host);
    /* Input that was not consumed cannot start the next request. */
    if (!request->body_read)
        soap->keep_alive = 0;
    return soap_send_fault(soap);
}

/* ---- serving one operation ------------------------------------------------- */

template <typename Req, typename Resp>
static int
call_operation(struct soap *soap, const wsd_operation *op, Req *request, Resp *response)
{
    tev_operation_fn fn = op->local ? op->local : wsd_event_service_operation(op->symbol);
    /* Seek: the event store's while it runs, else the plug-in's (wsd_seek). */
    if constexpr (std::is_same<Req, struct _tev__Seek>::value)
        fn = reinterpret_cast<tev_operation_fn>(wsd_seek);
    if (!fn)
        return soap_fault_generic(soap, WSD_FAULT_NOT_SUPPORTED, NULL);
    switch (op->kind) {
    case OPERATION_SUBSCRIBE:
        return wsd_push_subscribe(soap, fn, reinterpret_cast<struct _wsnt__Subscribe *>(request),
                                  reinterpret_cast<struct _wsnt__SubscribeResponse *>(response));
    case OPERATION_PULL: {
        /* The operation reads its Timeout with the same parser: it waits
         * only for a whole second or more. */
        gboolean may_wait = FALSE;
        if constexpr (std::is_same<Req, struct _tev__PullMessages>::value) {
            int seconds = 0;
            may_wait = request && request->Timeout &&
                       wsd_parse_xsd_duration(request->Timeout, &seconds) == 0 && seconds > 0;
        }
        if (may_wait && wsd_request_defer(soap))
            return WSD_DEFERRED;
        /* Copied: the operation may release the request's header. */
        g_autofree char *id = g_strdup(wsd_request_subscription_id(soap));
        wsd_readers_enter(id);
        if (may_wait)
            wsd_workers_pull_begin();
        int result = tev_operation_call(fn, soap, request, response);
        if (may_wait)
            wsd_workers_pull_end();
        wsd_readers_leave(id);
        return result;
    }
    case OPERATION_CAPABILITIES: {
        int result = tev_operation_call(fn, soap, request, response);
        /* Only the capabilities' own instantiation touches their record: a
         * cast in the others reads past a smaller response (and the
         * optimiser says so). */
        if constexpr (std::is_same<Resp, struct _tev__GetServiceCapabilitiesResponse>::value) {
            if (result == SOAP_OK) {
#if WSD_WITH_BROKER
                event_broker_fill_capabilities(soap, response->Capabilities);
#endif
                event_store_fill_capabilities(soap, response->Capabilities);
            }
        }
        return result;
    }
    case OPERATION_PLAIN:
        break;
    }
    return tev_operation_call(fn, soap, request, response);
}

template <typename Req, typename Resp, void (*DefaultReq)(struct soap *, Req *),
          Req *(*GetReq)(struct soap *, Req *, const char *, const char *),
          void (*DefaultResp)(struct soap *, Resp *), void (*SerializeResp)(struct soap *, const Resp *),
          int (*PutResp)(struct soap *, const Resp *, const char *, const char *)>
static int
serve_operation(struct soap *soap, const wsd_operation *op, wsd_request *request, gboolean has_element)
{
    Req input;
    Req *in = NULL;
    if (has_element) {
        DefaultReq(soap, &input);
        if (!GetReq(soap, &input, op->request_tag, NULL))
            return send_fault(soap, request, soap->error);
        in = &input;
    }
    if (soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
        return send_fault(soap, request, soap->error);
    request->body_read = TRUE;

    Resp output;
    DefaultResp(soap, &output);
    int result = call_operation(soap, op, in, &output);
    if (result == WSD_DEFERRED)
        return result;
    if (result != SOAP_OK)
        return send_fault(soap, request, result);

    scrub_header(soap, request);
    /* A closed reply declares only the namespaces it is written with. */
    wsd_reply_namespaces_install(soap, wsd_reply_prefixes(soap->header, &output));
    soap->encodingStyle = NULL;
    soap_serializeheader(soap);
    SerializeResp(soap, &output);
    if (soap_begin_count(soap))
        return soap->error;
    if ((soap->mode & SOAP_IO_LENGTH) &&
        (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
         PutResp(soap, &output, op->response_tag, "") || soap_body_end_out(soap) ||
         soap_envelope_end_out(soap)))
        return soap->error;
    if (soap_end_count(soap) || soap_response(soap, SOAP_OK) || soap_envelope_begin_out(soap) ||
        soap_putheader(soap) || soap_body_begin_out(soap) ||
        PutResp(soap, &output, op->response_tag, "") || soap_body_end_out(soap) ||
        soap_envelope_end_out(soap) || soap_end_send(soap))
        return soap->error;
    return SOAP_OK;
}

#define SERVE(req, resp)                                                                             \
    serve_operation<struct req, struct resp, soap_default_##req, soap_get_##req, soap_default_##resp, \
                    soap_serialize_##resp, soap_put_##resp>

#define LOCAL(fn) reinterpret_cast<tev_operation_fn>(fn)

/* ---- the operation tables ---------------------------------------------------- */

/* On a worker: Subscribe resolves the consumer's address, and the event
 * broker's operations reach the broker.  The rest answer from the
 * process's own state (Unsubscribe only schedules the end). */

static const wsd_operation device_operations[] = {
    {"tds:GetSystemDateAndTime", "tds:GetSystemDateAndTimeResponse", NULL,
     LOCAL(wsd_device_get_system_date_and_time),
     SERVE(_tds__GetSystemDateAndTime, _tds__GetSystemDateAndTimeResponse), OPERATION_PLAIN, PLACE_ANYWHERE},
    {"tds:GetCapabilities", "tds:GetCapabilitiesResponse", NULL, LOCAL(wsd_device_get_capabilities),
     SERVE(_tds__GetCapabilities, _tds__GetCapabilitiesResponse), OPERATION_PLAIN, PLACE_ANYWHERE},
    {"tds:GetServices", "tds:GetServicesResponse", NULL, LOCAL(wsd_device_get_services),
     SERVE(_tds__GetServices, _tds__GetServicesResponse), OPERATION_PLAIN, PLACE_ANYWHERE},
    {"tds:GetDeviceInformation", "tds:GetDeviceInformationResponse", NULL,
     LOCAL(wsd_device_get_device_information),
     SERVE(_tds__GetDeviceInformation, _tds__GetDeviceInformationResponse), OPERATION_PLAIN, PLACE_ANYWHERE},
    {"tds:GetScopes", "tds:GetScopesResponse", NULL, LOCAL(wsd_device_get_scopes),
     SERVE(_tds__GetScopes, _tds__GetScopesResponse), OPERATION_PLAIN, PLACE_ANYWHERE},
    {NULL, NULL, NULL, NULL, NULL, OPERATION_PLAIN, PLACE_ANYWHERE},
};

/* What the daemon adds to an event operation, told by its row of the
 * operation table: Subscribe starts a push sender, GetServiceCapabilities
 * gets the event broker's capabilities, an operation that may wait for
 * messages is a reader while it runs. */
template <typename Req, typename Resp>
static constexpr enum wsd_operation_kind
event_operation_kind(tev_operation_waits waits)
{
    return std::is_same<Req, struct _wsnt__Subscribe>::value                             ? OPERATION_SUBSCRIBE
           : std::is_same<Resp, struct _tev__GetServiceCapabilitiesResponse>::value      ? OPERATION_CAPABILITIES
           : waits == TEV_MAY_WAIT_FOR_MESSAGES                                           ? OPERATION_PULL
                                                                                         : OPERATION_PLAIN;
}

/* Where an event operation runs: what may wait for the network goes to a
 * worker, and so does Seek, which the event store serves from the disk;
 * what may wait for messages goes there itself when its request says it
 * waits. */
template <typename Req>
static constexpr enum wsd_operation_place
event_operation_place(tev_operation_waits waits)
{
    return waits == TEV_MAY_WAIT_FOR_NETWORK || std::is_same<Req, struct _tev__Seek>::value ? PLACE_WORKER
                                                                                            : PLACE_ANYWHERE;
}

/* One row of the operation table (tev/operations.h) as the dispatch serves
 * it. */
#define EVENT_OPERATION(binding, name, request_type, response_type, tag, waits)                                \
    {tag, tag "Response", TEV_OPERATION_SYMBOL(binding, name), NULL, SERVE(request_type, response_type),        \
     event_operation_kind<struct request_type, struct response_type>(waits),                                   \
     event_operation_place<struct request_type>(waits)},

static const wsd_operation event_operations[] = {
    TEV_OPERATIONS(EVENT_OPERATION)
#if WSD_WITH_BROKER
    /* The MQTT event broker (platform/broker), on the same address;
     * built without it, they are operations the device does not implement. */
    {"tev:AddEventBroker", "tev:AddEventBrokerResponse", NULL, LOCAL(event_broker_add),
     SERVE(_tev__AddEventBroker, _tev__AddEventBrokerResponse), OPERATION_PLAIN, PLACE_WORKER},
    {"tev:DeleteEventBroker", "tev:DeleteEventBrokerResponse", NULL, LOCAL(event_broker_delete),
     SERVE(_tev__DeleteEventBroker, _tev__DeleteEventBrokerResponse), OPERATION_PLAIN, PLACE_WORKER},
    {"tev:GetEventBrokers", "tev:GetEventBrokersResponse", NULL, LOCAL(event_broker_get),
     SERVE(_tev__GetEventBrokers, _tev__GetEventBrokersResponse), OPERATION_PLAIN, PLACE_WORKER},
#endif
    {NULL, NULL, NULL, NULL, NULL, OPERATION_PLAIN, PLACE_ANYWHERE},
};

/* The operations served at the request's path, or NULL. */
static const wsd_operation *
operations_for_path(const char *path)
{
    if (!path)
        return NULL;
    while (*path == '/')
        path++;
    size_t length = strcspn(path, "?#");
    if (length == strlen(WSD_DEVICE_SERVICE_PATH) && strncmp(path, WSD_DEVICE_SERVICE_PATH, length) == 0)
        return device_operations;
    const wsd_service *service = wsd_services_find_by_path(path);
    if (service && strcmp(service->ns, TEV_NS_TEV) == 0 && wsd_event_service_running())
        return event_operations;
    return NULL;
}

/* The operation whose request element the body starts with.  When the body
 * is empty, the action (SOAPAction, or the action parameter of the content
 * type, or the WS-Addressing Action) may name it: its last segment is the
 * operation name ("…/EventPortType/GetServiceCapabilitiesRequest"). */
static const wsd_operation *
find_operation(struct soap *soap, const wsd_operation *ops, gboolean *has_element)
{
    *has_element = soap_peek_element(soap) == SOAP_OK;
    if (*has_element) {
        for (const wsd_operation *op = ops; op->request_tag; op++)
            if (!soap_match_tag(soap, soap->tag, op->request_tag))
                return op;
        return NULL;
    }
    soap->error = SOAP_OK;
    const char *action = soap->action;
    if (!action && soap->header)
        action = soap->header->wsa5__Action;
    if (!action)
        return NULL;
    const char *last = strrchr(action, '/');
    last = last ? last + 1 : action;
    for (const wsd_operation *op = ops; op->request_tag; op++) {
        const char *name = strchr(op->request_tag, ':') + 1;
        size_t n = strlen(name);
        if (strncmp(last, name, n) == 0 && (last[n] == '\0' || strcmp(last + n, "Request") == 0))
            return op;
    }
    return NULL;
}

/* A header block that must be understood and is not (every block the
 * header record does not bind lands in __any); targeted at this node or the
 * ultimate receiver, as SOAP 1.1 and 1.2 say. */
static const struct soap_dom_element *
misunderstood_block(const struct SOAP_ENV__Header *header)
{
    static const char *const next_roles[] = {
        "http://www.w3.org/2003/05/soap-envelope/role/next",
        "http://www.w3.org/2003/05/soap-envelope/role/ultimateReceiver",
        "http://schemas.xmlsoap.org/soap/actor/next",
    };
    for (int i = 0; header && i < header->__size; i++) {
        const struct soap_dom_element *block = &header->__any[i];
        gboolean must = FALSE, ours = TRUE;
        for (const struct soap_dom_attribute *a = block->atts; a; a = a->next) {
            if (!a->name || !a->nstr)
                continue;
            gboolean envelope = strcmp(a->nstr, "http://www.w3.org/2003/05/soap-envelope") == 0 ||
                                strcmp(a->nstr, "http://schemas.xmlsoap.org/soap/envelope/") == 0;
            if (!envelope)
                continue;
            const char *colon = strchr(a->name, ':');
            const char *local = colon ? colon + 1 : a->name;
            if (strcmp(local, "mustUnderstand") == 0)
                must = a->text && (strcmp(a->text, "1") == 0 || strcmp(a->text, "true") == 0);
            else if ((strcmp(local, "role") == 0 || strcmp(local, "actor") == 0) && a->text) {
                ours = FALSE;
                for (const char *role : next_roles)
                    if (strcmp(a->text, role) == 0)
                        ours = TRUE;
            }
        }
        if (must && ours && !wsd_subscription_id_element(block, 1))
            return block;
    }
    return NULL;
}

/* The operation that @soap serves, as the request counts name it: the
 * local part of its tag. */
static void
note_operation(struct soap *soap, const wsd_operation *op)
{
    wsd_request_job *job = wsd_request_job_of(soap);
    if (job)
        job->operation = strchr(op->request_tag, ':') + 1;
}

gboolean
wsd_dispatch_request(struct soap *soap)
{
    wsd_request request{};

    /* No soap_begin(): soap_begin_recv() clears what the last request
     * left (soap_free_temp, whose tables are most of a small request's
     * cost), and soap_begin() would clear it once more. */
    soap->error = SOAP_OK;
    soap->header = NULL;
    soap_set_namespaces(soap, namespaces);
    if (soap_begin_recv(soap) || soap_envelope_begin_in(soap) || soap_recv_header(soap) ||
        soap_body_begin_in(soap)) {
        /* A client that closed its kept-alive connection, or went silent,
         * gets no answer; a request that came and cannot be read gets a
         * fault. */
        g_debug("request read failed: error %d, count %lu, buflen %lu, bufidx %lu, length %lu, status %d",
                soap->error, (unsigned long)soap->count, (unsigned long)soap->buflen,
                (unsigned long)soap->bufidx, (unsigned long)soap->length, soap->status);
        if (soap->error == SOAP_EOF && soap->count == 0)
            return FALSE;
        if (wsd_console_serves(soap->path))
            return wsd_console_serve(soap);
        /* gSOAP gives the HTTP method as the error of a body that is no
         * SOAP envelope (XML or not), and of methods it does not serve. */
        if (soap->error == SOAP_POST || soap->error == SOAP_POST_FILE)
            soap->error = SOAP_VERSIONMISMATCH;
        else if (soap->error > SOAP_POST)
            soap->error = SOAP_HTTP_METHOD;
        else if (soap->error >= SOAP_STOP)
            return FALSE;
        /* Input that ends inside the envelope is malformed, not a close. */
        if (soap->error == SOAP_EOF)
            soap->error = SOAP_SYNTAX_ERROR;
        soap->header = NULL;
        soap->keep_alive = 0;
        /* An empty POST without credentials is how HTTP digest clients
         * (curl --digest) ask for their challenge. */
        if (soap->status == SOAP_POST && soap->length == 0 && !soap->userid &&
            wsd_access_wants_http_challenge(soap)) {
            soap->error = 401;
            soap_send_fault(soap);
            return FALSE;
        }
        g_debug("unreadable request from %s: SOAP error %d", soap->host, soap->error);
        send_fault(soap, &request, soap->error);
        return FALSE;
    }
    if (soap->header) {
        request.header = header_blocks(soap->header);
        request.has_header = TRUE;
    }

    const wsd_operation *ops = operations_for_path(soap->path);
    if (!ops) {
        soap_sender_fault(soap, "No service at this address", NULL);
        send_fault(soap, &request, SOAP_FAULT);
        return FALSE;
    }
    const struct soap_dom_element *block = misunderstood_block(soap->header);
    if (block) {
        soap->header = NULL;
        soap->error = SOAP_MUSTUNDERSTAND;
        soap->keep_alive = 0;
        g_strlcpy(soap->tag, block->name ? block->name : "", sizeof soap->tag);
        g_autofree char *name = wsd_log_text(soap->tag, 0);
        g_debug("request with a header block that must be understood: %s", name);
        soap_send_fault(soap);
        return FALSE;
    }
    gboolean has_element = FALSE;
    const wsd_operation *op = find_operation(soap, ops, &has_element);
    if (!op) {
        /* A service that is here but lacks the operation: the generic
         * not-supported fault (Receiver, ter:ActionNotSupported), as for
         * an operation the service declines itself. */
        soap_fault_generic(soap, WSD_FAULT_NOT_SUPPORTED, NULL);
        send_fault(soap, &request, SOAP_FAULT);
        return FALSE;
    }
    note_operation(soap, op);
    if (op->place == PLACE_WORKER && wsd_request_defer(soap))
        return FALSE;
    op->serve(soap, op, &request, has_element);
    soap->header = NULL;
    return request.body_read;
}
