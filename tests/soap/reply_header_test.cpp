/* The reply header that replaces the request's WS-Addressing header, and
 * the service namespace table it is written with. */
#include <gtest/gtest.h>

#include "frame_support.h"
#include "tev/frame.h"
#include "tev/uris.h"

using namespace tev_test;

namespace {

const char kMessageId[] = "urn:uuid:6e4b0f8e-1d2c-4b8a-9f10-000000000001";
const char kReplyTo[] = "http://192.0.2.50/reply";
const char kFaultTo[] = "http://192.0.2.50/fault";
const char kAction[] = TEV_ACTION_PULL_MESSAGES_RESPONSE;

std::string
message_id()
{
    return std::string("<wsa:MessageID>") + kMessageId + "</wsa:MessageID>";
}
std::string
reply_to()
{
    return std::string("<wsa:ReplyTo><wsa:Address>") + kReplyTo + "</wsa:Address></wsa:ReplyTo>";
}
std::string
fault_to()
{
    return std::string("<wsa:FaultTo><wsa:Address>") + kFaultTo + "</wsa:Address></wsa:FaultTo>";
}
const char kFaultToWithoutAddress[] =
    "<wsa:FaultTo><wsa:ReferenceParameters/></wsa:FaultTo>";

/* What a real client request also carries, none of which may come back. */
const char kRequestOnly[] =
    "<wsa:From><wsa:Address>http://192.0.2.50/from</wsa:Address></wsa:From>"
    "<wsa:To>http://192.0.2.2/onvif/services</wsa:To>"
    "<wsa:Action>" TEV_NS_TEV "/PullPointSubscription/PullMessagesRequest</wsa:Action>"
    "<wsse:Security><wsse:UsernameToken><wsse:Username>operator</wsse:Username>"
    "</wsse:UsernameToken></wsse:Security>"
    "<v:SubscriptionId>7</v:SubscriptionId>";

std::string
envelope_without_header()
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" TEV_NS_SOAP_ENV "\"><s:Body/></s:Envelope>";
}

struct ReplyCase {
    const char *name;
    std::string header;       /* header children of the request; "-" for no header */
    int is_fault;
    const char *action;
    std::string expected_to;
    bool expect_relates_to;
};

void
PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReplyHeader : public ::testing::TestWithParam<ReplyCase>
{
};

TEST_P(ReplyHeader, AddressesTheReply)
{
    const ReplyCase &c = GetParam();
    const bool no_header = c.header == "-";
    struct soap *soap = request_context(no_header ? envelope_without_header()
                                                  : request_envelope(c.header + kRequestOnly));
    ASSERT_NE(soap, nullptr);
    if (no_header) {
        ASSERT_EQ(soap->header, nullptr);
    }

    tev_set_reply_header(soap, c.action, c.is_fault);

    XmlDocument reply(serialize_reply(soap, nullptr, false));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:To"), c.expected_to);
    if (c.expect_relates_to) {
        EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:RelatesTo"), kMessageId);
        xmlNodePtr relates_to = reply.first("/env:Envelope/env:Header/wsa:RelatesTo");
        EXPECT_EQ(xmlHasProp(relates_to, BAD_CAST "RelationshipType"), nullptr);
    } else {
        EXPECT_EQ(reply.count("/env:Envelope/env:Header/wsa:RelatesTo"), 0u);
    }
    if (c.action) {
        EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:Action"), c.action);
    } else {
        EXPECT_EQ(reply.count("/env:Envelope/env:Header/wsa:Action"), 0u);
    }

    /* To, RelatesTo and Action at most: nothing of the request survives. */
    for (xmlNodePtr block : reply.nodes("/env:Envelope/env:Header/*")) {
        std::string name = reinterpret_cast<const char *>(block->name);
        EXPECT_TRUE(name == "To" || name == "RelatesTo" || name == "Action") << name;
        EXPECT_STREQ(reinterpret_cast<const char *>(block->ns->href), TEV_NS_WSA5);
    }
    free_context(soap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyHeader,
    ::testing::Values(
        ReplyCase{"NoHeaderGoesToAnonymous", "-", 0, kAction, TEV_URI_WSA_ANONYMOUS, false},
        ReplyCase{"FaultGoesToFaultTo", message_id() + reply_to() + fault_to(), 1,
                  TEV_URI_WSA_FAULT, kFaultTo, true},
        ReplyCase{"SuccessGoesToReplyTo", message_id() + reply_to() + fault_to(), 0, kAction,
                  kReplyTo, true},
        ReplyCase{"FaultWithoutFaultToAddressGoesToReplyTo",
                  message_id() + reply_to() + kFaultToWithoutAddress, 1, TEV_URI_WSA_FAULT,
                  kReplyTo, true},
        ReplyCase{"FaultWithoutAnyAddressGoesToAnonymous",
                  message_id() + kFaultToWithoutAddress, 1, TEV_URI_WSA_FAULT,
                  TEV_URI_WSA_ANONYMOUS, true},
        ReplyCase{"SuccessNeverGoesToFaultTo", fault_to(), 0, kAction, TEV_URI_WSA_ANONYMOUS,
                  false},
        ReplyCase{"WithoutActionHasNoAction", message_id() + reply_to(), 0, nullptr, kReplyTo,
                  true},
        ReplyCase{"EmptyHeaderGoesToAnonymous", "", 1, TEV_URI_WSA_FAULT, TEV_URI_WSA_ANONYMOUS,
                  false}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

TEST(ReplyHeaderTwice, SecondReplyHeaderKeepsNothingOfTheFirstRequest)
{
    struct soap *soap = request_context(request_envelope(message_id() + reply_to() + fault_to()));
    ASSERT_NE(soap, nullptr);
    tev_set_reply_header(soap, kAction, 0);
    tev_set_reply_header(soap, TEV_URI_WSA_FAULT, 1);

    XmlDocument reply(serialize_reply(soap, nullptr, false));
    EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:To"), TEV_URI_WSA_ANONYMOUS);
    EXPECT_EQ(reply.count("/env:Envelope/env:Header/wsa:RelatesTo"), 0u);
    EXPECT_EQ(reply.text("/env:Envelope/env:Header/wsa:Action"), TEV_URI_WSA_FAULT);
    free_context(soap);
}

TEST(DropHeader, LeavesNoHeaderToEchoAndToleratesNone)
{
    struct soap *soap = request_context(request_envelope(message_id() + kRequestOnly));
    ASSERT_NE(soap, nullptr);
    ASSERT_NE(soap->header, nullptr);
    tev_drop_header(soap);
    EXPECT_EQ(soap->header, nullptr);
    tev_drop_header(soap);
    EXPECT_EQ(soap->header, nullptr);

    XmlDocument reply(serialize_reply(soap, nullptr, false));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.count("/env:Envelope/env:Header"), 0u);
    free_context(soap);
}

TEST(ServiceNamespaces, RepliesAreSoap12WithTheServicePrefixes)
{
    struct soap *soap = request_context(request_envelope(message_id()));
    ASSERT_NE(soap, nullptr);
    tev_set_reply_header(soap, kAction, 0);
    std::string text = serialize_reply(soap, nullptr, false);
    XmlDocument reply(text);
    ASSERT_EQ(reply.count("/env:Envelope/env:Header/wsa:To"), 1u) << text;

    xmlNodePtr envelope = reply.first("/env:Envelope");
    auto bound = [&](const char *prefix) {
        xmlNsPtr ns = xmlSearchNs(envelope->doc, envelope, BAD_CAST prefix);
        return ns ? std::string(reinterpret_cast<const char *>(ns->href)) : std::string();
    };
    EXPECT_EQ(bound("SOAP-ENV"), TEV_NS_SOAP_ENV);
    EXPECT_EQ(bound("tev4"), TEV_NS_TEV "/PullPointSubscriptionBinding");
    EXPECT_EQ(bound("tnsorlan"), TEV_VENDOR_TOPIC_NS);
    EXPECT_EQ(bound("tt"), TEV_NS_TT);
    free_context(soap);
}

/* Older clients speak SOAP 1.1 and the 2004/08 addressing submission. */
TEST(ServiceNamespaces, AcceptsSoap11AndSubmissionAddressingOnInput)
{
    std::string envelope = "<?xml version=\"1.0\"?>"
                           "<s:Envelope xmlns:s=\"" TEV_NS_SOAP_ENV_11 "\""
                           " xmlns:a=\"" TEV_NS_WSA_2004 "\">"
                           "<s:Header><a:MessageID>urn:uuid:old</a:MessageID>"
                           "<a:ReplyTo><a:Address>http://192.0.2.50/old</a:Address></a:ReplyTo>"
                           "</s:Header><s:Body/></s:Envelope>";
    struct soap *soap = request_context(envelope);
    ASSERT_NE(soap, nullptr);
    ASSERT_NE(soap->header, nullptr);
    EXPECT_STREQ(soap->header->wsa5__MessageID, "urn:uuid:old");
    tev_set_reply_header(soap, kAction, 0);
    EXPECT_STREQ(soap->header->wsa5__To, "http://192.0.2.50/old");
    free_context(soap);
}

} // namespace
