/* The log records of a subscription's life: created, refused, ended and
 * expired, each at info level with the subscription's id, its kind and the
 * client's address as fields of their own. */
#include "service_fixture.h"

#include "log_records.h"
#include "tev/push.h"

namespace ops_test {
namespace {

using tev_test::LogFields;
using tev_test::RecordCapture;

// Record fields are text, so the level is compared as the decimal form of GLib's flag, 1 << 6,
// which gives "64".
const std::string kInfo = std::to_string(int(G_LOG_LEVEL_INFO));

// Drives the operations without serialising their replies, since the records are what counts here.
// A capture sees what is logged during its own life, so where a test creates it decides which
// records it can find.
class SubscriptionLogTest : public ServiceTest {
protected:
    /* A push subscription for @address from @peer; returns its id. */
    std::string subscribe(const std::string &address, const char *peer = "192.0.2.7")
    {
        Call call;
        auto *request = call.parse(envelope({}, "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>" +
                                                    address + "</wsa:Address></wsnt:ConsumerReference>"
                                                              "</wsnt:Subscribe>"),
                                   soap_get__wsnt__Subscribe);
        g_strlcpy(call.soap->host, peer, sizeof call.soap->host);
        struct _wsnt__SubscribeResponse response;
        // An empty id stands for a refusal, which one test expects and the other rules out.
        if (__tev1__Subscribe(call.soap, request, &response) != SOAP_OK)
            return "";
        // The id is the first reference parameter. It is copied into the returned string before
        // the context that holds it ends.
        return response.SubscriptionReference.ReferenceParameters->__any[0].text;
    }

    int unsubscribe(const std::string &id)
    {
        Addressing addressing;
        addressing.subscription_id = id;
        Call call;
        auto *request = call.parse(envelope(addressing, "<wsnt:Unsubscribe/>"), soap_get__wsnt__Unsubscribe);
        struct _wsnt__UnsubscribeResponse response;
        return __tev3__Unsubscribe(call.soap, request, &response);
    }

    /* The one record of @event for @id; fails the test when there are more. */
    static LogFields only(RecordCapture &log, const std::string &event, const std::string &id)
    {
        std::vector<LogFields> found;
        // Filtering by id as well as by event keeps records of other subscriptions out of the
        // count.
        for (const LogFields &record : log.with("SUBSCRIPTION_EVENT", event))
            if (record.count("SUBSCRIPTION_ID") && record.at("SUBSCRIPTION_ID") == id)
                found.push_back(record);
        // A function that returns a value cannot use ASSERT, so the failure is noted and the
        // caller goes on with an empty record, whose fields then fail their own checks.
        EXPECT_EQ(1u, found.size()) << event << " " << id;
        return found.empty() ? LogFields() : found[0];
    }
};

TEST_F(SubscriptionLogTest, PullPointCreatedAndEndedCarryIdKindAndPeer)
{
    RecordCapture log;
    std::string id = create_pull_point();
    ASSERT_FALSE(id.empty());
    LogFields created = only(log, "created", id);
    EXPECT_EQ(kInfo, created["LEVEL"]);
    EXPECT_EQ("pull", created["SUBSCRIPTION_KIND"]);
    EXPECT_EQ("127.0.0.1", created["PEER"]);
    // Asked with count(), because reading the field with [] would add it to the record.
    EXPECT_EQ(0u, created.count("CONSUMER"));
    EXPECT_EQ("subscription " + id + " created (pull, peer 127.0.0.1)", created["MESSAGE"]);

    ASSERT_EQ(SOAP_OK, unsubscribe(id));
    LogFields ended = only(log, "ended", id);
    EXPECT_EQ(kInfo, ended["LEVEL"]);
    EXPECT_EQ("127.0.0.1", ended["PEER"]);
    // A subscription ended by its client must not be reported as expired too; the expiry test
    // below checks the reverse.
    EXPECT_TRUE(log.with("SUBSCRIPTION_EVENT", "expired").empty());
}

TEST_F(SubscriptionLogTest, PushSubscriptionNamesItsConsumerBounded)
{
    RecordCapture log;
    /* The client's address text goes into the record cut to a bound. */
    const std::string address = "http://127.0.0.1:9/" + std::string(1500, 'c');
    std::string id = subscribe(address);
    ASSERT_FALSE(id.empty());
    LogFields created = only(log, "created", id);
    EXPECT_EQ("push", created["SUBSCRIPTION_KIND"]);
    EXPECT_EQ("192.0.2.7", created["PEER"]);
    // Position 0 means that the field begins with the address itself; the cut takes the end away.
    EXPECT_EQ(0u, created["CONSUMER"].find("http://127.0.0.1:9/ccc")) << created["CONSUMER"];
    // The full length is still told: 19 characters before the padding and 1500 of padding give
    // "...(1519 bytes in all)".
    EXPECT_NE(std::string::npos,
              created["CONSUMER"].find("...(" + std::to_string(address.size()) + " bytes in all)"));
    EXPECT_LT(created["MESSAGE"].size(), 600u) << created["MESSAGE"];
}

TEST_F(SubscriptionLogTest, ExpiryIsLoggedOnceAsExpired)
{
    RecordCapture log;
    std::string id = create_pull_point("PT1S");
    ASSERT_FALSE(id.empty());
    // Expiry needs the main context to be iterated, which this loop does until the record appears.
    // Ten seconds is the upper bound for a lifetime of one second, not the usual wait.
    ASSERT_TRUE(run_until([&] { return !log.with("SUBSCRIPTION_EVENT", "expired").empty(); }, 10000));
    LogFields expired = only(log, "expired", id);
    EXPECT_EQ("pull", expired["SUBSCRIPTION_KIND"]);
    EXPECT_EQ("127.0.0.1", expired["PEER"]);
    EXPECT_TRUE(log.with("SUBSCRIPTION_EVENT", "ended").empty());
}

TEST_F(SubscriptionLogTest, RefusalAtTheLimitSaysWhyToTheClientAndTheLog)
{
    set_limits(NULL, "1");
    ASSERT_FALSE(create_pull_point().empty());
    // Starts after the first pull point, so that its "created" record stays out and the last check
    // can demand that there is none.
    RecordCapture log;
    EXPECT_EQ("", subscribe("http://127.0.0.1:9/consumer", "198.51.100.4"));

    std::vector<LogFields> refused = log.with("SUBSCRIPTION_EVENT", "refused");
    // Stops the test unless there is one record, as the lines below index it.
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(kInfo, refused[0]["LEVEL"]);
    EXPECT_EQ("198.51.100.4", refused[0]["PEER"]);
    // The reason names the setting and its value, so an operator can see which limit to raise.
    EXPECT_EQ("the subscriptions limit is reached (EventSubscriptionsLimit=1)", refused[0]["REASON"]);
    EXPECT_TRUE(log.with("SUBSCRIPTION_EVENT", "created").empty());
}

}  // namespace
}  // namespace ops_test
