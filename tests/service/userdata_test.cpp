/* The record that lends the table to the operations and hands the last
 * push subscription back to the host. */
#include <gtest/gtest.h>

#include "eventfw.h"
#include "frame_support.h"
#include "tev/service.h"

using namespace tev_test;

namespace {

TEST(Userdata, HoldsTheTableAndTheLastSubscriptionAndLeavesBothOnFree)
{
    event_framework_init();
    LimitsFile limits;
    tev_subscriptions_table *table = tev_subscriptions_table_new();
    ASSERT_NE(table, nullptr);

    tev_userdata *userdata = tev_userdata_new(table);
    EXPECT_EQ(tev_userdata_get_table(userdata), table);
    EXPECT_EQ(tev_userdata_get_subscription(userdata), nullptr);

    char *first_id = NULL;
    char *second_id = NULL;
    tev_subscription *first = NULL;
    tev_subscription *second = NULL;
    /* Pull subscriptions: a push one would wait for its sender to end it. */
    ASSERT_TRUE(tev_subscriptions_table_add(table, subscribe_expression_new(), 60, &first_id,
                                            &first, 0, NULL));
    tev_userdata_set_subscription(userdata, first);
    ASSERT_TRUE(tev_subscriptions_table_add(table, subscribe_expression_new(), 60, &second_id,
                                            &second, 0, NULL));
    tev_userdata_set_subscription(userdata, second);
    EXPECT_EQ(tev_userdata_get_subscription(userdata), second);

    tev_userdata_free(userdata);

    /* The table and its subscriptions outlive the record. */
    EXPECT_TRUE(tev_subscriptions_table_remove(table, first_id, NULL));
    EXPECT_TRUE(tev_subscriptions_table_remove(table, second_id, NULL));
    g_free(first_id);
    g_free(second_id);
    /* Removal finishes on the main loop, which the table must outlive. */
    while (g_main_context_iteration(NULL, FALSE)) {
    }
    tev_subscriptions_table_free(table);
}

} // namespace
