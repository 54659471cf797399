/* Peer-supplied text in the daemon's log: a user name that carries a line
 * feed stays on its own log line, and a consumer address costs a bounded
 * line per failed Notify, while the legitimate client next to it is
 * served. */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon_fixture.h"

namespace {

const char kUsers[] = "[admin]\nPassword=admin-password\nLevel=Administrator\n";

HttpResponse
call(int port, const std::string &body, const std::string &header = "")
{
    Connection c("127.0.0.1", port);
    c.send(post("/onvif/services", soap12(body, header), port));
    return c.read_response();
}

/* A loopback port nobody listens on: connections to it are refused. */
int
refused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &size);
    close(fd);
    return ntohs(a.sin_port);
}

size_t
count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct ForgedName {
    const char *name;
    const char *sent;      /* the Username as written in the XML */
    const char *logged;    /* what the log line must hold instead */
};

const ForgedName kForgedNames[] = {
    {"line feed", "nobody&#10;wsd-WARNING **: forged-lf", "nobody\\nwsd-WARNING **: forged-lf"},
    {"carriage return and line feed", "nobody&#13;&#10;forged-crlf", "nobody\\r\\nforged-crlf"},
    {"escape sequence", "nobody&#27;[2Kforged-esc", "nobody\\x1b[2Kforged-esc"},
};

TEST(LogLines, AUserNameCannotForgeALogLine)
{
    DaemonOptions options;
    options.users = kUsers;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const std::string create = "<tev:CreatePullPointSubscription/>";
    for (const ForgedName &c : kForgedNames) {
        SCOPED_TRACE(c.name);
        HttpResponse refused = call(daemon.port(), create, password_token(c.sent, "wrong"));
        EXPECT_NE(refused.status, 200) << refused.body;
        ASSERT_TRUE(daemon.wait_log(c.logged, 10)) << daemon.log();
        // The administrator next to it is served.
        HttpResponse served = call(daemon.port(), create, password_token("admin", "admin-password"));
        EXPECT_EQ(served.status, 200) << served.body;
    }
    std::string log = daemon.log();
    for (const char *forged : {"\nwsd-WARNING **: forged-lf", "\nforged-crlf", "\rforged-crlf", "\x1b"})
        EXPECT_EQ(log.find(forged), std::string::npos) << forged;
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

TEST(LogLines, ConsumerAddressesCostABoundedLine)
{
    // A request this large is over the default request size.
    DaemonOptions options;
    options.settings["Daemon/MaxRequestSize"] = "2097152";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
    // A megabyte is refused outright; the longest address accepted fails
    // each Notify with one short line.
    const std::string megabyte = base + std::string(1000000, 'a');
    HttpResponse refused = call(daemon.port(),
                                "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>" + megabyte +
                                    "</wsa:Address></wsnt:ConsumerReference></wsnt:Subscribe>");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("SubscribeCreationFailedFault"), std::string::npos);
    EXPECT_LT(daemon.log().size(), static_cast<size_t>(64 * 1024));

    const std::string longest = base + std::string(2048 - base.size(), 'a');
    HttpResponse subscribed = call(daemon.port(),
                                   "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>" + longest +
                                       "</wsa:Address></wsnt:ConsumerReference></wsnt:Subscribe>");
    ASSERT_EQ(subscribed.status, 200) << subscribed.body;
    HttpResponse pull_point = call(daemon.port(), "<tev:CreatePullPointSubscription/>");
    ASSERT_EQ(pull_point.status, 200) << pull_point.body;
    size_t before = daemon.log().size();

    const int events = 5;
    for (int i = 0; i < events; i++)
        ASSERT_EQ(daemon.control("raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=" +
                                 std::string(i % 2 ? "true" : "false")),
                  "ok");
    // The failures of one cause are one short line that says how long the
    // address was; the repeats are summed up when the subscription ends.
    const std::string warning = "could not send notification to consumer";
    for (int waited = 0; waited < 500 && count(daemon.log(), warning) < 1; waited++)
        usleep(20000);
    std::string log = daemon.log();
    ASSERT_EQ(count(log, warning), 1u) << log.substr(0, 4000);
    EXPECT_NE(log.find("...(2048 bytes in all)"), std::string::npos);

    // The pull point next to it got every event.
    std::string id = between(pull_point.body, ">", "<", pull_point.body.find("SubscriptionId"));
    std::string header = "<v:SubscriptionId xmlns:v=\"http://www.orlan.example/2009/event\">" + id +
                         "</v:SubscriptionId>";
    HttpResponse pulled = call(daemon.port(),
                               "<tev:PullMessages><tev:Timeout>PT5S</tev:Timeout><tev:MessageLimit>10"
                               "</tev:MessageLimit></tev:PullMessages>",
                               header);
    EXPECT_EQ(pulled.status, 200) << pulled.body;
    EXPECT_EQ(count(pulled.body, "NotificationMessage>"), static_cast<size_t>(events) * 2) << pulled.body;
    EXPECT_EQ(daemon.stop(), 0) << daemon.log().substr(0, 4000);
    log = daemon.log();
    EXPECT_EQ(count(log, warning), 2u) << log.substr(before, 4000);
    EXPECT_NE(log.find("more failures (connect: Connection refused)"), std::string::npos)
        << log.substr(before, 4000);
    EXPECT_LT(log.size() - before, static_cast<size_t>(events) * 1024) << log.substr(before, 4000);
}

} // namespace
