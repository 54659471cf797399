/* The caps that keep one client from taking the event service from the
 * others: the longest lifetime a subscription is granted, the longest time
 * one PullMessages may wait, and the share of the subscriptions limit that
 * one account below Administrator may hold.
 *
 * Set by the daemon at start-up (wsd_subscription_caps_configure) and read
 * by the event service on its worker threads (wsd_get_subscription_caps).
 * caps_lock guards the record; it is taken alone.
 */
#include "wsd.h"

static GMutex caps_lock;
static wsd_subscription_caps caps = {
    WSD_MAX_LIFETIME_DEFAULT,
    WSD_MAX_PULL_TIMEOUT_DEFAULT,
    WSD_ACCOUNT_SHARE_DEFAULT,
};

void
wsd_subscription_caps_configure(const wsd_subscription_caps *settings)
{
    wsd_subscription_caps value = {WSD_MAX_LIFETIME_DEFAULT, WSD_MAX_PULL_TIMEOUT_DEFAULT,
                                   WSD_ACCOUNT_SHARE_DEFAULT};
    if (settings) {
        /* Out-of-range values fall back to the defaults rather than open
         * the service: the daemon's reader refuses them before this. */
        if (settings->max_lifetime_seconds > 0)
            value.max_lifetime_seconds = settings->max_lifetime_seconds;
        if (settings->max_pull_timeout_seconds >= 0)
            value.max_pull_timeout_seconds = settings->max_pull_timeout_seconds;
        if (settings->account_share_percent > 0 && settings->account_share_percent <= 100)
            value.account_share_percent = settings->account_share_percent;
    }
    g_mutex_lock(&caps_lock);
    caps = value;
    g_mutex_unlock(&caps_lock);
}

void
wsd_get_subscription_caps(wsd_subscription_caps *out_caps)
{
    g_return_if_fail(out_caps != NULL);
    g_mutex_lock(&caps_lock);
    *out_caps = caps;
    g_mutex_unlock(&caps_lock);
}
