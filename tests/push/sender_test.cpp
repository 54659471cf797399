/* The Notify sender: the body text of one message, byte for byte, and the
 * loop against a real HTTP consumer on a loopback port. */
#include "service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "tev/push.h"

namespace ops_test {
namespace {

/* ---- the body ------------------------------------------------------------- */

static std::string
notify_body(tev_queue_item *item)
{
    struct soap *soap = soap_new();
    soap_set_namespaces(soap, tev_push_namespaces);
    std::ostringstream out;
    soap->os = &out;
    EXPECT_EQ(SOAP_OK, soap_begin_send(soap));
    EXPECT_EQ(SOAP_OK, tev_write_notify_body(soap, item));
    EXPECT_EQ(SOAP_OK, soap_end_send(soap));
    soap->os = NULL;
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return out.str();
}

struct BodyCase {
    const char *name;
    const char *producer;   /* NULL: none */
    const char *written;    /* what the Address holds */
};

class NotifyBody : public ::testing::TestWithParam<BodyCase> {
protected:
    void SetUp() override
    {
        event_framework_init();
        declare_topics();
    }
};

TEST_P(NotifyBody, IsTheFixedTextAroundTopicProducerAndMessage)
{
    const BodyCase &c = GetParam();
    event *e = event_new(PLAIN_TOPIC);
    const char *data_tags[] = {"onvif-data", NULL};
    event_add_key(e, "Count", "5", EVENT_TYPE_INT, NULL, data_tags);
    tev_queue_item *item = tev_queue_item_new_message(e, TEV_PROPERTY_NONE, c.producer);
    event_free(e);

    std::string body = notify_body(item);
    const std::string topic = tev_queue_item_get_topic(item);
    const std::string head =
        "<wsnt:Notify><wsnt:NotificationMessage><wsnt:Topic "
        "Dialect=\"http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple\">" +
        topic + "</wsnt:Topic><wsnt:ProducerReference><wsa5:Address>" + c.written +
        "</wsa5:Address></wsnt:ProducerReference><wsnt:Message>";
    const std::string tail = "</wsnt:Message></wsnt:NotificationMessage></wsnt:Notify>";

    EXPECT_EQ(topic.size() + strlen(c.written) + 224, head.size());
    ASSERT_GE(body.size(), head.size() + tail.size());
    EXPECT_EQ(head, body.substr(0, head.size()));
    EXPECT_EQ(tail, body.substr(body.size() - tail.size()));
    std::string message = body.substr(head.size(), body.size() - head.size() - tail.size());
    EXPECT_EQ(0u, message.find("<tt:Message")) << message;
    tev_queue_item_free(item);
}

INSTANTIATE_TEST_SUITE_P(
    Producers, NotifyBody,
    ::testing::Values(BodyCase{"NoProducer", NULL, "uri://null"},
                      BodyCase{"Producer", "http://device.example/producer", "http://device.example/producer"},
                      /* Copied as it is: no escaping. */
                      BodyCase{"ProducerWithAmpersand", "http://d/?a=1&b=2", "http://d/?a=1&b=2"}),
    [](const ::testing::TestParamInfo<BodyCase> &info) { return info.param.name; });

/* ---- a loopback consumer --------------------------------------------------- */

/* Accepts connections on a loopback port, keeps each request whole (its
 * head and the Content-Length bytes of its body) and answers 200, as a
 * consumer does. */
class Consumer {
public:
    Consumer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(fd_, (struct sockaddr *)&address, sizeof address));
        socklen_t length = sizeof address;
        getsockname(fd_, (struct sockaddr *)&address, &length);
        port_ = ntohs(address.sin_port);
        EXPECT_EQ(0, listen(fd_, 8));
        thread_ = std::thread([this] { serve(); });
    }

    ~Consumer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    std::string url(const char *path = "/notify") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    /* Waits for the @n-th request (from 1); empty after 10 s. */
    std::string request(size_t n)
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
        return requests_.size() >= n ? requests_[n - 1] : "";
    }

private:
    void serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int connection = accept(fd_, NULL, NULL);
            if (connection < 0)
                continue;
            std::string text;
            char buffer[4096];
            while (!complete(text)) {
                struct pollfd q = {connection, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0)
                    break;
                ssize_t n = read(connection, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                text.append(buffer, size_t(n));
            }
            static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            if (write(connection, answer, sizeof answer - 1) < 0)
                ADD_FAILURE() << "could not answer the sender";
            close(connection);
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(text);
            changed_.notify_all();
        }
    }

    /* The head has arrived and as much body as it announces (a chunked
     * body ends with its empty chunk). */
    static bool complete(const std::string &text)
    {
        size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        std::string head = text.substr(0, end);
        for (char &c : head)
            c = char(tolower((unsigned char)c));
        size_t at = head.find("content-length:");
        if (at != std::string::npos)
            return text.size() - (end + 4) >= size_t(atol(head.c_str() + at + 15));
        if (head.find("chunked") != std::string::npos)
            return text.size() >= 5 && text.compare(text.size() - 5, 5, "0\r\n\r\n") == 0;
        return true;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
};

/* ---- the loop ---------------------------------------------------------------- */

class SenderTest : public ServiceTest {
protected:
    /* Subscribes @address through the operation; returns the id. */
    std::string subscribe(const std::string &address, const std::string &parameters = "")
    {
        Call call;
        auto *request = call.parse(
            envelope({}, "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>" + address +
                             "</wsa:Address>" + parameters +
                             "</wsnt:ConsumerReference></wsnt:Subscribe>"),
            soap_get__wsnt__Subscribe);
        struct _wsnt__SubscribeResponse response;
        if (__tev1__Subscribe(call.soap, request, &response) != SOAP_OK)
            return "";
        return response.SubscriptionReference.ReferenceParameters->__any[0].text;
    }

    /* Runs the sender the host would start for the last Subscribe. */
    void start_sender()
    {
        tev_subscription *subscription = tev_userdata_get_subscription(userdata);
        done_ = false;
        sender_ = std::thread([this, subscription] {
            tev_push_events(table, subscription);
            done_ = true;
        });
    }

    /* Unsubscribes and waits until the loop ended (finalisation runs on
     * the main loop, which this thread iterates). */
    bool unsubscribe_and_join(const std::string &id)
    {
        Addressing addressing;
        addressing.subscription_id = id;
        Call call;
        auto *request = call.parse(envelope(addressing, "<wsnt:Unsubscribe/>"), soap_get__wsnt__Unsubscribe);
        struct _wsnt__UnsubscribeResponse response;
        EXPECT_EQ(SOAP_OK, __tev3__Unsubscribe(call.soap, request, &response));
        bool ended = run_until([&] { return done_.load(); }, 30000);
        if (sender_.joinable())
            sender_.join();
        return ended;
    }

    void TearDown() override
    {
        if (sender_.joinable())
            sender_.detach();   /* a failed test; the process ends soon */
        ServiceTest::TearDown();
    }

    std::thread sender_;
    std::atomic<bool> done_{false};
};

TEST_F(SenderTest, ConsumerReceivesSoap12NotifyWithAddressingHeader)
{
    Consumer consumer;
    std::string id = subscribe(consumer.url(),
                               "<wsa:ReferenceParameters xmlns:c=\"urn:consumer\">"
                               "<c:Token kind=\"t\">abc</c:Token></wsa:ReferenceParameters>");
    ASSERT_FALSE(id.empty());
    start_sender();
    raise_plain(11);

    std::string text = consumer.request(1);
    ASSERT_FALSE(text.empty());
    if (g_getenv("TEV_SHOW_NOTIFY"))
        fprintf(stderr, "%s\n", text.c_str());
    size_t split = text.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, split) << text;
    std::string head = text.substr(0, split);
    std::string body = text.substr(split + 4);
    EXPECT_EQ(0u, head.find("POST /notify HTTP/1.1")) << head;
    EXPECT_NE(std::string::npos, head.find("application/soap+xml")) << head;
    EXPECT_NE(std::string::npos, head.find(TEV_ACTION_NOTIFY)) << head;
    size_t length = head.find("Content-Length: ");
    if (length != std::string::npos) {
        EXPECT_EQ(std::to_string(body.size()),
                  head.substr(length + 16, head.find("\r\n", length) - length - 16));
    }

    Xml notify(body);
    ASSERT_TRUE(notify.ok()) << body;
    EXPECT_EQ(consumer.url(), notify.text("/s:Envelope/s:Header/wsa:To"));
    EXPECT_EQ(TEV_ACTION_NOTIFY, notify.text("/s:Envelope/s:Header/wsa:Action"));
    const std::string token = "/s:Envelope/s:Header/*[local-name()='Token' and namespace-uri()='urn:consumer']";
    EXPECT_EQ("abc", notify.text(token));
    EXPECT_EQ((std::vector<std::string>{"wsa:IsReferenceParameter", "kind"}), notify.attributes(token));
    EXPECT_EQ("true", notify.text(token + "/@wsa:IsReferenceParameter"));
    EXPECT_EQ("", notify.schema_errors("/s:Envelope/s:Body/wsnt:Notify")) << body;
    const std::string m = "/s:Envelope/s:Body/wsnt:Notify/wsnt:NotificationMessage";
    EXPECT_EQ(PLAIN_TOPIC, notify.text(m + "/wsnt:Topic"));
    EXPECT_EQ("uri://null", notify.text(m + "/wsnt:ProducerReference/wsa:Address"));
    EXPECT_EQ("11", notify.text(m + "/wsnt:Message/tt:Message/tt:Data/tt:SimpleItem[@Name='Count']/@Value"));

    EXPECT_TRUE(unsubscribe_and_join(id));
    EXPECT_FALSE(in_table(id));
}

/* Each failed message is dropped and the loop goes on; the log names the
 * cause once and counts the repeats, instead of one warning a message. */
TEST_F(SenderTest, RefusedConnectionIsLoggedOnceWithItsCauseAndCountedAndTheLoopGoesOn)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, (struct sockaddr *)&address, sizeof address));
    socklen_t length = sizeof address;
    getsockname(fd, (struct sockaddr *)&address, &length);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/refusing";

    LogCapture log;
    std::string id = subscribe(url);
    ASSERT_FALSE(id.empty());
    tev_subscription *subscription = tev_userdata_get_subscription(userdata);
    start_sender();
    for (int i = 0; i < 3; i++)
        raise_plain(i);
    const std::string first = "could not send notification to consumer '" + url + "': connect: Connection refused";
    EXPECT_TRUE(run_until([&] { return __atomic_load_n(&subscription->failed, __ATOMIC_RELAXED) >= 3; }, 30000));
    EXPECT_EQ(1u, log.count(first));

    /* Still serving: Unsubscribe ends it, and the repeats are summed up. */
    EXPECT_FALSE(done_.load());
    EXPECT_TRUE(unsubscribe_and_join(id));
    EXPECT_EQ(1u, log.count(first));
    EXPECT_EQ(1u, log.count("could not send notification to consumer '" + url +
                            "': 2 more failures (connect: Connection refused)"));
    EXPECT_EQ(2u, log.warnings().size());
    close(fd);
}

TEST_F(SenderTest, MessagesQueuedBeforeUnsubscribeAreAllSent)
{
    Consumer consumer;
    std::string id = subscribe(consumer.url());
    ASSERT_FALSE(id.empty());
    for (int i = 1; i <= 3; i++)
        raise_plain(i);
    tev_subscription *subscription = lookup(id);
    ASSERT_TRUE(run_until([&] {
        return g_async_queue_length(tev_subscription_get_queue(subscription)) >= 3;
    }));

    /* Unsubscribed before its sender even started. */
    Addressing addressing;
    addressing.subscription_id = id;
    {
        Call call;
        auto *request = call.parse(envelope(addressing, "<wsnt:Unsubscribe/>"), soap_get__wsnt__Unsubscribe);
        struct _wsnt__UnsubscribeResponse response;
        ASSERT_EQ(SOAP_OK, __tev3__Unsubscribe(call.soap, request, &response));
    }
    run_pending();
    start_sender();
    ASSERT_TRUE(run_until([&] { return done_.load(); }, 30000));
    sender_.join();
    for (size_t n = 1; n <= 3; n++)
        EXPECT_EQ(std::to_string(n),
                  Xml(consumer.request(n).substr(consumer.request(n).find("\r\n\r\n") + 4))
                      .text("//tt:SimpleItem[@Name='Count']/@Value"));
}

} // namespace
} // namespace ops_test
