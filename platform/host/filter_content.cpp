/* The serializer of one child of a WS-BaseNotification Filter
 * (wsnt__FilterContent, a DOM element): what the generated code of
 * wsnt__FilterType calls for each TopicExpression, MessageContent or other
 * element of a Filter.
 *
 * Topic and content expressions carry namespace prefixes in their text
 * ("tns1:RuleEngine//.", "boolean(//tt:SimpleItem[...])").  The DOM parser
 * keeps the xmlns attributes written on the element and its descendants,
 * but the bindings an ancestor made (the Filter, the request element, the
 * Envelope) are not in the tree.  So when the element has been parsed, and
 * gSOAP's namespace stack still holds its ancestors' bindings, the bindings
 * of the prefixes its text uses, and of the default namespace, are copied
 * onto it as xmlns attributes, unless it makes them itself: the parsed
 * element then resolves those prefixes as the request did, on its own, and
 * writes itself out the same way.  Only the prefixes the text uses are
 * copied, so that a request declaring many namespaces costs no more than
 * its size per Filter child.
 *
 * Called by gSOAP on the thread that parses the request; everything is
 * allocated in that request's context.
 */
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "soapH.h"
#include "tev/xml_name.h"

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

/* Adds to @used every prefix of a QName in @text: a name directly followed
 * by ":" and the start of another name.  Taking one too many (a colon in a
 * quoted value) only copies a binding the text does not need. */
static void
collect_prefixes(GHashTable *used, const char *text)
{
    for (const char *p = text; p && *p;) {
        if (!xml_is_name_char(*p, TRUE)) {
            p++;
            continue;
        }
        const char *start = p;
        while (xml_is_name_char(*p, FALSE))
            p++;
        if (*p == ':' && xml_is_name_char(p[1], TRUE))
            g_hash_table_add(used, g_strndup(start, p - start));
    }
}

static void
collect_subtree(GHashTable *used, const struct soap_dom_element *elt)
{
    for (; elt; elt = elt->next) {
        collect_prefixes(used, elt->text);
        collect_subtree(used, elt->elts);
    }
}

/* Appends to @elt an xmlns attribute for each prefix its text uses, and
 * for the default namespace, that one of its ancestors binds (@scope, the
 * namespace stack innermost first) and the element does not bind itself.
 * The innermost binding of a prefix is the one in force. */
static void
add_scope(struct soap *soap, struct soap_dom_element *elt, const struct soap_nlist *scope)
{
    g_autoptr(GHashTable) used = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    g_hash_table_add(used, g_strdup(""));
    collect_prefixes(used, elt->text);
    collect_subtree(used, elt->elts);

    struct soap_dom_attribute **tail = &elt->atts;
    while (*tail)
        tail = &(*tail)->next;
    for (const struct soap_nlist *np = scope; np && g_hash_table_size(used) > 0; np = np->next) {
        /* Removed once found: outer bindings of the prefix are hidden. */
        if (!g_hash_table_remove(used, np->id) || declares_prefix(elt, np->id))
            continue;
        size_t size = strlen(np->id) + sizeof "xmlns:";
        char *name = static_cast<char *>(soap_malloc(soap, size));
        struct soap_dom_attribute *att = soap_att_new(soap, NULL, NULL);
        if (!att || !name)
            return;
        snprintf(name, size, *np->id ? "xmlns:%s" : "xmlns", np->id);
        att->name = name;
        att->text = soap_strdup(soap, nlist_uri(soap, np));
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
    /* Once the element has ended, the stack holds exactly the bindings of
     * its ancestors: its own are popped, and kept in the tree as its
     * attributes. */
    struct soap_dom_element *elt = soap_in_xsd__anyType(soap, tag, a, type);
    if (elt)
        add_scope(soap, elt, soap->nlist);
    return elt;
}
