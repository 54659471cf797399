/* The initial termination time of a new subscription.
 *
 * Called on the host worker thread by CreatePullPointSubscription and
 * Subscribe.  The text is an xsd:duration (relative to now) or an
 * xsd:dateTime (absolute); what is refused leaves an
 * UnacceptableInitialTerminationTimeFault in the request context, and the
 * caller builds its reply header afterwards.
 */
#include <string.h>

#include <glib.h>

#include "tev/frame.h"
#include "tev/host.h"

#define TEV_TERMINATION_TIME_MAXIMUM_SECONDS 300

/* Sets the sender fault with its detail: the times the service would have
 * accepted, from now to five minutes ahead.  All of it lives in @soap. */
static void
tev_fault_initial_termination_time(struct soap *soap, time_t now)
{
    soap_sender_fault(soap, NULL, NULL);

    struct wsnt__UnacceptableInitialTerminationTimeFaultType *fault =
        static_cast<struct wsnt__UnacceptableInitialTerminationTimeFaultType *>(
            soap_malloc(soap, sizeof *fault));
    time_t *maximum = static_cast<time_t *>(soap_malloc(soap, sizeof *maximum));
    struct SOAP_ENV__Detail *detail =
        static_cast<struct SOAP_ENV__Detail *>(soap_malloc(soap, sizeof *detail));
    if (!fault || !maximum || !detail || !soap->fault)
        return;
    memset(static_cast<void *>(fault), 0, sizeof *fault);
    memset(static_cast<void *>(detail), 0, sizeof *detail);

    fault->wsrfbf__Timestamp = now;
    fault->wsnt__MinimumTime = now;
    *maximum = now + TEV_TERMINATION_TIME_MAXIMUM_SECONDS;
    fault->wsnt__MaximumTime = maximum;
    detail->wsnt__UnacceptableInitialTerminationTimeFault = fault;
    soap->fault->SOAP_ENV__Detail = detail;
}

/* @text: (nullable) the request's InitialTerminationTime.
 * Returns -2 when there is no text (nothing set, *@out_seconds untouched),
 * 0 with the lifetime in *@out_seconds, or -1 with the fault set. */
int
tev_parse_initial_termination_time(struct soap *soap, const char *text, time_t now,
                                   int *out_seconds)
{
    if (!text)
        return -2;

    /* Clients pretty-print their requests; the request's own text stays. */
    g_autofree char *copy = g_strstrip(g_strdup(text));

    int r = wsd_parse_xsd_duration(copy, out_seconds);
    if (r == -1) {
        time_t t = 0;
        /* An absolute time must lie in the future; now itself is refused. */
        if (wsd_parse_xsd_date_time(copy, &t) != 0 || t <= now) {
            tev_fault_initial_termination_time(soap, now);
            return -1;
        }
        *out_seconds = static_cast<int>(t - now);
        return 0;
    }
    if (r == -2 || r == -3) {
        tev_fault_initial_termination_time(soap, now);
        return -1;
    }
    /* A duration is taken as parsed, whatever its value. */
    return 0;
}

/* The producer chooses the lifetime it grants: a client that wants longer
 * renews, so no client keeps a subscription past the cap without asking
 * again. */
int
tev_granted_lifetime(int seconds)
{
    wsd_subscription_caps caps;
    wsd_get_subscription_caps(&caps);
    return seconds > caps.max_lifetime_seconds ? caps.max_lifetime_seconds : seconds;
}

int
tev_initial_lifetime(struct soap *soap, const char *text, time_t now, int *out_seconds)
{
    switch (tev_parse_initial_termination_time(soap, text, now, out_seconds)) {
    case -2:
        *out_seconds = tev_granted_lifetime(TEV_DEFAULT_LIFETIME_SECONDS);
        return 1;
    case -1:
        return 0;
    default:
        *out_seconds = tev_granted_lifetime(*out_seconds);
        return 1;
    }
}
