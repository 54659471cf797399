/* The demo scenario: it raises the demo device's events (and no processor
 * usage) on its own thread and context, and stops. */
#include <set>

#include "framework_fixture.h"

namespace {

class Simulator : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        g_autoptr(GError) error = NULL;
        ASSERT_TRUE(event_framework_load_declarations(source_path("config/declarations.conf").c_str(), &error))
            << error->message;
    }
    void TearDown() override
    {
        event_simulator_stop();
        FrameworkTest::TearDown();
    }
};

TEST_F(Simulator, RaisesTheDemoEventsOffTheDefaultContext)
{
    Collector &collector = this->collector();
    subscribe(collector);
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(event_simulator_start(1, &error)) << error->message;
    EXPECT_FALSE(g_main_context_pending(g_main_context_default()));

    // Processor usage is the device's own (platform/vitals), never the
    // scenario's: the set of topics seen must not hold it.
    const std::set<std::string> wanted = {"tns1:RuleEngine/CellMotionDetector/Motion", "tns1:VideoSource/MotionAlarm",
                                          "tns1:Device/Trigger/DigitalInput"};
    std::set<std::string> topics;
    std::set<std::string> motion_states;
    // Wait for the first states and a motion start: the scenario's first
    // step comes one period after the start.
    gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    while (g_get_monotonic_time() < deadline && (topics != wanted || motion_states.size() < 2)) {
        g_usleep(100 * 1000);
        topics.clear();
        motion_states.clear();
        for (const Seen &seen : collector.events()) {
            topics.insert(seen.topic);
            if (seen.topic == "tns1:VideoSource/MotionAlarm")
                motion_states.insert(seen.values.at("State"));
        }
    }
    EXPECT_EQ(topics, wanted);
    EXPECT_EQ(motion_states, (std::set<std::string>{"false", "true"}));
    EXPECT_FALSE(g_main_context_pending(g_main_context_default()));

    event_simulator_stop();
    event_framework_flush();
    size_t stopped_at = collector.events().size();
    g_autoptr(GError) again = NULL;
    EXPECT_FALSE(event_simulator_start(0, &again)); // a period of 0 is refused
    EXPECT_NE(again, nullptr);
    event_framework_flush();
    EXPECT_EQ(collector.events().size(), stopped_at);
}

TEST_F(Simulator, SecondStartIsRefused)
{
    ASSERT_TRUE(event_simulator_start(60, NULL));
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(event_simulator_start(60, &error));
    EXPECT_NE(error, nullptr);
}

} // namespace
