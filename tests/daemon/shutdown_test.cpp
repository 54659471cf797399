/* SIGTERM: the daemon stops within its ShutdownTimeout even with idle
 * connections, a PullMessages waiting on its queue and push subscriptions
 * whose senders wait for messages, and it frees the event service (no
 * "left in place" in its log).  Also: concurrent Subscribe calls each get a
 * sender of their own. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "daemon_fixture.h"
#include "loopback_consumer.h"

namespace {

const char kVendorNs[] = "http://www.orlan.example/2009/event";

/* The text of the SubscriptionId element of a reply. */
std::string
subscription_id(const std::string &body)
{
    size_t at = body.find("SubscriptionId");
    return at == std::string::npos ? "" : between(body, ">", "<", at);
}

/* A WS-Security token of the administrator of the users-file variant. */
std::string
token()
{
    return "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><wsse:UsernameToken><wsse:Username>admin"
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordText\">stop-test-password"
           "</wsse:Password></wsse:UsernameToken></wsse:Security>";
}

std::string auth_header;   /* the token when the daemon has users, else empty */

std::string
call(int port, const std::string &body, const std::string &extra = "")
{
    std::string header = auth_header + extra;
    Connection c("127.0.0.1", port);
    c.send(post("/onvif/services", soap12(body, header), port));
    return c.read_response().body;
}

std::string
subscribe_body(int consumer_port)
{
    return "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>http://127.0.0.1:" +
           std::to_string(consumer_port) +
           "/consumer</wsa:Address></wsnt:ConsumerReference>"
           "<wsnt:InitialTerminationTime>PT300S</wsnt:InitialTerminationTime></wsnt:Subscribe>";
}

/* Anonymous access, and a users file: the stop's own Unsubscribe must pass
 * the access check either way. */
class Shutdown : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { auth_header = GetParam() ? token() : ""; }
    void TearDown() override { auth_header.clear(); }
};

INSTANTIATE_TEST_SUITE_P(Access, Shutdown, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "WithUsers" : "Anonymous"; });

TEST_P(Shutdown, StopsPromptlyWithIdleConnectionsWaitingPullAndPushSenders)
{
    LoopbackConsumer consumer;
    DaemonOptions options;
    if (GetParam())
        options.users = "[admin]\nPassword=stop-test-password\nLevel=Administrator\n";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();

    /* An idle kept-alive connection. */
    Connection idle("127.0.0.1", port);
    idle.send(post("/onvif/device_service", soap12("<tds:GetSystemDateAndTime/>"), port));
    ASSERT_EQ(idle.read_response().status, 200);

    /* Two push subscriptions with their senders. */
    for (int i = 0; i < 2; i++)
        ASSERT_FALSE(subscription_id(call(port, subscribe_body(consumer.port()))).empty()) << daemon.log();

    /* A pull point with a PullMessages that would wait a minute. */
    std::string created = call(port, "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>PT300S"
                                     "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>");
    std::string id = subscription_id(created);
    ASSERT_FALSE(id.empty()) << created;
    Connection pull("127.0.0.1", port);
    std::string header = auth_header + "<v:SubscriptionId xmlns:v=\"" + kVendorNs + "\">" + id +
                         "</v:SubscriptionId>";
    pull.send(post("/onvif/services",
                   soap12("<tev:PullMessages><tev:Timeout>PT60S</tev:Timeout><tev:MessageLimit>10"
                          "</tev:MessageLimit></tev:PullMessages>",
                          header),
                   port));
    /* And one that names its pull point by the address alone. */
    std::string other = subscription_id(call(port, "<tev:CreatePullPointSubscription/>"));
    ASSERT_FALSE(other.empty());
    Connection by_address("127.0.0.1", port);
    by_address.send(post("/onvif/services?subscription=" + other,
                         soap12("<tev:PullMessages><tev:Timeout>PT60S</tev:Timeout><tev:MessageLimit>10"
                                "</tev:MessageLimit></tev:PullMessages>",
                                auth_header),
                         port));
    usleep(300 * 1000);   /* let the calls reach their wait */

    EXPECT_EQ(daemon.stop(10.0), 0) << daemon.log();
    EXPECT_TRUE(daemon.log_contains("stopped")) << daemon.log();
    EXPECT_FALSE(daemon.log_contains("left in place")) << daemon.log();
    for (const std::string &pulled : {id, other})
        EXPECT_TRUE(daemon.log_contains("Unsubscribe of subscription " + pulled + ": done")) << daemon.log();
    /* The waiting PullMessages was answered or its connection closed. */
    HttpResponse answer = pull.read_response(2.0);
    EXPECT_TRUE(answer.status == 200 || answer.status == 0) << answer.body;
}

TEST(Senders, ConcurrentSubscribesEachGetTheirOwnSender)
{
    LoopbackConsumer consumer;
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const int n = 8;
    std::vector<std::string> ids(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] { ids[i] = subscription_id(call(daemon.port(), subscribe_body(consumer.port()))); });
    for (auto &t : threads)
        t.join();
    std::set<std::string> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), (size_t)n) << daemon.log();
    for (const auto &id : ids) {
        SCOPED_TRACE(id);
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(daemon.wait_log("push sender started for subscription " + id + "\n", 5)) << daemon.log();
    }
    EXPECT_EQ(daemon.stop(10.0), 0) << daemon.log();
    EXPECT_FALSE(daemon.log_contains("left in place")) << daemon.log();
}

TEST(Start, UnreadableConfigurationIsRefusedAtStart)
{
    DaemonOptions options;
    options.settings["Daemon/WorkerThreads"] = "many";
    Daemon daemon(options);
    EXPECT_FALSE(daemon.start());
    EXPECT_TRUE(daemon.log_contains("WorkerThreads")) << daemon.log();
}

}  // namespace
