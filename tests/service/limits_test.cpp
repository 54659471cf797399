/* The limits reader: every use sees the file as it is at that moment,
 * however it was changed, and what is wrong with it is said once per
 * change while a missing file is reported at every use. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <functional>

#include "frame_support.h"
#include "tev/service.h"

using namespace tev_test;

namespace {

/* A limits file in a fresh folder, named by TEV_LIMITS_FILE while alive. */
class LimitsReader : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_autofree char *dir = g_dir_make_tmp("tev-limits-XXXXXX", NULL);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        path_ = dir_ + "/tarn-framework.conf";
        g_setenv("TEV_LIMITS_FILE", path_.c_str(), TRUE);
    }
    void TearDown() override
    {
        g_unsetenv("TEV_LIMITS_FILE");
        g_remove(path_.c_str());
        g_remove((dir_ + "/next.conf").c_str());
        g_rmdir(dir_.c_str());
    }

    static std::string text(const char *queue, const char *subscriptions)
    {
        return std::string("[Onvif]\nEventMessagesQueueLimit=") + queue +
               "\nEventSubscriptionsLimit=" + subscriptions + "\n";
    }
    /* Replaces the file by a new one (new inode). */
    void write(const std::string &content)
    {
        ASSERT_TRUE(g_file_set_contents(path_.c_str(), content.c_str(), -1, NULL));
    }
    /* Overwrites the file in place: same inode, and for a text of the same
     * length the same size. */
    void overwrite(const std::string &content)
    {
        int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
    }
    /* Lets the file's last change fall well behind the clock, so that the
     * reader may keep what it parsed (its change time cannot be set back). */
    static void settle() { g_usleep(400 * G_TIME_SPAN_MILLISECOND); }

    std::string dir_;
    std::string path_;
};

struct ChangeCase {
    const char *name;
    /* Changes the file that holds queue limit 11 so that it holds 22 (or,
     * for a removal, nothing). */
    std::function<void(LimitsReader *)> change;
    int expected;
};

class LimitsChange : public LimitsReader, public ::testing::WithParamInterface<ChangeCase>
{
  public:
    void do_write(const std::string &content) { write(content); }
    void do_overwrite(const std::string &content) { overwrite(content); }
    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_; }
};

void
PrintTo(const ChangeCase &c, std::ostream *os)
{
    *os << c.name;
}

/* Each change is made twice: at once after a use (within the same clock
 * tick of the file system, as a script would) and after the file had
 * settled and been used a few times; both are seen at the very next use. */
TEST_P(LimitsChange, IsSeenAtTheNextUse)
{
    const ChangeCase &c = GetParam();
    for (bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "file settled before the change" : "change right after a use");
        g_setenv("TEV_LIMITS_FILE", path_.c_str(), TRUE);
        write(text("11", "5"));
        if (settled)
            settle();
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(tev_get_message_queue_limit(), 11);
        ASSERT_EQ(tev_get_subscriptions_limit(), 5);
        c.change(this);
        EXPECT_EQ(tev_get_message_queue_limit(), c.expected);
        EXPECT_EQ(tev_get_message_queue_limit(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LimitsChange,
    ::testing::Values(
        ChangeCase{"edit_in_place", [](LimitsReader *t) {
                       static_cast<LimitsChange *>(t)->do_overwrite(
                           "[Onvif]\nEventMessagesQueueLimit=222\nEventSubscriptionsLimit=5\n");
                   }, 222},
        ChangeCase{"same_size_edit_in_place", [](LimitsReader *t) {
                       static_cast<LimitsChange *>(t)->do_overwrite(
                           "[Onvif]\nEventMessagesQueueLimit=22\nEventSubscriptionsLimit=5\n");
                   }, 22},
        /* An editor that puts the old modification time back: only the
         * change time says the file changed. */
        ChangeCase{"same_size_edit_keeping_mtime", [](LimitsReader *t) {
                       auto *self = static_cast<LimitsChange *>(t);
                       struct stat before;
                       ASSERT_EQ(stat(self->path().c_str(), &before), 0);
                       self->do_overwrite("[Onvif]\nEventMessagesQueueLimit=22\nEventSubscriptionsLimit=5\n");
                       struct timespec times[2] = {before.st_atim, before.st_mtim};
                       ASSERT_EQ(utimensat(AT_FDCWD, self->path().c_str(), times, 0), 0);
                   }, 22},
        ChangeCase{"replace_by_rename", [](LimitsReader *t) {
                       auto *self = static_cast<LimitsChange *>(t);
                       std::string next = self->dir() + "/next.conf";
                       ASSERT_TRUE(g_file_set_contents(
                           next.c_str(), "[Onvif]\nEventMessagesQueueLimit=22\nEventSubscriptionsLimit=5\n", -1,
                           NULL));
                       ASSERT_EQ(g_rename(next.c_str(), self->path().c_str()), 0);
                   }, 22},
        ChangeCase{"removal", [](LimitsReader *t) {
                       ASSERT_EQ(g_remove(static_cast<LimitsChange *>(t)->path().c_str()), 0);
                   }, 64},
        ChangeCase{"removal_and_recreation", [](LimitsReader *t) {
                       auto *self = static_cast<LimitsChange *>(t);
                       ASSERT_EQ(g_remove(self->path().c_str()), 0);
                       EXPECT_EQ(tev_get_message_queue_limit(), 64);
                       self->do_write("[Onvif]\nEventMessagesQueueLimit=22\nEventSubscriptionsLimit=5\n");
                   }, 22},
        ChangeCase{"other_file_named", [](LimitsReader *t) {
                       auto *self = static_cast<LimitsChange *>(t);
                       std::string next = self->dir() + "/next.conf";
                       ASSERT_TRUE(g_file_set_contents(
                           next.c_str(), "[Onvif]\nEventMessagesQueueLimit=22\nEventSubscriptionsLimit=5\n", -1,
                           NULL));
                       g_setenv("TEV_LIMITS_FILE", next.c_str(), TRUE);
                   }, 22}),
    [](const ::testing::TestParamInfo<ChangeCase> &info) { return std::string(info.param.name); });

TEST_F(LimitsReader, AMissingFileGivesTheDefaultAndIsReportedAtEveryUse)
{
    LogCapture log;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(tev_get_message_queue_limit(), 64);
        EXPECT_EQ(tev_get_subscriptions_limit(), 64);
    }
    EXPECT_EQ(log.count_containing("Failed to load " + path_ + ", use default message queue limit: "), 3u);
    EXPECT_EQ(log.count_containing("Failed to load " + path_ + ", use default subscriptions limit: "), 3u);
}

TEST_F(LimitsReader, AFileThatIsNoKeyFileIsReportedAtEveryUse)
{
    write("this is not a key file\n");
    LogCapture log;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(tev_get_message_queue_limit(), 64);
    EXPECT_EQ(log.count_containing("Failed to load " + path_ + ", use default message queue limit: "), 3u);
}

struct BadValueCase {
    const char *value;
    int in_force;
    const char *warning; /* what the one warning says, after the path */
};

void
PrintTo(const BadValueCase &c, std::ostream *os)
{
    *os << c.value;
}

class LimitsBadValue : public LimitsReader, public ::testing::WithParamInterface<BadValueCase>
{
};

/* Many uses of one file log one warning naming the value in force; a new
 * version of the file with the same fault is reported once again. */
TEST_P(LimitsBadValue, IsLoggedOncePerChangeWithTheValueInForce)
{
    const BadValueCase &c = GetParam();
    for (int version = 0; version < 2; version++) {
        SCOPED_TRACE(version == 0 ? "first version" : "rewritten");
        write(text(c.value, "8"));
        LogCapture log;
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(tev_get_message_queue_limit(), c.in_force);
            EXPECT_EQ(tev_get_subscriptions_limit(), 8);
        }
        std::string expected = path_ + ": EventMessagesQueueLimit " + c.warning;
        size_t warnings = 0;
        for (const auto &m : log.records())
            if (m.level & G_LOG_LEVEL_MESSAGE) {
                warnings++;
                EXPECT_EQ(m.message, expected);
            }
        EXPECT_EQ(warnings, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, LimitsBadValue,
    ::testing::Values(BadValueCase{"abc", 64, "value \"abc\" is not a usable number, using 64"},
                      BadValueCase{"99999999999", 64,
                                   "value \"99999999999\" is not a usable number, using 64"},
                      BadValueCase{"-1", -1, "is negative (-1), using -1"}),
    [](const ::testing::TestParamInfo<BadValueCase> &info) {
        std::string name = info.param.value;
        return name[0] == '-' ? "minus" + name.substr(1) : "v" + name;
    });

TEST_F(LimitsReader, AMissingKeyFallsBackToTheDefaultAndIsReportedOncePerChange)
{
    write("[Onvif]\nEventSubscriptionsLimit=3\n");
    LogCapture log;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(tev_get_message_queue_limit(), 64);
        EXPECT_EQ(tev_get_subscriptions_limit(), 3);
    }
    EXPECT_EQ(log.count_containing("Failed to read message queue limit, use default: "), 1u);
    EXPECT_EQ(log.count_containing("Failed to read subscriptions limit"), 0u);
    for (const auto &m : log.records())
        EXPECT_FALSE(m.level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)) << m.message;

    write("[Onvif]\nEventSubscriptionsLimit=4\n");
    EXPECT_EQ(tev_get_message_queue_limit(), 64);
    EXPECT_EQ(log.count_containing("Failed to read message queue limit, use default: "), 2u);
}

TEST_F(LimitsReader, ZeroIsAValueAndNotReported)
{
    write(text("0", "0"));
    LogCapture log;
    EXPECT_EQ(tev_get_message_queue_limit(), 0);
    EXPECT_EQ(tev_get_subscriptions_limit(), 0);
    EXPECT_TRUE(log.records().empty());
}

} // namespace
