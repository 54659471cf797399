/* The XML namespace tables of the service.
 *
 * The service table is installed on every request context by the operation
 * running on the host worker thread (tev_set_namespaces); the push table is
 * installed, as it is, on the context that sends Notify requests to a push
 * consumer.  Both tables are constant and shared by every thread; the toolkit
 * fills the output slots of its own per-context copy.
 */
#include <string.h>

#include "tev/frame.h"
#include "tev/uris.h"

/* The first entry is the SOAP 1.2 envelope: replies take their envelope
 * version, and faults their SOAP 1.2 Detail, from it. */
static const struct Namespace tev_service_namespaces[] = {
    {"SOAP-ENV", TEV_NS_SOAP_ENV, TEV_NS_SOAP_ENV_11, NULL},
    {"SOAP-ENC", TEV_NS_SOAP_ENC, TEV_NS_SOAP_ENC_11, NULL},
    {"xsi", TEV_NS_XSI, TEV_NS_XSI_ANY, NULL},
    {"xsd", TEV_NS_XSD, TEV_NS_XSD_ANY, NULL},
    {"c14n", TEV_NS_C14N, NULL, NULL},
    {"wsu", TEV_NS_WSU, NULL, NULL},
    {"ds", TEV_NS_DS, NULL, NULL},
    {"wsse", TEV_NS_WSSE, TEV_NS_WSSE_11, NULL},
    {"wsa5", TEV_NS_WSA5, TEV_NS_WSA_2004, NULL},
    {"wsrfbf", TEV_NS_WSRFBF, NULL, NULL},
    {"wstop", TEV_NS_WSTOP, NULL, NULL},
    {"tt", TEV_NS_TT, NULL, NULL},
    {"wsrfr", TEV_NS_WSRFR, NULL, NULL},
    {"tev1", TEV_NS_TEV "/NotificationProducerBinding", NULL, NULL},
    {"tev2", TEV_NS_TEV "/EventBinding", NULL, NULL},
    {"tev3", TEV_NS_TEV "/SubscriptionManagerBinding", NULL, NULL},
    {"wsnt", TEV_NS_WSNT, NULL, NULL},
    {"tev4", TEV_NS_TEV "/PullPointSubscriptionBinding", NULL, NULL},
    {"tev", TEV_NS_TEV, NULL, NULL},
    {"tns1", TEV_NS_TNS1, NULL, NULL},
    {"tnsorlan", TEV_VENDOR_TOPIC_NS, NULL, NULL},
    {"ter", TEV_NS_TER, NULL, NULL},
    {"pt", TEV_NS_PT, NULL, NULL},
    {"tdc", TEV_NS_TDC, NULL, NULL},
    {"tac", TEV_NS_TAC, NULL, NULL},
    {NULL, NULL, NULL, NULL},
};

const struct Namespace tev_push_namespaces[] = {
    {"SOAP-ENV", TEV_NS_SOAP_ENV, TEV_NS_SOAP_ENV_11, NULL},
    {"wsa5", TEV_NS_WSA5, NULL, NULL},
    {"wsnt", TEV_NS_WSNT, NULL, NULL},
    {"tt", TEV_NS_TT, NULL, NULL},
    {"tns1", TEV_NS_TNS1, NULL, NULL},
    {"tnsorlan", TEV_VENDOR_TOPIC_NS, NULL, NULL},
    {NULL, NULL, NULL, NULL},
};

/* Installs a copy of the service table made in @soap's own memory, so that
 * the copy lives exactly as long as the request (soap_end releases it) and
 * nothing accumulates on a context that serves many requests. */
void
tev_set_namespaces(struct soap *soap)
{
    struct Namespace *copy =
        static_cast<struct Namespace *>(soap_malloc(soap, sizeof tev_service_namespaces));
    if (!copy)
        return;
    memcpy(copy, tev_service_namespaces, sizeof tev_service_namespaces);
    soap_set_namespaces(soap, copy);
}
