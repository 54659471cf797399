/* Memory and DOM helpers on SOAP contexts.
 *
 * Everything returned lives in the context passed in and is released when
 * that context is ended (soap_end), so callers never free it themselves.
 */
#include <string.h>

#include "tev/host.h"

void *
xsoap_malloc(struct soap *soap, size_t size)
{
    return soap_malloc(soap, size);
}

void *
xsoap_malloc0(struct soap *soap, size_t size)
{
    void *p = soap_malloc(soap, size);
    if (p)
        memset(p, 0, size);
    return p;
}

char *
xsoap_strdup(struct soap *soap, const char *text)
{
    return text ? soap_strdup(soap, text) : NULL;
}

struct soap_dom_element *
xsoap_create_element(struct soap *soap)
{
    struct soap_dom_element *element =
        static_cast<struct soap_dom_element *>(xsoap_malloc0(soap, sizeof *element));
    if (element)
        element->soap = soap;
    return element;
}

struct soap_dom_attribute *
xsoap_create_attribute(struct soap *soap)
{
    struct soap_dom_attribute *attribute =
        static_cast<struct soap_dom_attribute *>(xsoap_malloc0(soap, sizeof *attribute));
    if (attribute)
        attribute->soap = soap;
    return attribute;
}

struct soap_dom_element *
xsoap_link_new_child_element(struct soap *soap, struct soap_dom_element *parent)
{
    struct soap_dom_element *child = xsoap_create_element(soap);
    if (!child)
        return NULL;
    child->prnt = parent;
    child->next = parent->elts;
    parent->elts = child;
    return child;
}

struct soap_dom_attribute *
xsoap_link_new_attribute(struct soap *soap, struct soap_dom_element *element, const char *name,
                         const char *value)
{
    struct soap_dom_attribute *attribute = xsoap_create_attribute(soap);
    if (!attribute)
        return NULL;
    attribute->name = xsoap_strdup(soap, name);
    attribute->text = xsoap_strdup(soap, value);
    attribute->next = element->atts;
    element->atts = attribute;
    return attribute;
}
