/* The daemon's HTTP side with plain sockets: malformed and hostile input is
 * answered with a fault or a closed connection, never a hang or a crash;
 * keep-alive serves several requests on one connection; idle connections
 * are closed. */
#include <gtest/gtest.h>

#include <glib.h>

#include <sstream>

#include "daemon_fixture.h"

namespace {

const std::string kDateAndTime = "<tds:GetSystemDateAndTime/>";

// One daemon serves the whole suite, so its log and the subscriptions it made carry over from one
// test to the next. Each test opens its own connections.
class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        DaemonOptions options;
        // Kept small so that IdleConnectionsAreClosed and SlowRequestIsCutOff see their
        // connections closed well within the limits of 10 and 20 they pass to closed_by_peer.
        options.settings["Daemon/IdleTimeout"] = "2";
        // The oversized row of kBadInputs must stay above this limit: its 200000 characters of
        // filler alone are about three times 65536.
        options.settings["Daemon/MaxRequestSize"] = "65536";
        daemon_ = new Daemon(options);
        // A failed ASSERT only returns from this function. daemon_ is already set by then, so
        // TearDownTestSuite still has an object to stop and delete.
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    static void TearDownTestSuite()
    {
        // Stopping comes before the delete because the failure message still reads the log from
        // the object. A bad exit shows up here, after the last test, and not in the test that
        // caused it.
        EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
        delete daemon_;
        daemon_ = nullptr;
    }
    static int port() { return daemon_->port(); }

    /* The daemon still answers a well-formed request on a new connection. */
    static void expect_alive()
    {
        // A connection of its own, since the one that carried the bad input may already be closed.
        // The ASSERT below leaves only this helper; the calling test goes on.
        Connection c("127.0.0.1", port());
        ASSERT_TRUE(c.send(post("/onvif/device_service", soap12(kDateAndTime), port())));
        HttpResponse r = c.read_response();
        EXPECT_EQ(r.status, 200) << daemon_->log();
        EXPECT_NE(r.body.find("GetSystemDateAndTimeResponse"), std::string::npos);
    }

    static Daemon *daemon_;
};

Daemon *HttpTest::daemon_ = nullptr;

struct BadInput {
    const char *name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // The port comes in as an argument, as it is not known until the daemon runs, long after this
    // table is built.
    std::string (*request)(int port);
    const char *fault_text;   /* expected in the body; NULL: any 4xx/5xx */
};

// Each row must draw a status from 400 to 599 and leave the daemon able to answer the next
// request; a new case needs only a new row.
const BadInput kBadInputs[] = {
    {"garbage instead of XML",
     [](int port) { return post("/onvif/services", "\x01\x02 this is not XML <<<>>>", port); }, "Fault"},
    {"truncated envelope",
     [](int port) {
         // The envelope is halved before post() wraps it, so the XML is what breaks off.
         // SlowRequestIsCutOff cuts the finished request instead, which leaves the transfer itself
         // incomplete.
         std::string e = soap12(kDateAndTime);
         return post("/onvif/device_service", e.substr(0, e.size() / 2), port);
     },
     "Fault"},
    {"unknown path",
     [](int port) { return post("/no/such/service", soap12(kDateAndTime), port); },
     "No service at this address"},
    {"unknown operation on the device service",
     [](int port) { return post("/onvif/device_service", soap12("<tds:Reboot/>"), port); }, "Fault"},
    {"device operation on the event service path",
     [](int port) { return post("/onvif/services", soap12(kDateAndTime), port); }, "Fault"},
    {"empty body without action",
     [](int port) { return post("/onvif/services", soap12(""), port); }, "Fault"},
    {"not an envelope",
     [](int port) { return post("/onvif/device_service", "<a><b/></a>", port); }, "Fault"},
    {"header block that must be understood",
     [](int port) {
         // SOAP requires a receiver to refuse a mustUnderstand block it does not know, even when
         // the body is a valid request, as it is here. The s prefix is not declared in the block,
         // so it relies on the envelope from soap12().
         return post("/onvif/device_service",
                     soap12(kDateAndTime, "<x:Unknown xmlns:x=\"urn:x\" s:mustUnderstand=\"true\"/>"),
                     port);
     },
     "MustUnderstand"},
    {"GET", [](int port) { return std::string("GET /onvif/device_service HTTP/1.1\r\nHost: x\r\n\r\n"); },
     nullptr},
    {"declared body larger than accepted",
     [](int port) {
         std::string big(200000, 'x');
         return post("/onvif/device_service", soap12("<tds:GetScopes>" + big + "</tds:GetScopes>"), port);
     },
     nullptr},
};

TEST_F(HttpTest, BadInputIsAnsweredWithAFaultAndServiceGoesOn)
{
    for (const BadInput &input : kBadInputs) {
        SCOPED_TRACE(input.name);
        Connection c("127.0.0.1", port());
        ASSERT_TRUE(c.connected());
        // An oversized request may be refused before all of it is written, so the verdict rests on
        // the response and not on the result of send.
        c.send(input.request(port()));
        HttpResponse r = c.read_response();
        EXPECT_GE(r.status, 400) << r.body;
        EXPECT_LT(r.status, 600) << r.body;
        if (input.fault_text) {
            EXPECT_NE(r.body.find(input.fault_text), std::string::npos) << r.body;
        }
        // Runs inside the trace scope, so if the daemon stops answering, the failure names the
        // input that came just before.
        expect_alive();
    }
}

/* Operations a service here does not implement: the receiver's fault with
 * the ONVIF subcode that says so, whichever service was asked. */
TEST_F(HttpTest, UnimplementedOperationsAnswerReceiverActionNotSupported)
{
    const struct {
        const char *path;
        const char *body;
    } cases[] = {
        {"/onvif/device_service", "<tds:Reboot/>"},
        {"/onvif/services", "<wsnt:PauseSubscription xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"/>"},
        {"/onvif/services", "<tev:CreatePullPoint xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"/>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        Connection connection("127.0.0.1", port());
        connection.send(post(c.path, soap12(c.body), port()));
        HttpResponse r = connection.read_response();
        // The SOAP 1.2 HTTP binding sends Receiver faults with 500, while a Sender fault would
        // come with 400.
        EXPECT_EQ(r.status, 500) << r.body;
        // Matches the end of a qualified name and the start of its closing tag, so the prefix is
        // free: "s:Receiver</s:Value>" passes, and so does another prefix. The namespace of the
        // subcode is therefore looked for separately below.
        EXPECT_NE(r.body.find(":Receiver</"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(":ActionNotSupported</"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("http://www.onvif.org/ver10/error"), std::string::npos) << r.body;
    }
    expect_alive();
}

/* Off the journal, each line starts with its UTC time to the millisecond;
 * a subscription's life is told at info level with its id and peer. */
TEST_F(HttpTest, LogLinesStartWithTheirTimeAndTellSubscriptionLife)
{
    Connection c("127.0.0.1", port());
    c.send(post("/onvif/services", soap12("<tev:CreatePullPointSubscription "
                                          "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"/>"),
                port()));
    HttpResponse r = c.read_response();
    ASSERT_EQ(r.status, 200) << r.body;
    // Wait for the line before copying the log, as the response can arrive before the log line
    // does.
    ASSERT_TRUE(daemon_->wait_log(" created (pull, peer 127.0.0.1)", 10)) << daemon_->log();

    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    std::istringstream lines(daemon_->log());
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        // The stamp has the form YYYY-MM-DDThh:mm:ss.mmmZ, 24 characters with the Z at index 23.
        // This check must come first, as it keeps the index and the substr at 24 within the line.
        ASSERT_GE(line.size(), 25u);
        EXPECT_EQ('Z', line[23]);
        EXPECT_EQ(" wsd[", line.substr(24, 5));
        g_autofree char *stamp = g_strndup(line.c_str(), 24);
        g_autoptr(GDateTime) at = g_date_time_new_from_iso8601(stamp, NULL);
        ASSERT_NE(at, nullptr);
        // The difference is now minus the line's time. The log reaches back to the daemon's start,
        // so lines from earlier tests must fit into these 600 seconds too.
        EXPECT_LT(g_date_time_difference(now, at), 600 * G_TIME_SPAN_SECOND);
        // A negative difference is a line stamped after now was taken; up to five seconds of that
        // is accepted.
        EXPECT_GE(g_date_time_difference(now, at), -5 * G_TIME_SPAN_SECOND);
        if (line.find(" created (pull, peer 127.0.0.1)") != std::string::npos) {
            EXPECT_NE(line.find(": info: subscription "), std::string::npos);
        }
        checked++;
    }
    // Without this an empty log would pass, as the loop would check nothing.
    EXPECT_GT(checked, 2);
}

TEST_F(HttpTest, HeadersTheDaemonUnderstandsAreAcceptedAndNotEchoed)
{
    // Security, Action and To are marked mustUnderstand, so ignoring them is not enough: the
    // daemon has to recognise each one or answer with a fault. The password is a distinctive text
    // that can be searched for in the responses and the log.
    const std::string header =
        "<wsse:Security s:mustUnderstand=\"true\" xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><wsse:UsernameToken><wsse:Username>someone"
        "</wsse:Username><wsse:Password>secret-password-text</wsse:Password></wsse:UsernameToken>"
        "</wsse:Security>"
        "<wsa:Action s:mustUnderstand=\"true\">http://www.onvif.org/ver10/device/wsdl/"
        "GetSystemDateAndTime</wsa:Action><wsa:MessageID>urn:uuid:1</wsa:MessageID>"
        "<wsa:To s:mustUnderstand=\"1\">http://127.0.0.1/onvif/device_service</wsa:To>";
    for (const char *path : {"/onvif/device_service", "/onvif/services"}) {
        SCOPED_TRACE(path);
        // Each path needs an operation of its own, since a device operation on /onvif/services is
        // answered with a fault, as kBadInputs shows.
        std::string body = std::string(path) == "/onvif/services" ? "<tev:GetServiceCapabilities/>"
                                                                  : kDateAndTime;
        Connection c("127.0.0.1", port());
        c.send(post(path, soap12(body, header), port()));
        HttpResponse r = c.read_response();
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body.find("Security"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("secret-password-text"), std::string::npos) << r.body;
    }
    EXPECT_FALSE(daemon_->log_contains("secret-password-text"));
}

TEST_F(HttpTest, SoapActionAloneDoesNotChooseTheOperation)
{
    /* The body names GetScopes; the action names another operation. */
    Connection c("127.0.0.1", port());
    c.send(post("/onvif/device_service", soap12("<tds:GetScopes/>"), port(),
                "SOAPAction: \"http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime\"\r\n"));
    HttpResponse r = c.read_response();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("GetScopesResponse"), std::string::npos) << r.body;
}

TEST_F(HttpTest, ActionNamesTheOperationOfAnEmptyBody)
{
    /* Subscribe without its request element: the operation runs with no
     * request and refuses it with its own fault. */
    Connection c("127.0.0.1", port());
    // The same empty body without an action is a row in kBadInputs and gets a fault as well. The
    // Subscribe fault expected below is what proves that the action picked the operation.
    c.send(post("/onvif/services", soap12(""), port(),
                "SOAPAction: \"http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeRequest\"\r\n"));
    HttpResponse r = c.read_response();
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("SubscribeCreationFailedFault"), std::string::npos) << r.body;
}

TEST_F(HttpTest, KeepAliveServesTwoRequestsOnOneConnection)
{
    Connection c("127.0.0.1", port());
    for (const char *op : {"<tds:GetSystemDateAndTime/>", "<tds:GetScopes/>"}) {
        SCOPED_TRACE(op);
        // The second round goes out on the same connection, so it can succeed only if the daemon
        // kept it open after the first response.
        ASSERT_TRUE(c.send(post("/onvif/device_service", soap12(op), port())));
        HttpResponse r = c.read_response();
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("Response"), std::string::npos);
        // HTTP/1.1 connections persist unless a side says close, so it is enough that this value
        // is absent.
        EXPECT_NE(r.headers["connection"], "close");
    }
}

TEST_F(HttpTest, ConnectionCloseIsHonoured)
{
    Connection c("127.0.0.1", port());
    c.send(post("/onvif/device_service", soap12(kDateAndTime), port(), "Connection: close\r\n"));
    // The response is read first, so that what remains to be seen on the connection is the close.
    EXPECT_EQ(c.read_response().status, 200);
    EXPECT_TRUE(c.closed_by_peer(5));
}

TEST_F(HttpTest, IdleConnectionsAreClosed)
{
    /* One that never sends, and one that goes silent after a request. */
    Connection silent("127.0.0.1", port());
    Connection after("127.0.0.1", port());
    after.send(post("/onvif/device_service", soap12(kDateAndTime), port()));
    EXPECT_EQ(after.read_response().status, 200);
    EXPECT_TRUE(silent.closed_by_peer(10));
    EXPECT_TRUE(after.closed_by_peer(10));
}

TEST_F(HttpTest, SlowRequestIsCutOff)
{
    /* Headers promise a body that never comes in full. */
    Connection c("127.0.0.1", port());
    std::string e = soap12(kDateAndTime);
    std::string request = post("/onvif/device_service", e, port());
    // The missing ten characters come off the end of the envelope; the headers arrive whole and
    // the daemon is left waiting for the rest of the body.
    c.send(request.substr(0, request.size() - 10));
    EXPECT_TRUE(c.closed_by_peer(20));
    expect_alive();
}

TEST_F(HttpTest, SoapOneOneRequestGetsAOneOneAnswer)
{
    // Written out by hand because the SOAP version is told by the envelope's namespace, and the
    // helpers make 1.2 requests. The e prefix and the default namespace on the operation also show
    // that names are matched by namespace and not by prefix.
    std::string envelope =
        "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<e:Body><GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></e:Body>"
        "</e:Envelope>";
    std::string request = "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n"
                          "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    Connection c("127.0.0.1", port());
    c.send(request);
    HttpResponse r = c.read_response();
    EXPECT_EQ(r.status, 200) << r.body;
    // The 1.1 envelope namespace in the answer shows that the daemon replied in the version it was
    // asked in.
    EXPECT_NE(r.body.find("http://schemas.xmlsoap.org/soap/envelope/"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("GetSystemDateAndTimeResponse"), std::string::npos);
}

}  // namespace
