/* PullMessages: the message layout of the reply, the batch limits, waiting
 * on the queue, and the argument and reader checks. */
#include "service_fixture.h"

#include <malloc.h>

#include <future>
#include <thread>

namespace ops_test {
namespace {

// Plain copies of what a pull answered, taken before its Call and soap context go away, so a
// std::async thread can hand the result back by value. After a refused pull the tests here look at
// result and xml, which then holds the fault envelope.
struct PullResult {
    int result = -1;
    int messages = 0;
    time_t current_time = 0;
    time_t termination_time = 0;
    std::string xml;
};

class PullMessagesTest : public ServiceTest {
protected:
    // Parses a request, runs the operation and serialises the reply on the calling thread, so it
    // blocks for as long as the operation waits; tests that need a waiting reader run it through
    // std::async. @extra supplies the message id and reply addresses, while its subscription_id is
    // overwritten with @id. A NULL @timeout leaves the Timeout element out.
    static PullResult pull(const std::string &id, const char *timeout, int limit,
                           const Addressing &extra = {})
    {
        Addressing addressing = extra;
        addressing.subscription_id = id;
        std::string body = "<tev:PullMessages>";
        if (timeout)
            body += std::string("<tev:Timeout>") + timeout + "</tev:Timeout>";
        body += "<tev:MessageLimit>" + std::to_string(limit) + "</tev:MessageLimit></tev:PullMessages>";

        Call call;
        auto *request = call.parse(envelope(addressing, body), soap_get__tev__PullMessages);
        struct _tev__PullMessagesResponse response;
        PullResult r;
        r.result = __tev4__PullMessages(call.soap, request, &response);
        r.messages = response.__sizeNotificationMessage;
        r.current_time = response.CurrentTime;
        r.termination_time = response.TerminationTime;
        // Must run while call is in scope: ~Call releases the memory the context manages. With a
        // result other than SOAP_OK this writes the fault instead of the response.
        r.xml = call.reply(r.result, &response, soap_serialize__tev__PullMessagesResponse,
                           soap_put__tev__PullMessagesResponse, "tev:PullMessagesResponse");
        return r;
    }

    /* Waits until @n items are queued for @id (the framework delivers on
     * its own thread). */
    bool wait_queued(const std::string &id, int n)
    {
        // The pointer is looked up once and used after the table lock is released, so the
        // subscription must stay alive while this polls. An unknown id gives false without
        // polling.
        tev_subscription *subscription = lookup(id);
        return subscription && run_until([&] {
                   // g_async_queue_length() subtracts the threads blocked on the queue, so a
                   // waiting pull would lower the count: one item and one waiter can read as 0.
                   // Use this while no pull is waiting.
                   return g_async_queue_length(tev_subscription_get_queue(subscription)) >= n;
               });
    }

    // Call this after starting pull() on another thread; otherwise the test's next step could run
    // before that pull has claimed the pull point. The id is looked up afresh on each poll, so a
    // subscription that has left the table counts as not attached.
    bool wait_attached(const std::string &id)
    {
        return run_until([&] {
            // Held over both the lookup and the flag, so that a thread that takes the lock to
            // remove the entry cannot do so between the two.
            g_mutex_lock(&table->lock);
            auto *s = static_cast<tev_subscription *>(
                g_hash_table_lookup(table->subscriptions, id.c_str()));
            bool attached = s && tev_subscription_is_attached(s);
            g_mutex_unlock(&table->lock);
            return attached;
        });
    }

    // The result code is not returned; the caller tells success from a fault by the XML, for
    // example by the wsa:Action of the reply.
    static std::string unsubscribe(const std::string &id)
    {
        Addressing addressing;
        addressing.subscription_id = id;
        Call call;
        auto *request = call.parse(envelope(addressing, "<wsnt:Unsubscribe/>"), soap_get__wsnt__Unsubscribe);
        struct _wsnt__UnsubscribeResponse response;
        int result = __tev3__Unsubscribe(call.soap, request, &response);
        return call.reply(result, &response, soap_serialize__wsnt__UnsubscribeResponse,
                          soap_put__wsnt__UnsubscribeResponse, "wsnt:UnsubscribeResponse");
    }
};

TEST_F(PullMessagesTest, ReplyCarriesOneNotificationMessagePerEvent)
{
    event_framework_set_producer_reference("http://device.example/producer");
    std::string id = create_pull_point();
    event_framework_set_producer_reference(NULL);
    ASSERT_FALSE(id.empty());
    raise_plain(7);
    ASSERT_TRUE(wait_queued(id, 1));

    Addressing addressing;
    addressing.message_id = "urn:uuid:pull-1";
    PullResult r = pull(id, "PT5S", 10, addressing);
    ASSERT_EQ(SOAP_OK, r.result) << r.xml;
    ASSERT_EQ(1, r.messages);
    // The pull has to leave the subscription alive for at least the Timeout it asked for: with
    // PT5S, a CurrentTime of 1000 needs a TerminationTime of 1005 or later.
    EXPECT_GE(r.termination_time, r.current_time + 5);

    Xml reply(r.xml);
    ASSERT_TRUE(reply.ok()) << r.xml;
    EXPECT_EQ("", reply.schema_errors("//tev:PullMessagesResponse")) << r.xml;
    EXPECT_EQ(TEV_ACTION_PULL_MESSAGES_RESPONSE, reply.text("//s:Header/wsa:Action"));
    EXPECT_EQ("urn:uuid:pull-1", reply.text("//s:Header/wsa:RelatesTo"));

    const std::string m = "//tev:PullMessagesResponse/wsnt:NotificationMessage";
    EXPECT_EQ(0, reply.count(m + "/wsnt:SubscriptionReference"));
    EXPECT_EQ(TEV_URI_DIALECT_SIMPLE, reply.text(m + "/wsnt:Topic/@Dialect"));
    EXPECT_EQ(PLAIN_TOPIC, reply.text(m + "/wsnt:Topic"));
    EXPECT_EQ("http://device.example/producer", reply.text(m + "/wsnt:ProducerReference/wsa:Address"));
    const std::string message = m + "/wsnt:Message/tt:Message";
    EXPECT_EQ(1, reply.count(message));
    EXPECT_FALSE(reply.text(message + "/@UtcTime").empty());
    // PLAIN_TOPIC is declared without the property flag, so its messages carry no
    // PropertyOperation.
    EXPECT_EQ(0, reply.count(message + "/@PropertyOperation"));
    EXPECT_EQ("7", reply.text(message + "/tt:Data/tt:SimpleItem[@Name='Count']/@Value"));
}

TEST_F(PullMessagesTest, BatchIsCutAtMessageLimitAndQueueLimit)
{
    std::string id = create_pull_point();
    ASSERT_FALSE(id.empty());
    for (int i = 1; i <= 5; i++)
        raise_plain(i);
    // Events arrive on another thread. Without this wait the PT0S pull below could run early and
    // find fewer than three messages.
    ASSERT_TRUE(wait_queued(id, 5));

    /* The three oldest, in order; two stay for the next call. */
    PullResult first = pull(id, "PT0S", 3);
    ASSERT_EQ(SOAP_OK, first.result);
    ASSERT_EQ(3, first.messages);
    Xml reply(first.xml);
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(std::to_string(i),
                  reply.text("//wsnt:NotificationMessage[" + std::to_string(i) +
                             "]//tt:SimpleItem[@Name='Count']/@Value"));
    // No producer reference was set when this pull point was created, which shows as this
    // placeholder address.
    EXPECT_EQ("uri://null", reply.text("//wsnt:NotificationMessage[1]/wsnt:ProducerReference/wsa:Address"));

    /* A queue limit lowered since the intake still cuts the batch. */
    set_limits("1", NULL);
    // Messages 4 and 5 are left. The request allows 1000 and the queue limit 1, so the smaller one
    // decides: the reply holds Count 4, and 5 stays queued.
    PullResult second = pull(id, "PT0S", 1000);
    ASSERT_EQ(SOAP_OK, second.result);
    EXPECT_EQ(1, second.messages);
    EXPECT_EQ("4", Xml(second.xml).text("//tt:SimpleItem[@Name='Count']/@Value"));
}

TEST_F(PullMessagesTest, QueueLimitBelowOneAnswersAtOnceWithoutMessages)
{
    std::string id = create_pull_point();
    raise_plain(1);
    // The message is queued before the limit drops to 0, so the empty reply below comes from the
    // limit and not from an empty queue.
    ASSERT_TRUE(wait_queued(id, 1));
    set_limits("0", NULL);
    /* A wait of ten minutes would run into the test's time-out. */
    wsd_subscription_caps caps = {WSD_MAX_LIFETIME_DEFAULT, 600, WSD_ACCOUNT_SHARE_DEFAULT};
    // A Timeout above the configured longest wait is answered with a fault. Setting that wait to
    // 600 seconds lets PT600S through, since a Timeout equal to it is accepted.
    wsd_subscription_caps_configure(&caps);
    PullResult r = pull(id, "PT600S", 10);
    EXPECT_EQ(SOAP_OK, r.result);
    EXPECT_EQ(0, r.messages);
    // Still 1: the message was not popped, and no reader is left blocked on the queue, which would
    // lower the count.
    EXPECT_EQ(1, g_async_queue_length(tev_subscription_get_queue(lookup(id))));
}

TEST_F(PullMessagesTest, WaitingPullAnswersWhenAnEventIsRaised)
{
    std::string id = create_pull_point();
    ASSERT_FALSE(id.empty());
    // The lambda refers to the local id, which stays valid because the future's destructor waits
    // for the pull to end. An early return from a failed ASSERT therefore blocks until that pull
    // answers, at worst after its 50 seconds.
    auto waiting = std::async(std::launch::async, [&] { return pull(id, "PT50S", 10); });
    ASSERT_TRUE(wait_attached(id));
    raise_plain(42);
    ASSERT_TRUE(run_until([&] {
        return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, 20000));
    PullResult r = waiting.get();
    ASSERT_EQ(SOAP_OK, r.result);
    ASSERT_EQ(1, r.messages);
    EXPECT_EQ("42", Xml(r.xml).text("//tt:SimpleItem[@Name='Count']/@Value"));
    // The pull gives up its role as reader when it answers; otherwise the next pull on this
    // subscription would be refused as a concurrent one.
    EXPECT_FALSE(tev_subscription_is_attached(lookup(id)));
}

/* Bytes the heap holds for the process (small blocks and mapped ones). */
size_t
heap_in_use()
{
    // hblkhd counts blocks that malloc maps separately, as it does with very large ones, so
    // without it one huge array would go unnoticed. The figures cover the whole process, including
    // other threads.
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST_F(PullMessagesTest, ReplyGrowsWithWhatIsPoppedNotWithTheLimits)
{
    /* Limits in the millions: the reply's room must follow the queue. */
    set_limits("20000000", NULL);
    const int limit = 20000000;
    std::string id = create_pull_point();
    ASSERT_FALSE(id.empty());

    Addressing addressing;
    addressing.subscription_id = id;
    const std::string body = "<tev:PullMessages><tev:Timeout>PT0S</tev:Timeout><tev:MessageLimit>" +
                             std::to_string(limit) + "</tev:MessageLimit></tev:PullMessages>";
    {
        Call call;
        auto *request = call.parse(envelope(addressing, body), soap_get__tev__PullMessages);
        struct _tev__PullMessagesResponse response;
        // Taken after parsing, so the difference covers the operation alone, which is why this
        // test does not go through pull(). What the reply allocates in the soap context is still
        // held when the second figure is read, as call is in scope.
        size_t before = heap_in_use();
        ASSERT_EQ(SOAP_OK, __tev4__PullMessages(call.soap, request, &response));
        size_t after = heap_in_use();
        EXPECT_EQ(0, response.__sizeNotificationMessage);
        /* A record a message for the whole limit would be hundreds of MB. */
        EXPECT_LT(after > before ? after - before : 0, static_cast<size_t>(1 << 20));
    }

    /* 300 queued messages all come, in order, with the same limits. */
    for (int i = 1; i <= 300; i++)
        raise_plain(i);
    ASSERT_TRUE(wait_queued(id, 300));
    PullResult r = pull(id, "PT0S", limit);
    ASSERT_EQ(SOAP_OK, r.result);
    ASSERT_EQ(300, r.messages);
    Xml reply(r.xml);
    // Position i must hold Count i. With exactly 300 messages in the reply, a lost or repeated one
    // ahead of a sampled position would shift the value found there.
    for (int i : {1, 2, 17, 150, 300})
        EXPECT_EQ(std::to_string(i), reply.text("//wsnt:NotificationMessage[" + std::to_string(i) +
                                                "]//tt:SimpleItem[@Name='Count']/@Value"));
    EXPECT_EQ("", reply.schema_errors("//tev:PullMessagesResponse"));
}

TEST_F(PullMessagesTest, EmptyQueueWithZeroTimeoutAnswersWithoutMessages)
{
    std::string id = create_pull_point();
    PullResult r = pull(id, "PT0S", 10);
    EXPECT_EQ(SOAP_OK, r.result);
    EXPECT_EQ(0, r.messages);
    EXPECT_EQ("", Xml(r.xml).schema_errors("//tev:PullMessagesResponse"));
}

TEST_F(PullMessagesTest, UnsubscribeEndsAWaitingPullAndTheSubscription)
{
    std::string id = create_pull_point();
    auto waiting = std::async(std::launch::async, [&] { return pull(id, "PT50S", 10); });
    ASSERT_TRUE(wait_attached(id));

    Xml unsubscribed(unsubscribe(id));
    EXPECT_EQ(TEV_ACTION_UNSUBSCRIBE_RESPONSE, unsubscribed.text("//s:Header/wsa:Action"));
    // The entry is gone as soon as Unsubscribe returns, while the waiting pull may still be
    // running.
    EXPECT_FALSE(in_table(id));

    /* Finalisation on the main loop queues the stop item. */
    ASSERT_TRUE(run_until([&] {
        // Polled with a zero wait because a blocking get() would hold up this thread, and the stop
        // item that ends the pull depends on the main loop running.
        return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, 20000));
    PullResult r = waiting.get();
    EXPECT_EQ(SOAP_OK, r.result);
    EXPECT_EQ(0, r.messages);
    // The pull that was already waiting ends normally with no messages; a new one no longer finds
    // the id and gets a fault.
    EXPECT_EQ(SOAP_FAULT, pull(id, "PT0S", 10).result);
}

TEST_F(PullMessagesTest, SecondConcurrentPullIsRefused)
{
    std::string id = create_pull_point();
    auto waiting = std::async(std::launch::async, [&] { return pull(id, "PT50S", 10); });
    ASSERT_TRUE(wait_attached(id));

    // PT0S makes this call return at once in either case, so a missing refusal would show as
    // SOAP_OK and not as a hang.
    PullResult second = pull(id, "PT0S", 10);
    EXPECT_EQ(SOAP_FAULT, second.result);
    Xml reply(second.xml);
    EXPECT_EQ(expand("s:Sender"), reply.qname("//s:Fault/s:Code/s:Value"));
    EXPECT_EQ(expand("wsnt:UnableToGetMessagesFault"), reply.qname("//s:Fault/s:Code/s:Subcode/s:Value"));

    // Shows that the refused call did not displace the first reader, which still receives the
    // event. It also ends that pull, so the test need not sit out its 50 seconds.
    raise_plain(1);
    ASSERT_TRUE(run_until([&] {
        return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, 20000));
    EXPECT_EQ(1, waiting.get().messages);
}

/* A Timeout beyond the longest wait is refused at once with the fault that
 * names that wait and the batch limit; the longest wait itself is served. */
TEST_F(PullMessagesTest, TimeoutBeyondTheLongestWaitAnswersPullMessagesFault)
{
    std::string id = create_pull_point();
    ASSERT_FALSE(id.empty());
    set_limits("40", NULL);
    wsd_subscription_caps caps = {WSD_MAX_LIFETIME_DEFAULT, 2, WSD_ACCOUNT_SHARE_DEFAULT};
    wsd_subscription_caps_configure(&caps);

    Addressing addressing;
    addressing.message_id = "urn:uuid:pull-cap";
    // One second over the limit of 2, an hour (3600 seconds), and the largest signed 32-bit
    // number, to which a current time cannot be added in 32 bits without overflow.
    for (const char *timeout : {"PT3S", "PT1H", "PT2147483647S"}) {
        PullResult r = pull(id, timeout, 10, addressing);
        ASSERT_EQ(SOAP_FAULT, r.result) << timeout;
        Xml reply(r.xml);
        EXPECT_EQ(expand("s:Sender"), reply.qname("//s:Fault/s:Code/s:Value")) << timeout;
        EXPECT_EQ("PT2S", reply.text("//s:Detail/tev:PullMessagesFaultResponse/tev:MaxTimeout"));
        EXPECT_EQ("40", reply.text("//s:Detail/tev:PullMessagesFaultResponse/tev:MaxMessageLimit"));
        EXPECT_EQ("", reply.schema_errors("//tev:PullMessagesFaultResponse")) << r.xml;
        EXPECT_EQ(TEV_ACTION_PULL_MESSAGES_FAULT, reply.text("//s:Header/wsa:Action"));
        EXPECT_EQ("urn:uuid:pull-cap", reply.text("//s:Header/wsa:RelatesTo"));
        /* Refused before it became the reader: nothing holds the pull point. */
        EXPECT_FALSE(tev_subscription_is_attached(lookup(id)));
    }

    raise_plain(7);
    ASSERT_TRUE(wait_queued(id, 1));
    PullResult served = pull(id, "PT2S", 10);
    EXPECT_EQ(SOAP_OK, served.result);
    EXPECT_EQ(1, served.messages);
}

/* ---- argument checks ------------------------------------------------------- */

struct ArgumentCase {
    // Becomes the last part of the test's name, so it must be unique in the list and consist of
    // letters, digits or underscores.
    const char *name;
    // False passes a NULL request to the operation, so timeout and limit of that row go unused.
    bool request;
    const char *timeout;       /* NULL: no Timeout */
    int limit;
    const char *id;            /* NULL: no header; "" : the pull point's */
    const char *subcode;
};

class PullMessagesArguments : public PullMessagesTest,
                              public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(PullMessagesArguments, AreRefusedWithTheirSubcode)
{
    const ArgumentCase &c = GetParam();
    std::string pull_point = create_pull_point();
    ASSERT_FALSE(pull_point.empty());

    Addressing addressing;
    addressing.message_id = "urn:uuid:pull-args";
    addressing.reply_to = "http://client.example/reply";
    addressing.fault_to = "http://client.example/faults";
    if (c.id)
        addressing.subscription_id = *c.id ? c.id : pull_point;

    Call call;
    // Only the header comes from XML. The request is filled in by hand so that a NULL request, a
    // missing Timeout and malformed values reach the operation's own checks without passing
    // through the deserialiser.
    call.parse_header(envelope(addressing, ""));
    struct _tev__PullMessages request;
    request.Timeout = const_cast<char *>(c.timeout);
    request.MessageLimit = c.limit;
    struct _tev__PullMessagesResponse response;
    int result = __tev4__PullMessages(call.soap, c.request ? &request : NULL, &response);
    ASSERT_EQ(SOAP_FAULT, result);
    std::string xml = call.reply(result, &response, soap_serialize__tev__PullMessagesResponse,
                                 soap_put__tev__PullMessagesResponse, "tev:PullMessagesResponse");

    Xml reply(xml);
    ASSERT_TRUE(reply.ok()) << xml;
    EXPECT_EQ(expand("s:Sender"), reply.qname("//s:Fault/s:Code/s:Value"));
    EXPECT_EQ(expand(c.subcode), reply.qname("//s:Fault/s:Code/s:Subcode/s:Value")) << xml;
    EXPECT_EQ(0, reply.count("//s:Header/wsa:Action"));
    // Both addresses are given, and a fault has to go to FaultTo, not to ReplyTo.
    EXPECT_EQ("http://client.example/faults", reply.text("//s:Header/wsa:To"));
    EXPECT_EQ("urn:uuid:pull-args", reply.text("//s:Header/wsa:RelatesTo"));

    /* A refused call never became the pull point's reader. */
    EXPECT_FALSE(tev_subscription_is_attached(lookup(pull_point)));
}

// Rows with one bad argument fix its subcode. NoTimeoutBeforeBadLimit has two, a missing Timeout
// (InvalidArgs) and a limit of 0 (InvalidArgVal), and so fixes the order: the missing Timeout is
// reported first.
INSTANTIATE_TEST_SUITE_P(
    Checks, PullMessagesArguments,
    ::testing::Values(
        ArgumentCase{"NoRequest", false, "PT1S", 1, "", "ter:InvalidArgs"},
        ArgumentCase{"NoTimeoutBeforeBadLimit", true, NULL, 0, "", "ter:InvalidArgs"},
        ArgumentCase{"ZeroMessageLimit", true, "PT1S", 0, "", "ter:InvalidArgVal"},
        ArgumentCase{"NegativeMessageLimit", true, "PT1S", -5, "", "ter:InvalidArgVal"},
        ArgumentCase{"NoSubscriptionId", true, "PT1S", 1, NULL, "ter:InvalidArgs"},
        ArgumentCase{"TimeoutIsDateTime", true, "2030-01-01T00:00:00Z", 1, "", "ter:InvalidArgVal"},
        ArgumentCase{"NegativeTimeout", true, "-PT5S", 1, "", "ter:InvalidArgVal"},
        ArgumentCase{"TimeoutIsNoDuration", true, "soon", 1, "", "ter:InvalidArgVal"},
        ArgumentCase{"UnknownSubscription", true, "PT1S", 1, "987654", "ter:InvalidArgVal"}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return info.param.name; });

} // namespace
} // namespace ops_test
