/* The device's vital signs against what the system says: /proc/stat read
 * as the kernel writes it, processor usage raised when it moves by the
 * step and not inside it, LastReboot equal to the boot time computed here
 * from /proc/uptime, the clock's synchronisation from a fake adjtimex, and
 * a storage failure raised once and cleared when the state folder can be
 * written again.  The declarations are the installed ones
 * (config/declarations.conf). */
#include <glib/gstdio.h>
#include <stdio.h>
#include <time.h>

#include "framework_fixture.h"
#include "vitals.h"

namespace {

/* A /proc/stat with the given counters: user nice system idle iowait irq
 * softirq steal guest guest_nice, and a boot time. */
std::string
proc_stat_text(guint64 busy, guint64 idle, gint64 btime = 1798000000)
{
    return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
           " 0 0 0 0 0 0\n"
           "cpu0 1 0 0 1 0 0 0 0 0 0\n"
           "intr 12345 0 0\nctxt 999\nbtime " +
           std::to_string(btime) + "\nprocesses 12\nprocs_running 1\n";
}

struct ProcStatCase {
    const char *name;
    const char *text;
    bool ok;
    guint64 busy, total;
    gint64 btime;
};

const ProcStatCase proc_stat_cases[] = {
    {"AsTheKernelWritesIt",
     "cpu  4705 356 584 3699 23 23 0 0 0 0\ncpu0 1393 280 290 1070 11 0 0 0 0 0\nbtime 1798000000\n", true,
     4705 + 356 + 584 + 23 + 0 + 0, 4705 + 356 + 584 + 3699 + 23 + 23, 1798000000},
    {"OldKernelWithFourFields", "cpu 10 0 5 85\nbtime 1000\n", true, 15, 100, 1000},
    {"NoCpuLine", "intr 1\nbtime 1000\n", false, 0, 0, 0},
    {"NoBootTime", "cpu 10 0 5 85 0 0 0 0\n", false, 0, 0, 0},
    {"GarbledCpuLine", "cpu x y z\nbtime 1000\n", false, 0, 0, 0},
};

class ProcStat : public ::testing::TestWithParam<ProcStatCase> {};

TEST_P(ProcStat, ReadsCountersAndBootTime)
{
    const ProcStatCase &c = GetParam();
    g_autofree char *path = g_build_filename(g_get_tmp_dir(), "wsd-vitals-stat-XXXXXX", NULL);
    int fd = g_mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(g_file_set_contents(path, c.text, -1, NULL));
    wsd_cpu_sample sample = {};
    gint64 btime = 0;
    g_autoptr(GError) error = NULL;
    EXPECT_EQ(wsd_proc_stat_read(path, &sample, &btime, &error), c.ok);
    if (c.ok) {
        EXPECT_EQ(sample.busy, c.busy);
        EXPECT_EQ(sample.total, c.total);
        EXPECT_EQ(btime, c.btime);
    } else {
        EXPECT_NE(error, nullptr);
    }
    g_unlink(path);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcStat, ::testing::ValuesIn(proc_stat_cases),
                         [](const ::testing::TestParamInfo<ProcStatCase> &info) { return info.param.name; });

TEST(CpuUsage, IsTheBusyShareBetweenTwoSamples)
{
    wsd_cpu_sample a = {100, 1000}, b = {150, 1100}, same = {100, 1000}, back = {90, 1200};
    EXPECT_DOUBLE_EQ(wsd_cpu_usage_percent(&a, &b), 50.0);
    EXPECT_EQ(wsd_cpu_usage_percent(&a, &same), -1);  // no tick passed
    EXPECT_EQ(wsd_cpu_usage_percent(&a, &back), -1);  // counters went back
}

/* The fake clock and adjtimex a test drives. */
struct FakeClock {
    static gint64 now;           /* microseconds since the epoch */
    static bool synchronised;
    static gint64 real_time() { return now; }
    static int adjtimex(struct timex *buffer)
    {
        buffer->status = synchronised ? 0 : STA_UNSYNC;
        return synchronised ? TIME_OK : TIME_ERROR;
    }
};
gint64 FakeClock::now = 0;
bool FakeClock::synchronised = false;

class Vitals : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        g_autoptr(GError) error = NULL;
        ASSERT_TRUE(event_framework_load_declarations(source_path("config/declarations.conf").c_str(), &error))
            << error->message;
        tmp_ = g_dir_make_tmp("wsd-vitals-XXXXXX", NULL);
        ASSERT_NE(tmp_, nullptr);
        stat_path_ = std::string(tmp_) + "/stat";
        state_dir_ = std::string(tmp_) + "/state";
        ASSERT_EQ(g_mkdir(state_dir_.c_str(), 0700), 0);
        write_stat(proc_stat_text(0, 0));
        FakeClock::now = 1798000000LL * G_USEC_PER_SEC;
        FakeClock::synchronised = false;
        subscribe(collector_);
    }
    void TearDown() override
    {
        wsd_vitals_free(vitals_);
        g_unlink(stat_path_.c_str());
        g_rmdir(state_dir_.c_str());
        g_unlink(state_dir_.c_str());
        g_rmdir(tmp_);
        g_free(tmp_);
        FrameworkTest::TearDown();
    }

    void write_stat(const std::string &text) { ASSERT_TRUE(g_file_set_contents(stat_path_.c_str(), text.c_str(), -1, NULL)); }

    void make(int step = 5, bool fake_stat = true)
    {
        wsd_vitals_settings settings = {};
        settings.proc_stat = fake_stat ? stat_path_.c_str() : NULL;
        settings.state_directory = state_dir_.c_str();
        settings.usage_step = step;
        settings.adjtimex = FakeClock::adjtimex;
        settings.real_time = FakeClock::real_time;
        vitals_ = wsd_vitals_new(&settings);
    }

    /* Everything raised by one poll, by topic. */
    std::map<std::string, std::vector<std::string>> poll_all()
    {
        wsd_vitals_poll(vitals_);
        event_framework_flush();
        std::vector<Seen> all = collector_.events();
        std::map<std::string, std::vector<std::string>> out;
        for (size_t i = seen_; i < all.size(); i++) {
            std::string value;
            for (auto &[name, v] : all[i].values)
                if (name != "Token")
                    value = name + "=" + v;
            out[all[i].topic].push_back(value);
        }
        seen_ = all.size();
        return out;
    }

    Collector collector_;
    size_t seen_ = 0;
    wsd_vitals *vitals_ = nullptr;
    char *tmp_ = nullptr;
    std::string stat_path_, state_dir_;
};

const char *const kUsage = "tns1:Monitoring/ProcessorUsage";
const char *const kReboot = "tns1:Monitoring/OperatingTime/LastReboot";
const char *const kClock = "tns1:Monitoring/OperatingTime/LastClockSynchronization";
const char *const kStorage = "tns1:Device/HardwareFailure/StorageFailure";

TEST_F(Vitals, FirstPollRaisesEveryStateButUsageWhichNeedsTwoSamples)
{
    make();
    auto first = poll_all();
    EXPECT_EQ(first[kReboot], std::vector<std::string>{"Status=2026-12-23T04:26:40Z"});
    EXPECT_EQ(first[kClock], std::vector<std::string>{"Status=1970-01-01T00:00:00Z"});
    EXPECT_EQ(first[kStorage], std::vector<std::string>{"Failed=false"});
    EXPECT_EQ(first.count(kUsage), 0u);
    // Nothing changed: nothing raised.
    EXPECT_TRUE(poll_all().empty());
}

TEST_F(Vitals, UsageIsRaisedWhenItMovesByTheStepAndNotInsideIt)
{
    make(5);
    poll_all();
    struct Step {
        guint64 busy, idle;       /* cumulative counters */
        std::vector<std::string> expected;
    } steps[] = {
        {25, 75, {"Value=25.0"}},        // first share: raised
        {52, 148, {}},                   // 27%: inside the step
        {81, 219, {}},                   // 29%: 4 points from 25, still inside
        {112, 288, {"Value=31.0"}},      // 31%: 6 points, raised
        {138, 362, {"Value=26.0"}},      // 26%: 5 points back, raised
        {138, 362, {}},                  // no tick passed: nothing
        {238, 362, {"Value=100.0"}},     // all busy
    };
    for (const Step &s : steps) {
        write_stat(proc_stat_text(s.busy, s.idle));
        auto got = poll_all();
        EXPECT_EQ(got[kUsage], s.expected) << "busy=" << s.busy << " idle=" << s.idle;
    }
}

TEST_F(Vitals, LastRebootIsTheBootTimeOfThisMachine)
{
    make(5, false);
    // Boot time as this test computes it: now minus the uptime.
    g_autofree char *uptime = NULL;
    ASSERT_TRUE(g_file_get_contents("/proc/uptime", &uptime, NULL, NULL));
    gint64 boot = (gint64)(g_get_real_time() / G_USEC_PER_SEC - g_ascii_strtod(uptime, NULL));
    auto got = poll_all()[kReboot];
    ASSERT_EQ(got.size(), 1u);
    g_autoptr(GDateTime) raised = g_date_time_new_from_iso8601(got[0].substr(strlen("Status=")).c_str(), NULL);
    ASSERT_NE(raised, nullptr) << got[0];
    EXPECT_LE(ABS(g_date_time_to_unix(raised) - boot), 2) << got[0] << " against " << boot;
}

TEST_F(Vitals, LastRebootFollowsABootTimeThatMoves)
{
    make();
    poll_all();
    write_stat(proc_stat_text(0, 0, 1798000100));  // the wall clock was set
    EXPECT_EQ(poll_all()[kReboot], std::vector<std::string>{"Status=2026-12-23T04:28:20Z"});
}

TEST_F(Vitals, ClockSynchronisationIsRaisedWhenTheClockBecomesSynchronised)
{
    make();
    EXPECT_EQ(poll_all()[kClock], std::vector<std::string>{"Status=1970-01-01T00:00:00Z"});
    FakeClock::now += 42 * G_USEC_PER_SEC;
    FakeClock::synchronised = true;
    EXPECT_EQ(poll_all()[kClock], std::vector<std::string>{"Status=2026-12-23T04:27:22Z"});
    FakeClock::now += 60 * G_USEC_PER_SEC;
    EXPECT_TRUE(poll_all()[kClock].empty());  // still synchronised: the same time
    FakeClock::synchronised = false;
    EXPECT_TRUE(poll_all()[kClock].empty());  // lost: the last synchronisation stands
    FakeClock::now += 60 * G_USEC_PER_SEC;
    FakeClock::synchronised = true;
    EXPECT_EQ(poll_all()[kClock], std::vector<std::string>{"Status=2026-12-23T04:29:22Z"});
}

TEST_F(Vitals, ClockSynchronisedAtStartIsRaisedWithTheFirstPoll)
{
    FakeClock::synchronised = true;
    make();
    EXPECT_EQ(poll_all()[kClock], std::vector<std::string>{"Status=2026-12-23T04:26:40Z"});
}

TEST_F(Vitals, StorageFailureIsRaisedOnceAndClearedWhenWritingWorksAgain)
{
    make();
    EXPECT_EQ(poll_all()[kStorage], std::vector<std::string>{"Failed=false"});
    // The folder is gone and a file stands in its place: nothing can be
    // written there (root passes every permission check, so a mode would
    // not show it).
    ASSERT_EQ(g_rmdir(state_dir_.c_str()), 0);
    ASSERT_TRUE(g_file_set_contents(state_dir_.c_str(), "x", -1, NULL));
    EXPECT_EQ(poll_all()[kStorage], std::vector<std::string>{"Failed=true"});
    EXPECT_TRUE(poll_all()[kStorage].empty());
    ASSERT_EQ(g_unlink(state_dir_.c_str()), 0);
    EXPECT_TRUE(poll_all()[kStorage].empty());  // still missing
    ASSERT_EQ(g_mkdir(state_dir_.c_str(), 0700), 0);
    EXPECT_EQ(poll_all()[kStorage], std::vector<std::string>{"Failed=false"});
    // Writable indeed.
    std::string probe = state_dir_ + "/probe";
    EXPECT_TRUE(g_file_set_contents(probe.c_str(), "x", -1, NULL));
    g_unlink(probe.c_str());
}

TEST_F(Vitals, AProcStatThatCannotBeReadRaisesNoUsageNorReboot)
{
    make();
    g_unlink(stat_path_.c_str());
    auto got = poll_all();
    EXPECT_EQ(got.count(kUsage) + got.count(kReboot), 0u);
    EXPECT_EQ(got[kStorage], std::vector<std::string>{"Failed=false"});
}

TEST_F(Vitals, TheDaemonsThreadPollsAtOnce)
{
    wsd_vitals_settings settings = {};
    settings.proc_stat = stat_path_.c_str();
    settings.usage_step = 5;
    settings.period_seconds = 3600;
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(wsd_vitals_start(&settings, &error)) << error->message;
    g_autoptr(GError) again = NULL;
    EXPECT_FALSE(wsd_vitals_start(&settings, &again));
    gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    bool seen = false;
    while (!seen && g_get_monotonic_time() < deadline) {
        event_framework_flush();
        for (const Seen &s : collector_.events())
            seen = seen || s.topic == kReboot;
        if (!seen)
            g_usleep(10 * 1000);
    }
    wsd_vitals_stop();
    EXPECT_TRUE(seen);
}

}  // namespace
