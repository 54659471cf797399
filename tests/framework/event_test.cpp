/* Events as the service reads them: keys in order with values, types,
 * complex types and tags; independent copies; timestamps. */
#include "framework_fixture.h"

namespace {

event *
sample_event()
{
    event *e = event_new("tns1:Device/Trigger/Relay");
    const char *source_tags[] = {"onvif-source", "wstype:tt:ReferenceToken", NULL};
    const char *data_tags[] = {"onvif-data", "wstype:tt:RelayLogicalState", NULL};
    event_add_key(e, "RelayToken", "Relay_1", EVENT_TYPE_STRING, "tt:ReferenceToken", source_tags);
    event_add_key(e, "LogicalState", "active", EVENT_TYPE_STRING, "tt:RelayLogicalState", data_tags);
    event_add_key(e, "Count", "3", EVENT_TYPE_INT, NULL, NULL);
    event_set_is_property(e, TRUE);
    struct timeval time = {1500000000, 5};
    event_set_timestamp(e, &time);
    return e;
}

std::vector<std::string>
tags_of(const event *e, int index)
{
    std::vector<std::string> out;
    GList *tags = event_get_tags_at(e, index);
    for (GList *l = tags; l; l = l->next)
        out.emplace_back(static_cast<char *>(l->data));
    g_list_free_full(tags, g_free);
    return out;
}

TEST(Event, KeysKeepTheirOrderValuesTypesAndTags)
{
    g_autoptr(event) e = sample_event();
    ASSERT_EQ(event_get_key_count(e), 3);
    EXPECT_STREQ(event_get_key_at(e, 0), "RelayToken");
    EXPECT_STREQ(event_get_key_at(e, 1), "LogicalState");
    EXPECT_STREQ(event_get_key_at(e, 2), "Count");
    EXPECT_STREQ(event_get_value_at(e, 1), "active");
    EXPECT_EQ(event_get_type_at(e, 2), EVENT_TYPE_INT);
    EXPECT_STREQ(event_get_complex_type_name_at(e, 0), "tt:ReferenceToken");
    EXPECT_EQ(event_get_complex_type_name_at(e, 2), nullptr);
    EXPECT_TRUE(event_has_tag_at(e, 0, "onvif-source"));
    EXPECT_FALSE(event_has_tag_at(e, 0, "onvif-data"));
    EXPECT_EQ(tags_of(e, 1), (std::vector<std::string>{"onvif-data", "wstype:tt:RelayLogicalState"}));
    EXPECT_TRUE(tags_of(e, 2).empty());
    EXPECT_TRUE(event_is_property(e));
    struct timeval time;
    event_get_timestamp(&time, e);
    EXPECT_EQ(time.tv_sec, 1500000000);
    EXPECT_EQ(time.tv_usec, 5);
}

TEST(Event, OutOfRangeIndexesGiveNothing)
{
    g_autoptr(event) e = sample_event();
    for (int index : {-1, 3, 100}) {
        EXPECT_EQ(event_get_key_at(e, index), nullptr);
        EXPECT_EQ(event_get_value_at(e, index), nullptr);
        EXPECT_EQ(event_get_type_at(e, index), 0);
        EXPECT_FALSE(event_has_tag_at(e, index, "onvif-source"));
        EXPECT_EQ(event_get_tags_at(e, index), nullptr);
    }
}

TEST(Event, CopyOutlivesAndIgnoresTheOriginal)
{
    event *original = sample_event();
    g_autoptr(event) copy = event_copy(original);
    event_add_key(original, "Extra", "x", EVENT_TYPE_STRING, NULL, NULL);
    struct timeval later = {1600000000, 0};
    event_set_timestamp(original, &later);
    event_free(original);

    ASSERT_EQ(event_get_key_count(copy), 3);
    EXPECT_STREQ(event_get_topic_text(copy), "tns1:Device/Trigger/Relay");
    EXPECT_STREQ(event_get_value_at(copy, 0), "Relay_1");
    EXPECT_TRUE(event_has_tag_at(copy, 1, "wstype:tt:RelayLogicalState"));
    EXPECT_TRUE(event_is_property(copy));
    struct timeval time;
    event_get_timestamp(&time, copy);
    EXPECT_EQ(time.tv_sec, 1500000000);
    g_autofree char *topic = wse_event_get_topic(copy);
    EXPECT_STREQ(topic, "tns1:Device/Trigger/Relay");
}

TEST(Event, DeclarationEventKeepsTheValuedKeysAndIsStampedNow)
{
    // What a withdrawal hands over: the declaration with the instance's
    // Source value, its Data item without one.
    g_autoptr(event) declaration = event_new("tns1:VideoSource/MotionAlarm");
    event_set_is_property(declaration, TRUE);
    const char *source_tags[] = {"onvif-source", NULL};
    const char *data_tags[] = {"onvif-data", NULL};
    event_add_key(declaration, "VideoSource", "VS_1", EVENT_TYPE_STRING, "tt:ReferenceToken", source_tags);
    event_add_key(declaration, "State", NULL, EVENT_TYPE_BOOLEAN, NULL, data_tags);

    gint64 before = g_get_real_time();
    g_autoptr(event) generated = event_declaration_generate_event(declaration);
    gint64 after = g_get_real_time();

    ASSERT_EQ(event_get_key_count(generated), 1);
    EXPECT_STREQ(event_get_key_at(generated, 0), "VideoSource");
    EXPECT_STREQ(event_get_value_at(generated, 0), "VS_1");
    EXPECT_TRUE(event_has_tag_at(generated, 0, "onvif-source"));
    EXPECT_TRUE(event_is_property(generated));
    EXPECT_STREQ(event_get_topic_text(generated), "tns1:VideoSource/MotionAlarm");
    struct timeval time;
    event_get_timestamp(&time, generated);
    gint64 stamp = static_cast<gint64>(time.tv_sec) * G_USEC_PER_SEC + time.tv_usec;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

class ProducerReference : public FrameworkTest {};

TEST_F(ProducerReference, IsAbsentUnlessSet)
{
    g_autofree char *none = wse_event_get_producer_reference();
    EXPECT_EQ(none, nullptr);
    event_framework_set_producer_reference("http://127.0.0.1/onvif/device_service");
    g_autofree char *set = wse_event_get_producer_reference();
    EXPECT_STREQ(set, "http://127.0.0.1/onvif/device_service");
    event_framework_set_producer_reference("");
    g_autofree char *cleared = wse_event_get_producer_reference();
    EXPECT_EQ(cleared, nullptr);
}

} // namespace
