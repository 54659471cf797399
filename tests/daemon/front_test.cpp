/* The daemon's network front against real sockets on loopback: HTTP
 * framing as clients and RFC 9112 use it, the connection limits, and
 * hostile peers.  Each hostile peer runs from 127.0.0.2 while a legitimate
 * client on 127.0.0.1 asks for the time and pulls messages queued during
 * the attack: the client is answered while the attack goes on, nothing
 * queued is lost, and the hostile connections get their HTTP refusal or
 * are closed at their deadline. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace {

const std::string kDateAndTime = "<tds:GetSystemDateAndTime/>";
const std::string kAttacker = "127.0.0.2";
const char kVendorNs[] = "http://www.orlan.example/2009/event";

std::string
headers_only(const std::string &path, int port, const std::string &fields)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" + fields + "\r\n";
}

std::string
chunked(const std::string &body, size_t piece)
{
    std::string out;
    for (size_t at = 0; at < body.size(); at += piece) {
        std::string part = body.substr(at, piece);
        char size[16];
        snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

/* ---- framing ----------------------------------------------------------------------- */

struct FramingCase {
    const char *name;
    std::string (*request)(int port);
    std::vector<int> statuses;     /* the answers, in order */
    const char *last_body;         /* in the last answer; NULL: anything */
    bool closes;                   /* the daemon closes after the last answer */
};

const FramingCase kFraming[] = {
    {"two requests pipelined in one write",
     [](int port) {
         return post("/onvif/device_service", soap12(kDateAndTime), port) +
                post("/onvif/services", soap12("<tev:GetServiceCapabilities/>"), port);
     },
     {200, 200}, "GetServiceCapabilitiesResponse", false},
    {"chunked request body",
     [](int port) {
         return headers_only("/onvif/device_service", port, "Transfer-Encoding: chunked\r\n") +
                chunked(soap12(kDateAndTime), 7);
     },
     {200}, "GetSystemDateAndTimeResponse", false},
    {"chunked body then a pipelined request",
     [](int port) {
         return headers_only("/onvif/device_service", port, "Transfer-Encoding: chunked\r\n") +
                chunked(soap12(kDateAndTime), 100) +
                post("/onvif/services", soap12("<tev:GetServiceCapabilities/>"), port);
     },
     {200, 200}, "GetServiceCapabilitiesResponse", false},
    {"HTTP/1.0 client",
     [](int port) {
         std::string e = soap12(kDateAndTime);
         return "POST /onvif/device_service HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
                "application/soap+xml\r\nContent-Length: " + std::to_string(e.size()) + "\r\n\r\n" + e;
     },
     {200}, "GetSystemDateAndTimeResponse", true},
    {"Content-Length next to Transfer-Encoding",
     [](int port) {
         std::string e = soap12(kDateAndTime);
         return headers_only("/onvif/device_service", port,
                             "Content-Length: " + std::to_string(e.size()) +
                                 "\r\nTransfer-Encoding: chunked\r\n") +
                chunked(e, 50);
     },
     {400}, nullptr, true},
    {"two different Content-Lengths",
     [](int port) {
         return headers_only("/onvif/device_service", port, "Content-Length: 5\r\nContent-Length: 6\r\n") +
                "hello!";
     },
     {400}, nullptr, true},
    {"gzip body",
     [](int port) {
         return post("/onvif/device_service", soap12(kDateAndTime), port, "Content-Encoding: gzip\r\n");
     },
     {415}, nullptr, true},
    {"deflate body",
     [](int port) {
         return post("/onvif/device_service", soap12(kDateAndTime), port, "Content-Encoding: deflate\r\n");
     },
     {415}, nullptr, true},
    {"header block over 16 KiB",
     [](int port) {
         return post("/onvif/device_service", soap12(kDateAndTime), port,
                     "X-Padding: " + std::string(17000, 'p') + "\r\n");
     },
     {431}, nullptr, true},
    {"declared body over MaxRequestSize",
     [](int port) { return headers_only("/onvif/device_service", port, "Content-Length: 70000\r\n"); },
     {413}, nullptr, true},
    {"chunked body over MaxRequestSize",
     [](int port) {
         return headers_only("/onvif/device_service", port, "Transfer-Encoding: chunked\r\n") +
                chunked(soap12("<tds:GetScopes>" + std::string(70000, 'x') + "</tds:GetScopes>"), 4000);
     },
     {413}, nullptr, true},
    {"malformed chunk size",
     [](int port) {
         return headers_only("/onvif/device_service", port, "Transfer-Encoding: chunked\r\n") + "zz\r\nab\r\n";
     },
     {400}, nullptr, true},
    {"an expectation the daemon does not know",
     [](int port) {
         return post("/onvif/device_service", soap12(kDateAndTime), port, "Expect: something-else\r\n");
     },
     {417}, nullptr, true},
};

class FrontTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        DaemonOptions options;
        options.settings["Daemon/MaxRequestSize"] = "65536";
        options.users = "[admin]\nPassword=admin-password\nLevel=Administrator\n";
        daemon_ = new Daemon(options);
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
        delete daemon_;
        daemon_ = nullptr;
    }
    static int port() { return daemon_->port(); }
    static Daemon *daemon_;
};

Daemon *FrontTest::daemon_ = nullptr;

TEST_F(FrontTest, RequestsAreFramedAsHttpSays)
{
    for (const FramingCase &c : kFraming) {
        SCOPED_TRACE(c.name);
        Connection conn("127.0.0.1", port());
        ASSERT_TRUE(conn.send(c.request(port())));
        HttpResponse r;
        for (int status : c.statuses) {
            r = conn.read_response();
            EXPECT_EQ(r.status, status) << r.body;
        }
        if (c.last_body) {
            EXPECT_NE(r.body.find(c.last_body), std::string::npos) << r.body;
        }
        if (c.closes) {
            EXPECT_EQ(r.headers["connection"], "close");
            EXPECT_TRUE(conn.closed_by_peer(10));
        } else {
            /* The connection carries one more request. */
            ASSERT_TRUE(conn.send(post("/onvif/device_service", soap12(kDateAndTime), port())));
            EXPECT_EQ(conn.read_response().status, 200);
        }
    }
}

TEST_F(FrontTest, ContinueIsSentBeforeTheBodyOnlyWhenTheBodyIsAccepted)
{
    std::string e = soap12(kDateAndTime);
    {
        Connection conn("127.0.0.1", port());
        conn.send(headers_only("/onvif/device_service", port(),
                               "Expect: 100-continue\r\nContent-Length: " + std::to_string(e.size()) + "\r\n"));
        std::string interim = conn.read_until("\r\n\r\n");
        EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
        conn.send(e);
        HttpResponse r = conn.read_response();
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("GetSystemDateAndTimeResponse"), std::string::npos);
    }
    {
        /* Too large: refused at once, no 100 first. */
        Connection conn("127.0.0.1", port());
        conn.send(headers_only("/onvif/device_service", port(),
                               "Expect: 100-continue\r\nContent-Length: 900000\r\n"));
        EXPECT_EQ(conn.read_response().status, 413);
    }
}

TEST_F(FrontTest, CurlDigestGetsItsChallengeAndIsServed)
{
    std::string body = soap12("<tds:GetDeviceInformation/>");
    for (auto [password, status] : {std::pair<const char *, int>{"admin-password", 200}, {"wrong", 401}}) {
        SCOPED_TRACE(password);
        EXPECT_EQ(curl_digest_post(*daemon_, "/onvif/device_service", body, "admin", password), status)
            << daemon_->log();
    }
}

/* ---- connection limits ------------------------------------------------------------------ */

TEST(FrontLimits, APeerOverItsShareIsRefusedOnceLoggedAndOthersAreServed)
{
    DaemonOptions options;
    options.settings["Daemon/MaxConnectionsPerPeer"] = "4";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 4; i++)
        held.push_back(std::make_unique<Connection>("127.0.0.1", daemon.port(), kAttacker));
    /* Its own requests still pass on the connections it has. */
    held[0]->send(post("/onvif/device_service", soap12(kDateAndTime), daemon.port()));
    EXPECT_EQ(held[0]->read_response().status, 200);
    for (int i = 0; i < 3; i++) {
        Connection extra("127.0.0.1", daemon.port(), kAttacker);
        HttpResponse r = extra.read_response();
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.headers["retry-after"], "1");
    }
    Connection other("127.0.0.1", daemon.port());
    other.send(post("/onvif/device_service", soap12(kDateAndTime), daemon.port()));
    EXPECT_EQ(other.read_response().status, 200);
    const std::string line = "refused a request from 127.0.0.2: too many connections from this peer";
    std::string log = daemon.log();
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

TEST(FrontLimits, AtTheLimitTheLongestIdleGoesAndWithNoneIdleNewOnesAreRefused)
{
    DaemonOptions options;
    options.settings["Daemon/MaxConnections"] = "6";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 6; i++) {
        idle.push_back(std::make_unique<Connection>("127.0.0.1", port, kAttacker));
        /* Accepted in this order: each one answered before the next. */
        idle.back()->send(post("/onvif/device_service", soap12(kDateAndTime), port));
        ASSERT_EQ(idle.back()->read_response().status, 200);
    }
    Connection client("127.0.0.1", port);
    client.send(post("/onvif/device_service", soap12(kDateAndTime), port));
    EXPECT_EQ(client.read_response().status, 200);
    EXPECT_TRUE(idle[0]->closed_by_peer(10));
    /* The rest are busy sending headers: nothing is idle to give way. */
    for (size_t i = 1; i < idle.size(); i++)
        idle[i]->send("POST /onvif/device_service HTTP/1.1\r\nHost: x\r\n");
    client.send("POST /onvif/device_service HTTP/1.1\r\n");
    /* Let the front see those bytes before the next connection comes. */
    usleep(300000);
    Connection refused("127.0.0.1", port);
    HttpResponse r = refused.read_response();
    EXPECT_EQ(r.status, 503) << daemon.log();
    EXPECT_EQ(r.headers["retry-after"], "1");
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

/* ---- a connection whose reply its worker sent ------------------------------------------ */

/* A worker writes a reply the socket takes at once itself and puts the
 * connection back for the front to take at its next wake-up.  Whatever
 * wakes the front (the next request, the sweep, the client's close), the
 * connection must come back with its deadlines and its request count. */
struct HandedBackCase {
    const char *name;
    const char *setting;   /* a [Daemon] key set for this case */
    const char *value;
    void (*check)(Connection &conn, int port);
};

void
ask_time(Connection &conn, int port, const char *connection_header)
{
    ASSERT_TRUE(conn.send(post("/onvif/device_service", soap12(kDateAndTime), port)));
    HttpResponse r = conn.read_response();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["connection"], connection_header);
}

const HandedBackCase kHandedBack[] = {
    {"left idle, it is closed at IdleTimeout", "IdleTimeout", "1",
     [](Connection &conn, int port) {
         ask_time(conn, port, "keep-alive");
         /* Nothing else comes: only the sweep takes the connection back. */
         EXPECT_TRUE(conn.closed_by_peer(15));
     }},
    {"the last request MaxKeepAlive allows is answered with close", "MaxKeepAlive", "4",
     [](Connection &conn, int port) {
         for (int i = 0; i < 3; i++)
             ask_time(conn, port, "keep-alive");
         ask_time(conn, port, "close");
         EXPECT_TRUE(conn.closed_by_peer(15));
     }},
    {"requests pipelined after a reply are each answered", "MaxKeepAlive", "100",
     [](Connection &conn, int port) {
         ask_time(conn, port, "keep-alive");
         std::string burst;
         for (int i = 0; i < 3; i++)
             burst += post("/onvif/device_service", soap12(kDateAndTime), port);
         ASSERT_TRUE(conn.send(burst));
         for (int i = 0; i < 3; i++)
             EXPECT_EQ(conn.read_response().status, 200);
         ask_time(conn, port, "keep-alive");
     }},
};

TEST(FrontHandedBack, ConnectionsAnsweredByTheirWorkerKeepDeadlinesAndCounts)
{
    for (const HandedBackCase &c : kHandedBack) {
        SCOPED_TRACE(c.name);
        DaemonOptions options;
        options.settings[std::string("Daemon/") + c.setting] = c.value;
        Daemon daemon(options);
        ASSERT_TRUE(daemon.start()) << daemon.log();
        {
            Connection conn("127.0.0.1", daemon.port());
            c.check(conn, daemon.port());
        }
        EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    }
}

/* A client that hangs up after its answer is closed on the daemon's side
 * too: at a limit of one connection, each next client gets the place. */
TEST(FrontHandedBack, ClientsThatHangUpAfterTheirAnswerFreeTheirPlaces)
{
    DaemonOptions options;
    options.settings["Daemon/MaxConnections"] = "1";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        Connection conn("127.0.0.1", port);
        ask_time(conn, port, "keep-alive");
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

/* ---- hostile peers ---------------------------------------------------------------------- */

/* What one attack holds open while the legitimate client is checked. */
struct Attack {
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    ~Attack()
    {
        stop = true;
        for (auto &t : threads)
            t.join();
    }
};

struct HostilePeer {
    const char *name;
    /* Opens the attack against @port. */
    void (*start)(Attack &attack, int port);
    /* Checks what the hostile connections got. */
    void (*verify)(Attack &attack, Daemon &daemon);
};

void
open_attackers(Attack &attack, int port, int count, int receive_buffer = 0)
{
    for (int i = 0; i < count; i++) {
        attack.connections.push_back(std::make_unique<Connection>("127.0.0.1", port, kAttacker, receive_buffer));
        ASSERT_TRUE(attack.connections.back()->connected());
    }
}

/* Sends @text one byte a second on every connection, from a thread. */
void
trickle(Attack &attack, const std::string &text)
{
    attack.threads.emplace_back([&attack, text]() {
        for (size_t at = 0; at < text.size() && !attack.stop; at++) {
            for (auto &c : attack.connections)
                c->send(text.substr(at, 1));
            for (int i = 0; i < 10 && !attack.stop; i++)
                usleep(100000);
        }
    });
}

void
expect_each_refused(Attack &attack, int status)
{
    for (auto &c : attack.connections) {
        HttpResponse r = c->read_response(20.0);
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_TRUE(c->closed_by_peer(10));
    }
}

/* One request at the size limit, of a hostile shape; sent by four peers,
 * ten times each. */
void
send_shape(Attack &attack, int port, const std::string &body, const std::string &header = "")
{
    open_attackers(attack, port, 4);
    for (auto &c : attack.connections)
        c->send(post("/onvif/device_service", soap12(body, header), port));
}

/* The envelope around a body takes about 400 bytes of the 64 KiB. */
const size_t kShapeSize = 65536 - 600;

const HostilePeer kHostilePeers[] = {
    {"connections that send nothing",
     [](Attack &attack, int port) { open_attackers(attack, port, 300); },
     [](Attack &attack, Daemon &) {
         for (auto &c : attack.connections)
             EXPECT_TRUE(c->closed_by_peer(20));
     }},
    {"headers trickled one byte a second",
     [](Attack &attack, int port) {
         open_attackers(attack, port, 20);
         trickle(attack, "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                         "application/soap+xml\r\nContent-Length: 10\r\n\r\n");
     },
     [](Attack &attack, Daemon &) { expect_each_refused(attack, 408); }},
    {"body trickled after a large Content-Length",
     [](Attack &attack, int port) {
         open_attackers(attack, port, 20);
         for (auto &c : attack.connections)
             c->send(headers_only("/onvif/device_service", port, "Content-Length: 60000\r\n"));
         trickle(attack, "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>");
     },
     [](Attack &attack, Daemon &) { expect_each_refused(attack, 408); }},
    {"a client that never reads its replies",
     [](Attack &attack, int port) {
         open_attackers(attack, port, 4, 4096);
         for (auto &c : attack.connections) {
             Connection *conn = c.get();
             attack.threads.emplace_back([conn, port, &attack]() {
                 std::string request =
                     post("/onvif/services", soap12("<tev:GetEventProperties/>"), port);
                 /* Ends when the daemon gives up on the connection. */
                 while (!attack.stop && conn->send(request))
                     attack.rounds++;
             });
         }
     },
     [](Attack &attack, Daemon &daemon) {
         EXPECT_TRUE(daemon.wait_log("reply not read in time", 30)) << daemon.log();
         attack.stop = true;
         for (auto &t : attack.threads)
             t.join();
         attack.threads.clear();
         for (auto &c : attack.connections)
             EXPECT_TRUE(c->closed_by_peer(20));
     }},
    {"a peer that pipelines requests without end",
     [](Attack &attack, int port) {
         open_attackers(attack, port, 1);
         Connection *conn = attack.connections.back().get();
         std::string burst;
         for (int i = 0; i < 50; i++)
             burst += post("/onvif/device_service", soap12(kDateAndTime), port);
         /* Input is always there: a front that served a connection's
          * pipelined requests until none were left would never come
          * back to the others. */
         attack.threads.emplace_back([conn, burst, &attack]() {
             while (!attack.stop && conn->send(burst))
                 ;
         });
         attack.threads.emplace_back([conn, &attack]() {
             while (!attack.stop) {
                 HttpResponse r = conn->read_response(2.0);
                 if (r.status != 200)
                     break;
                 attack.rounds++;
             }
         });
         for (int i = 0; i < 1000 && attack.rounds < 200; i++)
             usleep(10000);
     },
     [](Attack &attack, Daemon &) {
         EXPECT_GE(attack.rounds.load(), 200);
         attack.stop = true;
         shutdown(attack.connections.back()->fd(), SHUT_RDWR);
         for (auto &t : attack.threads)
             t.join();
         attack.threads.clear();
     }},
    {"connection churn",
     [](Attack &attack, int port) {
         attack.threads.emplace_back([port, &attack]() {
             while (!attack.stop) {
                 Connection c("127.0.0.1", port, kAttacker);
                 if (attack.rounds % 2)
                     c.send("POST /onvif/device_service HTTP/1.1\r\nHost:");
                 attack.rounds++;
             }
         });
         /* The churn is under way before the client's requests. */
         for (int i = 0; i < 1000 && attack.rounds < 50; i++)
             usleep(10000);
     },
     [](Attack &attack, Daemon &daemon) {
         for (int i = 0; i < 2000 && attack.rounds < 1000; i++)
             usleep(10000);
         EXPECT_GE(attack.rounds.load(), 1000);
         Connection client("127.0.0.1", daemon.port());
         client.send(post("/onvif/device_service", soap12(kDateAndTime), daemon.port()));
         EXPECT_EQ(client.read_response(10.0).status, 200);
     }},
    {"50,000 attributes, as many as fit",
     [](Attack &attack, int port) {
         send_shape(attack, port, repeated("<tds:GetSystemDateAndTime", " a#=\"\"", "/>", kShapeSize));
     },
     [](Attack &attack, Daemon &) { expect_each_refused(attack, 400); }},
    {"50,000 namespace declarations, as many as fit",
     [](Attack &attack, int port) {
         send_shape(attack, port,
                    repeated("<tds:GetSystemDateAndTime", " xmlns:p#=\"urn:#\"", "/>", kShapeSize));
     },
     [](Attack &attack, Daemon &) { expect_each_refused(attack, 400); }},
    {"namespace declarations spread over elements",
     [](Attack &attack, int port) {
         send_shape(attack, port,
                    repeated("<tds:GetScopes>", "<x xmlns=\"urn:#\" xmlns:q=\"urn:q\"/>", "</tds:GetScopes>",
                             kShapeSize));
     },
     [](Attack &attack, Daemon &) { expect_each_refused(attack, 400); }},
    {"header elements nested as deep as fit",
     [](Attack &attack, int port) {
         std::string open, close;
         while (open.size() + close.size() < kShapeSize - 100) {
             open += "<a>";
             close += "</a>";
         }
         send_shape(attack, port, kDateAndTime, open + close);
     },
     [](Attack &attack, Daemon &) {
         for (auto &c : attack.connections) {
             HttpResponse r = c->read_response(20.0);
             EXPECT_EQ(r.status, 400) << r.body;
             EXPECT_NE(r.body.find("nesting depth"), std::string::npos) << r.body;
         }
     }},
    {"as many header elements as fit",
     [](Attack &attack, int port) {
         send_shape(attack, port, kDateAndTime, repeated("", "<e#/>", "", kShapeSize));
     },
     [](Attack &attack, Daemon &) {
         for (auto &c : attack.connections)
             EXPECT_EQ(c->read_response(20.0).status, 400);
     }},
};

void
PrintTo(const HostilePeer &peer, std::ostream *out)
{
    *out << peer.name;
}

class HostilePeerTest : public ::testing::TestWithParam<HostilePeer> {};

TEST_P(HostilePeerTest, LeavesOthersServedAndNothingQueuedLost)
{
    const HostilePeer &peer = GetParam();
    DaemonOptions options;
    options.settings["Daemon/MaxConnectionsPerPeer"] = "1000";
    options.settings["Daemon/IdleTimeout"] = "4";
    options.settings["Daemon/HeaderTimeout"] = "4";
    options.settings["Daemon/RequestTimeout"] = "5";
    options.settings["Daemon/RecvTimeout"] = "5";
    options.settings["Daemon/SendTimeout"] = "3";
    options.settings["Daemon/MaxRequestSize"] = "65536";
    /* A reader that never reads must meet SendTimeout, not the end of its
     * keep-alive. */
    options.settings["Daemon/MaxKeepAlive"] = "1000000";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();

    Connection create("127.0.0.1", port);
    create.send(post("/onvif/services", soap12("<tev:CreatePullPointSubscription/>"), port));
    HttpResponse created = create.read_response();
    ASSERT_EQ(created.status, 200) << created.body;
    std::string id = between(created.body, ">", "<", created.body.find("SubscriptionId"));

    {
        Attack attack;
        peer.start(attack, port);
        ASSERT_FALSE(HasFatalFailure());

        const int events = 3;
        for (int i = 0; i < events; i++)
            ASSERT_EQ(daemon.control("raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=" +
                                     std::string(i % 2 ? "true" : "false")),
                      "ok");
        /* Answered while the attack goes on: the old front took minutes. */
        Connection client("127.0.0.1", port);
        client.send(post("/onvif/device_service", soap12(kDateAndTime), port));
        HttpResponse time = client.read_response(4.0);
        EXPECT_EQ(time.status, 200) << daemon.log();

        /* Events reach the pull point on the framework's dispatch thread:
         * pull until all of them came (each message an opening and a
         * closing tag), each pull answered within its wait. */
        Connection puller("127.0.0.1", port);
        std::string header = "<v:SubscriptionId xmlns:v=\"" + std::string(kVendorNs) + "\">" + id +
                             "</v:SubscriptionId>";
        size_t tags = 0;
        for (int round = 0; round < 10 && tags < static_cast<size_t>(events) * 2; round++) {
            puller.send(post("/onvif/services",
                             soap12("<tev:PullMessages><tev:Timeout>PT1S</tev:Timeout><tev:MessageLimit>100"
                                    "</tev:MessageLimit></tev:PullMessages>",
                                    header),
                             port));
            HttpResponse pulled = puller.read_response(6.0);
            ASSERT_EQ(pulled.status, 200) << pulled.body;
            for (size_t at = pulled.body.find("NotificationMessage>"); at != std::string::npos;
                 at = pulled.body.find("NotificationMessage>", at + 1))
                tags++;
        }
        EXPECT_EQ(tags, static_cast<size_t>(events) * 2);

        peer.verify(attack, daemon);
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

std::string
peer_name(const ::testing::TestParamInfo<HostilePeer> &info)
{
    return parameter_name(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Front, HostilePeerTest, ::testing::ValuesIn(kHostilePeers), peer_name);

}  // namespace
