/* The property serializers' verdicts, one subscription's view: a table of
 * event sequences with the verdict expected for each step. */
#include "framework_fixture.h"

namespace {

/* One step: an event (source, key, data values) or an action. */
struct Step {
    enum Kind { EVENT, NON_PROPERTY, REMOVE, RESET } kind;
    std::string source;
    std::string key;
    std::string data;
    int expected; /* for EVENT and NON_PROPERTY */
};

event *
make_event(const Step &step, bool property)
{
    event *e = event_new("tns1:Test/Topic");
    const char *source_tags[] = {"onvif-source", NULL};
    const char *key_tags[] = {"onvif-key", NULL};
    const char *data_tags[] = {"onvif-data", NULL};
    event_add_key(e, "Src", step.source.c_str(), EVENT_TYPE_STRING, NULL, source_tags);
    event_add_key(e, "K", step.key.c_str(), EVENT_TYPE_STRING, NULL, key_tags);
    event_add_key(e, "State", step.data.c_str(), EVENT_TYPE_STRING, NULL, data_tags);
    event_set_is_property(e, property);
    return e;
}

struct Case {
    const char *name;
    std::vector<Step> steps;
};

const Step::Kind E = Step::EVENT;

const Case cases[] = {
    {"first_sight_then_same_then_new",
     {{E, "a", "k", "true", EVENT_PROPERTY_INITIALIZED},
      {E, "a", "k", "true", EVENT_PROPERTY_SKIP},
      {E, "a", "k", "false", EVENT_PROPERTY_CHANGED},
      {E, "a", "k", "false", EVENT_PROPERTY_SKIP},
      {E, "a", "k", "true", EVENT_PROPERTY_CHANGED}}},
    {"source_values_name_instances",
     {{E, "a", "k", "true", EVENT_PROPERTY_INITIALIZED},
      {E, "b", "k", "true", EVENT_PROPERTY_INITIALIZED},
      {E, "a", "k", "true", EVENT_PROPERTY_SKIP}}},
    {"key_values_name_instances",
     {{E, "a", "k1", "true", EVENT_PROPERTY_INITIALIZED},
      {E, "a", "k2", "true", EVENT_PROPERTY_INITIALIZED},
      {E, "a", "k2", "false", EVENT_PROPERTY_CHANGED},
      {E, "a", "k1", "true", EVENT_PROPERTY_SKIP}}},
    {"values_cannot_fake_another_instance",
     // "a;" + "k" and "a" + ";k" must not be one instance.
     {{E, "a;", "k", "1", EVENT_PROPERTY_INITIALIZED},
      {E, "a", ";k", "1", EVENT_PROPERTY_INITIALIZED}}},
    {"non_property_is_none_and_not_remembered",
     {{Step::NON_PROPERTY, "a", "k", "true", EVENT_PROPERTY_NONE},
      {Step::NON_PROPERTY, "a", "k", "true", EVENT_PROPERTY_NONE},
      {E, "a", "k", "true", EVENT_PROPERTY_INITIALIZED}}},
    {"remove_forgets_one_instance",
     {{E, "a", "k", "true", EVENT_PROPERTY_INITIALIZED},
      {E, "b", "k", "true", EVENT_PROPERTY_INITIALIZED},
      {Step::REMOVE, "a", "k", "ignored", 0},
      {E, "a", "k", "true", EVENT_PROPERTY_INITIALIZED},
      {E, "b", "k", "true", EVENT_PROPERTY_SKIP}}},
    {"reset_forgets_all",
     {{E, "a", "k", "true", EVENT_PROPERTY_INITIALIZED},
      {E, "b", "k", "true", EVENT_PROPERTY_INITIALIZED},
      {Step::RESET, "", "", "", 0},
      {E, "a", "k", "true", EVENT_PROPERTY_INITIALIZED},
      {E, "b", "k", "false", EVENT_PROPERTY_INITIALIZED}}},
};

class EventSerializerVerdicts : public ::testing::TestWithParam<Case> {};

TEST_P(EventSerializerVerdicts, FollowTheSequence)
{
    wse_event_serializer *serializer = wse_event_serializer_new();
    int index = 0;
    for (const Step &step : GetParam().steps) {
        SCOPED_TRACE(testing::Message() << "step " << index++);
        g_autoptr(event) e = make_event(step, step.kind != Step::NON_PROPERTY);
        switch (step.kind) {
        case Step::EVENT:
        case Step::NON_PROPERTY:
            EXPECT_EQ(wse_event_serializer_handle_property(serializer, e), step.expected);
            break;
        case Step::REMOVE:
            wse_event_serializer_remove_from_list(serializer, e);
            break;
        case Step::RESET:
            wse_event_serializer_reset_properties(serializer);
            break;
        }
    }
    wse_event_serializer_free(serializer);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventSerializerVerdicts, ::testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

/* Two instances of one property, withdrawn twice (declared and raised
 * again in between): each withdrawal is reported once per instance, and a
 * second copy of the same notification is skipped. */
class NotificationSerializer : public FrameworkTest {};

TEST_F(NotificationSerializer, ReportsEachWithdrawnInstanceOnce)
{
    Collector &collector = this->collector();
    subscribe(collector);
    wse_notification_serializer *serializer = wse_notification_serializer_new();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        declare("tns1:Device/Trigger/DigitalInput", true, {"InputToken tt:ReferenceToken"},
                {"LogicalState xsd:boolean"});
        ASSERT_EQ(raise("tns1:Device/Trigger/DigitalInput", {{"InputToken", "DI_1"}, {"LogicalState", "true"}}), "");
        ASSERT_EQ(raise("tns1:Device/Trigger/DigitalInput", {{"InputToken", "DI_2"}, {"LogicalState", "false"}}), "");
        event_framework_flush();
        ASSERT_TRUE(event_framework_withdraw("tns1:Device/Trigger/DigitalInput", NULL));
        event_framework_flush();

        std::vector<event_notification *> notifications = collector.take_notifications();
        ASSERT_EQ(notifications.size(), 2u);
        for (event_notification *n : notifications) {
            EXPECT_EQ(wse_notification_serializer_handle_property(serializer, n), EVENT_PROPERTY_DELETED);
            EXPECT_EQ(wse_notification_serializer_handle_property(serializer, n), EVENT_PROPERTY_SKIP);
            notification_free(n);
        }
    }
    wse_notification_serializer_free(serializer);
}

} // namespace
