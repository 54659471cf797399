/* Event intake: the property verdicts, the queue limit that drops the
 * oldest messages, and the warning that says so. */
#include "store_fixture.h"

using namespace store_test;

namespace {

using IntakeTest = TableTest;

std::string
queue_full_warning(const std::string &name, int dropped)
{
    return "notification message queue for subscription '" + name + "' is full, dropping " +
           std::to_string(dropped) + (dropped < 2 ? " message" : " messages");
}

std::vector<int>
markers(const std::vector<tev_queue_item *> &items)
{
    std::vector<int> result;
    for (const tev_queue_item *item : items)
        result.push_back(item_marker(item));
    return result;
}

struct DropCase {
    const char *limit;
    int queued;               /* before the new event */
    int dropped;              /* 0: no warning */
    std::vector<int> survive; /* markers left, oldest first; the new one is 100 */
};

class QueueLimitTest : public TableTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(QueueLimitTest, TheOldestMessagesAreDroppedWithOneWarning)
{
    const DropCase &c = GetParam();
    std::string id;
    tev_subscription *subscription = add(60, 0, &id);
    set_limits("1000", "64");
    for (int i = 0; i < c.queued; i++)
        tev_subscription_event_cb(make_marked_event("tns1:StoreTest/Drop", i), subscription);

    set_limits(c.limit, "64"); /* lowered in the file: read at the next event */
    LogCapture log;
    tev_subscription_event_cb(make_marked_event("tns1:StoreTest/Drop", 100), subscription);

    std::vector<std::string> warnings = log.messages(G_LOG_LEVEL_WARNING);
    if (c.dropped == 0) {
        EXPECT_TRUE(warnings.empty());
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], queue_full_warning(id, c.dropped));
    }
    std::vector<tev_queue_item *> items = drain_queue(subscription);
    EXPECT_EQ(markers(items), c.survive);
    free_items(items);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, QueueLimitTest,
    ::testing::Values(DropCase{"3", 3, 1, {1, 2, 100}}, DropCase{"3", 5, 3, {3, 4, 100}},
                      DropCase{"3", 2, 0, {0, 1, 100}}, DropCase{"1", 1, 1, {100}},
                      DropCase{"0", 0, 0, {100}}, DropCase{"0", 2, 2, {100}},
                      DropCase{"-1", 2, 2, {100}},
                      /* not a number: the default of 64 */
                      DropCase{"lots", 64, 1, [] {
                                   std::vector<int> survive;
                                   for (int i = 1; i < 64; i++)
                                       survive.push_back(i);
                                   survive.push_back(100);
                                   return survive;
                               }()}),
    [](const ::testing::TestParamInfo<DropCase> &info) {
        std::string name = info.param.limit;
        if (name[0] == '-')
            name = "minus" + name.substr(1);
        return "limit_" + name + "_queued_" + std::to_string(info.param.queued);
    });

/* The framework may deliver before the table stored the framework id.  A
 * warning then must not make the id string: it would be made from id 0 and
 * become the table key. */
TEST(IntakeEarlyTest, AWarningBeforeTheIdIsStoredLeavesTheIdUnmade)
{
    set_limits("0", "64");
    tev_subscription *subscription =
        tev_subscription_new(NULL, time(NULL) + 60, subscribe_expression_new(), 0);
    LogCapture log;

    tev_subscription_event_cb(make_marked_event("tns1:StoreTest/Early", 1), subscription);
    tev_subscription_event_cb(make_marked_event("tns1:StoreTest/Early", 2), subscription);
    EXPECT_EQ(tev_subscription_peek_id(subscription), nullptr);

    tev_subscription_set_consumer_subscription_id(subscription, 42);
    tev_subscription_event_cb(make_marked_event("tns1:StoreTest/Early", 3), subscription);
    EXPECT_EQ(tev_subscription_peek_id(subscription), nullptr);

    std::vector<std::string> expected = {queue_full_warning("(new)", 1),
                                         queue_full_warning("42", 1)};
    EXPECT_EQ(log.messages(G_LOG_LEVEL_WARNING), expected);
    EXPECT_STREQ(tev_subscription_get_id(subscription), "42");
    tev_subscription_free(subscription);
}

/* The framework queues the current property states while the table is
 * still adding the subscription, and may deliver them before the table
 * stored the id.  Overflowing warnings then name the subscription by what
 * is known, and the table key is still made from the framework's id. */
TEST_F(IntakeTest, InitialStatesThatOverflowTheQueueDoNotSpoilTheId)
{
    std::string topic = declare_property("Initial");
    for (const char *source : {"a", "b", "c", "d"})
        raise_property(topic, source, "true");
    set_limits("1", "64");
    LogCapture log;

    std::string id;
    tev_subscription *subscription = add(60, 0, &id);
    ASSERT_TRUE(run_until([&] { return log.messages(G_LOG_LEVEL_WARNING).size() == 3; }));

    g_autofree char *expected =
        g_strdup_printf("%d", tev_subscription_get_consumer_subscription_id(subscription));
    EXPECT_EQ(id, expected);
    EXPECT_TRUE(is_in_table(expected));
    for (const std::string &warning : log.messages(G_LOG_LEVEL_WARNING))
        EXPECT_TRUE(warning == queue_full_warning(id, 1) ||
                    warning == queue_full_warning("(new)", 1))
            << warning;
    std::vector<tev_queue_item *> items = drain_queue(subscription);
    EXPECT_EQ(items.size(), 1u);
    free_items(items);
}

/* Through the framework: Initialized on first sight, Changed on a new
 * state, nothing for the same state again (no drop, no warning). */
TEST_F(IntakeTest, PropertyVerdictsDecideWhatIsQueued)
{
    std::string topic = declare_property("Verdicts");
    std::string marker_topic = declare_plain("VerdictsMarker");
    set_limits("3", "64");
    tev_subscription *subscription = add(60);
    LogCapture log;

    raise_property(topic, "a", "true");
    raise_property(topic, "a", "true");
    raise_property(topic, "a", "false");
    raise_plain(marker_topic, 9);

    std::vector<tev_queue_item *> items;
    ASSERT_TRUE(run_until([&] {
        std::vector<tev_queue_item *> more = drain_queue(subscription);
        items.insert(items.end(), more.begin(), more.end());
        return !items.empty() && item_marker(items.back()) == 9;
    }));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->property_operation, TEV_PROPERTY_INITIALIZED);
    EXPECT_EQ(items[1]->property_operation, TEV_PROPERTY_CHANGED);
    EXPECT_EQ(items[2]->property_operation, TEV_PROPERTY_NONE);
    EXPECT_TRUE(log.messages(G_LOG_LEVEL_WARNING).empty());
    free_items(items);
}

TEST_F(IntakeTest, AWithdrawnPropertyIsQueuedAsDeletedAndThenForgotten)
{
    std::string topic = declare_property("Withdrawn");
    tev_subscription *subscription = add(60);
    auto next_item = [&]() -> tev_queue_item * {
        return static_cast<tev_queue_item *>(
            g_async_queue_timeout_pop(tev_subscription_get_queue(subscription), 10 * G_USEC_PER_SEC));
    };

    raise_property(topic, "a", "true");
    tev_queue_item *item = next_item();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->property_operation, TEV_PROPERTY_INITIALIZED);
    tev_queue_item_free(item);

    ASSERT_TRUE(event_framework_withdraw(topic.c_str(), NULL));
    item = next_item();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(tev_queue_item_get_kind(item), TEV_QUEUE_ITEM_MESSAGE);
    EXPECT_EQ(item->property_operation, TEV_PROPERTY_DELETED);
    EXPECT_STREQ(tev_queue_item_get_topic(item), topic.c_str());
    tev_queue_item_free(item);

    /* The same instance with the same state again is new to the subscription. */
    declare_property("Withdrawn");
    raise_property(topic, "a", "true");
    item = next_item();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->property_operation, TEV_PROPERTY_INITIALIZED);
    tev_queue_item_free(item);
}

TEST_F(IntakeTest, ItemsCarryTheProducerReferenceOfTheirSubscription)
{
    event_framework_set_producer_reference("urn:uuid:store-test-producer");
    tev_subscription *with = add(60);
    event_framework_set_producer_reference(NULL);
    tev_subscription *without = add(60);

    for (tev_subscription *subscription : {with, without})
        tev_subscription_event_cb(make_marked_event("tns1:StoreTest/Producer", 1), subscription);
    std::vector<tev_queue_item *> with_items = drain_queue(with);
    std::vector<tev_queue_item *> without_items = drain_queue(without);
    ASSERT_EQ(with_items.size(), 1u);
    ASSERT_EQ(without_items.size(), 1u);
    EXPECT_STREQ(tev_queue_item_get_producer_reference(with_items[0]),
                 "urn:uuid:store-test-producer");
    EXPECT_EQ(tev_queue_item_get_producer_reference(without_items[0]), nullptr);
    free_items(with_items);
    free_items(without_items);
}


/* A burst raised faster than it is dispatched reaches the subscriptions in
 * batches: each queue still holds every message below its limit, in raise
 * order, and above it the newest, with one warning per message dropped. */
struct BurstCase {
    int raised;
    int first_kept; /* marker of the oldest message left */
};

class BurstIntakeTest : public TableTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BurstIntakeTest, EveryQueueKeepsItsNewestMessagesInOrder)
{
    const BurstCase &c = GetParam();
    const int limit = 64, subscriptions = 8;
    std::string topic = declare_plain("Burst");
    set_limits(std::to_string(limit).c_str(), "64");
    std::vector<tev_subscription *> added;
    for (int i = 0; i < subscriptions; i++)
        added.push_back(add(60));
    LogCapture log;

    for (int n = 0; n < c.raised; n++)
        raise_plain(topic, n);
    event_framework_flush();

    std::vector<int> expected;
    for (int n = c.first_kept; n < c.raised; n++)
        expected.push_back(n);
    for (tev_subscription *subscription : added) {
        std::vector<tev_queue_item *> items = drain_queue(subscription);
        EXPECT_EQ(markers(items), expected);
        free_items(items);
    }
    EXPECT_EQ(log.messages(G_LOG_LEVEL_WARNING).size(), size_t(subscriptions * c.first_kept));
}

INSTANTIATE_TEST_SUITE_P(Burst, BurstIntakeTest,
                         ::testing::Values(BurstCase{63, 0}, BurstCase{64, 0}, BurstCase{65, 1},
                                           BurstCase{500, 436}),
                         [](const ::testing::TestParamInfo<BurstCase> &info) {
                             return "raised_" + std::to_string(info.param.raised);
                         });

} // namespace
