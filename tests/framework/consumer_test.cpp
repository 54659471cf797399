/* Consumers: delivery on the dispatch thread, the state handed to new
 * subscriptions and on refresh, withdrawal notifications, ids, and the
 * guarantee that no callback runs once unsubscribe has returned. */
#include <atomic>
#include <thread>

#include "framework_fixture.h"
#include "tev/uris.h"

namespace {

const char *const alarm_topic = "tns1:VideoSource/MotionAlarm";

class Consumer : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        event_framework_add_namespace("tnsorlan", TEV_VENDOR_TOPIC_NS);
        declare(alarm_topic, true, {"VideoSource tt:ReferenceToken"}, {"State xsd:boolean"});
        declare("tnsorlan:Device/Tamper", false, {"VideoSource tt:ReferenceToken"}, {"Reason xsd:string"});
    }
    static std::string alarm(const char *source, const char *state)
    {
        return raise(alarm_topic, {{"VideoSource", source}, {"State", state}});
    }
};

TEST_F(Consumer, EventsReachEverySubscriptionOnTheDispatchThread)
{
    Collector &a = collector();
    Collector &b = collector();
    subscribe(a);
    subscribe(b);
    ASSERT_EQ(alarm("VS_1", "true"), "");
    ASSERT_EQ(raise("tnsorlan:Device/Tamper", {{"VideoSource", "VS_1"}, {"Reason", "opened"}}), "");
    event_framework_flush();
    for (Collector *c : {&a, &b}) {
        std::vector<Seen> events = c->events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].topic, alarm_topic);
        EXPECT_EQ(events[1].topic, "tnsorlan:Device/Tamper");
        EXPECT_NE(events[0].thread, g_thread_self());
        EXPECT_EQ(events[0].thread, events[1].thread);
    }
    EXPECT_EQ(a.events()[0].thread, b.events()[0].thread); // one dispatch thread
}

TEST_F(Consumer, IdsAreUniquePositiveAndNotReusedAtOnce)
{
    Collector &c = collector();
    int first = subscribe(c);
    int second = subscribe(c);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, 0);
    EXPECT_NE(first, second);
    event_consumer_unsubscribe(consumer_, first, 0);
    int third = subscribe(c);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    // Unknown ids are ignored.
    event_consumer_unsubscribe(consumer_, 12345, 0);
    event_consumer_refresh(consumer_, 12345, 0);
}

/* A subscriber that holds a lock its callback needs while it subscribes,
 * as the service's table does: the state must come later, from the
 * dispatch thread. */
struct LockedSubscriber {
    GMutex lock;
    std::atomic<int> delivered{0};
    std::atomic<bool> on_caller_thread{false};
    GThread *caller = nullptr;

    static void cb(event *e, void *user_data)
    {
        auto *self = static_cast<LockedSubscriber *>(user_data);
        if (g_thread_self() == self->caller)
            self->on_caller_thread = true;
        g_mutex_lock(&self->lock);
        self->delivered++;
        g_mutex_unlock(&self->lock);
        event_free(e);
    }
};

TEST_F(Consumer, SubscribeQueuesCurrentStatesForTheDispatchThread)
{
    ASSERT_EQ(alarm("VS_1", "true"), "");
    ASSERT_EQ(alarm("VS_2", "false"), "");
    ASSERT_EQ(raise("tnsorlan:Device/Tamper", {{"VideoSource", "VS_1"}, {"Reason", "opened"}}), "");

    LockedSubscriber subscriber;
    g_mutex_init(&subscriber.lock);
    subscriber.caller = g_thread_self();
    g_mutex_lock(&subscriber.lock);
    int id = event_consumer_subscribe_full(consumer_, everything_, LockedSubscriber::cb, NULL, &subscriber);
    event_consumer_refresh(consumer_, id, 0);
    g_mutex_unlock(&subscriber.lock);
    event_framework_flush();

    EXPECT_FALSE(subscriber.on_caller_thread);
    // Two property states, twice (subscribe and refresh); the non-property
    // event raised before the subscription is not repeated.
    EXPECT_EQ(subscriber.delivered, 4);
    event_consumer_unsubscribe(consumer_, id, 0);
    g_mutex_clear(&subscriber.lock);
}

TEST_F(Consumer, StateThenLaterEventsInOrder)
{
    ASSERT_EQ(alarm("VS_1", "true"), "");
    Collector &c = collector();
    subscribe(c);
    ASSERT_EQ(alarm("VS_1", "false"), "");
    event_framework_flush();
    std::vector<Seen> events = c.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].values.at("State"), "true");
    EXPECT_EQ(events[1].values.at("State"), "false");
}

TEST_F(Consumer, WithdrawalNotifiesEachSubscriptionOfTheInstancesItHad)
{
    Collector &early = collector();
    subscribe(early);
    ASSERT_EQ(alarm("VS_1", "true"), "");
    ASSERT_EQ(alarm("VS_2", "false"), "");
    ASSERT_EQ(alarm("VS_1", "false"), "");
    Collector &late = collector(); // gets both from the state
    subscribe(late);
    event_framework_flush();

    ASSERT_TRUE(event_framework_withdraw(alarm_topic, NULL));
    Collector &after = collector(); // made after the withdrawal: nothing
    subscribe(after);
    event_framework_flush();

    for (Collector *c : {&early, &late}) {
        std::vector<Seen> withdrawn = c->withdrawn();
        ASSERT_EQ(withdrawn.size(), 2u);
        EXPECT_EQ(withdrawn[0].topic, alarm_topic);
        EXPECT_EQ(withdrawn[0].values.at("VideoSource"), "VS_1");
        EXPECT_EQ(withdrawn[1].values.at("VideoSource"), "VS_2");
        EXPECT_TRUE(withdrawn[0].property);
        // The Deleted message is made from it and names the instance.
        std::vector<event_notification *> notifications = c->take_notifications();
        g_autoptr(event) deleted = event_declaration_generate_event(notification_get_declaration(notifications[1]));
        ASSERT_EQ(event_get_key_count(deleted), 1);
        EXPECT_STREQ(event_get_key_at(deleted, 0), "VideoSource");
        EXPECT_STREQ(event_get_value_at(deleted, 0), "VS_2");
        for (event_notification *n : notifications)
            notification_free(n);
    }
    EXPECT_TRUE(after.withdrawn().empty());
    EXPECT_TRUE(after.events().empty());
    EXPECT_FALSE(event_framework_is_declared(alarm_topic));
    EXPECT_NE(raise(alarm_topic, {{"VideoSource", "VS_1"}, {"State", "true"}}), "");
}

TEST_F(Consumer, WithdrawingANonPropertyNotifiesNobody)
{
    Collector &c = collector();
    subscribe(c);
    ASSERT_EQ(raise("tnsorlan:Device/Tamper", {{"VideoSource", "VS_1"}, {"Reason", "opened"}}), "");
    ASSERT_TRUE(event_framework_withdraw("tnsorlan:Device/Tamper", NULL));
    event_framework_flush();
    EXPECT_EQ(c.events().size(), 1u);
    EXPECT_TRUE(c.withdrawn().empty());
}

TEST_F(Consumer, RedeclaringWithOtherItemsWithdrawsTheOldInstances)
{
    Collector &c = collector();
    subscribe(c);
    ASSERT_EQ(alarm("VS_1", "true"), "");
    event_framework_flush();
    // Same items: nothing happens.
    declare(alarm_topic, true, {"VideoSource tt:ReferenceToken"}, {"State xsd:boolean"});
    event_framework_flush();
    EXPECT_TRUE(c.withdrawn().empty());
    // Other items: the old instance is gone.
    declare(alarm_topic, true, {"VideoSource tt:ReferenceToken"}, {"State xsd:boolean", "Level xsd:int"});
    event_framework_flush();
    ASSERT_EQ(c.withdrawn().size(), 1u);
    EXPECT_EQ(c.withdrawn()[0].values.at("VideoSource"), "VS_1");
    Collector &fresh = collector();
    subscribe(fresh);
    event_framework_flush();
    EXPECT_TRUE(fresh.events().empty());
}

/* The callback sleeps inside; unsubscribe, called from another thread
 * meanwhile, must return only after the callback left, and nothing may be
 * delivered to the id afterwards. */
struct SlowSubscriber {
    GMutex lock;
    GCond cond;
    bool inside = false;
    std::atomic<bool> unsubscribed{false};
    std::atomic<int> after_unsubscribe{0};
    std::atomic<int> calls{0};
    std::atomic<bool> left{false};

    static void cb(event *e, void *user_data)
    {
        auto *self = static_cast<SlowSubscriber *>(user_data);
        if (self->unsubscribed)
            self->after_unsubscribe++;
        if (self->calls++ == 0) {
            g_mutex_lock(&self->lock);
            self->inside = true;
            g_cond_broadcast(&self->cond);
            g_mutex_unlock(&self->lock);
            g_usleep(200 * 1000);
            self->left = true;
        }
        event_free(e);
    }
};

TEST_F(Consumer, UnsubscribeWaitsForTheRunningCallbackAndEndsDelivery)
{
    SlowSubscriber subscriber;
    g_mutex_init(&subscriber.lock);
    g_cond_init(&subscriber.cond);
    int id = event_consumer_subscribe_full(consumer_, everything_, SlowSubscriber::cb, NULL, &subscriber);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(alarm("VS_1", i % 2 ? "true" : "false"), "");

    g_mutex_lock(&subscriber.lock);
    while (!subscriber.inside)
        g_cond_wait(&subscriber.cond, &subscriber.lock);
    g_mutex_unlock(&subscriber.lock);

    bool left_when_returned = false;
    std::thread unsubscriber([&] {
        event_consumer_unsubscribe(consumer_, id, 0);
        left_when_returned = subscriber.left;
        subscriber.unsubscribed = true;
    });
    unsubscriber.join();
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(alarm("VS_2", i % 2 ? "true" : "false"), "");
    event_consumer_refresh(consumer_, id, 0);
    event_framework_flush();

    EXPECT_TRUE(left_when_returned);
    EXPECT_EQ(subscriber.after_unsubscribe, 0);
    g_cond_clear(&subscriber.cond);
    g_mutex_clear(&subscriber.lock);
}

/* A callback of one subscription blocks (the fixture's Gate) until another
 * subscription is unsubscribed: that unsubscribe must not wait for it. */
TEST_F(Consumer, UnsubscribeDoesNotWaitForAnotherSubscriptionsCallback)
{
    Gate gate;
    int blocking = event_consumer_subscribe_full(consumer_, everything_, Gate::event_cb, NULL, &gate);
    Collector &c = collector();
    int other = subscribe(c);
    ASSERT_EQ(alarm("VS_1", "true"), "");

    gate.wait_entered();
    event_consumer_unsubscribe(consumer_, other, 0); // the callback of "blocking" is still inside
    gate.open();
    event_framework_flush();
    event_consumer_unsubscribe(consumer_, blocking, 0);

    EXPECT_FALSE(gate.timed_out());
}

/* Many raises from several threads while subscriptions come and go: every
 * callback that runs belongs to a subscription that is still subscribed. */
struct Guarded {
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};

    static void cb(event *e, void *user_data)
    {
        auto *self = static_cast<Guarded *>(user_data);
        if (self->gone)
            self->late++;
        event_free(e);
    }
};

TEST_F(Consumer, NoCallbackAfterUnsubscribeUnderLoad)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 3; t++)
        raisers.emplace_back([&, t] {
            std::string source = "VS_" + std::to_string(t);
            for (int i = 0; !stop && i < 5000; i++)
                alarm(source.c_str(), i % 2 ? "true" : "false");
        });
    std::deque<Guarded> subscribers;
    for (int round = 0; round < 200; round++) {
        Guarded &g = subscribers.emplace_back();
        int id = event_consumer_subscribe_full(consumer_, everything_, Guarded::cb, NULL, &g);
        if (round % 3 == 0)
            event_consumer_refresh(consumer_, id, 0);
        g_thread_yield();
        event_consumer_unsubscribe(consumer_, id, 0);
        g.gone = true;
    }
    stop = true;
    for (std::thread &t : raisers)
        t.join();
    event_framework_flush();
    int late = 0;
    for (const Guarded &g : subscribers)
        late += g.late;
    EXPECT_EQ(late, 0);
}

} // namespace
