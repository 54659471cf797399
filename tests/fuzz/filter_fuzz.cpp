/* libFuzzer target: the framework's filter parser on arbitrary Filter
 * content.  The input becomes the children of tev:Filter in a
 * CreatePullPointSubscription request (the prefixes s, tev, wsnt, wstop,
 * tns1, tt and tnsorlan bound on the Envelope, as clients bind them); gSOAP
 * reads the request as the host does, and wsevent_filters_parse gets the
 * Filter.  The demo device's declarations are loaded once, so topic
 * expressions meet a real topic tree.
 *
 * Called by libFuzzer on its own thread, one input at a time.
 */
#include <stdint.h>

#include <sstream>
#include <string>

#include "eventfw.h"
#include "soapH.h"
#include "tev/frame.h"
#include "tev/uris.h"
#include "wsd.h"

#ifndef TEV_DECLARATIONS_FILE
#error "TEV_DECLARATIONS_FILE names the demo device's declarations"
#endif

static void
quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(quiet_log, NULL);
    event_framework_init();
    GError *error = NULL;
    if (!event_framework_load_declarations(TEV_DECLARATIONS_FILE, &error))
        g_error("cannot load %s: %s", TEV_DECLARATIONS_FILE, error->message);
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                         "<s:Envelope xmlns:s=\"" TEV_NS_SOAP_ENV "\" xmlns:tev=\"" TEV_NS_TEV
                                         "\" xmlns:wsnt=\"" TEV_NS_WSNT "\" xmlns:wstop=\"" TEV_NS_WSTOP
                                         "\" xmlns:tns1=\"" TEV_NS_TNS1 "\" xmlns:tt=\"" TEV_NS_TT
                                         "\" xmlns:tnsorlan=\"" TEV_VENDOR_TOPIC_NS "\">"
                                         "<s:Body><tev:CreatePullPointSubscription><tev:Filter>") +
                             std::string(reinterpret_cast<const char *>(data), size) +
                             "</tev:Filter></tev:CreatePullPointSubscription></s:Body></s:Envelope>";
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING);
    tev_set_namespaces(soap);
    std::istringstream in(text);
    soap->is = &in;
    struct _tev__CreatePullPointSubscription body;
    soap_default__tev__CreatePullPointSubscription(soap, &body);
    bool parsed = !soap_begin_recv(soap) && !soap_envelope_begin_in(soap) && !soap_recv_header(soap) &&
                  !soap_body_begin_in(soap) &&
                  soap_get__tev__CreatePullPointSubscription(soap, &body, NULL, NULL);
    soap->is = NULL;
    if (parsed) {
        subscribe_expression *expression = NULL;
        if (wsevent_filters_parse(soap, body.Filter, &expression) && expression)
            subscribe_expression_free(expression);
    }
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return 0;
}
