/* Log records of a subscription's life: created, refused, expired and
 * ended, at info level, with the subscription's id and the client's
 * address as fields of their own, so that the journal can select them
 * (journalctl SUBSCRIPTION_ID=12, journalctl PEER=192.0.2.7).
 *
 * Called under the table lock (created, ended, expired) or where no
 * subscription exists (refused), on worker threads and the main loop.
 */
#include "tev/host.h"
#include "tev/push.h"
#include "tev/store.h"

/* Texts a client chose (a consumer address, an account name) go into the
 * record bounded and escaped, so that no record can carry line breaks or
 * grow without end. */
static char *
tev_log_text(const char *text)
{
    return wsd_log_text(text ? text : "", 0);
}

static const char *
tev_subscription_kind_name(const tev_subscription *subscription)
{
    return tev_subscription_is_pull(subscription) ? "pull" : "push";
}

static void
tev_log_subscription_event(tev_subscription *subscription, const char *what, const char *message)
{
    const char *peer = tev_subscription_get_peer(subscription);
    struct soap *context = tev_subscription_get_push_context(subscription);
    const char *endpoint = context ? tev_consumer_context_get_endpoint(context) : NULL;
    g_autofree char *consumer = endpoint ? tev_log_text(endpoint) : NULL;
    g_autofree char *text = NULL;
    if (consumer)
        text = g_strdup_printf("subscription %s %s (%s, peer %s, consumer '%s')",
                               tev_subscription_get_id(subscription), message,
                               tev_subscription_kind_name(subscription), peer ? peer : "unknown",
                               consumer);
    else
        text = g_strdup_printf("subscription %s %s (%s, peer %s)",
                               tev_subscription_get_id(subscription), message,
                               tev_subscription_kind_name(subscription), peer ? peer : "unknown");

    const char *domain = G_LOG_DOMAIN;
    /* The account is known when the device has users; "" is anonymous. */
    const char *owner = tev_subscription_get_owner(subscription);
    g_autofree char *account = owner && *owner ? tev_log_text(owner) : NULL;
    GLogField fields[] = {
        {"MESSAGE", text, -1},
        {"SUBSCRIPTION_ID", tev_subscription_get_id(subscription), -1},
        {"SUBSCRIPTION_EVENT", what, -1},
        {"SUBSCRIPTION_KIND", tev_subscription_kind_name(subscription), -1},
        {"PEER", peer ? peer : "", -1},
        {"ACCOUNT", account, -1},
        {"GLIB_DOMAIN", domain, -1},
        {"CONSUMER", consumer, -1},
    };
    /* The last three only when they have a value. */
    gsize n = G_N_ELEMENTS(fields) - 3;
    for (gsize i = n; i < G_N_ELEMENTS(fields); i++)
        if (fields[i].value)
            fields[n++] = fields[i];
    g_log_structured_array(G_LOG_LEVEL_INFO, fields, n);
}

void
tev_log_subscription_created(tev_subscription *subscription)
{
    tev_log_subscription_event(subscription, "created", "created");
}

void
tev_log_subscription_expired(tev_subscription *subscription)
{
    tev_log_subscription_event(subscription, "expired", "expired");
}

void
tev_log_subscription_ended(tev_subscription *subscription)
{
    tev_log_subscription_event(subscription, "ended", "ended by a client");
}

void
tev_log_subscription_refused(const char *peer, const char *reason)
{
    g_autofree char *text =
        g_strdup_printf("subscription refused (peer %s): %s", peer ? peer : "unknown", reason);
    const char *domain = G_LOG_DOMAIN;
    GLogField fields[] = {
        {"MESSAGE", text, -1},
        {"SUBSCRIPTION_EVENT", "refused", -1},
        {"PEER", peer ? peer : "", -1},
        {"REASON", reason, -1},
        {"GLIB_DOMAIN", domain, -1},
    };
    g_log_structured_array(G_LOG_LEVEL_INFO, fields, G_N_ELEMENTS(fields) - (domain ? 0 : 1));
}
