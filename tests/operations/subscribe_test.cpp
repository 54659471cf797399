/* Subscribe: the push subscription it makes and hands to the host, and its
 * refusals with their reply headers. */
#include "service_fixture.h"

#include "tev/push.h"

namespace ops_test {
namespace {

// A helper call runs one Subscribe in a request context of its own and hands back what outlives
// that context: the result code, the serialised reply and the lifetime in seconds. The tests then
// judge the reply as a client would read it, and the fixture's table and user data for what the
// service kept.
class SubscribeTest : public ServiceTest {
protected:
    // @inner is the content of the Subscribe element, so a case can leave out or spoil any part of
    // it. With @with_request false only the header is parsed and the operation gets a NULL
    // request.
    int subscribe(const std::string &inner, const Addressing &addressing, std::string *xml,
                  struct _wsnt__SubscribeResponse *response, bool with_request = true,
                  const char *host = nullptr)
    {
        // Ends with this function, and the memory of the request and of the response's pointers
        // goes with it. Callers may read *xml and lifetime afterwards, but must not follow
        // pointers in *response.
        Call call;
        auto *request = call.parse(envelope(addressing, "<wsnt:Subscribe>" + inner + "</wsnt:Subscribe>"),
                                   with_request ? soap_get__wsnt__Subscribe : nullptr);
        // Has to come before the operation runs, since the operation reads the host from the
        // context. g_strlcpy cuts the name to the array and terminates it.
        if (host)
            g_strlcpy(call.soap->host, host, sizeof call.soap->host);
        // The result is not asserted here, because refusals take the same path: the reply is
        // written from it as a response or as a fault. The time pointers are read after a fault
        // too, so the operation must leave them NULL or valid on its refusals.
        int result = __tev1__Subscribe(call.soap, request, response);
        /* The times live in the request context, which ends here. */
        lifetime = response->CurrentTime && response->TerminationTime
                       ? long(*response->TerminationTime - *response->CurrentTime)
                       : -1;
        *xml = call.reply(result, response, soap_serialize__wsnt__SubscribeResponse,
                          soap_put__wsnt__SubscribeResponse, "wsnt:SubscribeResponse");
        return result;
    }

    // Seconds from CurrentTime to TerminationTime in the latest subscribe(), or -1 when the
    // response lacks either. A request for PT10S gives 10.
    long lifetime = -1;

    // The address is pasted in without XML escaping, so it must already be valid element text.
    static std::string consumer(const std::string &address)
    {
        return "<wsnt:ConsumerReference><wsa:Address>" + address +
               "</wsa:Address></wsnt:ConsumerReference>";
    }

    // The two values a related reply has to repeat: the message id comes back as RelatesTo and the
    // reply address as To. Tests that pass {} instead send neither.
    static Addressing client()
    {
        Addressing addressing;
        addressing.message_id = "urn:uuid:subscribe-1";
        addressing.reply_to = "http://client.example/reply";
        return addressing;
    }
};

TEST_F(SubscribeTest, OpensAttachedPushSubscriptionAndHandsItToTheHost)
{
    struct _wsnt__SubscribeResponse response;
    std::string xml;
    ASSERT_EQ(SOAP_OK, subscribe(consumer("http://127.0.0.1:9/consumer"), client(), &xml, &response));
    // The request names no InitialTerminationTime, so this is the lifetime granted by default.
    EXPECT_EQ(300, lifetime);

    Xml reply(xml);
    ASSERT_TRUE(reply.ok()) << xml;
    EXPECT_EQ("", reply.schema_errors("//wsnt:SubscribeResponse")) << xml;
    EXPECT_EQ(TEV_ACTION_SUBSCRIBE_RESPONSE, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ("urn:uuid:subscribe-1", reply.text("//s:Header/wsa:RelatesTo"));
    EXPECT_EQ("http://client.example/reply", reply.text("//s:Header/wsa:To"));

    // The id is taken from the reply, as a client would get it, so the lookup also proves that the
    // returned reference leads to the subscription in the table.
    std::string id = reply.text("//wsnt:SubscriptionReference/wsa:ReferenceParameters/ev:SubscriptionId");
    tev_subscription *subscription = lookup(id);
    ASSERT_NE(nullptr, subscription);
    // The operation hands the new subscription to its host through the user data. Comparing
    // pointers shows that this is the very object in the table.
    EXPECT_EQ(subscription, tev_userdata_get_subscription(userdata));
    EXPECT_FALSE(tev_subscription_is_pull(subscription));
    EXPECT_TRUE(tev_subscription_is_attached(subscription));
    ASSERT_NE(nullptr, tev_subscription_get_push_context(subscription));
    EXPECT_STREQ("http://127.0.0.1:9/consumer",
                 tev_consumer_context_get_endpoint(tev_subscription_get_push_context(subscription)));

    /* Its sender is its reader: PullMessages cannot attach. */
    Addressing pull;
    // No message id or reply address is needed here, as the id alone selects the subscription.
    pull.subscription_id = id;
    Call call;
    auto *request = call.parse(envelope(pull, "<tev:PullMessages><tev:Timeout>PT0S</tev:Timeout>"
                                              "<tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>"),
                               soap_get__tev__PullMessages);
    struct _tev__PullMessagesResponse pull_response;
    int result = __tev4__PullMessages(call.soap, request, &pull_response);
    ASSERT_EQ(SOAP_FAULT, result);
    Xml refused(call.reply(result, &pull_response, soap_serialize__tev__PullMessagesResponse,
                           soap_put__tev__PullMessagesResponse, "tev:PullMessagesResponse"));
    // Both sides are compared as {namespace}local, so the prefix the reply happens to use does not
    // matter.
    EXPECT_EQ(expand("wsnt:UnableToGetMessagesFault"), refused.qname("//s:Fault/s:Code/s:Subcode/s:Value"));
}

TEST_F(SubscribeTest, LifetimeAndSecondSubscription)
{
    // Both subscriptions are made with the same user data, to show which one it holds afterwards.
    struct _wsnt__SubscribeResponse first, second;
    std::string xml;
    ASSERT_EQ(SOAP_OK, subscribe(consumer("http://127.0.0.1:9/a") +
                                     "<wsnt:InitialTerminationTime>PT10S</wsnt:InitialTerminationTime>",
                                 {}, &xml, &first));
    EXPECT_EQ(10, lifetime);
    std::string first_id = Xml(xml).text("//ev:SubscriptionId");

    ASSERT_EQ(SOAP_OK, subscribe(consumer("http://127.0.0.1:9/b"), {}, &xml, &second));
    std::string second_id = Xml(xml).text("//ev:SubscriptionId");
    EXPECT_NE(first_id, second_id);
    // The user data holds one subscription, and a later Subscribe replaces the earlier one there.
    EXPECT_EQ(lookup(second_id), tev_userdata_get_subscription(userdata));
}

// One refused Subscribe and the fault expected for it. The name becomes the end of the test's
// name, so it must be unique and made of letters and digits.
struct RefusalCase {
    const char *name;
    std::string inner;
    const char *limit;            /* subscriptions limit, NULL: default */
    const char *code;             /* s:Sender or s:Receiver */
    const char *detail;           /* the detail element's local name */
    bool relates;                 /* reply relates to the request */
};

class SubscribeRefusal : public SubscribeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SubscribeRefusal, AnswersFaultAndLeavesTableAndUserDataAlone)
{
    const RefusalCase &c = GetParam();
    // Under a limit of "1" the pull point opened first takes the only place, and the Subscribe
    // that follows is one too many. The limit has to be set before either of them.
    if (c.limit) {
        set_limits(NULL, c.limit);
        ASSERT_FALSE(create_pull_point().empty());
    }
    // Taken after the pull point is opened: LimitReached starts from 1 entry, so the check at the
    // end compares with this count and not with zero.
    guint before = g_hash_table_size(table->subscriptions);

    struct _wsnt__SubscribeResponse response;
    std::string xml;
    ASSERT_EQ(SOAP_FAULT, subscribe(c.inner, client(), &xml, &response));

    Xml reply(xml);
    ASSERT_TRUE(reply.ok()) << xml;
    EXPECT_EQ(expand(c.code), reply.qname("//s:Fault/s:Code/s:Value"));
    EXPECT_EQ(1, reply.count("//s:Fault/s:Detail/*"));
    // Compared by local name; the schema check that follows covers the namespace and the content.
    EXPECT_EQ(c.detail, reply.text("local-name(//s:Fault/s:Detail/*)")) << xml;
    EXPECT_EQ("", reply.schema_errors("//s:Fault/s:Detail/*")) << xml;
    EXPECT_EQ(TEV_URI_WSA_FAULT, reply.text("//s:Header/wsa:Action"));
    // A related reply goes to the client's reply address. The other refusals drop the request's
    // addressing, and their fault goes to the anonymous address without RelatesTo.
    if (c.relates) {
        EXPECT_EQ("urn:uuid:subscribe-1", reply.text("//s:Header/wsa:RelatesTo"));
        EXPECT_EQ("http://client.example/reply", reply.text("//s:Header/wsa:To"));
    } else {
        EXPECT_EQ(0, reply.count("//s:Header/wsa:RelatesTo"));
        EXPECT_EQ(TEV_URI_WSA_ANONYMOUS, reply.text("//s:Header/wsa:To"));
    }
    EXPECT_EQ(before, g_hash_table_size(table->subscriptions));
    // Holds for LimitReached too: the pull point opened there does not enter the user data.
    EXPECT_EQ(nullptr, tev_userdata_get_subscription(userdata));
}

// The refusals differ in what they keep: a past termination time is answered with a related fault,
// the others with an unrelated one. In RequestLineInjection the character references are decoded
// by the XML parser, so the operation sees a real CR and LF within the address. LimitReached is
// the one case blamed on the receiver, since its request is well formed.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SubscribeRefusal,
    ::testing::Values(
        RefusalCase{"NoConsumerAddress", "<wsnt:ConsumerReference/>", NULL, "s:Sender",
                    "SubscribeCreationFailedFault", false},
        /* Addresses the device must not send to: refused as an absent one. */
        RefusalCase{"SchemelessAddress",
                    "<wsnt:ConsumerReference><wsa:Address>127.0.0.1:9/c</wsa:Address>"
                    "</wsnt:ConsumerReference>",
                    NULL, "s:Sender", "SubscribeCreationFailedFault", false},
        RefusalCase{"GopherAddress",
                    "<wsnt:ConsumerReference><wsa:Address>gopher://127.0.0.1:9/c</wsa:Address>"
                    "</wsnt:ConsumerReference>",
                    NULL, "s:Sender", "SubscribeCreationFailedFault", false},
        RefusalCase{"RequestLineInjection",
                    "<wsnt:ConsumerReference><wsa:Address>http://127.0.0.1:9/c&#13;&#10;X: 1</wsa:Address>"
                    "</wsnt:ConsumerReference>",
                    NULL, "s:Sender", "SubscribeCreationFailedFault", false},
        RefusalCase{"PastTerminationTime",
                    "<wsnt:ConsumerReference><wsa:Address>http://127.0.0.1:9/c</wsa:Address>"
                    "</wsnt:ConsumerReference>"
                    "<wsnt:InitialTerminationTime>2001-01-01T00:00:00Z</wsnt:InitialTerminationTime>",
                    NULL, "s:Sender", "UnacceptableInitialTerminationTimeFault", true},
        RefusalCase{"LimitReached",
                    "<wsnt:ConsumerReference><wsa:Address>http://127.0.0.1:9/c</wsa:Address>"
                    "</wsnt:ConsumerReference>",
                    "1", "s:Receiver", "SubscribeCreationFailedFault", false}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

/* "a..b" is refused by the resolver before any query is sent. */
TEST_F(SubscribeTest, NoLocalAddressTakesTheSubscriptionBackForItsSenderToEnd)
{
    // Must exist before the call, or the warning of the failed lookup would go uncounted.
    LogCapture log;
    struct _wsnt__SubscribeResponse response;
    std::string xml;
    ASSERT_EQ(SOAP_FAULT, subscribe(consumer("http://127.0.0.1:9/c"), client(), &xml, &response, true,
                                    "a..b"));
    EXPECT_EQ(1u, log.warnings().size());
    Xml reply(xml);
    ASSERT_TRUE(reply.ok()) << xml;
    EXPECT_EQ(TEV_URI_WSA_FAULT, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ(TEV_URI_WSA_ANONYMOUS, reply.text("//s:Header/wsa:To"));
    EXPECT_EQ(0, reply.count("//s:Header/wsa:RelatesTo"));
    // The subscription had a place in the table only for the length of the call; the user data
    // still points to it, as checked next.
    EXPECT_EQ(0u, g_hash_table_size(table->subscriptions));

    /* Out of the table but attached: finalisation closes it, and a sender
     * started for it sends nothing, detaches and destroys it. */
    tev_subscription *subscription = tev_userdata_get_subscription(userdata);
    ASSERT_NE(nullptr, subscription);
    // Lets the main loop close the subscription first, so that the sender below finds it closed
    // and returns instead of waiting for events.
    run_pending();
    // Ends the subscription's life, so the pointer must not be used after this call.
    tev_push_events(table, subscription);
    EXPECT_EQ(1u, log.warnings().size());
}

TEST_F(SubscribeTest, WithoutRequestIsRefusedAsCreationFailed)
{
    struct _wsnt__SubscribeResponse response;
    std::string xml;
    // The envelope has a Subscribe element, but it is left unparsed and the operation sees NULL.
    // The answer is the same fault as for an absent consumer address.
    ASSERT_EQ(SOAP_FAULT, subscribe("", client(), &xml, &response, false));
    Xml reply(xml);
    EXPECT_EQ(expand("s:Sender"), reply.qname("//s:Fault/s:Code/s:Value"));
    EXPECT_EQ(1, reply.count("//s:Fault/s:Detail/wsnt:SubscribeCreationFailedFault"));
    EXPECT_EQ(0u, g_hash_table_size(table->subscriptions));
}

TEST_F(SubscribeTest, RefusedRequesterGetsNoSubscription)
{
    // The request carries no credentials, so it counts as anonymous and is refused although its
    // content would be accepted otherwise.
    refuse_anonymous();
    struct _wsnt__SubscribeResponse response;
    std::string xml;
    EXPECT_EQ(SOAP_FAULT, subscribe(consumer("http://127.0.0.1:9/c"), client(), &xml, &response));
    EXPECT_EQ(0u, g_hash_table_size(table->subscriptions));
    EXPECT_EQ(nullptr, tev_userdata_get_subscription(userdata));
}

} // namespace
} // namespace ops_test
