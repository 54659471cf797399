/* Message content filters of the ItemFilter dialect: the boolean subset of
 * XPath 1.0 that tests the SimpleItem and ElementItem elements of an event
 * message, whichever of Source, Key and Data holds them:
 *
 *   Expression ::= BoolExpr | Expression "and" Expression
 *                | Expression "or" Expression | "(" Expression ")"
 *                | "not" "(" Expression ")"
 *   BoolExpr   ::= "boolean" "(" PathExpr ")"
 *   PathExpr   ::= "//" Prefix? ("SimpleItem" | "ElementItem") "[" AttrExpr "]"
 *   AttrExpr   ::= AttrComp | AttrExpr "and" AttrExpr | AttrExpr "or" AttrExpr
 *                | "(" AttrExpr ")" | "not" "(" AttrExpr ")"
 *   AttrComp   ::= ("@Name" | "@Value") "=" Literal
 *
 * "and" binds tighter than "or", both associate to the left, literals take
 * either quote, and white space may stand between any two tokens, all as in
 * XPath.  As XPath also allows, a PathExpr may stand without "boolean(...)"
 * and may carry several predicates; clients also write it without the "//"
 * ("tt:ElementItem[@Name=...]"), which is taken to mean the same.  The
 * prefix must be bound, in the request, to the ONVIF schema namespace.
 *
 * The text is parsed once, on the service's worker thread that handles the
 * subscribe request, into a small tree; the dispatch thread evaluates the
 * tree against each event's keys.  A key is an item of the message when it
 * carries a group tag (onvif-source, onvif-key, onvif-data), an ElementItem
 * when it carries onvif-element and a SimpleItem otherwise.
 */
#include <string.h>

#include "stdsoap2.h"
#include "subscribe_expression.h"
#include "tev/event_namespaces.h"
#include "tev/xml_name.h"

/* Nesting and length beyond these are refused rather than parsed: the
 * tree is walked recursively, on the worker thread when it is freed and on
 * the dispatch thread for every event, so a hostile filter must not make it
 * deep enough to exhaust a stack. */
#define MAX_DEPTH 64
#define MAX_TERMS 256

typedef enum {
    NODE_AND,
    NODE_OR,
    NODE_NOT,
    NODE_ITEM,     /* an item of the kind that satisfies the predicate below */
    NODE_NAME_IS,  /* @Name = text */
    NODE_VALUE_IS, /* @Value = text */
} node_kind;

typedef struct node node;
struct node {
    node_kind kind;
    node *left;          /* operand; the predicate of NODE_ITEM */
    node *right;         /* second operand of AND and OR */
    gboolean element;    /* NODE_ITEM: ElementItem rather than SimpleItem */
    char *text;          /* NODE_NAME_IS, NODE_VALUE_IS */
};

struct item_filter {
    node *root;
};

static void
node_free(node *n)
{
    if (!n)
        return;
    node_free(n->left);
    node_free(n->right);
    g_free(n->text);
    g_free(n);
}

static node *
node_new(node_kind kind, node *left, node *right)
{
    node *n = g_new0(node, 1);
    n->kind = kind;
    n->left = left;
    n->right = right;
    return n;
}

void
item_filter_free(item_filter *filter)
{
    if (!filter)
        return;
    g_clear_pointer(&filter->root, node_free);
    g_free(filter);
}

/* ---- matching ------------------------------------------------------------- */

static gboolean
key_in_message(const event *event, int index)
{
    return event_has_tag_at(event, index, "onvif-source") ||
           event_has_tag_at(event, index, "onvif-key") ||
           event_has_tag_at(event, index, "onvif-data");
}

/* The predicate @n for key @index, an ElementItem when @element. */
static gboolean
predicate_holds(const node *n, const event *event, int index, gboolean element)
{
    switch (n->kind) {
    case NODE_AND:
        return predicate_holds(n->left, event, index, element) &&
               predicate_holds(n->right, event, index, element);
    case NODE_OR:
        return predicate_holds(n->left, event, index, element) ||
               predicate_holds(n->right, event, index, element);
    case NODE_NOT:
        return !predicate_holds(n->left, event, index, element);
    case NODE_NAME_IS:
        return g_strcmp0(event_get_key_at(event, index), n->text) == 0;
    case NODE_VALUE_IS: {
        /* An ElementItem has no Value attribute. */
        const char *value = element ? NULL : event_get_value_at(event, index);
        return value && strcmp(value, n->text) == 0;
    }
    case NODE_ITEM:
        break;
    }
    return FALSE;
}

static gboolean
node_holds(const node *n, const event *event)
{
    switch (n->kind) {
    case NODE_AND:
        return node_holds(n->left, event) && node_holds(n->right, event);
    case NODE_OR:
        return node_holds(n->left, event) || node_holds(n->right, event);
    case NODE_NOT:
        return !node_holds(n->left, event);
    case NODE_ITEM: {
        int count = event_get_key_count(event);
        for (int i = 0; i < count; i++) {
            if (!key_in_message(event, i))
                continue;
            gboolean element = event_has_tag_at(event, i, "onvif-element") != 0;
            if (element == n->element && predicate_holds(n->left, event, i, element))
                return TRUE;
        }
        return FALSE;
    }
    case NODE_NAME_IS:
    case NODE_VALUE_IS:
        break;
    }
    return FALSE;
}

gboolean
item_filter_matches(const item_filter *filter, const event *event)
{
    return node_holds(filter->root, event);
}

/* ---- items no declaration carries ----------------------------------------- */

/* What a predicate is for a declared key whose value is not known yet: a
 * @Value comparison may go either way, a @Name comparison is decided. */
typedef enum {
    MAY_NOT,
    MAY_EITHER,
    MAY_SURELY,
} maybe;

static maybe
predicate_may_hold(const node *n, const event *declaration, int index, gboolean element)
{
    switch (n->kind) {
    case NODE_AND: {
        maybe left = predicate_may_hold(n->left, declaration, index, element);
        maybe right = predicate_may_hold(n->right, declaration, index, element);
        return left < right ? left : right;
    }
    case NODE_OR: {
        maybe left = predicate_may_hold(n->left, declaration, index, element);
        maybe right = predicate_may_hold(n->right, declaration, index, element);
        return left > right ? left : right;
    }
    case NODE_NOT:
        return static_cast<maybe>(MAY_SURELY - predicate_may_hold(n->left, declaration, index, element));
    case NODE_NAME_IS:
        return g_strcmp0(event_get_key_at(declaration, index), n->text) == 0 ? MAY_SURELY : MAY_NOT;
    case NODE_VALUE_IS:
        /* An ElementItem has no Value attribute. */
        return element ? MAY_NOT : MAY_EITHER;
    case NODE_ITEM:
        break;
    }
    return MAY_NOT;
}

static gboolean
item_may_exist(const node *item, const GPtrArray *declarations)
{
    for (guint d = 0; d < declarations->len; d++) {
        const event *declaration = static_cast<const event *>(g_ptr_array_index(declarations, d));
        for (int i = 0; i < event_get_key_count(declaration); i++) {
            if (!key_in_message(declaration, i) ||
                event_has_tag_at(declaration, i, "onvif-element") != item->element)
                continue;
            if (predicate_may_hold(item->left, declaration, i, item->element) != MAY_NOT)
                return TRUE;
        }
    }
    return FALSE;
}

/* The first name a predicate compares with, or NULL. */
static const char *
predicate_name(const node *n)
{
    if (!n)
        return NULL;
    if (n->kind == NODE_NAME_IS)
        return n->text;
    const char *name = predicate_name(n->left);
    return name ? name : predicate_name(n->right);
}

/* Returns: (transfer none) the first item test no declaration can meet. */
static const node *
first_undeclared_item(const node *n, const GPtrArray *declarations)
{
    if (!n)
        return NULL;
    if (n->kind == NODE_ITEM)
        return item_may_exist(n, declarations) ? NULL : n;
    if (n->kind != NODE_AND && n->kind != NODE_OR && n->kind != NODE_NOT)
        return NULL;
    const node *found = first_undeclared_item(n->left, declarations);
    return found ? found : first_undeclared_item(n->right, declarations);
}

gboolean
item_filter_names_declared(const item_filter *filter, const GPtrArray *declarations,
                           char **out_description)
{
    const node *item = first_undeclared_item(filter->root, declarations);
    if (!item)
        return TRUE;
    const char *kind = item->element ? "ElementItem" : "SimpleItem";
    const char *name = predicate_name(item->left);
    if (name) {
        g_autofree char *quoted = filter_quote_text(name);
        *out_description = g_strdup_printf("the MessageContent tests a %s named \"%s\", which no "
                                           "declared event carries", kind, quoted);
    } else {
        *out_description = g_strdup_printf("the MessageContent tests a %s that no declared event "
                                           "carries", kind);
    }
    return FALSE;
}

/* ---- parsing ----------------------------------------------------------------- */

typedef enum {
    TOKEN_END,
    TOKEN_LPAREN,
    TOKEN_RPAREN,
    TOKEN_LBRACKET,
    TOKEN_RBRACKET,
    TOKEN_EQUALS,
    TOKEN_DESCENDANT, /* "//" */
    TOKEN_ATTRIBUTE,  /* "@" name */
    TOKEN_NAME,       /* a name or QName */
    TOKEN_LITERAL,
    TOKEN_INVALID,
} token_kind;

typedef struct {
    const struct soap_dom_element *element; /* for the namespaces in scope */
    const char *text;
    const char *p;         /* after the current token */
    token_kind kind;       /* of the current token */
    const char *start;     /* of the current token */
    gsize length;          /* of the current token */
    char *error;           /* owned; the first error */
    int depth;             /* of parentheses and not() */
    int terms;             /* attribute comparisons and item tests so far */
} parser;

/* Reads the next token into the parser. */
static void
next_token(parser *ps)
{
    while (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\r' || *ps->p == '\n')
        ps->p++;
    ps->start = ps->p;
    const char *p = ps->p;
    switch (*p) {
    case '\0':
        ps->kind = TOKEN_END;
        break;
    case '(':
        ps->kind = TOKEN_LPAREN, p++;
        break;
    case ')':
        ps->kind = TOKEN_RPAREN, p++;
        break;
    case '[':
        ps->kind = TOKEN_LBRACKET, p++;
        break;
    case ']':
        ps->kind = TOKEN_RBRACKET, p++;
        break;
    case '=':
        ps->kind = TOKEN_EQUALS, p++;
        break;
    case '/':
        if (p[1] == '/')
            ps->kind = TOKEN_DESCENDANT, p += 2;
        else
            ps->kind = TOKEN_INVALID, p++;
        break;
    case '"':
    case '\'': {
        const char *end = strchr(p + 1, *p);
        if (end)
            ps->kind = TOKEN_LITERAL, p = end + 1;
        else
            ps->kind = TOKEN_INVALID, p += strlen(p);
        break;
    }
    case '@':
        p++;
        if (!xml_is_name_char(*p, TRUE)) {
            ps->kind = TOKEN_INVALID;
            break;
        }
        while (xml_is_name_char(*p, FALSE))
            p++;
        ps->kind = TOKEN_ATTRIBUTE;
        break;
    default:
        if (!xml_is_name_char(*p, TRUE)) {
            ps->kind = TOKEN_INVALID, p++;
            break;
        }
        while (xml_is_name_char(*p, FALSE))
            p++;
        if (*p == ':' && xml_is_name_char(p[1], TRUE)) {
            p++;
            while (xml_is_name_char(*p, FALSE))
                p++;
        }
        ps->kind = TOKEN_NAME;
        break;
    }
    ps->p = p;
    ps->length = p - ps->start;
}

static gboolean
token_is(const parser *ps, token_kind kind, const char *text)
{
    return ps->kind == kind && strlen(text) == ps->length &&
           strncmp(ps->start, text, ps->length) == 0;
}

/* Records the first error, with where it was found; returns NULL. */
static node *
fail(parser *ps, const char *what)
{
    if (!ps->error) {
        if (ps->kind == TOKEN_END) {
            ps->error = g_strdup_printf("%s at the end", what);
        } else {
            g_autofree char *token = g_strndup(ps->start, ps->length);
            g_autofree char *quoted = filter_quote_text(token);
            ps->error = g_strdup_printf("%s at \"%s\" (offset %d)", what, quoted,
                                        int(ps->start - ps->text));
        }
    }
    return NULL;
}

static gboolean
expect(parser *ps, token_kind kind, const char *what)
{
    if (ps->kind != kind) {
        fail(ps, what);
        return FALSE;
    }
    next_token(ps);
    return TRUE;
}

typedef node *(*primary_parser)(parser *ps);

/* operand (("and" | "or") operand)*, "and" first: the binary operators of
 * both levels, over @primary. */
static node *
parse_and(parser *ps, primary_parser primary)
{
    node *left = primary(ps);
    while (left && token_is(ps, TOKEN_NAME, "and")) {
        next_token(ps);
        node *right = primary(ps);
        if (!right) {
            node_free(left);
            return NULL;
        }
        left = node_new(NODE_AND, left, right);
    }
    return left;
}

static node *
parse_or(parser *ps, primary_parser primary)
{
    if (++ps->depth > MAX_DEPTH) {
        ps->depth--;
        return fail(ps, "nesting too deep");
    }
    node *left = parse_and(ps, primary);
    while (left && token_is(ps, TOKEN_NAME, "or")) {
        next_token(ps);
        node *right = parse_and(ps, primary);
        if (!right) {
            node_free(left);
            left = NULL;
            break;
        }
        left = node_new(NODE_OR, left, right);
    }
    ps->depth--;
    return left;
}

/* "(" inner ")" after "not" or on its own. */
static node *
parse_group(parser *ps, primary_parser primary)
{
    if (!expect(ps, TOKEN_LPAREN, "\"(\" expected"))
        return NULL;
    node *inner = parse_or(ps, primary);
    if (inner && !expect(ps, TOKEN_RPAREN, "\")\" expected")) {
        node_free(inner);
        return NULL;
    }
    return inner;
}

static node *
parse_attribute_primary(parser *ps)
{
    if (token_is(ps, TOKEN_NAME, "not")) {
        next_token(ps);
        node *inner = parse_group(ps, parse_attribute_primary);
        return inner ? node_new(NODE_NOT, inner, NULL) : NULL;
    }
    if (ps->kind == TOKEN_LPAREN)
        return parse_group(ps, parse_attribute_primary);
    if (++ps->terms > MAX_TERMS)
        return fail(ps, "too many terms");
    node_kind kind;
    if (token_is(ps, TOKEN_ATTRIBUTE, "@Name"))
        kind = NODE_NAME_IS;
    else if (token_is(ps, TOKEN_ATTRIBUTE, "@Value"))
        kind = NODE_VALUE_IS;
    else
        return fail(ps, "@Name or @Value expected");
    next_token(ps);
    if (!expect(ps, TOKEN_EQUALS, "\"=\" expected"))
        return NULL;
    if (ps->kind != TOKEN_LITERAL)
        return fail(ps, "a quoted string expected");
    node *n = node_new(kind, NULL, NULL);
    n->text = g_strndup(ps->start + 1, ps->length - 2);
    next_token(ps);
    return n;
}

/* "//"? Prefix? ("SimpleItem" | "ElementItem") ("[" AttrExpr "]")+ */
static node *
parse_path(parser *ps)
{
    if (ps->kind == TOKEN_DESCENDANT)
        next_token(ps);
    else if (ps->kind != TOKEN_NAME)
        return fail(ps, "\"//\" expected");
    if (++ps->terms > MAX_TERMS)
        return fail(ps, "too many terms");
    if (ps->kind != TOKEN_NAME)
        return fail(ps, "SimpleItem or ElementItem expected");
    const char *colon = static_cast<const char *>(memchr(ps->start, ':', ps->length));
    const char *local = colon ? colon + 1 : ps->start;
    gsize local_length = ps->length - (local - ps->start);
    gboolean element;
    if (local_length == strlen("SimpleItem") && !strncmp(local, "SimpleItem", local_length))
        element = FALSE;
    else if (local_length == strlen("ElementItem") && !strncmp(local, "ElementItem", local_length))
        element = TRUE;
    else
        return fail(ps, "SimpleItem or ElementItem expected");
    if (colon) {
        g_autofree char *prefix = g_strndup(ps->start, colon - ps->start);
        const char *uri = filter_lookup_namespace(ps->element, prefix);
        if (!uri || !*uri)
            return fail(ps, "unbound namespace prefix");
        if (strcmp(uri, TEV_NS_TT) != 0)
            return fail(ps, "prefix not bound to the ONVIF schema namespace " TEV_NS_TT);
    }
    next_token(ps);
    node *predicate = NULL;
    do {
        if (!expect(ps, TOKEN_LBRACKET, "\"[\" expected")) {
            node_free(predicate);
            return NULL;
        }
        node *next = parse_or(ps, parse_attribute_primary);
        if (!next || !expect(ps, TOKEN_RBRACKET, "\"]\" expected")) {
            node_free(next);
            node_free(predicate);
            return NULL;
        }
        predicate = predicate ? node_new(NODE_AND, predicate, next) : next;
    } while (ps->kind == TOKEN_LBRACKET);
    node *item = node_new(NODE_ITEM, predicate, NULL);
    item->element = element;
    return item;
}

static node *
parse_primary(parser *ps)
{
    if (token_is(ps, TOKEN_NAME, "not")) {
        next_token(ps);
        node *inner = parse_group(ps, parse_primary);
        return inner ? node_new(NODE_NOT, inner, NULL) : NULL;
    }
    if (token_is(ps, TOKEN_NAME, "boolean")) {
        next_token(ps);
        if (!expect(ps, TOKEN_LPAREN, "\"(\" expected"))
            return NULL;
        node *path = parse_path(ps);
        if (path && !expect(ps, TOKEN_RPAREN, "\")\" expected")) {
            node_free(path);
            return NULL;
        }
        return path;
    }
    if (ps->kind == TOKEN_LPAREN)
        return parse_group(ps, parse_primary);
    if (ps->kind == TOKEN_DESCENDANT || ps->kind == TOKEN_NAME)
        return parse_path(ps);
    return fail(ps, "boolean(...), not(...) or \"(\" expected");
}

item_filter *
item_filter_parse(const struct soap_dom_element *element, char **out_description)
{
    const char *text = element->text ? element->text : "";
    parser ps = {};
    ps.element = element;
    ps.text = text;
    ps.p = text;
    next_token(&ps);
    node *root = NULL;
    if (element->elts) {
        ps.error = g_strdup("it holds elements");
    } else if (ps.kind == TOKEN_END) {
        ps.error = g_strdup("it is empty");
    } else {
        root = parse_or(&ps, parse_primary);
        if (root && ps.kind != TOKEN_END) {
            fail(&ps, "end of expression expected");
            g_clear_pointer(&root, node_free);
        }
    }
    if (!root) {
        g_autofree char *trimmed = g_strstrip(g_strdup(text));
        g_autofree char *quoted = filter_quote_text(trimmed);
        *out_description = g_strdup_printf(
            "the MessageContent \"%s\" is no expression of the ItemFilter dialect: %s", quoted,
            ps.error ? ps.error : "not understood");
        g_free(ps.error);
        return NULL;
    }
    item_filter *filter = g_new0(item_filter, 1);
    filter->root = root;
    return filter;
}
