/* A short load of everything that meets on the daemon's threads at once:
 * pull points pulled, renewed, ended and left to expire, push subscriptions
 * made, renewed and ended while their senders deliver, and events raised
 * all the while.  In the ThreadSanitizer build the daemon runs
 * instrumented (with the GLib shim), so a data race or a lock-order
 * inversion anywhere on these paths ends it with a report; in every build
 * the daemon must answer each request and stop cleanly. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "loopback_consumer.h"

namespace {

const char kVendorNs[] = "http://www.orlan.example/2009/event";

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
    LoopbackConsumer consumer;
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
    EXPECT_GT(consumer.requests().size(), 0u);
}

}  // namespace
