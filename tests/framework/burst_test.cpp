/* Dispatch under a burst: what queues up while the dispatch thread is busy
 * is delivered in batches, subscription by subscription.  Each
 * subscription must still see exactly what it would see one item at a
 * time, in queue order; unsubscribing in the middle of a batch ends its
 * callbacks at once; a flush waits for everything queued before it. */
#include <atomic>
#include <set>
#include <thread>

#include "framework_fixture.h"
#include "tev/uris.h"

namespace {

const char *const alarm_topic = "tns1:VideoSource/MotionAlarm";
const char *const tamper_topic = "tnsorlan:Device/Tamper";

std::string
alarm_line(const std::string &source, const std::string &state)
{
    return "event " + std::string(alarm_topic) + " State=" + state + " VideoSource=" + source;
}

std::string
tamper_line(const std::string &reason)
{
    return "event " + std::string(tamper_topic) + " Reason=" + reason + " VideoSource=VS_1";
}

std::string
withdrawn_line(const std::string &source)
{
    return "withdrawn " + std::string(alarm_topic) + " State=(none) VideoSource=" + source;
}

class Burst : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        event_framework_add_namespace("tnsorlan", TEV_VENDOR_TOPIC_NS);
        declare_alarm();
        declare(tamper_topic, false, {"VideoSource tt:ReferenceToken"}, {"Reason xsd:string"});
    }
    static void declare_alarm()
    {
        declare(alarm_topic, true, {"VideoSource tt:ReferenceToken"}, {"State xsd:boolean"});
    }
    static void tamper(const std::string &reason)
    {
        ASSERT_EQ(raise(tamper_topic, {{"VideoSource", "VS_1"}, {"Reason", reason}}), "");
    }
    int subscribe_gate(Gate &gate)
    {
        return event_consumer_subscribe_full(consumer_, everything_, Gate::event_cb, NULL, &gate);
    }
};

/* ---- order under a burst ------------------------------------------------ */

enum class Op { Alarm, Tamper, Withdraw, Subscribe, Refresh, Unsubscribe };

struct Step {
    Op op;
    const char *arg;   /* a source, a reason, or whom: "early", "late" (this round's), "previous" */
    const char *value; /* an alarm's state */
};

/* One round of the burst.  Each round makes a "late" subscription and ends
 * the previous round's if that one was odd, so that subscriptions start
 * and end inside the burst and half of them see it to its end. */
const Step round_steps[] = {
    {Op::Alarm, "VS_1", "true"},
    {Op::Tamper, "opened", nullptr},
    {Op::Subscribe, "late", nullptr},
    {Op::Alarm, "VS_2", "false"},
    {Op::Refresh, "early", nullptr},
    {Op::Alarm, "VS_1", "false"},
    {Op::Withdraw, nullptr, nullptr}, /* and declared again at once */
    {Op::Alarm, "VS_3", "true"},
    {Op::Refresh, "late", nullptr},
    {Op::Unsubscribe, "previous", nullptr},
    {Op::Alarm, "VS_3", "false"},
    {Op::Tamper, "closed", nullptr},
};
const int rounds = 12; /* well over one batch of items */

/* What each subscription must receive, worked out step by step beside the
 * framework: the current states, who has seen which instance. */
struct Expected {
    struct Subscription {
        Collector *collector = nullptr;
        int id = 0;
        bool live = true;
        std::vector<std::string> lines;
        std::set<std::string> seen; /* instances delivered and not withdrawn */
    };
    std::vector<std::pair<std::string, std::string>> states; /* source, state; first raise first */
    std::map<std::string, Subscription> subscriptions;

    void add(const std::string &name, Collector *collector, int id)
    {
        Subscription &s = subscriptions[name];
        s.collector = collector;
        s.id = id;
        deliver_states(s);
    }
    void deliver_states(Subscription &s)
    {
        for (const auto &state : states) {
            s.lines.push_back(alarm_line(state.first, state.second));
            s.seen.insert(state.first);
        }
    }
    void alarm(const std::string &source, const std::string &state)
    {
        bool found = false;
        for (auto &current : states)
            if (current.first == source) {
                current.second = state;
                found = true;
            }
        if (!found)
            states.emplace_back(source, state);
        for (auto &entry : subscriptions)
            if (entry.second.live) {
                entry.second.lines.push_back(alarm_line(source, state));
                entry.second.seen.insert(source);
            }
    }
    void tamper(const std::string &reason)
    {
        for (auto &entry : subscriptions)
            if (entry.second.live)
                entry.second.lines.push_back(tamper_line(reason));
    }
    void withdraw()
    {
        for (const auto &state : states)
            for (auto &entry : subscriptions)
                if (entry.second.live && entry.second.seen.erase(state.first))
                    entry.second.lines.push_back(withdrawn_line(state.first));
        states.clear();
    }
};

class BurstOrder : public Burst, public ::testing::WithParamInterface<bool> {};

TEST_P(BurstOrder, EachSubscriptionGetsItsItemsInQueueOrder)
{
    const bool held = GetParam(); /* the burst waits behind a held callback */
    Gate gate;
    int gate_id = held ? subscribe_gate(gate) : 0;
    Expected expected;
    for (const char *name : {"early", "steady"}) {
        Collector &c = collector();
        expected.add(name, &c, subscribe(c));
    }
    tamper("trigger");
    expected.tamper("trigger");
    if (held)
        gate.wait_entered();

    for (int r = 0; r < rounds; r++) {
        std::string late = "late" + std::to_string(r);
        std::string previous = "late" + std::to_string(r - 1);
        for (const Step &step : round_steps) {
            std::string who = !step.arg ? "" : step.arg == std::string("late") ? late
                                           : step.arg == std::string("previous") ? previous
                                                                                 : step.arg;
            switch (step.op) {
            case Op::Alarm:
                ASSERT_EQ(raise(alarm_topic, {{"VideoSource", step.arg}, {"State", step.value}}), "");
                expected.alarm(step.arg, step.value);
                break;
            case Op::Tamper:
                tamper(step.arg);
                expected.tamper(step.arg);
                break;
            case Op::Withdraw:
                ASSERT_TRUE(event_framework_withdraw(alarm_topic, NULL));
                expected.withdraw();
                declare_alarm();
                break;
            case Op::Subscribe: {
                Collector &c = collector();
                expected.add(who, &c, subscribe(c));
                break;
            }
            case Op::Refresh:
                event_consumer_refresh(consumer_, expected.subscriptions.at(who).id, 0);
                expected.deliver_states(expected.subscriptions.at(who));
                break;
            case Op::Unsubscribe:
                if (r % 2 == 0 && expected.subscriptions.count(who)) {
                    event_consumer_unsubscribe(consumer_, expected.subscriptions.at(who).id, 0);
                    expected.subscriptions.at(who).live = false;
                }
                break;
            }
        }
    }
    if (held)
        gate.open();
    event_framework_flush();
    if (held)
        event_consumer_unsubscribe(consumer_, gate_id, 0);

    /* One unsubscribed meanwhile gets what was delivered before it
     * returned: a beginning of its lines, in order. */
    for (const auto &entry : expected.subscriptions) {
        SCOPED_TRACE(entry.first);
        std::vector<std::string> got = entry.second.collector->log();
        if (entry.second.live) {
            EXPECT_EQ(got, entry.second.lines);
            continue;
        }
        ASSERT_LE(got.size(), entry.second.lines.size());
        EXPECT_EQ(got, std::vector<std::string>(entry.second.lines.begin(), entry.second.lines.begin() + got.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatch, BurstOrder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "queued_behind_a_held_callback" : "raised_while_dispatching";
                         });

/* ---- unsubscribe in the middle of a batch -------------------------------- */

/* A subscription that counts callbacks made after its unsubscribe returned. */
struct Victim {
    Collector collector;
    int id = 0;
    event_consumer *consumer = nullptr;
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};

    static void event_cb(event *e, void *user_data)
    {
        auto *self = static_cast<Victim *>(user_data);
        if (self->gone)
            self->late++;
        Collector::event_cb(e, &self->collector);
    }
};

enum class Unsubscriber { AnotherThread, AnotherSubscriptionsCallback };

/* Its callback, at the "kill" event, unsubscribes the victims itself or
 * holds the dispatch thread while the test thread does. */
struct Killer {
    Unsubscriber how;
    std::deque<Victim> *victims;
    GMutex lock;
    GCond cond;
    bool inside = false;
    bool done = false;

    static void event_cb(event *e, void *user_data)
    {
        auto *self = static_cast<Killer *>(user_data);
        Seen seen = seen_of(e);
        event_free(e);
        if (seen.values["Reason"] != "kill")
            return;
        if (self->how == Unsubscriber::AnotherSubscriptionsCallback) {
            for (Victim &v : *self->victims) {
                event_consumer_unsubscribe(v.consumer, v.id, 0);
                v.gone = true;
            }
            return;
        }
        g_mutex_lock(&self->lock);
        self->inside = true;
        g_cond_broadcast(&self->cond);
        gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
        while (!self->done)
            if (!g_cond_wait_until(&self->cond, &self->lock, deadline))
                break;
        g_mutex_unlock(&self->lock);
    }
};

class UnsubscribeMidBatch : public Burst, public ::testing::WithParamInterface<Unsubscriber> {};

TEST_P(UnsubscribeMidBatch, NoCallbackAfterItReturned)
{
    Gate gate;
    int gate_id = subscribe_gate(gate);
    /* Victims in a consumer made later (whose subscriptions come first in
     * a batch) and beside the killer, so that some are handed the batch
     * before the killer's callback and some after it. */
    event_consumer *other = event_consumer_new("other");
    std::deque<Victim> victims;
    Killer killer{GetParam(), &victims, {}, {}};
    g_mutex_init(&killer.lock);
    g_cond_init(&killer.cond);
    auto add_victims = [&](event_consumer *consumer, int count) {
        for (int i = 0; i < count; i++) {
            Victim &v = victims.emplace_back();
            v.consumer = consumer;
            v.id = event_consumer_subscribe_full(consumer, everything_, Victim::event_cb, NULL, &v);
        }
    };
    add_victims(other, 4);
    add_victims(consumer_, 4);
    int killer_id = event_consumer_subscribe_full(consumer_, everything_, Killer::event_cb, NULL, &killer);
    add_victims(consumer_, 4);

    std::vector<std::string> all = {tamper_line("trigger")};
    tamper("trigger");
    gate.wait_entered();
    for (int i = 0; i < 61; i++) {
        std::string reason = i == 30 ? "kill" : std::to_string(i);
        tamper(reason);
        all.push_back(tamper_line(reason));
    }
    gate.open();
    if (killer.how == Unsubscriber::AnotherThread) {
        g_mutex_lock(&killer.lock);
        while (!killer.inside)
            g_cond_wait(&killer.cond, &killer.lock);
        g_mutex_unlock(&killer.lock);
        std::thread unsubscriber([&] {
            for (Victim &v : victims) {
                event_consumer_unsubscribe(v.consumer, v.id, 0);
                v.gone = true;
            }
        });
        unsubscriber.join();
        g_mutex_lock(&killer.lock);
        killer.done = true;
        g_cond_broadcast(&killer.cond);
        g_mutex_unlock(&killer.lock);
    }
    /* Queued before or after the victims went, depending on how far the
     * dispatch thread got: a victim handed the batch before the killer's
     * callback may have it. */
    tamper("after");
    all.push_back(tamper_line("after"));
    event_framework_flush();

    for (Victim &v : victims) {
        EXPECT_EQ(v.late, 0);
        /* What it got before, in order. */
        std::vector<std::string> got = v.collector.log();
        ASSERT_LE(got.size(), all.size());
        EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + got.size()));
    }
    event_consumer_unsubscribe(consumer_, killer_id, 0);
    event_consumer_unsubscribe(consumer_, gate_id, 0);
    event_consumer_free(other);
    g_cond_clear(&killer.cond);
    g_mutex_clear(&killer.lock);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, UnsubscribeMidBatch,
                         ::testing::Values(Unsubscriber::AnotherThread, Unsubscriber::AnotherSubscriptionsCallback),
                         [](const ::testing::TestParamInfo<Unsubscriber> &info) {
                             return info.param == Unsubscriber::AnotherThread ? "from_another_thread"
                                                                               : "from_another_subscriptions_callback";
                         });

/* ---- flush ---------------------------------------------------------------- */

TEST_F(Burst, FlushReturnsAfterEverythingQueuedBeforeItWasDelivered)
{
    Gate gate;
    int gate_id = subscribe_gate(gate);
    std::vector<Collector *> collectors;
    for (int i = 0; i < 3; i++) {
        collectors.push_back(&collector());
        subscribe(*collectors.back());
    }
    std::vector<std::string> before = {tamper_line("trigger")};
    tamper("trigger");
    gate.wait_entered();
    for (int i = 0; i < 300; i++) {
        tamper(std::to_string(i));
        before.push_back(tamper_line(std::to_string(i)));
    }
    /* The last item before the flush holds the dispatch thread again, in
     * the batch that the flush ends: the flush may not return before it
     * is let go. */
    Gate last;
    int last_id = subscribe_gate(last);
    tamper("last");
    before.push_back(tamper_line("last"));
    std::atomic<bool> let_go{false};
    /* The pauses only make it likely that the flush is queued behind the
     * burst before the first gate opens, and that a flush returning too
     * early would be seen; the outcome does not depend on them. */
    std::thread behind([&] {
        g_usleep(20 * 1000);
        gate.open();
        last.wait_entered();
        g_usleep(50 * 1000);
        let_go = true;
        last.open();
        for (int i = 0; i < 300; i++)
            tamper("behind " + std::to_string(i));
    });
    event_framework_flush();
    bool returned_after_let_go = let_go;
    std::vector<std::vector<std::string>> at_flush;
    for (Collector *c : collectors)
        at_flush.push_back(c->log());
    behind.join();
    event_framework_flush();
    event_consumer_unsubscribe(consumer_, last_id, 0);
    event_consumer_unsubscribe(consumer_, gate_id, 0);

    EXPECT_TRUE(returned_after_let_go);
    for (const std::vector<std::string> &got : at_flush) {
        ASSERT_GE(got.size(), before.size());
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + before.size()), before);
    }
    for (Collector *c : collectors)
        EXPECT_EQ(c->log().size(), before.size() + 300);
}

/* A call between events (what a Seek's cut runs on): in the middle of a
 * burst that is delivered in batches, every subscription has seen exactly
 * the same events when it runs. */
TEST_F(Burst, ACallBetweenEventsFindsEverySubscriptionAtTheSamePoint)
{
    std::vector<Collector *> collectors;
    for (int i = 0; i < 3; i++) {
        collectors.push_back(&collector());
        subscribe(*collectors.back());
    }
    std::atomic<int> raised{0};
    std::thread burst([&] {
        for (int i = 0; i < 3000; i++) {
            tamper(std::to_string(i));
            raised++;
        }
    });
    while (raised < 300)
        std::this_thread::yield();
    struct Seen {
        std::vector<Collector *> *collectors;
        std::vector<size_t> sizes;
    } seen = {&collectors, {}};
    ASSERT_TRUE(event_framework_call_between_events(
        [](gpointer data) {
            Seen *s = static_cast<Seen *>(data);
            for (Collector *c : *s->collectors)
                s->sizes.push_back(c->log().size());
        },
        &seen));
    burst.join();
    event_framework_flush();
    ASSERT_EQ(seen.sizes.size(), collectors.size());
    EXPECT_GE(seen.sizes[0], 300u);
    for (size_t size : seen.sizes)
        EXPECT_EQ(size, seen.sizes[0]);
    for (Collector *c : collectors)
        EXPECT_EQ(c->log().size(), 3000u);
}

/* ---- the expression of an ended subscription ------------------------------ */

/* Whoever made a subscription frees its expression once unsubscribe has
 * returned (the service does so at once): the dispatch thread, busy with a
 * burst, may not be matching an event against it then.  AddressSanitizer
 * reports it if it does. */
TEST_F(Burst, TheExpressionIsFreeToGoWhenUnsubscribeReturns)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 2; t++)
        raisers.emplace_back([&, t] {
            std::string source = "VS_" + std::to_string(t);
            for (int i = 0; !stop && i < 20000; i++)
                raise(alarm_topic, {{"VideoSource", source}, {"State", i % 2 ? "true" : "false"}});
        });
    std::deque<Victim> subscribers;
    for (int round = 0; round < 300; round++) {
        g_autoptr(GError) error = NULL;
        subscribe_expression *expression = event_watch_filter_parse("tns1:VideoSource//.", &error);
        ASSERT_NE(expression, nullptr) << error->message;
        Victim &v = subscribers.emplace_back();
        v.id = event_consumer_subscribe_full(consumer_, expression, Victim::event_cb, NULL, &v);
        g_thread_yield();
        event_consumer_unsubscribe(consumer_, v.id, 0);
        v.gone = true;
        subscribe_expression_free(expression);
    }
    stop = true;
    for (std::thread &t : raisers)
        t.join();
    event_framework_flush();
    for (const Victim &v : subscribers)
        EXPECT_EQ(v.late, 0);
}

} // namespace
