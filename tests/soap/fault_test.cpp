/* Initial termination times and the shared faults: what reaches the client
 * on the wire, checked against the WS-BaseNotification and WS-Resource
 * schemas. */
#include <gtest/gtest.h>

#include "eventfw.h"
#include "frame_support.h"
#include "tev/frame.h"
#include "tev/uris.h"

using namespace tev_test;

namespace {

const char kAddressing[] =
    "<wsa:MessageID>urn:uuid:6e4b0f8e-1d2c-4b8a-9f10-000000000002</wsa:MessageID>"
    "<wsa:ReplyTo><wsa:Address>http://192.0.2.50/reply</wsa:Address></wsa:ReplyTo>"
    "<wsa:FaultTo><wsa:Address>http://192.0.2.50/fault</wsa:Address></wsa:FaultTo>";

const char kDetail[] = "/env:Envelope/env:Body/env:Fault/env:Detail";

/* ---- initial termination time ------------------------------------------ */

struct TerminationCase {
    const char *name;
    std::string text;
    int expected_result;     /* 0 accepted, -1 refused */
    int expected_seconds;    /* for 0 */
};

void
PrintTo(const TerminationCase &c, std::ostream *os)
{
    *os << c.name;
}

/* "now" of these cases; dateTime texts are made from it. */
const time_t kNow = 1800000000;

class InitialTerminationTime : public ::testing::TestWithParam<TerminationCase>
{
};

TEST_P(InitialTerminationTime, ParsesOrRefuses)
{
    const TerminationCase &c = GetParam();
    struct soap *soap = request_context(request_envelope(kAddressing));
    ASSERT_NE(soap, nullptr);
    int seconds = 12345;
    int result = tev_parse_initial_termination_time(soap, c.text.c_str(), kNow, &seconds);
    ASSERT_EQ(result, c.expected_result) << "text: [" << c.text << "]";

    if (result == 0) {
        EXPECT_EQ(seconds, c.expected_seconds);
        EXPECT_EQ(soap->fault, nullptr);
        EXPECT_EQ(soap->error, SOAP_OK);
    } else {
        /* The caller builds the reply header afterwards. */
        ASSERT_NE(soap->header, nullptr);
        EXPECT_NE(soap->header->wsa5__MessageID, nullptr);
        tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);

        std::string text = serialize_reply(soap, nullptr, true);
        XmlDocument reply(text);
        ASSERT_TRUE(reply.ok()) << text;
        EXPECT_EQ(reply.text("/env:Envelope/env:Body/env:Fault/env:Code/env:Value"),
                  "SOAP-ENV:Sender");
        ASSERT_EQ(reply.count(std::string(kDetail) + "/*"), 1u) << text;
        xmlNodePtr fault =
            reply.first(std::string(kDetail) + "/wsnt:UnacceptableInitialTerminationTimeFault");
        ASSERT_NE(fault, nullptr) << text;
        std::string base = std::string(kDetail) + "/wsnt:UnacceptableInitialTerminationTimeFault/";
        EXPECT_EQ(parse_date_time(reply.text(base + "wsrf-bf:Timestamp")), kNow);
        EXPECT_EQ(parse_date_time(reply.text(base + "wsnt:MinimumTime")), kNow);
        EXPECT_EQ(parse_date_time(reply.text(base + "wsnt:MaximumTime")), kNow + 300);
        EXPECT_EQ(reply.count(base + "wsrf-bf:Originator | " + base + "wsrf-bf:ErrorCode | " +
                              base + "wsrf-bf:Description | " + base + "wsrf-bf:FaultCause"),
                  0u);
        EXPECT_EQ(validate(fault, schema_file("b-2.xsd")), "");
    }
    free_context(soap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitialTerminationTime,
    ::testing::Values(
        TerminationCase{"Duration", "PT60S", 0, 60},
        TerminationCase{"DurationInWhiteSpace", " \t\r\n PT60S\n\t ", 0, 60},
        TerminationCase{"DurationInMinutes", "PT5M", 0, 300},
        TerminationCase{"NegativeDurationTakenAsParsed", "-PT10S", 0, -10},
        TerminationCase{"DateTimeAfterNow", date_time_text(kNow + 10), 0, 10},
        TerminationCase{"DateTimeInWhiteSpace", "\n  " + date_time_text(kNow + 10) + "  \n", 0, 10},
        TerminationCase{"DateTimeEqualToNowRefused", date_time_text(kNow), -1, 0},
        TerminationCase{"DateTimeBeforeNowRefused", date_time_text(kNow - 60), -1, 0},
        TerminationCase{"NeitherRefused", "tomorrow", -1, 0},
        TerminationCase{"EmptyRefused", "   ", -1, 0},
        TerminationCase{"CalendarDurationRefused", "P1Y", -1, 0},
        TerminationCase{"OverlongDurationRefused", "PT99999999999S", -1, 0}),
    [](const ::testing::TestParamInfo<TerminationCase> &info) {
        return std::string(info.param.name);
    });

TEST(InitialTerminationTimeMissing, GivesMinusTwoAndNoFault)
{
    struct soap *soap = request_context(request_envelope(kAddressing));
    ASSERT_NE(soap, nullptr);
    int seconds = 12345;
    EXPECT_EQ(tev_parse_initial_termination_time(soap, NULL, kNow, &seconds), -2);
    EXPECT_EQ(seconds, 12345);
    EXPECT_EQ(soap->fault, nullptr);
    EXPECT_EQ(soap->error, SOAP_OK);
    free_context(soap);
}

/* ---- creation failed ------------------------------------------------------ */

/* The detail's Timestamp lies between @before and @after, and the element
 * validates. */
void
expect_base_fault(const XmlDocument &reply, const std::string &element, const char *schema,
                  time_t before, time_t after)
{
    std::string path = std::string(kDetail) + "/" + element;
    EXPECT_EQ(reply.count(std::string(kDetail) + "/*"), 1u);
    xmlNodePtr fault = reply.first(path);
    ASSERT_NE(fault, nullptr);
    time_t stamp = parse_date_time(reply.text(path + "/wsrf-bf:Timestamp"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(reply.count(path + "/*"), 1u) << "only the Timestamp";
    EXPECT_EQ(validate(fault, schema_file(schema)), "");
}

struct CreationFailedCase {
    const char *name;
    int is_sender;
    const char *code;
};

void
PrintTo(const CreationFailedCase &c, std::ostream *os)
{
    *os << c.name;
}

class SubscribeFailed : public ::testing::TestWithParam<CreationFailedCase>
{
};

TEST_P(SubscribeFailed, DropsTheRequestHeaderAndCarriesOnlyATimestamp)
{
    const CreationFailedCase &c = GetParam();
    struct soap *soap = request_context(request_envelope(kAddressing));
    ASSERT_NE(soap, nullptr);
    time_t before = time(NULL);
    tev_fault_subscribe_failed(soap, c.is_sender);
    time_t after = time(NULL);
    EXPECT_EQ(soap->header, nullptr);

    /* The caller's reply header then relates to nothing. */
    tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
    std::string text = serialize_reply(soap, nullptr, true);
    XmlDocument reply(text);
    ASSERT_TRUE(reply.ok()) << text;
    EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:To"), TEV_URI_WSA_ANONYMOUS);
    EXPECT_EQ(reply.count("/env:Envelope/env:Header/wsa:RelatesTo"), 0u);
    EXPECT_EQ(reply.text("/env:Envelope/env:Body/env:Fault/env:Code/env:Value"), c.code);
    expect_base_fault(reply, "wsnt:SubscribeCreationFailedFault", "b-2.xsd", before, after);
    free_context(soap);
}

INSTANTIATE_TEST_SUITE_P(Codes, SubscribeFailed,
                         ::testing::Values(CreationFailedCase{"Sender", 1, "SOAP-ENV:Sender"},
                                           CreationFailedCase{"Receiver", 0, "SOAP-ENV:Receiver"}),
                         [](const ::testing::TestParamInfo<CreationFailedCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- the subscriptions limit --------------------------------------------- */

class SubscriptionsLimit : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        event_framework_init();
        table = tev_subscriptions_table_new();
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override
    {
        tev_subscriptions_table_free(table);
        /* Run what the table left on the main loop. */
        while (g_main_context_iteration(NULL, FALSE)) {
        }
    }
    LimitsFile limits;
    tev_subscriptions_table *table = nullptr;
};

TEST_F(SubscriptionsLimit, ReachedLimitGivesReceiverFaultAndLeavesTheExpression)
{
    limits.set_subscriptions_limit("0");
    struct soap *soap = request_context(request_envelope(kAddressing));
    ASSERT_NE(soap, nullptr);
    subscribe_expression *expression = subscribe_expression_new();
    char *id = NULL;
    tev_subscription *subscription = NULL;
    time_t before = time(NULL);
    EXPECT_EQ(tev_add_subscription_or_fault(soap, table, expression, 60, &id, &subscription, 0),
              -1);
    time_t after = time(NULL);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(subscription, nullptr);
    /* Still the caller's: freeing it here must be the only release. */
    subscribe_expression_free(expression);

    tev_set_reply_header(soap, TEV_URI_WSA_FAULT, SOAP_FAULT);
    XmlDocument reply(serialize_reply(soap, nullptr, true));
    EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:To"), TEV_URI_WSA_ANONYMOUS);
    EXPECT_EQ(reply.count("/env:Envelope/env:Header/wsa:RelatesTo"), 0u);
    EXPECT_EQ(reply.text("/env:Envelope/env:Body/env:Fault/env:Code/env:Value"),
              "SOAP-ENV:Receiver");
    expect_base_fault(reply, "wsnt:SubscribeCreationFailedFault", "b-2.xsd", before, after);
    free_context(soap);
}

TEST_F(SubscriptionsLimit, BelowLimitAddsWithoutFault)
{
    limits.set_subscriptions_limit("1");
    struct soap *soap = request_context(request_envelope(kAddressing));
    ASSERT_NE(soap, nullptr);
    char *id = NULL;
    tev_subscription *subscription = NULL;
    EXPECT_EQ(tev_add_subscription_or_fault(soap, table, subscribe_expression_new(), 60, &id,
                                            &subscription, 0),
              0);
    ASSERT_NE(id, nullptr);
    EXPECT_NE(subscription, nullptr);
    EXPECT_EQ(soap->fault, nullptr);
    EXPECT_NE(soap->header, nullptr) << "the request header stays for the reply";
    g_free(id);
    free_context(soap);
}

/* ---- no such subscription --------------------------------------------------- */

TEST(UnsubscribeFault, RepliesToFaultToRelatedToTheRequest)
{
    struct soap *soap = request_context(request_envelope(kAddressing));
    ASSERT_NE(soap, nullptr);
    time_t before = time(NULL);
    tev_fault_unsubscribe(soap);
    time_t after = time(NULL);

    std::string text = serialize_reply(soap, nullptr, true);
    XmlDocument reply(text);
    ASSERT_TRUE(reply.ok()) << text;
    EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:To"), "http://192.0.2.50/fault");
    EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:RelatesTo"),
              "urn:uuid:6e4b0f8e-1d2c-4b8a-9f10-000000000002");
    EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:Action"), TEV_URI_WSA_FAULT);
    EXPECT_EQ(reply.text("/env:Envelope/env:Body/env:Fault/env:Code/env:Value"),
              "SOAP-ENV:Sender");
    expect_base_fault(reply, "wsrf-r:ResourceUnknownFault", "r-2.xsd", before, after);
    free_context(soap);
}

} // namespace
