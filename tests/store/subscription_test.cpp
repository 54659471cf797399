/* The subscription record and its queue items, without a table. */
#include "store_fixture.h"

using namespace store_test;

namespace {

tev_subscription *
new_detached_subscription(time_t termination_time)
{
    return tev_subscription_new(NULL, termination_time, subscribe_expression_new(), 0);
}

struct IdCase {
    int framework_id;
    const char *text;
};

class SubscriptionIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(SubscriptionIdTest, IsTheDecimalTextOfTheFrameworkIdAndNeverChanges)
{
    tev_subscription *subscription = new_detached_subscription(time(NULL) + 60);
    EXPECT_EQ(tev_subscription_peek_id(subscription), nullptr);
    tev_subscription_set_consumer_subscription_id(subscription, GetParam().framework_id);

    const char *first = tev_subscription_get_id(subscription);
    EXPECT_STREQ(first, GetParam().text);
    EXPECT_EQ(tev_subscription_get_id(subscription), first);
    EXPECT_EQ(tev_subscription_peek_id(subscription), first);
    tev_subscription_free(subscription);
}

INSTANTIATE_TEST_SUITE_P(Ids, SubscriptionIdTest,
                         ::testing::Values(IdCase{17, "17"}, IdCase{-3, "-3"},
                                           IdCase{2147483647, "2147483647"}));

TEST(SubscriptionTest, ExtendForPullRaisesAPastTerminationTimeToNowPlusTimeout)
{
    struct {
        int pull_timeout;
        time_t offset; /* of the termination time from now */
        time_t expected_min, expected_max; /* of the result, from now */
    } cases[] = {
        {0, -100, 0, 1},        /* in the past: moved to now */
        {30, 10, 30, 31},       /* earlier than now + timeout: raised */
        {30, 100000, 100000, 100000}, /* far future: unchanged */
        {0, 5, 5, 5},
    };
    for (const auto &c : cases) {
        time_t now = time(NULL);
        tev_subscription *subscription = new_detached_subscription(now + c.offset);
        tev_subscription_set_pull_timeout(subscription, c.pull_timeout);
        time_t result = tev_subscription_extend_for_pull(subscription);
        EXPECT_GE(result, now + c.expected_min) << "timeout " << c.pull_timeout;
        EXPECT_LE(result, now + c.expected_max + 1) << "timeout " << c.pull_timeout;
        EXPECT_EQ(tev_subscription_get_termination_time(subscription), result);
        tev_subscription_free(subscription);
    }
}

TEST(SubscriptionTest, FreeReleasesQueuedItemsAndThePushContext)
{
    DestroyProbe probe;
    tev_subscription *subscription = new_detached_subscription(time(NULL) + 60);
    tev_subscription_set_push_context(subscription, probe.make_context());
    for (int i = 0; i < 3; i++) {
        event *e = make_marked_event("tns1:StoreTest/Free", i);
        g_async_queue_push(tev_subscription_get_queue(subscription),
                           tev_queue_item_new_message(e, TEV_PROPERTY_NONE, NULL));
        event_free(e);
    }
    g_async_queue_push(tev_subscription_get_queue(subscription), tev_queue_item_new_stop());

    tev_subscription_free(subscription); /* leaks show under the sanitizer builds */
    EXPECT_EQ(probe.freed.load(), 1);
}

TEST(QueueItemTest, MessageItemOwnsCopiesOfEventAndProducerReference)
{
    event *e = make_marked_event("tns1:StoreTest/Item", 7);
    char reference[] = "urn:uuid:producer";
    tev_queue_item *item = tev_queue_item_new_message(e, TEV_PROPERTY_CHANGED, reference);
    event_free(e); /* the caller's event is its own */
    reference[0] = 'X';

    EXPECT_EQ(tev_queue_item_get_kind(item), TEV_QUEUE_ITEM_MESSAGE);
    EXPECT_EQ(item->property_operation, TEV_PROPERTY_CHANGED);
    EXPECT_EQ(item_marker(item), 7);
    EXPECT_STREQ(tev_queue_item_get_producer_reference(item), "urn:uuid:producer");
    EXPECT_EQ(item->topic, nullptr); /* made only when asked for */
    tev_queue_item_free(item);

    e = make_marked_event("tns1:StoreTest/Item", 8);
    item = tev_queue_item_new_message(e, TEV_PROPERTY_NONE, NULL);
    event_free(e);
    EXPECT_EQ(tev_queue_item_get_producer_reference(item), nullptr);
    tev_queue_item_free(item);
}

TEST(QueueItemTest, TopicIsMadeOnceAndKeptInTheItem)
{
    event *e = make_marked_event("tns1:StoreTest/Topic", 1);
    tev_queue_item *item = tev_queue_item_new_message(e, TEV_PROPERTY_NONE, NULL);
    g_autofree char *expected = wse_event_get_topic(e);
    event_free(e);

    const char *first = tev_queue_item_get_topic(item);
    EXPECT_STREQ(first, expected);
    EXPECT_EQ(tev_queue_item_get_topic(item), first);
    tev_queue_item_free(item);
}

} // namespace
