/* The consumer context of a push subscription: a long-lived SOAP context
 * aimed at the consumer, carrying the WS-Addressing header of every Notify. */
#include "tev/push.h"

void
tev_consumer_context_free(struct soap *context)
{
    soap_end(context);
    soap_free(context);
}
