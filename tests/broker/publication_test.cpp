/* What a broker receives for an event: the topic (prefix, onvif-ej, the
 * topic without tns1:, the Source values in declaration order with the
 * MQTT wildcards left out) and the JSON payload. */
#include <gtest/gtest.h>

#include "broker_internal.h"
#include "eventfw.h"

namespace {

const char *const source_tags[] = {"onvif-source", nullptr};
const char *const key_tags[] = {"onvif-key", nullptr};
const char *const data_tags[] = {"onvif-data", nullptr};
const char *const element_tags[] = {"onvif-data", "onvif-element", nullptr};

struct EventPtr {
    event *e;
    explicit EventPtr(const char *topic) : e(event_new(topic))
    {
        struct timeval t = {1798000000, 42};   /* 2026-12-23T...Z, microseconds 42 */
        event_set_timestamp(e, &t);
    }
    ~EventPtr() { event_free(e); }
};

std::string
take(char *text)
{
    std::string out = text ? text : "(null)";
    g_free(text);
    return out;
}

struct TopicCase {
    const char *name;
    const char *topic;
    std::vector<std::pair<const char *, const char *>> sources;
    const char *expected;
};

class Topic : public ::testing::TestWithParam<TopicCase> {};

TEST_P(Topic, IsPrefixLocalTopicAndSourceValues)
{
    const TopicCase &c = GetParam();
    EventPtr e(c.topic);
    for (auto [name, value] : c.sources)
        event_add_key(e.e, name, value, EVENT_TYPE_STRING, "tt:ReferenceToken", source_tags);
    event_add_key(e.e, "State", "true", EVENT_TYPE_BOOLEAN, "xsd:boolean", data_tags);
    EXPECT_EQ(take(event_broker_topic("site/cam7", e.e)), c.expected);
}

const TopicCase topic_cases[] = {
    {"OneSource", "tns1:VideoSource/MotionAlarm", {{"Source", "VideoSource_1"}},
     "site/cam7/onvif-ej/VideoSource/MotionAlarm/&VideoSource_1"},
    /* GetEventProperties lists them Rule, VideoAnalyticsConfigurationToken,
     * VideoSourceConfigurationToken (simple items, last declared first). */
    {"SourcesInGetEventPropertiesOrder", "tns1:RuleEngine/CellMotionDetector/Motion",
     {{"VideoSourceConfigurationToken", "vsc"}, {"VideoAnalyticsConfigurationToken", "vac"}, {"Rule", "r1"}},
     "site/cam7/onvif-ej/RuleEngine/CellMotionDetector/Motion/&r1/vac/vsc"},
    {"WildcardsLeftOut", "tns1:Device/Trigger/DigitalInput", {{"InputToken", "in+#1"}},
     "site/cam7/onvif-ej/Device/Trigger/DigitalInput/&in1"},
    {"NoSource", "tns1:Monitoring/ProcessorUsage", {}, "site/cam7/onvif-ej/Monitoring/ProcessorUsage"},
    {"OtherNamespaceKeepsItsPrefix", "tnsorlan:Device/Tamper", {{"Source", "s"}},
     "site/cam7/onvif-ej/tnsorlan:Device/Tamper/&s"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Topic, ::testing::ValuesIn(topic_cases),
                         [](const ::testing::TestParamInfo<TopicCase> &info) { return info.param.name; });

TEST(Payload, CarriesTimeSourceAndDataAsStrings)
{
    EventPtr e("tns1:VideoSource/MotionAlarm");
    event_add_key(e.e, "Source", "VideoSource_1", EVENT_TYPE_STRING, "tt:ReferenceToken", source_tags);
    event_add_key(e.e, "State", "true", EVENT_TYPE_BOOLEAN, "xsd:boolean", data_tags);
    event_add_key(e.e, "Level", "3", EVENT_TYPE_INT, "xsd:int", data_tags);
    EXPECT_EQ(take(event_broker_payload(e.e)),
              "{\"UtcTime\":\"2026-12-23T04:26:40.000042Z\",\"Source\":{\"Source\":\"VideoSource_1\"},"
              "\"Data\":{\"State\":\"true\",\"Level\":\"3\"}}");
}

TEST(Payload, HasKeyOnlyWhenTheEventHasKeysAndEmptyGroupsOtherwise)
{
    EventPtr bare("tns1:Monitoring/ProcessorUsage");
    EXPECT_EQ(take(event_broker_payload(bare.e)),
              "{\"UtcTime\":\"2026-12-23T04:26:40.000042Z\",\"Source\":{},\"Data\":{}}");

    EventPtr keyed("tns1:Device/Trigger/Relay");
    event_add_key(keyed.e, "RelayToken", "R1", EVENT_TYPE_STRING, "tt:ReferenceToken", key_tags);
    EXPECT_EQ(take(event_broker_payload(keyed.e)),
              "{\"UtcTime\":\"2026-12-23T04:26:40.000042Z\",\"Source\":{},\"Key\":{\"RelayToken\":\"R1\"},"
              "\"Data\":{}}");
}

TEST(Payload, EscapesTextThatWouldBreakTheJson)
{
    EventPtr e("tns1:Device/Trigger/DigitalInput");
    event_add_key(e.e, "InputToken", "a\"b\\c\nd\x01", EVENT_TYPE_STRING, "tt:ReferenceToken", source_tags);
    EXPECT_EQ(take(event_broker_payload(e.e)),
              "{\"UtcTime\":\"2026-12-23T04:26:40.000042Z\",\"Source\":{\"InputToken\":\"a\\\"b\\\\c\\nd\\u0001\"},"
              "\"Data\":{}}");
}

TEST(Payload, MapsAnElementItemFromItsXml)
{
    EventPtr e("tns1:RuleEngine/FieldDetector/ObjectsInside");
    event_add_key(e.e, "Region",
                  "<tt:Polygon xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
                  "<tt:Point x=\"0.1\" y=\"0.2\"/><tt:Point x=\"0.3\" y=\"0.4\"/><tt:Name>door</tt:Name>"
                  "</tt:Polygon>",
                  EVENT_TYPE_STRING, "tt:Polygon", element_tags);
    EXPECT_EQ(take(event_broker_payload(e.e)),
              "{\"UtcTime\":\"2026-12-23T04:26:40.000042Z\",\"Source\":{},\"Data\":{\"Region\":{\"Polygon\":"
              "{\"Point\":[{\"x\":\"0.1\",\"y\":\"0.2\"},{\"x\":\"0.3\",\"y\":\"0.4\"}],\"Name\":\"door\"}}}}");
}

}  // namespace
