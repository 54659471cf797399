/* CreatePullPointSubscription: the lifetime it grants, the reference it
 * hands out, and its refusals with their reply headers. */
#include "service_fixture.h"

#include <time.h>

namespace ops_test {
namespace {

class CreatePullPointTest : public ServiceTest {
protected:
    int create(const std::string &body, const Addressing &addressing, std::string *xml,
               struct _tev__CreatePullPointSubscriptionResponse *response, bool with_request = true,
               const char *host = nullptr)
    {
        Call call;
        auto *request = call.parse(envelope(addressing, body),
                                   with_request ? soap_get__tev__CreatePullPointSubscription : nullptr);
        if (host)
            g_strlcpy(call.soap->host, host, sizeof call.soap->host);
        int result = __tev2__CreatePullPointSubscription(call.soap, request, response);
        *xml = call.reply(result, response, soap_serialize__tev__CreatePullPointSubscriptionResponse,
                          soap_put__tev__CreatePullPointSubscriptionResponse,
                          "tev:CreatePullPointSubscriptionResponse");
        return result;
    }
};

TEST_F(CreatePullPointTest, WithoutRequestOpensPullPointForThreeHundredSeconds)
{
    struct _tev__CreatePullPointSubscriptionResponse response;
    std::string xml;
    ASSERT_EQ(SOAP_OK, create("", {}, &xml, &response, false));
    EXPECT_EQ(300, response.wsnt__TerminationTime - response.wsnt__CurrentTime);

    Xml reply(xml);
    ASSERT_TRUE(reply.ok()) << xml;
    EXPECT_EQ("", reply.schema_errors("//tev:CreatePullPointSubscriptionResponse")) << xml;
    EXPECT_EQ(TEV_ACTION_CREATE_PULL_POINT_RESPONSE, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ(TEV_URI_WSA_ANONYMOUS, reply.text("//s:Header/wsa:To"));
    EXPECT_EQ(0, reply.count("//s:Header/wsa:RelatesTo"));

    std::string address = reply.text("//tev:SubscriptionReference/wsa:Address");
    EXPECT_EQ(0u, address.find("http://127.0.0.1:8080/onvif/services")) << address;
    std::string id = reply.text("//tev:SubscriptionReference/wsa:ReferenceParameters/ev:SubscriptionId");
    ASSERT_FALSE(id.empty()) << xml;
    tev_subscription *subscription = lookup(id);
    ASSERT_NE(nullptr, subscription);
    EXPECT_TRUE(tev_subscription_is_pull(subscription));
    EXPECT_FALSE(tev_subscription_is_attached(subscription));
}

struct LifetimeCase {
    const char *name;
    std::string text;   /* "+N" is a dateTime N seconds from now */
    int seconds;
};

class CreatePullPointLifetime : public CreatePullPointTest,
                                public ::testing::WithParamInterface<LifetimeCase> {};

static std::string
date_time_from_now(int seconds)
{
    time_t t = time(NULL) + seconds;
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

TEST_P(CreatePullPointLifetime, AnswersTerminationTimeFromCurrentTime)
{
    const LifetimeCase &c = GetParam();
    std::string text = c.text[0] == '+' ? date_time_from_now(std::stoi(c.text.substr(1))) : c.text;
    std::string body = "<tev:CreatePullPointSubscription>";
    if (!text.empty())
        body += "<tev:InitialTerminationTime>" + text + "</tev:InitialTerminationTime>";
    body += "</tev:CreatePullPointSubscription>";

    struct _tev__CreatePullPointSubscriptionResponse response;
    std::string xml;
    Addressing addressing;
    addressing.message_id = "urn:uuid:create-1";
    addressing.reply_to = "http://client.example/reply";
    ASSERT_EQ(SOAP_OK, create(body, addressing, &xml, &response));

    long lifetime = long(response.wsnt__TerminationTime - response.wsnt__CurrentTime);
    if (c.text[0] == '+')
        /* The request names an instant; a second may pass while we answer. */
        EXPECT_TRUE(lifetime == c.seconds || lifetime == c.seconds - 1) << lifetime;
    else
        EXPECT_EQ(c.seconds, lifetime);

    Xml reply(xml);
    EXPECT_EQ("", reply.schema_errors("//tev:CreatePullPointSubscriptionResponse")) << xml;
    EXPECT_EQ("urn:uuid:create-1", reply.text("//s:Header/wsa:RelatesTo"));
    EXPECT_EQ("http://client.example/reply", reply.text("//s:Header/wsa:To"));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CreatePullPointLifetime,
    ::testing::Values(LifetimeCase{"NoTerminationTime", "", 300},
                      LifetimeCase{"SixtySeconds", "PT60S", 60},
                      LifetimeCase{"TenSecondsWithBlanks", " \tPT10S\n ", 10},
                      LifetimeCase{"DateTimeTenSecondsAhead", "+10", 10},
                      /* Lifetimes beyond the longest granted are cut to it. */
                      LifetimeCase{"LongestDurationIsCut", "PT2147483647S", 3600},
                      LifetimeCase{"DateTimeYearsAheadIsCut", "+300000000", 3600}),
    [](const ::testing::TestParamInfo<LifetimeCase> &info) { return info.param.name; });

TEST_F(CreatePullPointTest, PastTerminationTimeIsRefusedAndCreatesNothing)
{
    std::string body = "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>" +
                       date_time_from_now(-60) +
                       "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>";
    Addressing addressing;
    addressing.message_id = "urn:uuid:create-2";
    addressing.reply_to = "http://client.example/reply";
    addressing.fault_to = "http://client.example/faults";
    struct _tev__CreatePullPointSubscriptionResponse response;
    std::string xml;
    ASSERT_EQ(SOAP_FAULT, create(body, addressing, &xml, &response));

    Xml reply(xml);
    ASSERT_TRUE(reply.ok()) << xml;
    EXPECT_EQ(expand("s:Sender"), reply.qname("//s:Fault/s:Code/s:Value"));
    const std::string detail = "//s:Fault/s:Detail/wsnt:UnacceptableInitialTerminationTimeFault";
    EXPECT_EQ(1, reply.count("//s:Fault/s:Detail/*"));
    EXPECT_EQ("", reply.schema_errors(detail)) << xml;
    EXPECT_EQ(reply.text(detail + "/bf:Timestamp"), reply.text(detail + "/wsnt:MinimumTime"));
    EXPECT_FALSE(reply.text(detail + "/wsnt:MaximumTime").empty());
    EXPECT_EQ(TEV_URI_WSA_FAULT, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ("http://client.example/faults", reply.text("//s:Header/wsa:To"));
    EXPECT_EQ("urn:uuid:create-2", reply.text("//s:Header/wsa:RelatesTo"));
    EXPECT_EQ(0u, g_hash_table_size(table->subscriptions));
}

TEST_F(CreatePullPointTest, LimitReachedAnswersReceiverFaultWithoutRelatesTo)
{
    set_limits(NULL, "1");
    ASSERT_FALSE(create_pull_point().empty());

    Addressing addressing;
    addressing.message_id = "urn:uuid:create-3";
    addressing.reply_to = "http://client.example/reply";
    struct _tev__CreatePullPointSubscriptionResponse response;
    std::string xml;
    ASSERT_EQ(SOAP_FAULT,
              create("<tev:CreatePullPointSubscription/>", addressing, &xml, &response));

    Xml reply(xml);
    EXPECT_EQ(expand("s:Receiver"), reply.qname("//s:Fault/s:Code/s:Value"));
    EXPECT_EQ("the subscriptions limit is reached (EventSubscriptionsLimit=1)",
              reply.text("//s:Fault/s:Reason/s:Text"));
    EXPECT_EQ(1, reply.count("//s:Fault/s:Detail/*"));
    EXPECT_EQ("", reply.schema_errors("//s:Fault/s:Detail/*")) << xml;
    EXPECT_FALSE(reply.text("//s:Fault/s:Detail/*/bf:Timestamp").empty());
    EXPECT_EQ(TEV_URI_WSA_FAULT, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ(TEV_URI_WSA_ANONYMOUS, reply.text("//s:Header/wsa:To"));
    EXPECT_EQ(0, reply.count("//s:Header/wsa:RelatesTo"));
    EXPECT_EQ(1u, g_hash_table_size(table->subscriptions));
}

/* A host text that no resolver accepts ("a..b" is refused before any
 * query is sent): no local address towards the client. */
TEST_F(CreatePullPointTest, NoLocalAddressTakesThePullPointBack)
{
    LogCapture log;
    Addressing addressing;
    addressing.message_id = "urn:uuid:create-4";
    addressing.reply_to = "http://client.example/reply";
    struct _tev__CreatePullPointSubscriptionResponse response;
    std::string xml;
    ASSERT_EQ(SOAP_FAULT, create("<tev:CreatePullPointSubscription/>", addressing, &xml, &response,
                                 true, "a..b"));
    std::vector<std::string> warnings = log.warnings();
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(0u, warnings[0].find("Failed to resolve local IP from: a..b, ")) << warnings[0];

    Xml reply(xml);
    ASSERT_TRUE(reply.ok()) << xml;
    EXPECT_EQ(TEV_URI_WSA_FAULT, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ(TEV_URI_WSA_ANONYMOUS, reply.text("//s:Header/wsa:To"));
    EXPECT_EQ(0, reply.count("//s:Header/wsa:RelatesTo"));
    EXPECT_EQ(0u, g_hash_table_size(table->subscriptions));
}

TEST_F(CreatePullPointTest, SecondCallMakesAnIndependentPullPoint)
{
    std::string first = create_pull_point();
    std::string second = create_pull_point();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_TRUE(in_table(first));
    EXPECT_TRUE(in_table(second));
}

TEST_F(CreatePullPointTest, RefusedRequesterGetsNoPullPoint)
{
    refuse_anonymous();
    struct _tev__CreatePullPointSubscriptionResponse response;
    std::string xml;
    EXPECT_EQ(SOAP_FAULT, create("<tev:CreatePullPointSubscription/>", {}, &xml, &response));
    EXPECT_EQ(0u, g_hash_table_size(table->subscriptions));
}

} // namespace
} // namespace ops_test
