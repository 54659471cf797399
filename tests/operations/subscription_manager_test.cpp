/* Renew, Unsubscribe and SetSynchronizationPoint on live and unknown
 * subscriptions, with their reply headers and faults. */
#include "service_fixture.h"

#include <time.h>

namespace ops_test {
namespace {

// Formats whole seconds in UTC, as the Z suffix demands: 0 gives "1970-01-01T00:00:00Z". For a
// four-digit year the text takes 20 characters and its terminator, within the 32 of the buffer.
static std::string
date_time_at(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Addressing whose message id and reply address show whether a fault is still related to its
// request. An empty @id leaves the SubscriptionId out, which is how the tests ask without one.
static Addressing
client(const std::string &id)
{
    Addressing addressing;
    addressing.message_id = "urn:uuid:manager-1";
    addressing.reply_to = "http://client.example/reply";
    addressing.subscription_id = id;
    return addressing;
}

// Wraps the operations on an existing subscription, each run in a fresh request context as
// separate requests would be. The reply comes back as text, because the context is gone by the
// time a test looks at it.
class SubscriptionManagerTest : public ServiceTest {
protected:
    // @text goes into TerminationTime unchanged, blanks included; NULL leaves the element out.
    int renew(const Addressing &addressing, const char *text, std::string *xml,
              struct _wsnt__RenewResponse *response)
    {
        Call call;
        std::string body = "<wsnt:Renew>";
        if (text)
            body += std::string("<wsnt:TerminationTime>") + text + "</wsnt:TerminationTime>";
        body += "</wsnt:Renew>";
        auto *request = call.parse(envelope(addressing, body), soap_get__wsnt__Renew);
        int result = __tev3__Renew(call.soap, request, response);
        /* CurrentTime lives in the request context, which ends here. */
        current_time = response->CurrentTime ? *response->CurrentTime : -1;
        *xml = call.reply(result, response, soap_serialize__wsnt__RenewResponse,
                          soap_put__wsnt__RenewResponse, "wsnt:RenewResponse");
        return result;
    }

    // CurrentTime of the latest Renew response, or -1 when it had none. It needs a copy because
    // the response points to it, while TerminationTime is held in the response by value and can be
    // read later.
    time_t current_time = -1;

    int unsubscribe(const Addressing &addressing, std::string *xml)
    {
        Call call;
        auto *request = call.parse(envelope(addressing, "<wsnt:Unsubscribe/>"), soap_get__wsnt__Unsubscribe);
        struct _wsnt__UnsubscribeResponse response;
        int result = __tev3__Unsubscribe(call.soap, request, &response);
        *xml = call.reply(result, &response, soap_serialize__wsnt__UnsubscribeResponse,
                          soap_put__wsnt__UnsubscribeResponse, "wsnt:UnsubscribeResponse");
        return result;
    }

    int synchronize(const Addressing &addressing, std::string *xml)
    {
        Call call;
        auto *request = call.parse(envelope(addressing, "<tev:SetSynchronizationPoint/>"),
                                   soap_get__tev__SetSynchronizationPoint);
        struct _tev__SetSynchronizationPointResponse response;
        int result = __tev4__SetSynchronizationPoint(call.soap, request, &response);
        *xml = call.reply(result, &response, soap_serialize__tev__SetSynchronizationPointResponse,
                          soap_put__tev__SetSynchronizationPointResponse,
                          "tev:SetSynchronizationPointResponse");
        return result;
    }

    /* The property operations of the messages a PullMessages returns. */
    std::vector<std::string> pull_operations(const std::string &id, const char *timeout)
    {
        Addressing addressing;
        addressing.subscription_id = id;
        // Stays alive until the operations are read, since the reply is written from memory in
        // this context.
        Call call;
        auto *request = call.parse(
            envelope(addressing, std::string("<tev:PullMessages><tev:Timeout>") + timeout +
                                     "</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>"),
            soap_get__tev__PullMessages);
        struct _tev__PullMessagesResponse response;
        int result = __tev4__PullMessages(call.soap, request, &response);
        // Noted without stopping, as ASSERT is not possible in a function that returns a value.
        EXPECT_EQ(SOAP_OK, result);
        Xml reply(call.reply(result, &response, soap_serialize__tev__PullMessagesResponse,
                             soap_put__tev__PullMessagesResponse, "tev:PullMessagesResponse"));
        std::vector<std::string> operations;
        // XPath positions start at 1, hence the loop from 1 up to and including the size. A
        // message without the attribute adds an empty string.
        for (int i = 1; i <= response.__sizeNotificationMessage; i++)
            operations.push_back(reply.text("//wsnt:NotificationMessage[" + std::to_string(i) +
                                            "]//tt:Message/@PropertyOperation"));
        return operations;
    }
};

/* ---- Renew ---------------------------------------------------------------- */

struct RenewCase {
    const char *name;
    const char *text;        /* NULL: a dateTime 100 s from now */
    // Expected distance from the reply's CurrentTime; not read when text is NULL.
    int seconds;
};

class RenewAccepted : public SubscriptionManagerTest, public ::testing::WithParamInterface<RenewCase> {};

TEST_P(RenewAccepted, MovesTheTerminationTime)
{
    const RenewCase &c = GetParam();
    std::string id = create_pull_point();
    ASSERT_FALSE(id.empty());
    // Fixed before the request is sent, so the reply can be compared with an exact moment.
    time_t at = time(NULL) + 100;
    std::string text = c.text ? c.text : date_time_at(at);

    struct _wsnt__RenewResponse response;
    std::string xml;
    ASSERT_EQ(SOAP_OK, renew(client(id), text.c_str(), &xml, &response)) << xml;
    // Without this check, a response lacking CurrentTime would be measured from -1 and give a
    // meaningless distance.
    ASSERT_NE(-1, current_time);
    // A duration counts from the service's own clock reading, so the distance is exact however
    // long the call took: PT1H gives 3600. The dateTime must come back as the very second that was
    // asked for.
    if (c.text)
        EXPECT_EQ(c.seconds, response.TerminationTime - current_time);
    else
        EXPECT_EQ(at, response.TerminationTime);
    // The reply has to tell what the subscription really holds. For PT0S the time is already
    // reached, but the main context is not iterated between the reply and this lookup.
    EXPECT_EQ(response.TerminationTime, tev_subscription_get_termination_time(lookup(id)));

    Xml reply(xml);
    EXPECT_EQ("", reply.schema_errors("//wsnt:RenewResponse")) << xml;
    EXPECT_EQ(TEV_ACTION_RENEW_RESPONSE, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ("urn:uuid:manager-1", reply.text("//s:Header/wsa:RelatesTo"));
    EXPECT_EQ("http://client.example/reply", reply.text("//s:Header/wsa:To"));
}

// A duration of zero is accepted, although a dateTime equal to now is refused in the next test.
// The two cut cases end at 3600 seconds, the same as OneHour, so an hour is the longest lifetime.
// 2147483647 is the largest signed 32-bit number, and adding it to the present time would not fit
// in 32 bits.
INSTANTIATE_TEST_SUITE_P(Times, RenewAccepted,
                         ::testing::Values(RenewCase{"OneHour", "PT1H", 3600},
                                           RenewCase{"SixtySecondsWithBlanks", "  PT60S \n", 60},
                                           RenewCase{"ZeroDuration", "PT0S", 0},
                                           RenewCase{"DateTime", NULL, 0},
                                           /* Cut to the longest lifetime granted. */
                                           RenewCase{"LongestDurationIsCut", "PT2147483647S", 3600},
                                           RenewCase{"DateTimeIn2037IsCut", "2037-12-31T00:00:00Z", 3600}),
                         [](const ::testing::TestParamInfo<RenewCase> &info) { return info.param.name; });

TEST_F(SubscriptionManagerTest, RenewRefusesTimeNotLaterThanNowBeforeLookingAtTheId)
{
    std::string id = create_pull_point();
    // Kept to show at the end that none of the refused requests moved the time.
    time_t before = tev_subscription_get_termination_time(lookup(id));

    // The first text is the current second, which can be equal to or earlier than the service's
    // clock but not later. The second text cannot be read as a time at all, and both get the same
    // fault.
    for (const std::string &text : {date_time_at(time(NULL)), std::string("not a time")}) {
        SCOPED_TRACE(text);
        /* An unknown id with a refused time still answers the time fault. */
        for (const std::string &target : {id, std::string("424242")}) {
            struct _wsnt__RenewResponse response;
            std::string xml;
            ASSERT_EQ(SOAP_FAULT, renew(client(target), text.c_str(), &xml, &response));
            Xml reply(xml);
            ASSERT_TRUE(reply.ok()) << xml;
            const std::string detail = "//s:Fault/s:Detail/wsnt:UnacceptableTerminationTimeFault";
            EXPECT_EQ(1, reply.count("//s:Fault/s:Detail/*")) << xml;
            EXPECT_EQ("", reply.schema_errors(detail)) << xml;
            // The fault is told by its detail element alone, unlike the ter: faults of the tests
            // below, which are told by their subcode.
            EXPECT_EQ(0, reply.count("//s:Fault/s:Code/s:Subcode"));
            // The earliest time the service names as acceptable is the moment of the fault itself.
            EXPECT_EQ(reply.text(detail + "/bf:Timestamp"), reply.text(detail + "/wsnt:MinimumTime"));
            /* The request header is gone: anonymous, unrelated, no Action. */
            EXPECT_EQ(TEV_URI_WSA_ANONYMOUS, reply.text("//s:Header/wsa:To"));
            EXPECT_EQ(0, reply.count("//s:Header/wsa:RelatesTo"));
            EXPECT_EQ(0, reply.count("//s:Header/wsa:Action"));
        }
    }
    EXPECT_EQ(before, tev_subscription_get_termination_time(lookup(id)));
}

TEST_F(SubscriptionManagerTest, RenewOfUnknownIdAnswersInvalidArgValRelatedToRequest)
{
    struct _wsnt__RenewResponse response;
    std::string xml;
    // The time is valid here, so the request gets as far as the lookup of the id. That later
    // refusal keeps the request's addressing, while the time fault above drops it.
    ASSERT_EQ(SOAP_FAULT, renew(client("424242"), "PT60S", &xml, &response));
    Xml reply(xml);
    EXPECT_EQ(expand("ter:InvalidArgVal"), reply.qname("//s:Fault/s:Code/s:Subcode/s:Value"));
    EXPECT_EQ("Nonexisting subscription ID specified.", reply.text("//s:Fault/s:Reason/s:Text"));
    EXPECT_EQ(TEV_URI_WSA_FAULT, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ("urn:uuid:manager-1", reply.text("//s:Header/wsa:RelatesTo"));
}

TEST_F(SubscriptionManagerTest, RenewWithoutIdOrTimeAnswersInvalidArgsUnrelated)
{
    std::string id = create_pull_point();
    // One part is left out in each case: first the id with a good time, then the time with a live
    // id.
    struct {
        std::string id;
        const char *text;
    } cases[] = {{"", "PT60S"}, {id, NULL}};
    for (const auto &c : cases) {
        struct _wsnt__RenewResponse response;
        std::string xml;
        ASSERT_EQ(SOAP_FAULT, renew(client(c.id), c.text, &xml, &response));
        Xml reply(xml);
        // An absent part is InvalidArgs, where an id that is present but unknown is InvalidArgVal.
        EXPECT_EQ(expand("ter:InvalidArgs"), reply.qname("//s:Fault/s:Code/s:Subcode/s:Value")) << xml;
        EXPECT_EQ(TEV_URI_WSA_ANONYMOUS, reply.text("//s:Header/wsa:To"));
        EXPECT_EQ(0, reply.count("//s:Header/wsa:RelatesTo"));
        EXPECT_EQ(0, reply.count("//s:Header/wsa:Action"));
    }
}

/* ---- Unsubscribe ---------------------------------------------------------- */

TEST_F(SubscriptionManagerTest, UnsubscribeTwiceAnswersTheFaultTheSecondTime)
{
    std::string id = create_pull_point();
    std::string xml;
    ASSERT_EQ(SOAP_OK, unsubscribe(client(id), &xml));
    Xml first(xml);
    EXPECT_EQ("", first.schema_errors("//wsnt:UnsubscribeResponse")) << xml;
    EXPECT_EQ(TEV_ACTION_UNSUBSCRIBE_RESPONSE, first.text("//s:Header/wsa:Action"));
    EXPECT_EQ("urn:uuid:manager-1", first.text("//s:Header/wsa:RelatesTo"));
    // The entry leaves the table during the call itself; the main context has not been iterated
    // yet.
    EXPECT_FALSE(in_table(id));

    // The same id is now an unknown one. The fault is still related to its request, so the client
    // can match it.
    ASSERT_EQ(SOAP_FAULT, unsubscribe(client(id), &xml));
    Xml second(xml);
    EXPECT_EQ(expand("s:Sender"), second.qname("//s:Fault/s:Code/s:Value"));
    EXPECT_EQ(1, second.count("//s:Fault/s:Detail/*"));
    EXPECT_EQ("", second.schema_errors("//s:Fault/s:Detail/*")) << xml;
    EXPECT_FALSE(second.text("//s:Fault/s:Detail/*/bf:Timestamp").empty());
    EXPECT_EQ(TEV_URI_WSA_FAULT, second.text("//s:Header/wsa:Action"));
    EXPECT_EQ("urn:uuid:manager-1", second.text("//s:Header/wsa:RelatesTo"));
    EXPECT_EQ("http://client.example/reply", second.text("//s:Header/wsa:To"));

    /* Finalisation destroys the idle pull point on the main loop. */
    run_pending();
    // A request without an id is refused too, here after the pull point has been finalised.
    ASSERT_EQ(SOAP_FAULT, unsubscribe(client(""), &xml));
}

/* ---- SetSynchronizationPoint --------------------------------------------- */

TEST_F(SubscriptionManagerTest, SynchronizationPointRedeliversPropertiesAsInitialized)
{
    // Raised before the pull point exists, so the property reaches it as existing state, with the
    // operation "Initialized".
    raise_property("relay-1", "active");
    std::string id = create_pull_point();
    // The event arrives through the framework's dispatch thread, so the pull may wait up to 5
    // seconds for it.
    ASSERT_EQ(std::vector<std::string>{"Initialized"}, pull_operations(id, "PT5S"));
    // Shows that the queue is empty, so the message pulled at the end can come only from the
    // synchronization point.
    ASSERT_TRUE(pull_operations(id, "PT0S").empty());

    LogCapture log;
    std::string xml;
    ASSERT_EQ(SOAP_OK, synchronize(client(id), &xml));
    Xml reply(xml);
    EXPECT_EQ("", reply.schema_errors("//tev:SetSynchronizationPointResponse")) << xml;
    EXPECT_EQ(TEV_ACTION_SET_SYNC_POINT_RESPONSE, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ("urn:uuid:manager-1", reply.text("//s:Header/wsa:RelatesTo"));
    EXPECT_TRUE(log.warnings().empty());

    // Nothing was raised in between: the property's present state is sent again, marked as initial
    // and not as a change.
    EXPECT_EQ(std::vector<std::string>{"Initialized"}, pull_operations(id, "PT5S"));
}

TEST_F(SubscriptionManagerTest, SynchronizationPointRefusalsLogAndKeepTheRequestHeader)
{
    struct {
        std::string id;
        const char *subcode;
        const char *warning;
    } cases[] = {{"", "ter:InvalidArgs", "No subscription id in header"},
                 {"424242", "ter:InvalidArgVal", "Non-existent subscription id specified"}};
    for (const auto &c : cases) {
        // Made anew for each case, so that the count below covers one request.
        LogCapture log;
        std::string xml;
        ASSERT_EQ(SOAP_FAULT, synchronize(client(c.id), &xml));
        Xml reply(xml);
        EXPECT_EQ(expand(c.subcode), reply.qname("//s:Fault/s:Code/s:Subcode/s:Value")) << xml;
        // The reply keeps the request's relation and reply address but gets no Action. Renew
        // without an id differs here, as it answers unrelated and to the anonymous address.
        EXPECT_EQ(0, reply.count("//s:Header/wsa:Action"));
        EXPECT_EQ("urn:uuid:manager-1", reply.text("//s:Header/wsa:RelatesTo"));
        EXPECT_EQ("http://client.example/reply", reply.text("//s:Header/wsa:To"));
        EXPECT_EQ(1u, log.count(c.warning));
    }
}

TEST_F(SubscriptionManagerTest, RefusedRequesterChangesNothing)
{
    // Has to be opened before access is withdrawn, as creating it would be refused afterwards.
    std::string id = create_pull_point();
    time_t before = tev_subscription_get_termination_time(lookup(id));
    refuse_anonymous();

    struct _wsnt__RenewResponse response;
    std::string xml;
    // The three requests are valid and name a live subscription, so the requester is the one
    // reason left to refuse them.
    EXPECT_EQ(SOAP_FAULT, renew(client(id), "PT1H", &xml, &response));
    EXPECT_EQ(SOAP_FAULT, unsubscribe(client(id), &xml));
    EXPECT_EQ(SOAP_FAULT, synchronize(client(id), &xml));
    // Stops the test if the subscription is gone, before the next line reads its termination time.
    ASSERT_TRUE(in_table(id));
    EXPECT_EQ(before, tev_subscription_get_termination_time(lookup(id)));
}

} // namespace
} // namespace ops_test
