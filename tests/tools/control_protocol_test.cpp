/* The control protocol, one command line at a time: replies for good and
 * bad commands, and what the accepted ones change. */
#include "framework_fixture.h"

namespace {

class ControlProtocol : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        g_autoptr(GError) error = NULL;
        ASSERT_TRUE(event_framework_load_declarations(source_path("config/declarations.conf").c_str(), &error))
            << error->message;
    }
    static std::string execute(const char *line)
    {
        g_autofree char *reply = event_control_execute(line);
        return reply ? reply : "(none)";
    }
};

struct Exchange {
    const char *line;
    const char *reply_prefix; /* "(none)" for no reply */
};

const Exchange exchanges[] = {
    {"raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=true", "ok"},
    {"  raise   tns1:VideoSource/MotionAlarm  'Source=VideoSource 1'  State=false  ", "ok"},
    {"raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=maybe", "error value 'maybe' of item 'State'"},
    {"raise tns1:VideoSource/MotionAlarm State=true", "error item 'Source' of topic"},
    {"raise tns1:VideoSource/MotionAlarm Source=V State=true Colour=red", "error topic 'tns1:VideoSource/MotionAlarm' has no item 'Colour'"},
    {"raise tns1:Nothing/Here A=1", "error topic 'tns1:Nothing/Here' is not declared"},
    {"raise tns1:VideoSource/MotionAlarm Source", "error 'Source' is not NAME=VALUE"},
    {"raise tns1:VideoSource/MotionAlarm =x", "error '=x' is not NAME=VALUE"},
    {"raise", "error usage: raise"},
    {"raise tns1:VideoSource/MotionAlarm \"Source=unterminated", "error "},
    {"withdraw tns1:Nothing/Here", "error topic 'tns1:Nothing/Here' is not declared"},
    {"withdraw", "error usage: withdraw"},
    {"list extra", "error usage: list"},
    {"declare tns1:X Property=perhaps", "error Property is true or false"},
    {"declare tns1:X Source=Lonely", "error Source item 'Lonely'"},
    {"declare tns1:X Colour=red", "error 'Colour' is no item group"},
    {"declare tns1:X Source", "error 'Source' is not KEY=VALUE"},
    {"declare /nonexistent/declarations.conf", "error /nonexistent/declarations.conf: "},
    {"declare", "error usage: declare"},
    {"shout tns1:X", "error unknown command 'shout'"},
    {"", "(none)"},
    {"   ", "(none)"},
    {"# a comment", "(none)"},
};

class ControlExchange : public ControlProtocol, public ::testing::WithParamInterface<Exchange> {};

TEST_P(ControlExchange, RepliesOneLine)
{
    std::string reply = execute(GetParam().line);
    EXPECT_EQ(reply.rfind(GetParam().reply_prefix, 0), 0u) << reply;
    EXPECT_EQ(reply.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lines, ControlExchange, ::testing::ValuesIn(exchanges));

TEST_F(ControlProtocol, MessagesWithLineBreaksStayOneLine)
{
    std::string reply = execute("raise tns1:VideoSource/MotionAlarm Source=V \"State=tr\nue\"");
    EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
    EXPECT_EQ(reply.find('\n'), std::string::npos);
}

TEST_F(ControlProtocol, ListGivesTheDeclaredTopicsAndWithdrawRemovesOne)
{
    EXPECT_EQ(execute("list"), "ok tns1:VideoSource/MotionAlarm tns1:RuleEngine/CellMotionDetector/Motion "
                               "tns1:Device/Trigger/DigitalInput tns1:Device/Trigger/Relay "
                               "tns1:VideoSource/ImageTooDark/ImagingService tns1:Monitoring/ProcessorUsage "
                               "tns1:Monitoring/OperatingTime/LastReboot "
                               "tns1:Monitoring/OperatingTime/LastClockSynchronization "
                               "tns1:Device/HardwareFailure/StorageFailure tns1:Media/ProfileChanged "
                               "tns1:Media/ConfigurationChanged tnsorlan:Device/Tamper");
    EXPECT_EQ(execute("withdraw tns1:Device/Trigger/Relay"), "ok");
    EXPECT_FALSE(event_framework_is_declared("tns1:Device/Trigger/Relay"));
    EXPECT_EQ(execute("list").find("Relay"), std::string::npos);
}

TEST_F(ControlProtocol, DeclaredLineFormTopicTakesQuotedValues)
{
    EXPECT_EQ(execute("declare tnsorlan:Device/Door Property=true \"Source=Door tt:ReferenceToken\" "
                      "\"Data=Open xsd:boolean;Note xsd:string\""),
              "ok");
    Collector &collector = this->collector();
    subscribe(collector);
    EXPECT_EQ(execute("raise tnsorlan:Device/Door Door=Door_1 Open=1 \"Note=left open\""), "ok");
    event_framework_flush();
    std::vector<Seen> events = collector.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].topic, "tnsorlan:Device/Door");
    EXPECT_TRUE(events[0].property);
    EXPECT_EQ(events[0].values, (std::map<std::string, std::string>{{"Door", "Door_1"}, {"Open", "true"}, {"Note", "left open"}}));
}

TEST_F(ControlProtocol, RefusedRaiseDeliversNothing)
{
    Collector &collector = this->collector();
    subscribe(collector);
    EXPECT_NE(execute("raise tns1:Device/Trigger/DigitalInput InputToken=DI_1 LogicalState=on"), "ok");
    event_framework_flush();
    EXPECT_TRUE(collector.events().empty());
}

} // namespace
