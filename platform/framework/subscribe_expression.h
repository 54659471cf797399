/* What a subscribe expression is made of, shared by the filter parser
 * (filters_parse.cpp), the two kinds of terms it builds (topic_expression.cpp,
 * item_filter.cpp) and the matcher (subscribe_expression.cpp).  Nobody
 * outside libeventfw sees it.
 *
 * An expression is built once, when a subscription is made, on the
 * service's worker thread; from then on it is read only, by the dispatch
 * thread, so it needs no lock.  Everything in it is heap memory owned by
 * the expression.
 */
#ifndef EVENTFW_SUBSCRIBE_EXPRESSION_H
#define EVENTFW_SUBSCRIBE_EXPRESSION_H

#include "eventfw.h"

G_BEGIN_DECLS

struct soap_dom_element;

/* ---- topic expressions (topic_expression.cpp) ------------------------- */

/* One alternative of a topic expression: a topic path of (namespace URI,
 * local name) segments, or the subtree below and including it. */
typedef struct {
    guint n_segments;
    char **uris;   /* interned */
    char **names;  /* owned */
    gboolean subtree;
} topic_path;

/* A TopicExpression: it matches an event whose topic any alternative
 * matches. */
typedef struct {
    GPtrArray *alternatives; /* topic_path* (owned) */
} topic_expression;

typedef enum {
    TOPIC_EXPRESSION_OK = 0,
    TOPIC_EXPRESSION_MALFORMED,     /* not an expression of the dialect */
    TOPIC_EXPRESSION_NOT_SUPPORTED, /* no declaration at or under a topic */
} TopicExpressionStatus;

/* Parses the text of @element (a TopicExpression of the Concrete dialect
 * when @concrete, of the ConcreteSet dialect otherwise), resolving its
 * prefixes with the namespace declarations of @element and its parents.
 * @declared: the topics the device declares, each split by
 * topic_text_split() (GArray*).  On success
 * *@out_expression is set (transfer full); otherwise *@out_description is
 * a text saying what was refused (transfer full). */
TopicExpressionStatus topic_expression_parse(const struct soap_dom_element *element,
                                             gboolean concrete, const GPtrArray *declared,
                                             topic_expression **out_expression,
                                             char **out_description);
void topic_expression_free(topic_expression *expression);

/* A topic text of the framework ("tns1:RuleEngine/CellMotionDetector/Motion")
 * split into segments, prefixes resolved through the framework's
 * namespaces.  The name of a segment points into the text. */
typedef struct {
    const char *uri; /* NULL when the prefix is unbound */
    const char *name;
    gsize name_length;
} topic_text_segment;

/* Returns: (transfer full) a GArray of topic_text_segment, or NULL when
 * @text is no topic path.  The segments borrow from @text. */
GArray *topic_text_split(const char *text);
gboolean topic_expression_matches(const topic_expression *expression, const GArray *topic);

/* ---- message content filters (item_filter.cpp) ------------------------ */

typedef struct item_filter item_filter;

/* Parses the text of @element, a MessageContent of the ItemFilter dialect,
 * resolving its prefixes as topic_expression_parse() does.  Returns: (transfer
 * full) the filter, or NULL with *@out_description (transfer full) set. */
item_filter *item_filter_parse(const struct soap_dom_element *element, char **out_description);
void item_filter_free(item_filter *filter);
gboolean item_filter_matches(const item_filter *filter, const event *event);
/* Whether every item test of @filter could be met by an item of one of
 * @declarations (event*): a test that no declared item can meet makes a
 * filter that never matches what it names.  FALSE with *@out_description
 * (transfer full) naming the first such test. */
gboolean item_filter_names_declared(const item_filter *filter, const GPtrArray *declarations,
                                    char **out_description);

/* ---- namespaces of a parsed request (filters_parse.cpp) --------------- */

/* Returns: (transfer none) the namespace URI that @prefix ("" for the
 * default namespace, or NULL) is bound to at @element, as XML scoping
 * says: the nearest declaration on @element or one of its parents; ""
 * for a default namespace undeclared with xmlns="", NULL when unbound. */
const char *filter_lookup_namespace(const struct soap_dom_element *element, const char *prefix);

/* Returns: (transfer full) @text as a fault's description quotes it: cut
 * short, at a character boundary, when it is long. */
char *filter_quote_text(const char *text);

/* What one Filter may hold.  A subscription keeps its parsed filter for its
 * whole life and matches every event against it on the dispatch thread, so
 * a filter is bounded in children, in the text of each, and in the
 * alternatives of a topic expression. */
#define FILTER_MAX_CHILDREN 32          /* TopicExpression and MessageContent elements */
#define FILTER_MAX_TEXT 16384           /* bytes of one TopicExpression or MessageContent */
#define FILTER_MAX_ALTERNATIVES 256     /* "|"-joined paths of one TopicExpression */

/* ---- the expression (subscribe_expression.cpp) ------------------------ */

struct subscribe_expression {
    GPtrArray *topics;   /* topic_expression* (owned): every one must match */
    GPtrArray *contents; /* item_filter* (owned): every one must match */
    GString *text;       /* the terms as written, for the live view; NULL: none */
};

/* Adds the text of one term to what subscribe_expression_to_text() says. */
void subscribe_expression_note_text(subscribe_expression *expression, const char *kind,
                                    const char *text);

/* @expression: (transfer full) each. */
void subscribe_expression_add_topic(subscribe_expression *expression, topic_expression *topic);
void subscribe_expression_add_content(subscribe_expression *expression, item_filter *content);

G_END_DECLS

#endif
