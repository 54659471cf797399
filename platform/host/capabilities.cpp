/* Serialises a service's capabilities record into the text that the
 * registry keeps and that GetServices hands out.
 *
 * Called by a plug-in's registration callback, on the daemon's start-up
 * thread; any thread may call it, since it works on a private context.
 */
#include <sstream>
#include <string>

#include "wsd.h"

char *
wsd_serialize_capabilities(const char *prefix, const char *ns,
                           const struct tev__Capabilities *record, const char *element_name,
                           void (*serialize)(struct soap *, const struct tev__Capabilities *),
                           int (*put)(struct soap *, const struct tev__Capabilities *,
                                      const char *, const char *))
{
    g_return_val_if_fail(prefix && ns && record && element_name && serialize && put, NULL);

    /* The first element written declares every prefix of the context's
     * table, so a table holding only @prefix gives exactly one xmlns. */
    const struct Namespace table[] = {
        {prefix, ns, NULL, NULL},
        {NULL, NULL, NULL, NULL},
    };
    std::ostringstream out;
    struct soap *soap = soap_new1(SOAP_XML_TREE | SOAP_C_UTFSTRING);
    if (!soap)
        return NULL;
    soap_set_namespaces(soap, table);
    soap->prolog = NULL;   /* the text is embedded in other documents: no XML declaration */
    soap->os = &out;

    serialize(soap, record);
    int err = soap_begin_send(soap);
    if (!err)
        err = put(soap, record, element_name, NULL);
    if (!err)
        err = soap_end_send(soap);
    soap->os = NULL;
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    if (err) {
        g_warning("Failed to serialise the capabilities of %s (SOAP error %d)", ns, err);
        return NULL;
    }
    return g_strdup(out.str().c_str());
}
