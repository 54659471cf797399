/* A serving thread keeps one request context from request to request, and
 * the next request may come from another peer.  Each case has a first
 * peer make a request that leaves something behind (credentials, input it
 * did not consume), then a second peer, on a connection of its own from
 * another address, make one that must be answered as if it came first.
 * Requests one at a time, so that the same thread serves both. */
#include <gtest/gtest.h>

#include <string>

#include "daemon_fixture.h"

namespace {

const char kPassword[] = "isolation-secret";
const char kSecondPeer[] = "127.0.0.2";

HttpResponse
ask(int port, const std::string &request, const std::string &source = "")
{
    Connection conn("127.0.0.1", port, source);
    EXPECT_TRUE(conn.send(request));
    return conn.read_response(20.0);
}

std::string
device_information(int port, const std::string &extra_headers = "", const std::string &header = "")
{
    return post("/onvif/device_service", soap12("<tds:GetDeviceInformation/>", header), port, extra_headers);
}

/* The realm of the daemon's HTTP digest challenge. */
std::string
challenge_realm(int port)
{
    HttpResponse challenge = ask(port, device_information(port));
    EXPECT_EQ(challenge.status, 401);
    return between(challenge.headers["www-authenticate"], "realm=\"", "\"");
}

/* A real HTTP digest client (curl) gets GetDeviceInformation answered. */
void
curl_digest_request(Daemon &daemon)
{
    ASSERT_EQ(curl_digest_post(daemon, "/onvif/device_service", soap12("<tds:GetDeviceInformation/>"),
                               "admin", kPassword),
              200)
        << daemon.log();
}

struct IsolationCase {
    const char *name;
    /* The first peer's request; asserts what it got. */
    void (*first)(Daemon &daemon);
    /* The second peer's request; @realm: the daemon's HTTP digest realm. */
    std::string (*second)(Daemon &daemon, const std::string &realm);
    int status;
    const char *body;            /* in the answer */
    const char *never;           /* never in the answer; NULL: no check */
};

const IsolationCase kCases[] = {
    {"an HTTP digest Authorization without its digest, after a full one",
     curl_digest_request,
     [](Daemon &daemon, const std::string &realm) {
         int port = daemon.port();
         return device_information(port, "Authorization: Digest username=\"admin\", realm=\"" + realm +
                                             "\", uri=\"/onvif/device_service\", qop=auth\r\n");
     },
     401, "", "GetDeviceInformationResponse"},
    {"no credentials, after a request with a WS-Security token",
     [](Daemon &daemon) {
         HttpResponse r = ask(daemon.port(), device_information(daemon.port(), "",
                                                                  password_token("admin", kPassword)));
         ASSERT_EQ(r.status, 200) << r.body;
     },
     [](Daemon &daemon, const std::string &) { return device_information(daemon.port()); },
     401, "", "GetDeviceInformationResponse"},
    {"a request after one refused before its body was read",
     [](Daemon &daemon) {
         int port = daemon.port();
         std::string body = "<tds:GetScopes>" + std::string(8000, ' ') + "<tds:Scope>x</tds:Scope></tds:GetScopes>";
         HttpResponse r = ask(port, post("/no-service-here", soap12(body), port));
         ASSERT_NE(r.status, 200) << r.body;
     },
     [](Daemon &daemon, const std::string &) {
         return post("/onvif/device_service", soap12("<tds:GetSystemDateAndTime/>"), daemon.port());
     },
     200, "GetSystemDateAndTimeResponse", "Fault"},
};

void
PrintTo(const IsolationCase &c, std::ostream *out)
{
    *out << c.name;
}

class RequestIsolation : public ::testing::TestWithParam<IsolationCase> {};

TEST_P(RequestIsolation, TheNextPeerGetsNothingOfTheLastRequest)
{
    const IsolationCase &c = GetParam();
    DaemonOptions options;
    options.users = std::string("[admin]\nPassword=") + kPassword + "\nLevel=Administrator\n";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    std::string realm = challenge_realm(daemon.port());
    ASSERT_FALSE(realm.empty());
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        c.first(daemon);
        ASSERT_FALSE(HasFatalFailure());
        std::string request = c.second(daemon, realm);
        HttpResponse r = ask(daemon.port(), request, kSecondPeer);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
        if (c.never) {
            EXPECT_EQ(r.body.find(c.never), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

std::string
case_name(const ::testing::TestParamInfo<IsolationCase> &info)
{
    return parameter_name(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Contexts, RequestIsolation, ::testing::ValuesIn(kCases), case_name);

}  // namespace
