/* The device service over real HTTP: the clock, the service list with the
 * event service's registered capabilities, addresses built from the Host
 * the client used (IPv4 and IPv6), and the access check's HTTP digest
 * challenge. */
#include <gtest/gtest.h>


#include "daemon_fixture.h"

namespace {

HttpResponse
call(int port, const std::string &path, const std::string &body, const std::string &host = "")
{
    Connection c("127.0.0.1", port);
    std::string request = post(path, soap12(body), port);
    if (!host.empty()) {
        size_t at = request.find("Host: ") + 6;
        request.replace(at, request.find("\r", at) - at, host);
    }
    c.send(request);
    return c.read_response();
}

class DeviceServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        daemon_ = new Daemon();
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
        delete daemon_;
    }
    static Daemon *daemon_;
};

Daemon *DeviceServiceTest::daemon_ = nullptr;

TEST_F(DeviceServiceTest, SystemDateAndTimeIsTheUtcClock)
{
    time_t before = time(NULL);
    HttpResponse r = call(daemon_->port(), "/onvif/device_service", "<tds:GetSystemDateAndTime/>");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string utc = between(r.body, "<tt:UTCDateTime>", "</tt:UTCDateTime>");
    ASSERT_FALSE(utc.empty()) << r.body;
    struct tm tm = {};
    tm.tm_hour = number(between(utc, "<tt:Hour>", "<"));
    tm.tm_min = number(between(utc, "<tt:Minute>", "<"));
    tm.tm_sec = number(between(utc, "<tt:Second>", "<"));
    tm.tm_year = number(between(utc, "<tt:Year>", "<")) - 1900;
    tm.tm_mon = number(between(utc, "<tt:Month>", "<")) - 1;
    tm.tm_mday = number(between(utc, "<tt:Day>", "<"));
    time_t answered = timegm(&tm);
    EXPECT_GE(answered, before - 1);
    EXPECT_LE(answered, time(NULL) + 1);
    EXPECT_NE(r.body.find("<tt:TZ>UTC0</tt:TZ>"), std::string::npos) << r.body;
}

TEST_F(DeviceServiceTest, ServicesListTheEventServiceWithItsCapabilities)
{
    int port = daemon_->port();
    HttpResponse r = call(port, "/onvif/device_service",
                          "<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability>"
                          "</tds:GetServices>");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_NE(r.body.find("<tds:XAddr>" + base + "/onvif/device_service</tds:XAddr>"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<tds:Namespace>http://www.onvif.org/ver10/events/wsdl</tds:Namespace>"),
              std::string::npos);
    EXPECT_NE(r.body.find("<tds:XAddr>" + base + "/onvif/services</tds:XAddr>"), std::string::npos);
    /* The capabilities text the plug-in registered, as an element. */
    std::string capabilities = between(r.body, "<tds:Capabilities><", ">");
    EXPECT_NE(capabilities.find(":Capabilities "), std::string::npos) << r.body;
    EXPECT_NE(capabilities.find("MaxPullPoints=\"32\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<tt:Major>2</tt:Major><tt:Minor>21</tt:Minor>"), std::string::npos);
    EXPECT_EQ(r.body.find("<?xml", 10), std::string::npos) << "a nested XML declaration";

    HttpResponse plain = call(port, "/onvif/device_service",
                              "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability>"
                              "</tds:GetServices>");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body.find("MaxPullPoints"), std::string::npos) << plain.body;
}

TEST_F(DeviceServiceTest, AddressesNameTheHostTheClientUsed)
{
    int port = daemon_->port();
    struct {
        const char *host;
        const char *base;
    } cases[] = {
        {"camera.local:8080", "http://camera.local:8080"},
        {"192.168.1.20", "http://192.168.1.20"},
        {"[fe80::1]:80", "http://[fe80::1]:80"},
        /* Not a host: the address of the connection instead. */
        {"evil\"<x>", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        HttpResponse r = call(port, "/onvif/device_service", "<tds:GetCapabilities/>", c.host);
        ASSERT_EQ(r.status, 200) << r.body;
        std::string base = c.base ? c.base : "http://127.0.0.1:" + std::to_string(port);
        EXPECT_NE(r.body.find("<tt:XAddr>" + base + "/onvif/device_service</tt:XAddr>"), std::string::npos)
            << r.body;
        EXPECT_NE(r.body.find("<tt:XAddr>" + base + "/onvif/services</tt:XAddr>"), std::string::npos);
        EXPECT_NE(r.body.find("<tt:WSPullPointSupport>true</tt:WSPullPointSupport>"), std::string::npos);
    }
}

TEST_F(DeviceServiceTest, CapabilitiesOfOneCategory)
{
    HttpResponse events = call(daemon_->port(), "/onvif/device_service",
                               "<tds:GetCapabilities><tds:Category>Events</tds:Category></tds:GetCapabilities>");
    ASSERT_EQ(events.status, 200);
    EXPECT_NE(events.body.find("<tt:Events>"), std::string::npos);
    EXPECT_EQ(events.body.find("<tt:Device>"), std::string::npos) << events.body;

    HttpResponse media = call(daemon_->port(), "/onvif/device_service",
                              "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>");
    EXPECT_GE(media.status, 400);
    EXPECT_NE(media.body.find("ActionNotSupported"), std::string::npos) << media.body;
}

TEST(DeviceServiceIpv6, ListensOnIpv6AndNamesTheBracketedAddress)
{
    DaemonOptions options;
    options.listen = {"[::1]:0"};
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port_of("[::1]");
    ASSERT_NE(port, 0) << daemon.log();
    Connection c("::1", port);
    ASSERT_TRUE(c.connected());
    std::string envelope = soap12("<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability>"
                                  "</tds:GetServices>");
    c.send("POST /onvif/device_service HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) +
           "\r\nContent-Type: application/soap+xml\r\nContent-Length: " + std::to_string(envelope.size()) +
           "\r\n\r\n" + envelope);
    HttpResponse r = c.read_response();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("http://[::1]:" + std::to_string(port) + "/onvif/services"), std::string::npos)
        << r.body;
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(DeviceServiceAccess, RefusedRequestWithoutTokenIsChallengedForDigest)
{
    DaemonOptions options;
    options.users = "[admin]\nPassword=never-logged-secret\nLevel=Administrator\n";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();

    /* Open before authentication: answered. */
    HttpResponse open = call(daemon.port(), "/onvif/device_service", "<tds:GetSystemDateAndTime/>");
    EXPECT_EQ(open.status, 200);

    /* Refused: an HTTP digest challenge. */
    for (const char *op : {"<tds:GetScopes/>", "<tev:CreatePullPointSubscription/>"}) {
        SCOPED_TRACE(op);
        const char *path = op[1] == 't' && op[2] == 'e' ? "/onvif/services" : "/onvif/device_service";
        HttpResponse r = call(daemon.port(), path, op);
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_EQ(r.headers["www-authenticate"].rfind("Digest ", 0), 0u) << r.headers["www-authenticate"];
    }

    /* An empty POST, as digest clients send first, is challenged too. */
    Connection empty("127.0.0.1", daemon.port());
    empty.send("POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/soap+xml\r\nContent-Length: 0\r\n\r\n");
    HttpResponse challenge = empty.read_response();
    EXPECT_EQ(challenge.status, 401);
    EXPECT_EQ(challenge.headers["www-authenticate"].rfind("Digest ", 0), 0u);

    /* A fault that is no refusal is not turned into a challenge. */
    HttpResponse media = call(daemon.port(), "/onvif/device_service",
                              "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>");
    EXPECT_NE(media.status, 401);
    EXPECT_GE(media.status, 400);

    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_EQ(daemon.log().find("never-logged-secret"), std::string::npos);
}

}  // namespace
