/* GetEventProperties, GetServiceCapabilities, Seek and GetCurrentMessage. */
#include "service_fixture.h"

namespace ops_test {
namespace {

class EventPropertiesTest : public ServiceTest {};

static Addressing
client()
{
    Addressing addressing;
    addressing.message_id = "urn:uuid:properties-1";
    addressing.reply_to = "http://client.example/reply";
    return addressing;
}

TEST_F(EventPropertiesTest, GetEventPropertiesDescribesDeclaredTopics)
{
    Call call;
    auto *request = call.parse(envelope(client(), "<tev:GetEventProperties/>"),
                               soap_get__tev__GetEventProperties);
    struct _tev__GetEventPropertiesResponse response;
    int result = __tev2__GetEventProperties(call.soap, request, &response);
    ASSERT_EQ(SOAP_OK, result);
    std::string xml = call.reply(result, &response, soap_serialize__tev__GetEventPropertiesResponse,
                                 soap_put__tev__GetEventPropertiesResponse,
                                 "tev:GetEventPropertiesResponse");
    Xml reply(xml);
    ASSERT_TRUE(reply.ok()) << xml;
    EXPECT_EQ("", reply.schema_errors("//tev:GetEventPropertiesResponse")) << xml;
    EXPECT_EQ(TEV_ACTION_GET_EVENT_PROPERTIES_RESPONSE, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ("urn:uuid:properties-1", reply.text("//s:Header/wsa:RelatesTo"));

    const std::string r = "//tev:GetEventPropertiesResponse/";
    EXPECT_EQ(TEV_URI_TOPIC_NS_LOCATION, reply.text(r + "tev:TopicNamespaceLocation"));
    EXPECT_EQ("false", reply.text(r + "wsnt:FixedTopicSet"));
    EXPECT_EQ(2, reply.count(r + "wsnt:TopicExpressionDialect"));
    EXPECT_EQ(TEV_URI_DIALECT_CONCRETE_SET, reply.text(r + "wsnt:TopicExpressionDialect[1]"));
    EXPECT_EQ(TEV_URI_DIALECT_CONCRETE, reply.text(r + "wsnt:TopicExpressionDialect[2]"));
    EXPECT_EQ(TEV_URI_FILTER_ITEM, reply.text(r + "tev:MessageContentFilterDialect"));
    EXPECT_EQ(0, reply.count(r + "tev:ProducerPropertiesFilterDialect"));
    EXPECT_EQ(TEV_URI_SCHEMA_LOCATION, reply.text(r + "tev:MessageContentSchemaLocation"));
    /* Both declared topics sit under their top-level topics. */
    EXPECT_EQ(1, reply.count(r + "wstop:TopicSet/*[local-name()='Device']"));
    EXPECT_EQ(1, reply.count(r + "wstop:TopicSet/*[local-name()='RuleEngine']"));
}

struct CapabilitiesCase {
    const char *name;
    const char *limit;   /* NULL: not configured */
    const char *half;
};

class ServiceCapabilities : public EventPropertiesTest,
                            public ::testing::WithParamInterface<CapabilitiesCase> {};

TEST_P(ServiceCapabilities, ReportHalfTheSubscriptionsLimit)
{
    set_limits(NULL, GetParam().limit);
    Call call;
    call.parse_header(envelope(client(), ""));
    struct _tev__GetServiceCapabilitiesResponse response;
    int result = __tev2__GetServiceCapabilities(call.soap, NULL, &response);
    ASSERT_EQ(SOAP_OK, result);
    std::string xml = call.reply(result, &response, soap_serialize__tev__GetServiceCapabilitiesResponse,
                                 soap_put__tev__GetServiceCapabilitiesResponse,
                                 "tev:GetServiceCapabilitiesResponse");
    Xml reply(xml);
    EXPECT_EQ("", reply.schema_errors("//tev:GetServiceCapabilitiesResponse")) << xml;
    EXPECT_EQ(GetParam().half, reply.text("//tev:Capabilities/@MaxNotificationProducers"));
    EXPECT_EQ(GetParam().half, reply.text("//tev:Capabilities/@MaxPullPoints"));
    EXPECT_EQ(2u, reply.attributes("//tev:Capabilities").size()) << xml;
}

INSTANTIATE_TEST_SUITE_P(Limits, ServiceCapabilities,
                         ::testing::Values(CapabilitiesCase{"Default", NULL, "32"},
                                           CapabilitiesCase{"SixtyFour", "64", "32"},
                                           CapabilitiesCase{"Seven", "7", "3"}),
                         [](const ::testing::TestParamInfo<CapabilitiesCase> &info) {
                             return info.param.name;
                         });

TEST_F(EventPropertiesTest, SeekIsNotSupported)
{
    {
        /* With a request, whatever it holds: the not-supported fault. */
        Call call;
        auto *request = call.parse(envelope(client(), "<tev:Seek><tev:UtcTime>2020-01-01T00:00:00Z</tev:UtcTime></tev:Seek>"),
                                   soap_get__tev__Seek);
        ASSERT_NE(nullptr, request);
        struct _tev__SeekResponse response;
        int result = __tev4__Seek(call.soap, request, &response);
        ASSERT_EQ(SOAP_FAULT, result);
        Xml reply(call.reply(result, &response, soap_serialize__tev__SeekResponse,
                             soap_put__tev__SeekResponse, "tev:SeekResponse"));
        EXPECT_EQ(expand("s:Receiver"), reply.qname("//s:Fault/s:Code/s:Value"));
        EXPECT_EQ(expand("ter:ActionNotSupported"), reply.qname("//s:Fault/s:Code/s:Subcode/s:Value"));
    }
    {
        Call call;
        call.parse_header(envelope(client(), ""));
        struct _tev__SeekResponse response;
        int result = __tev4__Seek(call.soap, NULL, &response);
        ASSERT_EQ(SOAP_FAULT, result);
        Xml reply(call.reply(result, &response, soap_serialize__tev__SeekResponse,
                             soap_put__tev__SeekResponse, "tev:SeekResponse"));
        EXPECT_EQ(expand("ter:InvalidArgs"), reply.qname("//s:Fault/s:Code/s:Subcode/s:Value"));
        EXPECT_EQ(0, reply.count("//s:Header/wsa:Action"));
        EXPECT_EQ("urn:uuid:properties-1", reply.text("//s:Header/wsa:RelatesTo"));
    }
}

TEST_F(EventPropertiesTest, GetCurrentMessageAnswersReceiverFaultWithoutHeader)
{
    Call call;
    auto *request = call.parse(
        envelope(client(), "<wsnt:GetCurrentMessage><wsnt:Topic Dialect=\"" TEV_URI_DIALECT_SIMPLE
                           "\">tns1:Device/Trigger/Relay</wsnt:Topic></wsnt:GetCurrentMessage>"),
        soap_get__wsnt__GetCurrentMessage);
    struct _wsnt__GetCurrentMessageResponse response;
    int result = __tev1__GetCurrentMessage(call.soap, request, &response);
    ASSERT_EQ(SOAP_FAULT, result);
    std::string xml = call.reply(result, &response, soap_serialize__wsnt__GetCurrentMessageResponse,
                                 soap_put__wsnt__GetCurrentMessageResponse,
                                 "wsnt:GetCurrentMessageResponse");
    Xml reply(xml);
    ASSERT_TRUE(reply.ok()) << xml;
    EXPECT_EQ(expand("s:Receiver"), reply.qname("//s:Fault/s:Code/s:Value"));
    EXPECT_EQ(0, reply.count("//s:Header"));
    const std::string detail = "//s:Fault/s:Detail/wsnt:NoCurrentMessageOnTopicFault";
    EXPECT_EQ(1, reply.count("//s:Fault/s:Detail/*"));
    EXPECT_EQ("", reply.schema_errors(detail)) << xml;
    EXPECT_FALSE(reply.text(detail + "/bf:Timestamp").empty());
}

/* GetServiceCapabilities stays open to anonymous requesters (pre-auth). */
TEST_F(EventPropertiesTest, RefusedRequesterIsAnsweredWithTheAccessFault)
{
    refuse_anonymous();
    struct _tev__Seek seek_request;
    const std::function<int(struct soap *)> operations[] = {
        [](struct soap *soap) {
            struct _tev__GetEventPropertiesResponse response;
            int result = __tev2__GetEventProperties(soap, NULL, &response);
            EXPECT_EQ(nullptr, response.wstop__TopicSet);
            return result;
        },
        [&](struct soap *soap) {
            struct _tev__SeekResponse response;
            return __tev4__Seek(soap, &seek_request, &response);
        },
        [](struct soap *soap) {
            struct _wsnt__GetCurrentMessageResponse response;
            return __tev1__GetCurrentMessage(soap, NULL, &response);
        },
    };
    for (const auto &operation : operations) {
        Call call;
        call.parse_header(envelope(client(), ""));
        int result = operation(call.soap);
        ASSERT_EQ(SOAP_FAULT, result);
        struct _tev__SeekResponse unused;
        Xml reply(call.reply(result, &unused, soap_serialize__tev__SeekResponse,
                             soap_put__tev__SeekResponse, "tev:SeekResponse"));
        EXPECT_EQ(expand("ter:NotAuthorized"), reply.qname("//s:Fault/s:Code/s:Subcode/s:Value"));
    }
}

} // namespace
} // namespace ops_test
