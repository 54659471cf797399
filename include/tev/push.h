/* Push delivery: the consumer context of a push subscription and the sender
 * loop that writes Notify requests through copies of it. */
#ifndef TEV_PUSH_H
#define TEV_PUSH_H

#include <glib.h>

#include "tev/store.h"
#include "soapH.h"

G_BEGIN_DECLS

/* Returns: (transfer full) the consumer context; everything in it is
 * allocated in the context itself.  Free with tev_consumer_context_free(). */
struct soap *tev_make_consumer_context(const struct wsa5__EndpointReferenceType *consumer_reference);
void tev_copy_dom_element(struct soap *context, const struct soap_dom_element *source,
                          struct soap_dom_element *target);
/* Returns: (transfer none) the consumer's endpoint. */
const char *tev_consumer_context_get_endpoint(struct soap *context);
void tev_consumer_context_free(struct soap *context);

int tev_write_notify_body(struct soap *soap, tev_queue_item *item);

G_END_DECLS

#endif
