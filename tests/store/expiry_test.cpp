/* Expiry timers, re-arming and finalisation on the default main context,
 * which the test thread iterates as the host's main loop would. */
#include "store_fixture.h"

#include <thread>

using namespace store_test;

namespace {

using ExpiryTest = TableTest;

TEST_F(ExpiryTest, APullPointThatIsNeverPulledEndsAtItsTerminationTime)
{
    DestroyProbe probe;
    std::string id;
    tev_subscription *subscription = add(1, 0, &id);
    tev_subscription_set_push_context(subscription, probe.make_context());

    ASSERT_TRUE(run_until([&] { return probe.freed.load() == 1; }));
    EXPECT_FALSE(is_in_table(id));
    GError *error = NULL;
    EXPECT_EQ(tev_subscriptions_table_attach_pull(table, id.c_str(), 5, NULL, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_NOT_FOUND));
    g_clear_error(&error);
    EXPECT_FALSE(tev_subscriptions_table_renew(table, id.c_str(), time(NULL) + 60, NULL));
}

/* A lifetime that is already over must not turn into a timer of some
 * four billion seconds. */
TEST_F(ExpiryTest, ALifetimeThatIsAlreadyOverEndsAtOnce)
{
    for (int lifetime : {0, -5}) {
        DestroyProbe probe;
        std::string id;
        tev_subscription *subscription = add(lifetime, 0, &id);
        tev_subscription_set_push_context(subscription, probe.make_context());
        ASSERT_TRUE(run_until([&] { return probe.freed.load() == 1; })) << lifetime;
        EXPECT_FALSE(is_in_table(id));
    }
}

TEST_F(ExpiryTest, AnAttachedPullPointIsExtendedInsteadOfEnded)
{
    DestroyProbe probe;
    std::string id;
    add(1, 0, &id);
    GError *error = NULL;
    tev_subscription *reader = tev_subscriptions_table_attach_pull(table, id.c_str(), 60, NULL, &error);
    ASSERT_NE(reader, nullptr);
    tev_subscription_set_push_context(reader, probe.make_context());
    time_t start = time(NULL);

    /* At expiry the termination time moves to a full Timeout from then. */
    ASSERT_TRUE(run_until([&] {
        return tev_subscription_get_termination_time(reader) >= start + 60;
    }));
    run_pending();
    EXPECT_TRUE(is_in_table(id));
    EXPECT_NE(tev_subscription_get_expiry_source_id(reader), 0u); /* re-armed */
    EXPECT_EQ(probe.freed.load(), 0);

    /* Once its reader has gone, Unsubscribe destroys it on the main loop. */
    tev_subscriptions_table_detach(table, reader);
    EXPECT_TRUE(tev_subscriptions_table_remove(table, id.c_str(), NULL));
    EXPECT_TRUE(run_until([&] { return probe.freed.load() == 1; }));
}

TEST_F(ExpiryTest, RenewToAPastTimeExtendsAnAttachedPullPoint)
{
    std::string id;
    add(300, 0, &id);
    GError *error = NULL;
    tev_subscription *reader = tev_subscriptions_table_attach_pull(table, id.c_str(), 60, NULL, &error);
    ASSERT_NE(reader, nullptr);
    time_t start = time(NULL);
    EXPECT_TRUE(tev_subscriptions_table_renew(table, id.c_str(), start - 5, NULL));
    ASSERT_TRUE(run_until([&] {
        return tev_subscription_get_termination_time(reader) >= start + 60;
    }));
    EXPECT_TRUE(is_in_table(id));
    tev_subscriptions_table_detach(table, reader);
}

TEST_F(ExpiryTest, APushSubscriptionEndsAtItsTerminationTimeAndItsSenderDestroysIt)
{
    DestroyProbe probe;
    std::string id;
    tev_subscription *subscription = add(1, 1, &id);
    tev_subscription_set_push_context(subscription, probe.make_context());
    /* Only a pull point's reader keeps it alive; a push sender never does,
     * whatever the record holds. */
    tev_subscription_set_pull_timeout(subscription, 60);

    /* Attached, yet not extended: out of the table, then closed. */
    ASSERT_TRUE(run_until([&] {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
        return tev_subscription_is_closing(subscription) != 0;
    }));
    EXPECT_FALSE(is_in_table(id));
    EXPECT_EQ(probe.freed.load(), 0);

    /* What the push sender does: pop up to the stop item, detach. */
    std::vector<tev_queue_item *> items = drain_queue(subscription);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(tev_queue_item_get_kind(items.back()), TEV_QUEUE_ITEM_STOP);
    free_items(items);
    tev_subscriptions_table_detach(table, subscription);
    EXPECT_EQ(probe.freed.load(), 1);
}

/* A PullMessages waiting on the queue when Unsubscribe comes: it gets what
 * was queued, then wakes at the stop item, and its detach destroys the
 * subscription on the reader's own thread. */
TEST_F(ExpiryTest, UnsubscribeWakesAReaderWaitingOnTheQueue)
{
    DestroyProbe probe;
    std::string topic = declare_plain("Waiting");
    std::string id;
    add(60, 0, &id);
    GError *error = NULL;
    tev_subscription *reader = tev_subscriptions_table_attach_pull(table, id.c_str(), 30, NULL, &error);
    ASSERT_NE(reader, nullptr);
    tev_subscription_set_push_context(reader, probe.make_context());

    std::atomic<int> messages{0}, stopped{0}, timed_out{0}, done{0};
    std::thread pull([&] {
        GAsyncQueue *queue = tev_subscription_get_queue(reader);
        for (;;) {
            auto *item = static_cast<tev_queue_item *>(
                g_async_queue_timeout_pop(queue, 20 * G_USEC_PER_SEC));
            if (!item) {
                timed_out = 1;
                break;
            }
            int kind = tev_queue_item_get_kind(item);
            tev_queue_item_free(item);
            if (kind == TEV_QUEUE_ITEM_STOP) {
                stopped = 1;
                break;
            }
            messages++;
        }
        tev_subscriptions_table_detach(table, reader);
        done = 1;
    });

    raise_plain(topic, 1);
    EXPECT_TRUE(run_until([&] { return messages.load() == 1; }));
    EXPECT_TRUE(tev_subscriptions_table_remove(table, id.c_str(), NULL));
    EXPECT_TRUE(run_until([&] { return done.load() == 1; }, 25000));
    pull.join();

    EXPECT_EQ(stopped.load(), 1);
    EXPECT_EQ(timed_out.load(), 0);
    EXPECT_EQ(messages.load(), 1);
    EXPECT_EQ(probe.freed.load(), 1);
}

/* Unsubscribe and the expiry of the same subscription in one main-loop
 * turn: the expiry finds the id gone, and finalisation runs once. */
TEST_F(ExpiryTest, ExpiryOfASubscriptionAlreadyRemovedFinalisesOnce)
{
    DestroyProbe probe;
    std::string id;
    tev_subscription *subscription = add(1, 0, &id);
    tev_subscription_set_push_context(subscription, probe.make_context());
    g_usleep(2100 * 1000); /* the timer is due, not yet dispatched */
    /* Clients see it gone already; a removal of the table's own still
     * takes it out before its timer runs. */
    EXPECT_FALSE(tev_subscriptions_table_remove(table, id.c_str(), NULL));
    g_mutex_lock(&table->lock);
    EXPECT_TRUE(tev_subscriptions_table_remove_locked(table, id.c_str()));
    g_mutex_unlock(&table->lock);
    ASSERT_TRUE(run_until([&] { return probe.freed.load() != 0; }));
    run_until([] { return false; }, 1500); /* nothing else may run for it */
    EXPECT_EQ(probe.freed.load(), 1);
}

/* From its termination time on a subscription is unknown to every
 * operation, although its whole-second timer has not run yet (the main
 * context is not iterated here); a pull point whose PullMessages waits is
 * extended instead. */
TEST_F(ExpiryTest, OperationsFindNothingFromTheTerminationTimeOn)
{
    std::string pull_id, push_id, waiting_id;
    tev_subscription *pull = add(1, 0, &pull_id);
    add(1, 1, &push_id);
    add(1, 0, &waiting_id);
    g_autoptr(GError) error = NULL;
    tev_subscription *waiting = tev_subscriptions_table_attach_pull(table, waiting_id.c_str(), 0, NULL, &error);
    ASSERT_NE(waiting, nullptr);
    time_t end = tev_subscription_get_termination_time(pull);
    while (time(NULL) < end)
        g_usleep(20 * 1000);

    for (const std::string &id : {pull_id, push_id}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(tev_subscriptions_table_renew(table, id.c_str(), time(NULL) + 60, NULL));
        EXPECT_FALSE(tev_subscriptions_table_set_synchronization_point(table, id.c_str(), NULL));
        EXPECT_EQ(tev_subscriptions_table_attach_pull(table, id.c_str(), 0, NULL, NULL), nullptr);
        EXPECT_FALSE(tev_subscriptions_table_remove(table, id.c_str(), NULL));
    }
    EXPECT_TRUE(tev_subscriptions_table_renew(table, waiting_id.c_str(), time(NULL) + 60, NULL));
    tev_subscriptions_table_detach(table, waiting);
}

} // namespace

namespace {

/* Everything at once, as a busy device sees it: the framework delivers
 * events on its thread, a client pulls, renews and resynchronises on a
 * worker thread, the main loop keeps time, and Unsubscribe ends it all.
 * The sanitizer builds check the locking; here the reader must end and the
 * subscription be destroyed exactly once. */
TEST_F(ExpiryTest, ReadersRenewalsAndEventsRaceWithUnsubscribe)
{
    DestroyProbe probe;
    std::string property = declare_property("Busy");
    std::string plain = declare_plain("BusyPlain");
    std::string id;
    tev_subscription *subscription = add(60, 0, &id);
    tev_subscription_set_push_context(subscription, probe.make_context());
    set_limits("8", "64");

    std::atomic<int> raised{0}, client_done{0}, pulls{0};
    std::thread raiser([&] {
        for (int i = 0; i < 200; i++) {
            raise_property(property, i % 3 ? "a" : "b", i % 2 ? "true" : "false");
            raise_plain(plain, i);
        }
        raised = 1;
    });
    std::thread client([&] {
        for (int round = 0;; round++) {
            GError *error = NULL;
            tev_subscription *reader =
                tev_subscriptions_table_attach_pull(table, id.c_str(), 1, NULL, &error);
            if (!reader) {
                bool gone = g_error_matches(error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_NOT_FOUND);
                g_error_free(error);
                if (gone)
                    break;
                continue;
            }
            pulls++;
            bool stop = false;
            for (int i = 0; i < 5 && !stop; i++) {
                auto *item = static_cast<tev_queue_item *>(
                    g_async_queue_timeout_pop(tev_subscription_get_queue(reader), 2000));
                if (!item)
                    break;
                stop = tev_queue_item_get_kind(item) == TEV_QUEUE_ITEM_STOP;
                if (!stop)
                    tev_queue_item_get_topic(item);
                tev_queue_item_free(item);
            }
            tev_subscription_extend_for_pull(reader);
            tev_subscriptions_table_detach(table, reader); /* may destroy it */
            if (stop)
                break;
            tev_subscriptions_table_renew(table, id.c_str(), time(NULL) + 60, NULL);
            if (round % 7 == 0)
                tev_subscriptions_table_set_synchronization_point(table, id.c_str(), NULL);
        }
        client_done = 1;
    });

    EXPECT_TRUE(run_until([&] { return raised.load() == 1 && pulls.load() > 10; }, 30000));
    EXPECT_TRUE(tev_subscriptions_table_remove(table, id.c_str(), NULL));
    EXPECT_TRUE(run_until([&] { return client_done.load() == 1 && probe.freed.load() == 1; },
                          30000));
    raiser.join();
    client.join();
    EXPECT_EQ(probe.freed.load(), 1);
}

} // namespace
