/* Raising events: refusals that change nothing, values in canonical form,
 * the time stamp, and the property state that later subscribers see. */
#include "framework_fixture.h"

#include <mutex>

namespace {

class Raise : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        declare("tns1:RuleEngine/CellMotionDetector/Motion", true,
                {"VideoSourceConfigurationToken tt:ReferenceToken", "Rule xsd:string"}, {"IsMotion xsd:boolean"});
        declare("tns1:Test/Keyed", true, {"Src xsd:string"}, {"Count xsd:int"}, {"Channel xsd:int"});
        declare("tns1:Test/Measure", false, {"Src xsd:string"}, {"Level xsd:double", "Note xsd:string"});
    }
};

struct Refusal {
    const char *name;
    const char *topic;
    Items items;
    int code;
};

const char *const motion = "tns1:RuleEngine/CellMotionDetector/Motion";

const Refusal refusals[] = {
    {"undeclared_topic", "tns1:RuleEngine/CellMotionDetector/Nothing", {{"Rule", "r"}},
     EVENT_FRAMEWORK_ERROR_NOT_DECLARED},
    {"unparsable_topic", "not a topic", {}, EVENT_FRAMEWORK_ERROR_NOT_DECLARED},
    {"unknown_item", motion,
     {{"VideoSourceConfigurationToken", "v"}, {"Rule", "r"}, {"IsMotion", "true"}, {"Extra", "x"}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"missing_source", motion, {{"VideoSourceConfigurationToken", "v"}, {"IsMotion", "true"}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"missing_key", "tns1:Test/Keyed", {{"Src", "a"}, {"Count", "1"}}, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"property_missing_data", motion, {{"VideoSourceConfigurationToken", "v"}, {"Rule", "r"}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"item_twice", motion,
     {{"VideoSourceConfigurationToken", "v"}, {"Rule", "r"}, {"Rule", "s"}, {"IsMotion", "true"}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"boolean_word", motion, {{"VideoSourceConfigurationToken", "v"}, {"Rule", "r"}, {"IsMotion", "yes"}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"boolean_case", motion, {{"VideoSourceConfigurationToken", "v"}, {"Rule", "r"}, {"IsMotion", "TRUE"}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"int_text", "tns1:Test/Keyed", {{"Src", "a"}, {"Channel", "x"}, {"Count", "1"}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"int_fraction", "tns1:Test/Keyed", {{"Src", "a"}, {"Channel", "1"}, {"Count", "1.5"}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"int_empty", "tns1:Test/Keyed", {{"Src", "a"}, {"Channel", "1"}, {"Count", ""}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"int_out_of_range", "tns1:Test/Keyed", {{"Src", "a"}, {"Channel", "1"}, {"Count", "99999999999999999999"}},
     EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"double_text", "tns1:Test/Measure", {{"Src", "a"}, {"Level", "high"}}, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"double_hex", "tns1:Test/Measure", {{"Src", "a"}, {"Level", "0x10"}}, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"double_trailing", "tns1:Test/Measure", {{"Src", "a"}, {"Level", "1.5kg"}}, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
    {"double_c_infinity", "tns1:Test/Measure", {{"Src", "a"}, {"Level", "inf"}}, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS},
};

class RaiseRefusal : public Raise, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RaiseRefusal, SetsTheErrorAndChangesNothing)
{
    Collector &before = collector();
    subscribe(before);

    const Refusal &refusal = GetParam();
    std::vector<const char *> names, values;
    for (const auto &item : refusal.items) {
        names.push_back(item.first.c_str());
        values.push_back(item.second.c_str());
    }
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(event_framework_raise(refusal.topic, names.data(), values.data(),
                                       static_cast<int>(refusal.items.size()), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, EVENT_FRAMEWORK_ERROR, refusal.code)) << error->message;

    // Nothing was delivered, and no state is left for a new subscriber.
    Collector &after = collector();
    subscribe(after);
    event_framework_flush();
    EXPECT_TRUE(before.events().empty());
    EXPECT_TRUE(after.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RaiseRefusal, ::testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

TEST_F(Raise, ValuesAreKeptInCanonicalFormAndDeclarationOrder)
{
    Collector &collector = this->collector();
    subscribe(collector);
    // Given out of order; the event has the declaration's order.
    ASSERT_EQ(raise("tns1:Test/Keyed", {{"Count", "007"}, {"Src", "a"}, {"Channel", "-3"}}), "");
    ASSERT_EQ(raise(motion, {{"IsMotion", "1"}, {"Rule", "r"}, {"VideoSourceConfigurationToken", "v"}}), "");
    // Optional Data items of a non-property may be left out.
    ASSERT_EQ(raise("tns1:Test/Measure", {{"Src", "a"}, {"Level", "-1.5e3"}}), "");
    event_framework_flush();

    std::vector<Seen> events = collector.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].values, (std::map<std::string, std::string>{{"Src", "a"}, {"Channel", "-3"}, {"Count", "7"}}));
    EXPECT_EQ(events[1].values.at("IsMotion"), "true");
    EXPECT_TRUE(events[1].property);
    EXPECT_EQ(events[2].values, (std::map<std::string, std::string>{{"Src", "a"}, {"Level", "-1.5e3"}}));
    EXPECT_FALSE(events[2].property);
}

/* The order of keys in the delivered event, not only their set. */
struct KeyOrder {
    static void cb(event *e, void *user_data)
    {
        auto *order = static_cast<std::vector<std::string> *>(user_data);
        for (int i = 0; i < event_get_key_count(e); i++)
            order->emplace_back(event_get_key_at(e, i));
        event_free(e);
    }
};

TEST_F(Raise, EventKeysFollowTheDeclaration)
{
    std::vector<std::string> order;
    int id = event_consumer_subscribe_full(consumer_, everything_, KeyOrder::cb, NULL, &order);
    ASSERT_EQ(raise("tns1:Test/Keyed", {{"Count", "1"}, {"Channel", "2"}, {"Src", "a"}}), "");
    event_framework_flush();
    event_consumer_unsubscribe(consumer_, id, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"Src", "Channel", "Count"}));
}

struct Stamp {
    static void cb(event *e, void *user_data)
    {
        event_get_timestamp(static_cast<struct timeval *>(user_data), e);
        event_free(e);
    }
};

TEST_F(Raise, EventIsStampedWhenTakenToTheMicrosecond)
{
    struct timeval time = {0, 0};
    int id = event_consumer_subscribe_full(consumer_, everything_, Stamp::cb, NULL, &time);
    gint64 before = g_get_real_time();
    ASSERT_EQ(raise("tns1:Test/Measure", {{"Src", "a"}, {"Level", "1"}}), "");
    gint64 after = g_get_real_time();
    event_framework_flush();
    event_consumer_unsubscribe(consumer_, id, 0);
    gint64 stamp = static_cast<gint64>(time.tv_sec) * G_USEC_PER_SEC + time.tv_usec;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

TEST_F(Raise, StateHoldsTheLastValueOfEachInstance)
{
    ASSERT_EQ(raise("tns1:Test/Keyed", {{"Src", "a"}, {"Channel", "1"}, {"Count", "1"}}), "");
    ASSERT_EQ(raise("tns1:Test/Keyed", {{"Src", "a"}, {"Channel", "2"}, {"Count", "5"}}), "");
    ASSERT_EQ(raise("tns1:Test/Keyed", {{"Src", "a"}, {"Channel", "1"}, {"Count", "2"}}), "");
    ASSERT_EQ(raise("tns1:Test/Measure", {{"Src", "a"}, {"Level", "1"}}), ""); // no state

    Collector &collector = this->collector();
    subscribe(collector);
    event_framework_flush();
    std::vector<Seen> events = collector.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].values.at("Channel"), "1");
    EXPECT_EQ(events[0].values.at("Count"), "2");
    EXPECT_EQ(events[1].values.at("Channel"), "2");
    EXPECT_EQ(events[1].values.at("Count"), "5");
}


/* Keeps what its subscription is handed (transfer full), on the dispatch
 * thread. */
struct Keeper {
    std::mutex lock;
    std::vector<event *> events;
    static void cb(event *e, void *user_data)
    {
        auto *self = static_cast<Keeper *>(user_data);
        std::lock_guard<std::mutex> guard(self->lock);
        self->events.push_back(e);
    }
    ~Keeper()
    {
        for (event *e : events)
            event_free(e);
    }
};

struct CriticalCount {
    int count = 0;
    GLogFunc previous = nullptr;
    gpointer previous_data = nullptr;
    CriticalCount() { previous = g_log_set_default_handler(handler, this); }
    ~CriticalCount() { g_log_set_default_handler(previous, previous_data); }
    static void handler(const gchar *, GLogLevelFlags level, const gchar *, gpointer data)
    {
        if (level & G_LOG_LEVEL_CRITICAL)
            static_cast<CriticalCount *>(data)->count++;
    }
};

/* Every subscription, and a later one fed from the property state, is
 * handed the one raised event; nobody can change it under the others, and
 * it lives until the last of them lets it go. */
TEST_F(Raise, ARaisedEventIsOneReadOnlyEventSharedByItsReceivers)
{
    Keeper keepers[4];
    int ids[4];
    for (int i = 0; i < 3; i++)
        ids[i] = event_consumer_subscribe_full(consumer_, everything_, Keeper::cb, NULL, &keepers[i]);
    ASSERT_EQ(raise("tns1:Test/Keyed", {{"Src", "a"}, {"Channel", "1"}, {"Count", "7"}}), "");
    event_framework_flush();
    ids[3] = event_consumer_subscribe_full(consumer_, everything_, Keeper::cb, NULL, &keepers[3]);
    event_framework_flush();
    for (int id : ids)
        event_consumer_unsubscribe(consumer_, id, 0);

    for (Keeper &keeper : keepers)
        ASSERT_EQ(keeper.events.size(), 1u);
    event *shared = keepers[0].events[0];
    for (Keeper &keeper : keepers)
        EXPECT_EQ(keeper.events[0], shared);

    struct timeval stamp;
    event_get_timestamp(&stamp, shared);
    {
        CriticalCount criticals;
        struct timeval other = {1, 2};
        event_set_timestamp(shared, &other);
        event_add_key(shared, "Extra", "x", EVENT_TYPE_STRING, NULL, NULL);
        event_set_is_property(shared, FALSE);
        EXPECT_EQ(criticals.count, 3);
    }
    struct timeval after;
    event_get_timestamp(&after, shared);
    EXPECT_EQ(after.tv_sec, stamp.tv_sec);
    EXPECT_EQ(after.tv_usec, stamp.tv_usec);
    EXPECT_EQ(event_get_key_count(shared), 3);
    EXPECT_TRUE(event_is_property(shared));

    /* A copy of an event still being built stays a copy of its own. */
    g_autoptr(event) draft = event_new("tns1:Test/Keyed");
    g_autoptr(event) copy = event_copy(draft);
    EXPECT_NE(copy, draft);
    event_add_key(draft, "Src", "b", EVENT_TYPE_STRING, NULL, NULL);
    EXPECT_EQ(event_get_key_count(copy), 0);
}

} // namespace
