/* Registration of the event service with the host.
 *
 * Loading the library hands tev_register_service() to the host; the host
 * calls it once, on its own start-up thread, and the service is announced
 * under its two paths with its capabilities text.  tev_fill_capabilities()
 * is shared with GetServiceCapabilities, which calls it on a worker thread.
 */
#include <glib.h>

#include "tev/host.h"
#include "tev/service.h"
#include "tev/uris.h"

#define TEV_SERVICE_PATH_1 "kivra/services"
#define TEV_SERVICE_PATH_2 "onvif/services"
#define TEV_SERVICE_VERSION_MAJOR 2
#define TEV_SERVICE_VERSION_MINOR 21
#define TEV_SERVICE_CONFIG_FILE "tev_service.conf"

/* Runs when the host loads the library: hand over the registration callback
 * and nothing else. */
__attribute__((constructor)) static void
tev_service_load(void)
{
    wsd_services_register_init(tev_register_service);
}

void
tev_register_service(void)
{
    /* A private context that lives for this call only; the host copies the
     * capabilities text it keeps.  In C++ its constructor initialises it
     * (soap_init) and its destructor releases it (soap_done). */
    struct soap soap;

    struct tev__Capabilities *capabilities =
        static_cast<struct tev__Capabilities *>(xsoap_malloc0(&soap, sizeof *capabilities));
    if (capabilities) {
        tev_fill_capabilities(&soap, capabilities);
        char *text = wsd_serialize_capabilities("tev", TEV_NS_TEV, capabilities,
                                                "tev:Capabilities",
                                                soap_serialize_tev__Capabilities,
                                                soap_put_tev__Capabilities);
        /* Nothing useful comes back: registration goes on regardless. */
        wsd_services_register_service(TEV_NS_TEV, TEV_SERVICE_PATH_1, TEV_SERVICE_PATH_2, text,
                                      TEV_SERVICE_VERSION_MAJOR, TEV_SERVICE_VERSION_MINOR,
                                      TEV_SERVICE_CONFIG_FILE);
        g_free(text);
    }
    soap_end(&soap);
}

/* Sets the two limits of a zeroed record; each integer is allocated in @soap
 * on its own so the members never share storage.  The limit is read anew on
 * every call. */
void
tev_fill_capabilities(struct soap *soap, struct tev__Capabilities *capabilities)
{
    int half = tev_get_subscriptions_limit() / 2;

    int *producers = static_cast<int *>(xsoap_malloc(soap, sizeof *producers));
    if (producers)
        *producers = half;
    capabilities->MaxNotificationProducers = producers;

    int *pull_points = static_cast<int *>(xsoap_malloc(soap, sizeof *pull_points));
    if (pull_points)
        *pull_points = half;
    capabilities->MaxPullPoints = pull_points;
}
