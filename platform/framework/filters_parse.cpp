/* The filter parser: turns the WS-BaseNotification Filter of a
 * CreatePullPointSubscription or Subscribe request into a subscribe
 * expression, or refuses it with the WS-BaseNotification fault that says
 * why.
 *
 * A Filter holds any number of TopicExpression and MessageContent
 * elements; an event must satisfy every one of them.  Topic expressions
 * come in the Concrete and ConcreteSet dialects (topic_expression.cpp),
 * message content in the ItemFilter dialect (item_filter.cpp).  Prefixes in
 * their texts resolve with the namespace declarations that were in scope in
 * the request, which the toolkit's Filter deserializer leaves on each child
 * element (platform/host/filter_content.cpp).
 *
 * Called by the event service on the host worker thread of the request.
 * The expression is heap memory handed to the caller; a fault and its
 * detail are allocated in the request context.
 */
#include <string.h>
#include <time.h>

#include "soapH.h"
#include "subscribe_expression.h"
#include "tev/event_namespaces.h"

#define TEV_NS_XML "http://www.w3.org/XML/1998/namespace"

const char *
filter_lookup_namespace(const struct soap_dom_element *element, const char *prefix)
{
    if (!prefix)
        prefix = "";
    if (!strcmp(prefix, "xml"))
        return TEV_NS_XML;
    for (const struct soap_dom_element *e = element; e; e = e->prnt) {
        for (const struct soap_dom_attribute *att = e->atts; att; att = att->next) {
            if (!att->name || strncmp(att->name, "xmlns", 5) != 0)
                continue;
            gboolean match = *prefix ? att->name[5] == ':' && !strcmp(att->name + 6, prefix)
                                     : att->name[5] == '\0';
            if (match)
                return att->text ? att->text : "";
        }
    }
    return NULL;
}

/* A client's text goes back to it in the fault; an expression the size of a
 * request is not worth echoing whole. */
#define QUOTE_LIMIT 120

char *
filter_quote_text(const char *text)
{
    if (!text)
        return g_strdup("");
    if (!g_utf8_validate(text, -1, NULL))
        return g_strdup("(not UTF-8)");
    if (g_utf8_strlen(text, -1) <= QUOTE_LIMIT)
        return g_strdup(text);
    g_autofree char *start = g_utf8_substring(text, 0, QUOTE_LIMIT);
    return g_strconcat(start, "...", NULL);
}

/* The local part of a parsed element's name, which keeps its prefix. */
static const char *
local_name(const struct soap_dom_element *element)
{
    if (!element->name)
        return "";
    const char *colon = strrchr(element->name, ':');
    return colon ? colon + 1 : element->name;
}

static gboolean
is_wsnt(const struct soap_dom_element *element, const char *name)
{
    return element->nstr && !strcmp(element->nstr, TEV_NS_WSNT) &&
           !strcmp(local_name(element), name);
}

/* Returns: (transfer full) the element's Dialect attribute, white space
 * removed at both ends as for any xsd:anyURI, or NULL without one. */
static char *
dialect_of(const struct soap_dom_element *element)
{
    for (const struct soap_dom_attribute *att = element->atts; att; att = att->next)
        if ((!att->nstr || !*att->nstr) && att->name && !strcmp(att->name, "Dialect"))
            return g_strstrip(g_strdup(att->text ? att->text : ""));
    return NULL;
}

/* ---- faults ---------------------------------------------------------------- */

typedef enum {
    FILTER_FAULT_INVALID_FILTER,
    FILTER_FAULT_DIALECT_UNKNOWN,
    FILTER_FAULT_INVALID_TOPIC,
    FILTER_FAULT_TOPIC_NOT_SUPPORTED,
    FILTER_FAULT_INVALID_CONTENT,
} filter_fault;

/* Every fault type of the detail starts with the BaseFault fields. */
template <typename Fault>
static Fault *
base_fault_new(struct soap *soap, const char *description)
{
    Fault *fault = static_cast<Fault *>(soap_malloc(soap, sizeof(Fault)));
    struct _wsrfbf__BaseFaultType_Description *text =
        static_cast<struct _wsrfbf__BaseFaultType_Description *>(soap_malloc(soap, sizeof *text));
    if (!fault || !text)
        return NULL;
    memset(static_cast<void *>(fault), 0, sizeof(Fault));
    memset(static_cast<void *>(text), 0, sizeof *text);
    fault->wsrfbf__Timestamp = time(NULL);
    text->__item = soap_strdup(soap, description);
    fault->__sizeDescription = 1;
    fault->wsrfbf__Description = text;
    return fault;
}

/* Sets a sender fault whose SOAP 1.2 Detail is the one element of @kind,
 * stamped now, with @description.  @unknown: the element an
 * InvalidFilterFault names, or NULL. */
static void
set_filter_fault(struct soap *soap, filter_fault kind, const char *description,
                 const struct soap_dom_element *unknown)
{
    soap_sender_fault(soap, NULL, NULL);
    struct SOAP_ENV__Detail *detail =
        static_cast<struct SOAP_ENV__Detail *>(soap_malloc(soap, sizeof *detail));
    if (!detail || !soap->fault)
        return;
    memset(static_cast<void *>(detail), 0, sizeof *detail);
    switch (kind) {
    case FILTER_FAULT_INVALID_FILTER: {
        auto *fault = base_fault_new<struct wsnt__InvalidFilterFaultType>(soap, description);
        char **names = static_cast<char **>(soap_malloc(soap, sizeof(char *)));
        if (!fault || !names)
            return;
        /* A QName in gSOAP's "URI":local form, which the serializer writes
         * with a prefix it declares. */
        const char *local = unknown ? local_name(unknown) : "Filter";
        const char *uri = unknown ? unknown->nstr : TEV_NS_WSNT;
        g_autofree char *qname =
            uri && *uri ? g_strdup_printf("\"%s\":%s", uri, local) : g_strdup(local);
        names[0] = soap_strdup(soap, qname);
        fault->__sizeUnknownFilter = 1;
        fault->wsnt__UnknownFilter = names;
        detail->wsnt__InvalidFilterFault = fault;
        break;
    }
    case FILTER_FAULT_DIALECT_UNKNOWN:
        detail->wsnt__TopicExpressionDialectUnknownFault =
            base_fault_new<struct wsnt__TopicExpressionDialectUnknownFaultType>(soap, description);
        break;
    case FILTER_FAULT_INVALID_TOPIC:
        detail->wsnt__InvalidTopicExpressionFault =
            base_fault_new<struct wsnt__InvalidTopicExpressionFaultType>(soap, description);
        break;
    case FILTER_FAULT_TOPIC_NOT_SUPPORTED:
        detail->wsnt__TopicNotSupportedFault =
            base_fault_new<struct wsnt__TopicNotSupportedFaultType>(soap, description);
        break;
    case FILTER_FAULT_INVALID_CONTENT:
        detail->wsnt__InvalidMessageContentExpressionFault =
            base_fault_new<struct wsnt__InvalidMessageContentExpressionFaultType>(soap, description);
        break;
    }
    soap->fault->SOAP_ENV__Detail = detail;
}

/* ---- the Filter's children ------------------------------------------------ */

/* The device's declarations, which topic expressions and the items of
 * message contents are checked against, fetched (and their topics split)
 * once per Filter, when the first child that needs them comes. */
typedef struct {
    GPtrArray *events; /* event* (owned): the topics below borrow from them */
    GPtrArray *topics; /* GArray* (owned) of topic_text_segment, one per topic */
} declared_topics;

static const GPtrArray *
declared_topics_get(declared_topics *declared)
{
    if (!declared->events) {
        declared->events = event_framework_list_declarations();
        declared->topics =
            g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(g_array_unref));
        for (guint i = 0; i < declared->events->len; i++) {
            GArray *topic = topic_text_split(
                event_get_topic_text(static_cast<const event *>(g_ptr_array_index(declared->events, i))));
            if (topic)
                g_ptr_array_add(declared->topics, topic);
        }
    }
    return declared->topics;
}

/* Returns: (transfer none) the declarations themselves (event*). */
static const GPtrArray *
declared_topics_get_events(declared_topics *declared)
{
    declared_topics_get(declared);
    return declared->events;
}

static void
declared_topics_clear(declared_topics *declared)
{
    g_clear_pointer(&declared->topics, g_ptr_array_unref);
    g_clear_pointer(&declared->events, g_ptr_array_unref);
}

/* Adds the term of one Filter child to @expression; FALSE with the fault
 * set when the child is refused. */
static gboolean
add_child(struct soap *soap, subscribe_expression *expression,
          const struct soap_dom_element *child, declared_topics *declared)
{
    g_autofree char *dialect = dialect_of(child);
    g_autofree char *description = NULL;

    if (is_wsnt(child, "TopicExpression")) {
        gboolean concrete = g_strcmp0(dialect, TEV_URI_DIALECT_CONCRETE) == 0;
        if (!concrete && g_strcmp0(dialect, TEV_URI_DIALECT_CONCRETE_SET) != 0) {
            g_autofree char *quoted = filter_quote_text(dialect);
            description = dialect
                ? g_strdup_printf("the TopicExpression dialect \"%s\" is not supported; the "
                                  "device supports %s and %s", quoted,
                                  TEV_URI_DIALECT_CONCRETE_SET, TEV_URI_DIALECT_CONCRETE)
                : g_strdup("the TopicExpression has no Dialect");
            set_filter_fault(soap, FILTER_FAULT_DIALECT_UNKNOWN, description, NULL);
            return FALSE;
        }
        topic_expression *topic = NULL;
        switch (topic_expression_parse(child, concrete, declared_topics_get(declared), &topic,
                                       &description)) {
        case TOPIC_EXPRESSION_OK:
            subscribe_expression_add_topic(expression, topic);
            subscribe_expression_note_text(expression, "topic", child->text);
            return TRUE;
        case TOPIC_EXPRESSION_MALFORMED:
            set_filter_fault(soap, FILTER_FAULT_INVALID_TOPIC, description, NULL);
            return FALSE;
        case TOPIC_EXPRESSION_NOT_SUPPORTED:
            set_filter_fault(soap, FILTER_FAULT_TOPIC_NOT_SUPPORTED, description, NULL);
            return FALSE;
        }
        return FALSE;
    }

    if (is_wsnt(child, "MessageContent")) {
        if (g_strcmp0(dialect, TEV_URI_FILTER_ITEM) != 0) {
            g_autofree char *quoted = filter_quote_text(dialect);
            description = dialect
                ? g_strdup_printf("the MessageContent dialect \"%s\" is not supported; the "
                                  "device supports %s", quoted, TEV_URI_FILTER_ITEM)
                : g_strdup("the MessageContent has no Dialect");
            set_filter_fault(soap, FILTER_FAULT_INVALID_FILTER, description, child);
            return FALSE;
        }
        if (child->text && strlen(child->text) > FILTER_MAX_TEXT) {
            description = g_strdup_printf("the MessageContent is longer than the %d bytes the "
                                          "device accepts", FILTER_MAX_TEXT);
            set_filter_fault(soap, FILTER_FAULT_INVALID_CONTENT, description, NULL);
            return FALSE;
        }
        item_filter *content = item_filter_parse(child, &description);
        if (!content) {
            set_filter_fault(soap, FILTER_FAULT_INVALID_CONTENT, description, NULL);
            return FALSE;
        }
        /* A test of an item no declared event carries could never match:
         * refused as a topic no declaration has is. */
        if (!item_filter_names_declared(content, declared_topics_get_events(declared), &description)) {
            item_filter_free(content);
            set_filter_fault(soap, FILTER_FAULT_INVALID_CONTENT, description, NULL);
            return FALSE;
        }
        subscribe_expression_add_content(expression, content);
        subscribe_expression_note_text(expression, "content", child->text);
        return TRUE;
    }

    g_autofree char *uri = filter_quote_text(child->nstr);
    g_autofree char *name = filter_quote_text(local_name(child));
    description = g_strdup_printf("the filter element %s%s%s%s is not supported",
                                  *uri ? "{" : "", uri, *uri ? "}" : "", name);
    set_filter_fault(soap, FILTER_FAULT_INVALID_FILTER, description, child);
    return FALSE;
}

int
wsevent_filters_parse(struct soap *soap, struct wsnt__FilterType *filter,
                      subscribe_expression **out_expression)
{
    g_return_val_if_fail(soap != NULL, 0);
    g_return_val_if_fail(out_expression != NULL, 0);

    if (filter && filter->__size > FILTER_MAX_CHILDREN) {
        g_autofree char *description = g_strdup_printf(
            "the Filter holds %d expressions; the device accepts at most %d", filter->__size,
            FILTER_MAX_CHILDREN);
        set_filter_fault(soap, FILTER_FAULT_INVALID_FILTER, description, NULL);
        return 0;
    }
    subscribe_expression *expression = subscribe_expression_new();
    declared_topics declared = {};
    for (int i = 0; filter && filter->__any && i < filter->__size; i++) {
        if (!add_child(soap, expression, &filter->__any[i], &declared)) {
            declared_topics_clear(&declared);
            subscribe_expression_free(expression);
            return 0;
        }
    }
    declared_topics_clear(&declared);
    *out_expression = expression;
    return 1;
}
