/* A short load of everything that meets on the daemon's threads at once:
 * pull points pulled, renewed, ended and left to expire, push subscriptions
 * made, renewed and ended while their senders deliver, and events raised
 * all the while.  In the ThreadSanitizer build the daemon runs
 * instrumented (with the GLib shim), so a data race or a lock-order
 * inversion anywhere on these paths ends it with a report; in every build
 * the daemon must answer each request and stop cleanly. */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace {

const char kVendorNs[] = "http://www.orlan.example/2009/event";

/* A consumer that answers every request with 200 and counts them. */
class CountingConsumer {
  public:
    CountingConsumer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        socklen_t size = sizeof a;
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &size);
        port_ = ntohs(a.sin_port);
        listen(fd_, 64);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingConsumer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int received() const { return received_.load(); }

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
            while (request.find("Envelope>") == std::string::npos && poll(&q, 1, 2000) > 0) {
                ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
            close(c);
            received_++;
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

struct Reply {
    int status = 0;
    std::string body;
};

Reply
call(int port, const std::string &body, const std::string &id = "")
{
    std::string header;
    if (!id.empty())
        header = "<v:SubscriptionId xmlns:v=\"" + std::string(kVendorNs) + "\">" + id +
                 "</v:SubscriptionId>";
    Connection c("127.0.0.1", port);
    c.send(post("/onvif/services", soap12(body, header), port));
    HttpResponse response = c.read_response(60.0);
    return {response.status, response.body};
}

std::string
id_of(const Reply &reply)
{
    return between(reply.body, ">", "<", reply.body.find("SubscriptionId"));
}

TEST(RacingLoad, EveryPathAtOnceLeavesTheDaemonSound)
{
    CountingConsumer consumer;
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const int port = daemon.port();
    const int rounds = 6;
    std::atomic<int> unanswered{0};
    std::atomic<bool> raising{true};
    auto answered = [&](const Reply &r) {
        if (r.status == 0)
            unanswered++;
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        /* Pull points: pulled, renewed, then ended or left to expire. */
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                Reply made = call(port, "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>"
                                        "PT1S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>");
                answered(made);
                std::string id = id_of(made);
                if (id.empty())
                    continue;
                answered(call(port, "<tev:PullMessages><tev:Timeout>PT0.2S</tev:Timeout><tev:MessageLimit>10"
                                    "</tev:MessageLimit></tev:PullMessages>", id));
                answered(call(port, "<wsnt:Renew><wsnt:TerminationTime>PT1S</wsnt:TerminationTime></wsnt:Renew>", id));
                answered(call(port, "<tev:SetSynchronizationPoint/>", id));
                if ((i + t) % 2)
                    answered(call(port, "<wsnt:Unsubscribe/>", id));
            }
        });
        /* Push subscriptions: made, renewed, ended or left to expire. */
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                Reply made = call(port, "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>http://127.0.0.1:" +
                                            std::to_string(consumer.port()) +
                                            "/notify</wsa:Address></wsnt:ConsumerReference>"
                                            "<wsnt:InitialTerminationTime>PT1S</wsnt:InitialTerminationTime>"
                                            "</wsnt:Subscribe>");
                answered(made);
                std::string id = id_of(made);
                if (id.empty())
                    continue;
                answered(call(port, "<wsnt:Renew><wsnt:TerminationTime>PT1S</wsnt:TerminationTime></wsnt:Renew>", id));
                if ((i + t) % 2)
                    answered(call(port, "<wsnt:Unsubscribe/>", id));
            }
        });
    }
    std::thread raiser([&] {
        /* Paced, so that the load is the clients' and not the socket's. */
        for (int i = 0; raising; i++) {
            daemon.control("raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=" +
                           std::string(i % 2 ? "true" : "false"));
            usleep(20000);
        }
    });
    for (auto &t : threads)
        t.join();
    raising = false;
    raiser.join();

    EXPECT_EQ(unanswered.load(), 0);
    /* The subscriptions left behind expire on their own, with the stop. */
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    EXPECT_FALSE(daemon.log_contains("ThreadSanitizer")) << daemon.log();
    EXPECT_GT(consumer.received(), 0);
}

}  // namespace
