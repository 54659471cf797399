/* Subscriptions with a real filter (parsed from request text as the host
 * parses it): the states handed over on subscribe and refresh, and the
 * withdrawal notifications, follow what the filter took. */
#include <sstream>

#include "framework_fixture.h"
#include "soapH.h"
#include "tev/uris.h"

namespace {

const char *const alarm_topic = "tns1:VideoSource/MotionAlarm";

class FilteredSubscription : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        declare(alarm_topic, true, {"Source tt:ReferenceToken"}, {"State xsd:boolean"});
        soap_ = soap_new();
    }
    void TearDown() override
    {
        for (subscribe_expression *expression : expressions_)
            subscribe_expression_free(expression);
        FrameworkTest::TearDown(); /* the consumer goes before its expressions */
        soap_destroy(soap_);
        soap_end(soap_);
        soap_free(soap_);
    }
    /* An expression taking the events whose Source item is @source. */
    const subscribe_expression *only_source(const char *source)
    {
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tev=\"" TEV_NS_TEV "\""
            " xmlns:wsnt=\"" TEV_NS_WSNT "\" xmlns:tt=\"" TEV_NS_TT "\"><s:Body>"
            "<tev:CreatePullPointSubscription><tev:Filter>"
            "<wsnt:MessageContent Dialect=\"" TEV_URI_FILTER_ITEM "\">"
            "boolean(//tt:SimpleItem[@Name=\"Source\" and @Value=\"" +
            std::string(source) +
            "\"])</wsnt:MessageContent></tev:Filter></tev:CreatePullPointSubscription></s:Body></s:Envelope>";
        std::istringstream in(xml);
        soap_->is = &in;
        struct _tev__CreatePullPointSubscription body;
        soap_default__tev__CreatePullPointSubscription(soap_, &body);
        bool parsed = !soap_begin_recv(soap_) && !soap_envelope_begin_in(soap_) && !soap_recv_header(soap_)
                      && !soap_body_begin_in(soap_)
                      && soap_get__tev__CreatePullPointSubscription(soap_, &body, NULL, NULL)
                      && !soap_body_end_in(soap_) && !soap_envelope_end_in(soap_) && !soap_end_recv(soap_);
        soap_->is = NULL;
        EXPECT_TRUE(parsed);
        subscribe_expression *expression = NULL;
        EXPECT_EQ(wsevent_filters_parse(soap_, body.Filter, &expression), 1);
        expressions_.push_back(expression);
        return expression;
    }
    int subscribe_with(Collector &collector, const subscribe_expression *expression)
    {
        return event_consumer_subscribe_full(consumer_, expression, Collector::event_cb, Collector::notification_cb,
                                             &collector);
    }
    static std::vector<std::string> sources(const std::vector<Seen> &seen)
    {
        std::vector<std::string> out;
        for (const Seen &s : seen)
            out.push_back(s.values.at("Source") + "=" + (s.values.count("State") ? s.values.at("State") : "-"));
        return out;
    }

    struct soap *soap_ = nullptr;
    std::vector<subscribe_expression *> expressions_;
};

TEST_F(FilteredSubscription, StatesAndWithdrawalsFollowTheFilter)
{
    ASSERT_EQ(raise(alarm_topic, {{"Source", "VS_1"}, {"State", "true"}}), "");
    ASSERT_EQ(raise(alarm_topic, {{"Source", "VS_2"}, {"State", "true"}}), "");
    Collector &filtered = collector();
    Collector &everything = collector();
    int id = subscribe_with(filtered, only_source("VS_2"));
    subscribe(everything);
    ASSERT_EQ(raise(alarm_topic, {{"Source", "VS_1"}, {"State", "false"}}), "");
    event_consumer_refresh(consumer_, id, 0);
    event_framework_flush();

    // Subscribe's state, then the refresh's: VS_2 alone, twice.
    EXPECT_EQ(sources(filtered.events()), (std::vector<std::string>{"VS_2=true", "VS_2=true"}));
    EXPECT_EQ(sources(everything.events()), (std::vector<std::string>{"VS_1=true", "VS_2=true", "VS_1=false"}));

    ASSERT_TRUE(event_framework_withdraw(alarm_topic, NULL));
    event_framework_flush();
    EXPECT_EQ(sources(filtered.withdrawn()), (std::vector<std::string>{"VS_2=(none)"}));
    EXPECT_EQ(sources(everything.withdrawn()), (std::vector<std::string>{"VS_1=(none)", "VS_2=(none)"}));
}

} // namespace
