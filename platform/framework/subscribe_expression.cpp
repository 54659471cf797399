/* Subscribe expressions: what one subscription of a consumer wants to see.
 *
 * An expression made by subscribe_expression_new() matches every event;
 * the filter parser (filters_parse.cpp) makes expressions with topic and
 * message-content terms.
 */
#include "eventfw.h"

struct subscribe_expression {
    int match_all;
};

subscribe_expression *
subscribe_expression_new(void)
{
    subscribe_expression *expression = g_new0(subscribe_expression, 1);
    expression->match_all = 1;
    return expression;
}

void
subscribe_expression_free(subscribe_expression *expression)
{
    g_free(expression);
}

gboolean
subscribe_expression_matches(const subscribe_expression *expression, const event *event)
{
    (void)event;
    return expression == NULL || expression->match_all;
}
