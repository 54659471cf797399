/* The event store in process: what it keeps of an event, the replay that
 * merges the writer's memory with the database, numbering across a
 * restart, the property operations, and damaged files.  The framework
 * runs in the test process; the store writes into a temporary folder.
 */
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_store_internal.h"

namespace {

const char *const kTopic = "tns1:Test/Store";
const char *const kState = "tns1:Test/StoreState";

class EventStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("event-store-XXXXXX", nullptr);
        path_ = std::string(dir_) + "/events.db";
        event_framework_init();
        declare(kTopic, FALSE);
        declare(kState, TRUE);
    }

    void TearDown() override
    {
        event_store_stop();
        event_framework_withdraw(kTopic, nullptr);
        event_framework_withdraw(kState, nullptr);
        for (const char *suffix : {"", "-wal", "-shm"})
            g_unlink((path_ + suffix).c_str());
        g_rmdir(dir_);
        g_free(dir_);
    }

    static void declare(const char *topic, gboolean property)
    {
        event *d = event_new(topic);
        ASSERT_TRUE(event_declaration_add_item(d, "Source", "Token tt:ReferenceToken", nullptr));
        ASSERT_TRUE(event_declaration_add_item(d, "Data", "Value xsd:string", nullptr));
        event_set_is_property(d, property);
        GError *error = nullptr;
        ASSERT_TRUE(event_framework_declare(d, &error)) << (error ? error->message : "");
    }

    void start(int commit_interval_ms = 60000, int pending_limit = 0)
    {
        event_store_settings settings = {};
        settings.path = path_.c_str();
        settings.commit_interval_ms = commit_interval_ms;
        settings.pending_limit = pending_limit;
        GError *error = nullptr;
        ASSERT_TRUE(event_store_start(&settings, &error)) << (error ? error->message : "");
    }

    static void raise(const char *topic, const char *token, const char *value)
    {
        const char *names[] = {"Token", "Value"};
        const char *values[] = {token, value};
        GError *error = nullptr;
        ASSERT_TRUE(event_framework_raise(topic, names, values, 2, &error)) << (error ? error->message : "");
    }

    /* "Token:Value:operation" of each replayed message; "Begin" for Begin. */
    static std::vector<std::string> replay(gint64 utc_us, gboolean reverse, guint64 through = G_MAXUINT64)
    {
        event_framework_flush();
        event_store_query query = {utc_us, reverse, through, nullptr};
        g_autoptr(GPtrArray) messages = event_store_replay(&query);
        std::vector<std::string> out;
        for (guint i = 0; i < messages->len; i++) {
            const event_store_message *m = static_cast<event_store_message *>(messages->pdata[i]);
            if (g_strcmp0(event_get_topic_text(m->event), EVENT_STORE_BEGIN_TOPIC) == 0) {
                out.push_back("Begin");
                continue;
            }
            const char *value = event_get_value_at(m->event, 1);
            out.push_back(std::string(event_get_value_at(m->event, 0)) + ":" + (value ? value : "(none)") + ":" +
                          std::to_string(m->property_operation));
        }
        return out;
    }

    char *dir_ = nullptr;
    std::string path_;
};

TEST_F(EventStore, ReplayFindsEachEventOnceInMemoryInTheDatabaseOrAcrossBoth)
{
    start();
    raise(kTopic, "a", "1");
    raise(kTopic, "b", "2");
    std::vector<std::string> two = {"Begin", "a:1:4", "b:2:4"};
    EXPECT_EQ(replay(0, FALSE), two) << "only in the writer's memory";
    event_store_sync();
    EXPECT_EQ(replay(0, FALSE), two) << "only in the database";
    raise(kTopic, "c", "3");
    std::vector<std::string> three = {"Begin", "a:1:4", "b:2:4", "c:3:4"};
    EXPECT_EQ(replay(0, FALSE), three) << "across both";
    std::vector<std::string> reversed = {"c:3:4", "b:2:4", "a:1:4", "Begin"};
    EXPECT_EQ(replay(G_MAXINT64, TRUE), reversed);
    event_store_counters counters;
    event_store_get_counters(&counters);
    EXPECT_EQ(counters.taken, 3u);
    EXPECT_EQ(counters.written, 2u);
}

TEST_F(EventStore, AFullHandOffLosesItsOldestCounted)
{
    start(60000, 3);
    for (const char *token : {"a", "b", "c", "d", "e"})
        raise(kTopic, token, "1");
    std::vector<std::string> newest = {"Begin", "c:1:4", "d:1:4", "e:1:4"};
    EXPECT_EQ(replay(0, FALSE), newest);
    event_store_counters counters;
    event_store_get_counters(&counters);
    EXPECT_EQ(counters.taken, 5u);
    EXPECT_EQ(counters.overflowed, 2u);
    event_store_sync();
    EXPECT_EQ(replay(0, FALSE), newest);
}

TEST_F(EventStore, AReplayStopsAtItsCut)
{
    start();
    raise(kTopic, "a", "1");
    event_framework_flush();
    guint64 cut = event_store_last_sequence();
    raise(kTopic, "b", "2");
    event_store_sync();
    raise(kTopic, "c", "3");
    std::vector<std::string> want = {"Begin", "a:1:4"};
    EXPECT_EQ(replay(0, FALSE, cut), want);
}

TEST_F(EventStore, PropertyOperationsAreThoseOfAPullPointThatSawEverything)
{
    start();
    raise(kState, "s", "on");
    raise(kState, "s", "on");    /* the same value: no message */
    raise(kState, "s", "off");
    ASSERT_TRUE(event_framework_withdraw(kState, nullptr));
    std::vector<std::string> want = {"Begin", "s:on:0", "s:off:1", "s:(none):2"};
    EXPECT_EQ(replay(0, FALSE), want) << "in memory";
    event_store_sync();
    EXPECT_EQ(replay(0, FALSE), want) << "from the database";
    declare(kState, TRUE);
}

TEST_F(EventStore, NumberingAndEventsGoOnAcrossARestart)
{
    start();
    raise(kTopic, "a", "1");
    event_framework_flush();
    guint64 first = event_store_last_sequence();
    event_store_stop();
    declare(kTopic, FALSE);
    start();
    EXPECT_EQ(event_store_last_sequence(), first);
    raise(kTopic, "b", "2");
    event_framework_flush();
    EXPECT_EQ(event_store_last_sequence(), first + 1);
    std::vector<std::string> want = {"Begin", "a:1:4", "b:2:4"};
    EXPECT_EQ(replay(0, FALSE), want);
}

TEST_F(EventStore, ItemsComeBackAsTheyWere)
{
    const char *const values[] = {"plain", "it's \"quoted\" \\ back", "ünï ☃ 日本", "", "a\nb\tc"};
    start();
    for (const char *value : values)
        raise(kTopic, "t", value);
    std::vector<std::string> got = replay(0, FALSE);
    event_store_sync();
    std::vector<std::string> stored = replay(0, FALSE);
    ASSERT_EQ(stored.size(), G_N_ELEMENTS(values) + 1);
    for (size_t i = 0; i < G_N_ELEMENTS(values); i++)
        EXPECT_EQ(stored[i + 1], std::string("t:") + values[i] + ":4");
    EXPECT_EQ(got, stored);

    /* Types, complex type names and tags too. */
    event *e = event_new(kTopic);
    const char *const source[] = {"onvif-source", "wstype:tt:ReferenceToken", nullptr};
    event_add_key(e, "Token", "x'y", EVENT_TYPE_STRING, "tt:ReferenceToken", source);
    event_add_key(e, "Count", "3", EVENT_TYPE_INT, nullptr, nullptr);
    g_autofree char *text = event_store_items_encode(e);
    event *back = event_new(kTopic);
    ASSERT_TRUE(event_store_items_decode(back, text)) << text;
    ASSERT_EQ(event_get_key_count(back), 2);
    EXPECT_STREQ(event_get_value_at(back, 0), "x'y");
    EXPECT_STREQ(event_get_complex_type_name_at(back, 0), "tt:ReferenceToken");
    EXPECT_TRUE(event_has_tag_at(back, 0, "wstype:tt:ReferenceToken"));
    EXPECT_EQ(event_get_type_at(back, 1), EVENT_TYPE_INT);
    EXPECT_EQ(event_get_complex_type_name_at(back, 1), nullptr);
    event_free(e);
    event_free(back);
}

struct DamagedCase {
    const char *name;
    std::string content;
};

class Damaged : public EventStore, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(Damaged, StopsTheStartNamingTheFileAndLeavesIt)
{
    const std::string &content = GetParam().content;
    ASSERT_TRUE(g_file_set_contents(path_.c_str(), content.data(), (gssize)content.size(), nullptr));
    event_store_settings settings = {};
    settings.path = path_.c_str();
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(event_store_start(&settings, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, EVENT_STORE_ERROR, EVENT_STORE_ERROR_DAMAGED));
    EXPECT_NE(strstr(error->message, path_.c_str()), nullptr) << error->message;
    EXPECT_FALSE(event_store_running());
    g_autofree char *after = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents(path_.c_str(), &after, &length, nullptr));
    EXPECT_EQ(std::string(after, length), content);
}

const DamagedCase damaged_cases[] = {
    {"Text", std::string(4096, 'x')},
    {"TornHeader", std::string("SQLite format 3\0", 16) + std::string(4080, '\xff')},
};

INSTANTIATE_TEST_SUITE_P(Cases, Damaged, ::testing::ValuesIn(damaged_cases),
                         [](const ::testing::TestParamInfo<DamagedCase> &info) { return info.param.name; });

}  // namespace
