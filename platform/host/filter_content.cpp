/* The serializer of one child of a WS-BaseNotification Filter
 * (wsnt__FilterContent, a DOM element): what the generated code of
 * wsnt__FilterType calls for each TopicExpression, MessageContent or other
 * element of a Filter.
 *
 * Topic and content expressions carry namespace prefixes in their text
 * ("tns1:RuleEngine//.", "boolean(//tt:SimpleItem[...])").  The DOM parser
 * keeps the xmlns attributes written on the element and its descendants,
 * but the bindings an ancestor made (the Filter, the request element, the
 * Envelope) are gone once parsing is over.  So while the element's start
 * tag is being read, with gSOAP's namespace stack still holding everything
 * in scope, the bindings the element does not make itself are copied onto
 * it as xmlns attributes: the parsed element then resolves every prefix as
 * the request did, on its own, and writes itself out the same way.
 *
 * Called by gSOAP on the thread that parses the request; everything is
 * allocated in that request's context.
 */
#include <stdio.h>
#include <string.h>

#include "soapH.h"

/* Non-zero when @elt carries the declaration of @prefix ("" for the
 * default namespace) as an attribute of its own. */
static int
declares_prefix(const struct soap_dom_element *elt, const char *prefix)
{
    for (const struct soap_dom_attribute *att = elt->atts; att; att = att->next) {
        if (!att->name || strncmp(att->name, "xmlns", 5) != 0)
            continue;
        if (*prefix ? att->name[5] == ':' && !strcmp(att->name + 6, prefix) : !att->name[5])
            return 1;
    }
    return 0;
}

/* The URI of a namespace stack entry, as gSOAP itself resolves it: the
 * namespace table's URI for an entry that matched the table, the parsed
 * text otherwise ("" for an undeclared default namespace). */
static const char *
nlist_uri(const struct soap *soap, const struct soap_nlist *np)
{
    if (np->index >= 0 && soap->local_namespaces)
        return soap->local_namespaces[np->index].ns;
    return np->ns ? np->ns : "";
}

/* One binding in scope at a start tag, copied into the context. */
struct scope_binding {
    struct scope_binding *next;
    char *prefix; /* "" for the default namespace */
    char *uri;
};

/* Returns: (transfer none, in the context) the bindings in scope now,
 * innermost first, each prefix once: an inner binding hides an outer one.
 * The stack entries themselves are freed as their elements end, so they
 * are copied. */
static struct scope_binding *
copy_scope(struct soap *soap)
{
    struct scope_binding *head = NULL;
    struct scope_binding **tail = &head;
    for (const struct soap_nlist *np = soap->nlist; np; np = np->next) {
        int hidden = 0;
        for (const struct soap_nlist *inner = soap->nlist; inner != np; inner = inner->next)
            if (!strcmp(inner->id, np->id)) {
                hidden = 1;
                break;
            }
        if (hidden)
            continue;
        struct scope_binding *binding =
            static_cast<struct scope_binding *>(soap_malloc(soap, sizeof *binding));
        if (!binding)
            break;
        binding->next = NULL;
        binding->prefix = soap_strdup(soap, np->id);
        binding->uri = soap_strdup(soap, nlist_uri(soap, np));
        *tail = binding;
        tail = &binding->next;
    }
    return head;
}

/* Appends to @elt an xmlns attribute for every binding of @scope that the
 * element does not make itself. */
static void
add_scope(struct soap *soap, struct soap_dom_element *elt, const struct scope_binding *scope)
{
    struct soap_dom_attribute **tail = &elt->atts;
    while (*tail)
        tail = &(*tail)->next;
    for (; scope; scope = scope->next) {
        if (!scope->prefix || !scope->uri || declares_prefix(elt, scope->prefix))
            continue;
        size_t size = strlen(scope->prefix) + sizeof "xmlns:";
        char *name = static_cast<char *>(soap_malloc(soap, size));
        struct soap_dom_attribute *att = soap_att_new(soap, NULL, NULL);
        if (!att || !name)
            return;
        snprintf(name, size, *scope->prefix ? "xmlns:%s" : "xmlns", scope->prefix);
        att->name = name;
        att->text = scope->uri;
        *tail = att;
        tail = &att->next;
    }
}

void
soap_default_wsnt__FilterContent(struct soap *soap, struct soap_dom_element *a)
{
    soap_default_xsd__anyType(soap, a);
}

void
soap_serialize_wsnt__FilterContent(struct soap *soap, const struct soap_dom_element *a)
{
    soap_serialize_xsd__anyType(soap, a);
}

int
soap_out_wsnt__FilterContent(struct soap *soap, const char *tag, int id,
                             const struct soap_dom_element *a, const char *type)
{
    return soap_out_xsd__anyType(soap, tag, id, a, type);
}

struct soap_dom_element *
soap_in_wsnt__FilterContent(struct soap *soap, const char *tag, struct soap_dom_element *a,
                            const char *type)
{
    /* The generated caller has peeked at the start tag already, so the
     * stack holds the element's own bindings and all of its ancestors'. */
    if (soap_peek_element(soap))
        return soap_in_xsd__anyType(soap, tag, a, type);
    const struct scope_binding *scope = copy_scope(soap);
    struct soap_dom_element *elt = soap_in_xsd__anyType(soap, tag, a, type);
    if (elt)
        add_scope(soap, elt, scope);
    return elt;
}
