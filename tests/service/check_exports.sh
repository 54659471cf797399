#!/bin/sh
# The plug-in exports exactly its seventeen entry points: compares the
# defined dynamic symbols of the library with the list below.
set -eu
library="$1"
expected=$(cat <<'NAMES' | sort
__tev1__GetCurrentMessage
__tev1__Subscribe
__tev2__CreatePullPointSubscription
__tev2__GetEventProperties
__tev2__GetServiceCapabilities
__tev3__Renew
__tev3__Unsubscribe
__tev4__PullMessages
__tev4__Seek
__tev4__SetSynchronizationPoint
tev_get_subscriptions_limit
tev_push_events
tev_subscriptions_table_free
tev_subscriptions_table_new
tev_userdata_free
tev_userdata_get_subscription
tev_userdata_new
NAMES
)
actual=$(nm -D --defined-only "$library" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols of $library differ from the plug-in's entry points:" >&2
    diff -u --label expected --label actual \
        /dev/fd/3 /dev/fd/4 3<<E 4<<A >&2 || true
$expected
E
$actual
A
    exit 1
fi
echo "exports ok"
