/* The consumer context of a push subscription: a long-lived SOAP context
 * aimed at the consumer, carrying the WS-Addressing header of every Notify
 * (To, Action and each reference parameter marked IsReferenceParameter).
 *
 * Subscribe makes it on its worker thread before the push sender can run;
 * the sender only copies it, one copy per message; tev_subscription_free()
 * releases it.  Everything it holds lives in the context itself, so it does
 * not depend on the Subscribe request's memory.
 */
#include <string.h>

#include "tev/frame.h"
#include "tev/host.h"
#include "tev/push.h"
#include "tev/uris.h"

void
tev_copy_dom_element(struct soap *context, const struct soap_dom_element *source,
                     struct soap_dom_element *target)
{
    /* The DOM element has C++ constructors but plain pointer members. */
    memset(static_cast<void *>(target), 0, sizeof *target);
    target->soap = context;
    if (source->nstr)
        target->nstr = xsoap_strdup(context, source->nstr);
    target->name = xsoap_strdup(context, source->name);
    if (source->text)
        target->text = xsoap_strdup(context, source->text);

    struct soap_dom_attribute **next_attribute = &target->atts;
    for (const struct soap_dom_attribute *a = source->atts; a; a = a->next) {
        struct soap_dom_attribute *copy =
            static_cast<struct soap_dom_attribute *>(soap_malloc(context, sizeof *copy));
        memset(static_cast<void *>(copy), 0, sizeof *copy);
        if (a->nstr)
            copy->nstr = xsoap_strdup(context, a->nstr);
        copy->name = xsoap_strdup(context, a->name);
        if (a->text)
            copy->text = xsoap_strdup(context, a->text);
        *next_attribute = copy;
        next_attribute = &copy->next;
    }

    struct soap_dom_element **next_child = &target->elts;
    for (const struct soap_dom_element *child = source->elts; child; child = child->next) {
        struct soap_dom_element *copy =
            static_cast<struct soap_dom_element *>(soap_malloc(context, sizeof *copy));
        tev_copy_dom_element(context, child, copy);
        *next_child = copy;
        next_child = &copy->next;
    }
}

/* True for a WS-Addressing 1.0 IsReferenceParameter attribute (parsed names
 * keep their prefix). */
static bool
tev_is_reference_parameter_mark(const struct soap_dom_attribute *attribute)
{
    if (!attribute->nstr || !attribute->name || strcmp(attribute->nstr, TEV_NS_WSA5) != 0)
        return false;
    const char *colon = strchr(attribute->name, ':');
    return strcmp(colon ? colon + 1 : attribute->name, "IsReferenceParameter") == 0;
}

struct soap *
tev_make_consumer_context(const struct wsa5__EndpointReferenceType *consumer_reference)
{
    struct soap *context = xsoap_new();
    if (!context)
        return NULL;
    soap_set_version(context, 2);
    /* The table is static and outlives the context. */
    soap_set_namespaces(context, tev_push_namespaces);

    struct SOAP_ENV__Header *header =
        static_cast<struct SOAP_ENV__Header *>(xsoap_malloc0(context, sizeof *header));
    context->header = header;
    header->wsa5__Action = xsoap_strdup(context, TEV_ACTION_NOTIFY);
    header->wsa5__To = xsoap_strdup(context, consumer_reference->Address);

    const struct wsa5__ReferenceParametersType *parameters = consumer_reference->ReferenceParameters;
    if (!parameters || parameters->__size <= 0)
        return context;

    header->__size = parameters->__size;
    /* Not zeroed: every slot is filled whole by the copy. */
    header->__any = static_cast<struct soap_dom_element *>(
        xsoap_malloc(context, sizeof *header->__any * (size_t)parameters->__size));
    for (int i = 0; i < header->__size; i++) {
        struct soap_dom_element *block = &header->__any[i];
        tev_copy_dom_element(context, &parameters->__any[i], block);

        /* A mark the client put on the parameter itself would be written
         * twice next to ours, and an element with a duplicate attribute is
         * not well-formed XML: every Notify would be rejected. */
        for (struct soap_dom_attribute **a = &block->atts; *a;) {
            if (tev_is_reference_parameter_mark(*a))
                *a = (*a)->next;
            else
                a = &(*a)->next;
        }

        /* WS-Addressing 1.0 marks every reference parameter written as a
         * header block; the mark goes in front of the client's attributes. */
        struct soap_dom_attribute *mark =
            static_cast<struct soap_dom_attribute *>(xsoap_malloc0(context, sizeof *mark));
        mark->nstr = xsoap_strdup(context, TEV_NS_WSA5);
        mark->name = xsoap_strdup(context, "IsReferenceParameter");
        mark->text = xsoap_strdup(context, "true");
        mark->next = block->atts;
        block->atts = mark;
    }
    return context;
}

/* Returns: (transfer none) the consumer's address, or NULL for a context
 * without a header. */
const char *
tev_consumer_context_get_endpoint(struct soap *context)
{
    return context->header ? context->header->wsa5__To : NULL;
}

void
tev_consumer_context_free(struct soap *context)
{
    soap_end(context);
    soap_free(context);
}
