/* The plug-in's boundary with the host: the exported functions, the user data
 * the host lends to the operations, the capabilities and the two limits. */
#ifndef TEV_SERVICE_H
#define TEV_SERVICE_H

#include <glib.h>

#include "tev/export.h"
#include "tev/store.h"

G_BEGIN_DECLS

struct soap;
struct tev__Capabilities;


typedef struct tev_userdata {
    tev_subscriptions_table *table;     /* not owned */
    tev_subscription *subscription;     /* not owned: last push subscription added */
} tev_userdata;

/* Exported lifecycle and support functions (the table's two are in store.h
 * and exported under the same names). */
TEV_EXPORT tev_userdata *tev_userdata_new(tev_subscriptions_table *table);
TEV_EXPORT void tev_userdata_free(tev_userdata *userdata);
TEV_EXPORT tev_subscription *tev_userdata_get_subscription(tev_userdata *userdata);
TEV_EXPORT void tev_push_events(tev_subscriptions_table *table, tev_subscription *subscription);
TEV_EXPORT int tev_get_subscriptions_limit(void);

tev_subscriptions_table *tev_userdata_get_table(tev_userdata *userdata);
void tev_userdata_set_subscription(tev_userdata *userdata, tev_subscription *subscription);

void tev_register_service(void);
void tev_fill_capabilities(struct soap *soap, struct tev__Capabilities *capabilities);

/* Internal: messages a subscription's queue keeps. */
int tev_get_message_queue_limit(void);
/* The limits file in use: "/etc/sysconfig/tarn-framework.conf" unless the
 * environment variable TEV_LIMITS_FILE names another. */
const char *tev_limits_file(void);

G_END_DECLS

#endif
