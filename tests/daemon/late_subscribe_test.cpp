/* A Subscribe that fails after its subscription was made: the subscription
 * exists, attached to the sender it is about to get, when the reply turns
 * into a fault (here: no local address for the SubscriptionReference, the
 * route probe failing).  The daemon must still start that sender, which
 * finds the subscription closed, sends nothing and, ending, destroys it;
 * without the sender nothing would ever destroy it. */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace {

/* A push consumer on loopback that keeps every request it receives. */
class RecordingConsumer {
  public:
    RecordingConsumer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        socklen_t size = sizeof a;
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &size);
        port_ = ntohs(a.sin_port);
        listen(fd_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~RecordingConsumer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

  private:
    void run()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string request;
            char buffer[65536];
            struct pollfd q = {c, POLLIN, 0};
            /* A Notify of the test fits in one read or a few. */
            while (poll(&q, 1, 500) > 0) {
                ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
                if (request.find("Envelope>") != std::string::npos)
                    break;
            }
            const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
            close(c);
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

std::string
subscribe_body(int consumer_port)
{
    return "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>http://127.0.0.1:" +
           std::to_string(consumer_port) +
           "/notify</wsa:Address></wsnt:ConsumerReference>"
           "<wsnt:InitialTerminationTime>PT300S</wsnt:InitialTerminationTime></wsnt:Subscribe>";
}

HttpResponse
subscribe(int port, int consumer_port)
{
    Connection c("127.0.0.1", port);
    c.send(post("/onvif/services", soap12(subscribe_body(consumer_port)), port));
    return c.read_response(30.0);
}

TEST(LateFailingSubscribe, ItsSenderStartsSendsNothingAndEndsIt)
{
    RecordingConsumer consumer;
    DaemonOptions options;
    /* One failing probe: the first Subscribe's reference. */
    options.env["LD_PRELOAD"] = WSD_TEST_FAILING_PROBE;
    /* Under AddressSanitizer the preloaded library comes before its runtime,
     * which it refuses by default; the library is built with it, so the
     * order does no harm. */
    const char *asan = getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                  "verify_asan_link_order=0";
    options.env["TEV_TEST_FAILING_PROBES"] = "1";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();

    HttpResponse failed = subscribe(daemon.port(), consumer.port());
    EXPECT_NE(failed.status, 200) << failed.body;
    EXPECT_NE(failed.body.find("Fault"), std::string::npos) << failed.body;
    EXPECT_EQ(failed.body.find("SubscriptionReference"), std::string::npos) << failed.body;
    ASSERT_TRUE(daemon.wait_log("Failed to resolve local IP from: 127.0.0.1", 10.0)) << daemon.log();
    /* The sender of the subscription that was taken back. */
    EXPECT_TRUE(daemon.wait_log("push sender started for subscription (ended)", 10.0)) << daemon.log();

    /* A second subscription to the same consumer works; the event raised
     * after it reaches the consumer once, through it alone. */
    HttpResponse made = subscribe(daemon.port(), consumer.port());
    ASSERT_EQ(made.status, 200) << made.body;
    std::string id = between(made.body, ">", "<", made.body.find("SubscriptionId"));
    ASSERT_FALSE(id.empty()) << made.body;
    ASSERT_EQ(daemon.control("raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=true"), "ok");
    std::vector<std::string> requests;
    for (int i = 0; i < 3000 && requests.empty(); i++) {
        requests = consumer.requests();
        usleep(10000);
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("Notify"), std::string::npos) << requests[0];

    /* Every sender has ended or ends at the stop, at once. */
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    EXPECT_FALSE(daemon.log_contains("still busy")) << daemon.log();
    EXPECT_EQ(consumer.requests().size(), 1u);
}

}  // namespace
