/* A PublishFilter kept apart from its request: captured from the DOM the
 * request parser leaves (each child with the xmlns bindings its text
 * uses), it parses again on a context of its own to the same expression,
 * and builds the same Filter for a reply. */
#include <gtest/gtest.h>

#include "broker_internal.h"
#include "eventfw.h"
#include "tev/host.h"

namespace {

const char *const source_tags[] = {"onvif-source", nullptr};

class Filter : public ::testing::Test {
protected:
    void SetUp() override
    {
        soap_ = soap_new1(SOAP_C_UTFSTRING);
        event_framework_init();
        /* Topic expressions name declared topics only. */
        for (const char *topic : {"tns1:VideoSource/MotionAlarm", "tns1:Device/Trigger/Relay"}) {
            event *declaration = event_new(topic);
            event_add_key(declaration, "Source", nullptr, EVENT_TYPE_STRING, "tt:ReferenceToken", source_tags);
            ASSERT_TRUE(event_framework_declare(declaration, nullptr));
        }
    }
    void TearDown() override
    {
        soap_destroy(soap_);
        soap_end(soap_);
        soap_free(soap_);
        event_framework_shutdown();
    }

    /* A Filter with one TopicExpression, as the request parser leaves it. */
    struct wsnt__FilterType *topic_filter(const char *dialect, const char *text)
    {
        auto *filter = static_cast<struct wsnt__FilterType *>(xsoap_malloc0(soap_, sizeof(struct wsnt__FilterType)));
        filter->__size = 1;
        filter->__any = xsoap_create_element(soap_);
        struct soap_dom_element *e = filter->__any;
        e->nstr = "http://docs.oasis-open.org/wsn/b-2";
        e->name = "wsnt:TopicExpression";
        e->text = xsoap_strdup(soap_, text);
        struct soap_dom_attribute *d = xsoap_create_attribute(soap_);
        d->name = "Dialect";
        d->text = xsoap_strdup(soap_, dialect);
        struct soap_dom_attribute *ns = xsoap_create_attribute(soap_);
        ns->name = "xmlns:tns1";
        ns->text = "http://www.onvif.org/ver10/topics";
        d->next = ns;
        e->atts = d;
        return filter;
    }

    static bool matches(const subscribe_expression *expression, const char *topic)
    {
        event *e = event_new(topic);
        event_add_key(e, "Source", "s", EVENT_TYPE_STRING, "tt:ReferenceToken", source_tags);
        bool out = subscribe_expression_matches(expression, e);
        event_free(e);
        return out;
    }

    struct soap *soap_ = nullptr;
};

TEST_F(Filter, KeptFormParsesToTheSameSelection)
{
    g_autoptr(GVariant) kept = event_broker_filter_capture(
        topic_filter("http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet", "tns1:VideoSource//."));
    ASSERT_NE(kept, nullptr);
    /* Through the state file's text form, as a restart reads it. */
    g_autofree char *text = g_variant_print(kept, FALSE);
    g_autoptr(GVariant) again = g_variant_parse(G_VARIANT_TYPE("a(sssa(sss))"), text, nullptr, nullptr, nullptr);
    ASSERT_NE(again, nullptr);

    subscribe_expression *expression = event_broker_filter_expression(again);
    ASSERT_NE(expression, nullptr);
    EXPECT_TRUE(matches(expression, "tns1:VideoSource/MotionAlarm"));
    EXPECT_FALSE(matches(expression, "tns1:Device/Trigger/DigitalInput"));
    subscribe_expression_free(expression);
}

TEST_F(Filter, BuildsTheFilterAgainForAReply)
{
    g_autoptr(GVariant) kept = event_broker_filter_capture(
        topic_filter("http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete", "tns1:Device/Trigger/Relay"));
    struct wsnt__FilterType *built = event_broker_filter_build(soap_, kept);
    ASSERT_NE(built, nullptr);
    ASSERT_EQ(built->__size, 1);
    EXPECT_STREQ(built->__any[0].nstr, "http://docs.oasis-open.org/wsn/b-2");
    EXPECT_STREQ(built->__any[0].name, "TopicExpression");
    EXPECT_STREQ(built->__any[0].text, "tns1:Device/Trigger/Relay");
    int attributes = 0;
    for (const struct soap_dom_attribute *a = built->__any[0].atts; a; a = a->next)
        attributes++;
    EXPECT_EQ(attributes, 2);
}

TEST_F(Filter, NoneSelectsEverythingAndARefusedOneNothing)
{
    EXPECT_EQ(event_broker_filter_capture(nullptr), nullptr);
    subscribe_expression *all = event_broker_filter_expression(nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_TRUE(matches(all, "tns1:Device/Trigger/Relay"));
    subscribe_expression_free(all);

    g_autoptr(GVariant) unknown_dialect =
        event_broker_filter_capture(topic_filter("http://example.com/no-such-dialect", "tns1:Device"));
    EXPECT_EQ(event_broker_filter_expression(unknown_dialect), nullptr);
    g_autoptr(GVariant) unbound_prefix = event_broker_filter_capture(
        topic_filter("http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet", "nope:Device//."));
    EXPECT_EQ(event_broker_filter_expression(unbound_prefix), nullptr);
}

}  // namespace
