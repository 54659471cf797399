/* A Subscribe that fails after its subscription was made: the subscription
 * exists, attached to the sender it is about to get, when the reply turns
 * into a fault (here: no local address for the SubscriptionReference, the
 * route probe failing).  The daemon must still start that sender, which
 * finds the subscription closed, sends nothing and, ending, destroys it;
 * without the sender nothing would ever destroy it. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "loopback_consumer.h"

namespace {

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
    LoopbackConsumer consumer;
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
