/* A broker's PublishFilter, kept apart from any request.
 *
 * The Filter a client sends is a list of DOM elements in the request's
 * context (TopicExpression, MessageContent), each carrying the xmlns
 * bindings its text uses (platform/host/filter_content.cpp).  The entry
 * keeps them as a GVariant a(sssa(sss)): namespace, local name, text, and
 * the attributes (namespace, name, value).  From it the module builds the
 * Filter again, in a reply's context for GetEventBrokers or in a context of
 * its own for the framework's filter parser, and the state file stores its
 * text form.
 */
#include <string.h>

#include "broker_internal.h"
#include "tev/host.h"

#define FILTER_TYPE "a(sssa(sss))"

static const char *
local_name(const char *name)
{
    const char *colon = name ? strrchr(name, ':') : NULL;
    return colon ? colon + 1 : (name ? name : "");
}

GVariant *
event_broker_filter_capture(const struct wsnt__FilterType *filter)
{
    if (!filter || filter->__size <= 0)
        return NULL;
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE(FILTER_TYPE));
    for (int i = 0; i < filter->__size; i++) {
        const struct soap_dom_element *element = &filter->__any[i];
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a(sss)"));
        for (const struct soap_dom_attribute *att = element->atts; att; att = att->next)
            if (att->name)
                g_variant_builder_add(&attributes, "(sss)", att->nstr ? att->nstr : "", att->name,
                                      att->text ? att->text : "");
        g_variant_builder_add(&children, "(sssa(sss))", element->nstr ? element->nstr : "",
                              local_name(element->name), element->text ? element->text : "",
                              &attributes);
    }
    return g_variant_ref_sink(g_variant_builder_end(&children));
}

struct wsnt__FilterType *
event_broker_filter_build(struct soap *soap, GVariant *filter)
{
    if (!filter)
        return NULL;
    struct wsnt__FilterType *out =
        static_cast<struct wsnt__FilterType *>(xsoap_malloc0(soap, sizeof *out));
    gsize n = g_variant_n_children(filter);
    if (!out || n == 0)
        return out;
    out->__any = static_cast<struct soap_dom_element *>(xsoap_malloc0(soap, n * sizeof *out->__any));
    if (!out->__any)
        return NULL;
    out->__size = (int)n;
    for (gsize i = 0; i < n; i++) {
        const char *nstr, *name, *text;
        g_autoptr(GVariantIter) attributes = NULL;
        g_variant_get_child(filter, i, "(&s&s&sa(sss))", &nstr, &name, &text, &attributes);
        struct soap_dom_element *element = &out->__any[i];
        element->soap = soap;
        element->nstr = *nstr ? xsoap_strdup(soap, nstr) : NULL;
        element->name = xsoap_strdup(soap, name);
        element->text = *text ? xsoap_strdup(soap, text) : NULL;
        struct soap_dom_attribute **tail = &element->atts;
        const char *att_nstr, *att_name, *att_text;
        while (g_variant_iter_next(attributes, "(&s&s&s)", &att_nstr, &att_name, &att_text)) {
            struct soap_dom_attribute *att = xsoap_create_attribute(soap);
            if (!att)
                return NULL;
            att->nstr = *att_nstr ? xsoap_strdup(soap, att_nstr) : NULL;
            att->name = xsoap_strdup(soap, att_name);
            att->text = xsoap_strdup(soap, att_text);
            *tail = att;
            tail = &att->next;
        }
    }
    return out;
}

subscribe_expression *
event_broker_filter_expression(GVariant *filter)
{
    if (!filter)
        return subscribe_expression_new();
    struct soap *soap = soap_new1(SOAP_C_UTFSTRING);
    if (!soap)
        return NULL;
    subscribe_expression *expression = NULL;
    struct wsnt__FilterType *built = event_broker_filter_build(soap, filter);
    if (built && !wsevent_filters_parse(soap, built, &expression))
        expression = NULL;
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return expression;
}
