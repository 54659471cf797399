/* The request frame shared by every operation: namespaces, access, the
 * SubscriptionId header, reply headers, termination times, faults and the
 * SubscriptionReference handed to clients. */
#ifndef TEV_FRAME_H
#define TEV_FRAME_H

#include <glib.h>
#include <time.h>

#include "tev/store.h"
#include "soapH.h"

G_BEGIN_DECLS

/* Namespace tables: the service's (installed per request) and the push
 * table of consumer contexts (static, installed as it is). */
extern const struct Namespace tev_push_namespaces[];
void tev_set_namespaces(struct soap *soap);

/* The prologue of every operation: installs the service's namespace table,
 * then checks that the requester may call the operation @access_tag names
 * ("tev:PullMessages", "wsnt:Subscribe", ...).  Zero when refused, the
 * host's generic fault 13 set: the operation returns SOAP_FAULT at once. */
int tev_operation_begin(struct soap *soap, const char *access_tag);
/* The access check alone, for an operation that answers with the namespace
 * table the host installed. */
int tev_operation_allowed(struct soap *soap, const char *access_tag);

/* Returns: (transfer none, owned by @soap) the SubscriptionId of the request:
 * the first matching header element, else the "subscription" query parameter
 * of the request path; NULL when neither names one. */
const char *tev_get_subscription_id_header(struct soap *soap);
void tev_drop_header(struct soap *soap);
void tev_set_reply_header(struct soap *soap, const char *action, int is_fault);

/* Fills *@out_requester with the request's account; its text belongs to
 * @soap and lives until the request ends. */
void tev_get_requester(struct soap *soap, tev_requester *out_requester);

/* @seconds cut to the longest lifetime the service grants. */
int tev_granted_lifetime(int seconds);

int tev_parse_initial_termination_time(struct soap *soap, const char *text, time_t now,
                                       int *out_seconds);

/* Lifetime of a subscription whose request names none. */
#define TEV_DEFAULT_LIFETIME_SECONDS 300

/* The lifetime a CreatePullPointSubscription or Subscribe is granted:
 * non-zero with *@out_seconds set (TEV_DEFAULT_LIFETIME_SECONDS when @text
 * is NULL), never beyond the longest lifetime granted; zero when the text
 * was refused, its fault set. */
int tev_initial_lifetime(struct soap *soap, const char *text, time_t now, int *out_seconds);
void tev_fault_subscribe_failed(struct soap *soap, int is_sender);
/* Adds the subscription on behalf of the request's account. */
int tev_add_subscription_or_fault(struct soap *soap, tev_subscriptions_table *table,
                                  subscribe_expression *expression, int interval_seconds,
                                  char **out_id, tev_subscription **out_subscription,
                                  int is_push);
void tev_fault_unsubscribe(struct soap *soap);
/* A sender fault with the one @subcode ("ter:InvalidArgs", ...), its reply
 * header built from the request's.  Returns SOAP_FAULT. */
int tev_fault_sender(struct soap *soap, const char *subcode);

int tev_open_route_probe(int family, const char *host);
int tev_make_subscription_reference(struct soap *soap,
                                    struct wsa5__EndpointReferenceType *out_reference,
                                    const char *id);

G_END_DECLS

#endif
