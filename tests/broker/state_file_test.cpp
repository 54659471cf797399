/* The state file: entries survive a write and a read as they were, the
 * file is the owner's alone, a missing file is no entries, and a damaged
 * or unreadable one is refused with its name and left as it is: cut at
 * any length or altered by a byte, it is never read as fewer or shorter
 * entries.  A file of the older form (no check) still loads. */
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <string>

#include "wsd.h"

#include "broker_internal.h"

namespace {

class StateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("broker-state-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        path_ = std::string(dir_) + "/event-brokers.conf";
    }
    void TearDown() override
    {
        g_autofree char *command = g_strdup_printf("rm -rf '%s'", dir_);
        ASSERT_EQ(system(command), 0);
        g_free(dir_);
    }
    void write(const char *text) { ASSERT_TRUE(g_file_set_contents(path_.c_str(), text, -1, nullptr)); }
    std::string read()
    {
        g_autofree char *text = nullptr;
        EXPECT_TRUE(g_file_get_contents(path_.c_str(), &text, nullptr, nullptr));
        return text ? text : "";
    }
    void expect_refused(const char *why_part)
    {
        GError *error = nullptr;
        GPtrArray *entries = event_broker_state_load(path_.c_str(), nullptr, &error);
        EXPECT_EQ(entries, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(strstr(error->message, path_.c_str()), nullptr) << error->message;
        EXPECT_NE(strstr(error->message, why_part), nullptr) << error->message;
        g_error_free(error);
    }

    char *dir_ = nullptr;
    std::string path_;
};

event_broker_entry *
entry(const char *address, const char *prefix, int qos)
{
    event_broker_entry *e = event_broker_entry_new();
    e->address = g_strdup(address);
    e->topic_prefix = g_strdup(prefix);
    e->qos = qos;
    return e;
}

TEST_F(StateFile, KeepsEveryFieldAndOnlyWhatWasGiven)
{
    g_autoptr(GPtrArray) entries =
        g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_broker_entry_free));
    event_broker_entry *full = entry("wss://[::1]:8081/mqtt", "site/cam 1", 2);
    full->user_name = g_strdup("device");
    full->password = g_strdup("p;a=s\ns");
    full->certificate_id = g_strdup("cert1");
    full->publish_filter = g_variant_ref_sink(g_variant_new_parsed(
        "[('http://docs.oasis-open.org/wsn/b-2', 'TopicExpression', 'tns1:VideoSource//.', "
        "[('', 'Dialect', 'http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet'), "
        "('', 'xmlns:tns1', 'http://www.onvif.org/ver10/topics')])]"));
    g_ptr_array_add(entries, full);
    g_ptr_array_add(entries, entry("mqtt://127.0.0.1:1883", "bare", -1));

    GError *error = nullptr;
    ASSERT_TRUE(event_broker_state_save(path_.c_str(), entries, &error));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    g_autoptr(GPtrArray) loaded = event_broker_state_load(path_.c_str(), nullptr, &error);
    ASSERT_NE(loaded, nullptr) << error->message;
    ASSERT_EQ(loaded->len, 2u);
    auto *a = static_cast<event_broker_entry *>(loaded->pdata[0]);
    EXPECT_STREQ(a->address, "wss://[::1]:8081/mqtt");
    EXPECT_STREQ(a->topic_prefix, "site/cam 1");
    EXPECT_STREQ(a->user_name, "device");
    EXPECT_STREQ(a->password, "p;a=s\ns");
    EXPECT_STREQ(a->certificate_id, "cert1");
    EXPECT_EQ(a->qos, 2);
    ASSERT_NE(a->publish_filter, nullptr);
    EXPECT_TRUE(g_variant_equal(a->publish_filter, full->publish_filter));
    auto *b = static_cast<event_broker_entry *>(loaded->pdata[1]);
    EXPECT_EQ(b->user_name, nullptr);
    EXPECT_EQ(b->password, nullptr);
    EXPECT_EQ(b->certificate_id, nullptr);
    EXPECT_EQ(b->publish_filter, nullptr);
    EXPECT_EQ(b->qos, -1);
}

GPtrArray *
two_entries()
{
    GPtrArray *entries = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(event_broker_entry_free));
    event_broker_entry *a = entry("mqtts://127.0.0.1:8883", "site/cam1", 1);
    a->user_name = g_strdup("device");
    a->password = g_strdup("secret-password");
    g_ptr_array_add(entries, a);
    g_ptr_array_add(entries, entry("mqtt://127.0.0.1:1883", "bare", -1));
    return entries;
}

/* A power cut or a broken medium can leave any prefix of the file: every
 * one of them is refused with the file's name, none read as less. */
TEST_F(StateFile, EveryCutIsRefusedWithItsName)
{
    g_autoptr(GPtrArray) entries = two_entries();
    GError *error = nullptr;
    ASSERT_TRUE(event_broker_state_save(path_.c_str(), entries, &error));
    std::string whole = read();
    ASSERT_GT(whole.size(), 100u);
    for (size_t length = 0; length < whole.size(); length++) {
        ASSERT_TRUE(g_file_set_contents(path_.c_str(), whole.data(), (gssize)length, nullptr));
        GPtrArray *loaded = event_broker_state_load(path_.c_str(), nullptr, &error);
        EXPECT_EQ(loaded, nullptr) << "cut at " << length << " of " << whole.size() << " was accepted";
        if (loaded)
            g_ptr_array_unref(loaded);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(strstr(error->message, path_.c_str()), nullptr) << error->message;
        g_clear_error(&error);
    }
    ASSERT_TRUE(g_file_set_contents(path_.c_str(), whole.data(), (gssize)whole.size(), nullptr));
    gboolean older = TRUE;
    g_autoptr(GPtrArray) loaded = event_broker_state_load(path_.c_str(), &older, &error);
    ASSERT_NE(loaded, nullptr) << error->message;
    EXPECT_EQ(loaded->len, 2u);
    EXPECT_FALSE(older);
}

TEST_F(StateFile, AnAlteredByteIsRefused)
{
    g_autoptr(GPtrArray) entries = two_entries();
    GError *error = nullptr;
    ASSERT_TRUE(event_broker_state_save(path_.c_str(), entries, &error));
    std::string text = read();
    size_t at = text.find("secret-password");
    ASSERT_NE(at, std::string::npos);
    text[at] = 'S';
    write(text.c_str());
    expect_refused("damaged");
}

/* A file written before the check existed loads as it was, said to be of
 * the older form (the start then writes it again with its check). */
TEST_F(StateFile, TheOlderFormStillLoads)
{
    write("[Broker1]\nAddress=mqtt://127.0.0.1:1883\nTopicPrefix=old\nPassword=pw\n");
    GError *error = nullptr;
    gboolean older = FALSE;
    g_autoptr(GPtrArray) loaded = event_broker_state_load(path_.c_str(), &older, &error);
    ASSERT_NE(loaded, nullptr) << error->message;
    ASSERT_EQ(loaded->len, 1u);
    EXPECT_TRUE(older);
    EXPECT_STREQ(static_cast<event_broker_entry *>(loaded->pdata[0])->topic_prefix, "old");
}

/* What an interrupted write leaves is "NAME.XXXXXX"; only that goes. */
TEST_F(StateFile, TemporariesOfAnInterruptedWriteAreRemoved)
{
    write("[Broker1]\nAddress=mqtt://h:1\nTopicPrefix=p\n");
    const char *stale[] = {"event-brokers.conf.Ab12Cd", "event-brokers.conf.zzzzzz"};
    const char *kept[] = {"event-brokers.conf.bak", "event-brokers.conf.Ab12Cde", "other.conf.Ab12Cd",
                          "event-brokers.conf.Ab-2Cd"};
    for (const char *name : stale)
        ASSERT_TRUE(g_file_set_contents((std::string(dir_) + "/" + name).c_str(), "Password=old", -1, nullptr));
    for (const char *name : kept)
        ASSERT_TRUE(g_file_set_contents((std::string(dir_) + "/" + name).c_str(), "x", -1, nullptr));
    EXPECT_EQ(wsd_state_file_remove_temporaries(path_.c_str()), 2u);
    for (const char *name : stale)
        EXPECT_FALSE(g_file_test((std::string(dir_) + "/" + name).c_str(), G_FILE_TEST_EXISTS)) << name;
    for (const char *name : kept)
        EXPECT_TRUE(g_file_test((std::string(dir_) + "/" + name).c_str(), G_FILE_TEST_EXISTS)) << name;
    EXPECT_TRUE(g_file_test(path_.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(StateFile, MissingIsNoEntries)
{
    GError *error = nullptr;
    g_autoptr(GPtrArray) loaded = event_broker_state_load(path_.c_str(), nullptr, &error);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->len, 0u);
}

struct DamagedCase {
    const char *name;
    const char *text;
    const char *why;
};

class Damaged : public StateFile, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(Damaged, IsRefusedWithItsNameAndLeftAsItIs)
{
    write(GetParam().text);
    expect_refused(GetParam().why);
    EXPECT_EQ(read(), GetParam().text);
}

const DamagedCase damaged_cases[] = {
    {"NotAKeyFile", "this is not\x01 a key file", "damaged"},
    {"BadAddress", "[Broker1]\nAddress=mqtt://nohost\nTopicPrefix=p\n", "no port"},
    {"UnknownScheme", "[Broker1]\nAddress=tcp://h:1\nTopicPrefix=p\n", "scheme"},
    {"NoPrefix", "[Broker1]\nAddress=mqtt://h:1\n", "TopicPrefix"},
    {"BadQoS", "[Broker1]\nAddress=mqtt://h:1\nTopicPrefix=p\nQoS=3\n", "QoS"},
    {"BadFilter", "[Broker1]\nAddress=mqtt://h:1\nTopicPrefix=p\nPublishFilter=[(1)]\n", "PublishFilter"},
    {"SameAddressTwice",
     "[Broker1]\nAddress=mqtt://h:1\nTopicPrefix=p\n[Broker2]\nAddress=mqtt://h:1\nTopicPrefix=q\n",
     "another entry"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Damaged, ::testing::ValuesIn(damaged_cases),
                         [](const ::testing::TestParamInfo<DamagedCase> &info) { return info.param.name; });

TEST_F(StateFile, UnreadableIsRefusedWithItsName)
{
    /* A folder where the file should be: it exists and cannot be read. */
    ASSERT_EQ(g_mkdir(path_.c_str(), 0700), 0);
    expect_refused("cannot be read");
}

TEST_F(StateFile, AFailedWriteKeepsTheOldFile)
{
    write("[Broker1]\nAddress=mqtt://h:1\nTopicPrefix=p\n");
    g_autoptr(GPtrArray) none = g_ptr_array_new();
    std::string missing_dir = std::string(dir_) + "/no/such/folder/state";
    GError *error = nullptr;
    EXPECT_FALSE(event_broker_state_save(missing_dir.c_str(), none, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(strstr(error->message, missing_dir.c_str()), nullptr);
    g_error_free(error);
    EXPECT_EQ(read(), "[Broker1]\nAddress=mqtt://h:1\nTopicPrefix=p\n");
}

}  // namespace
