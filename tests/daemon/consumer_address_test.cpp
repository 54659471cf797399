/* Consumer addresses: Subscribe accepts only http:// and https:// URIs with
 * a host, no control characters or spaces, within the length cap, and
 * inside the allowed networks, judged by the address a host resolves to.
 * Each attack aims the device at a service on its own loopback
 * (127.0.0.1); the legitimate consumer, in the allowed network
 * (127.0.0.2), is served in the same daemon. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "loopback_consumer.h"

namespace {

// Sends Subscribe requests with varying consumer addresses to a running daemon, and checks both
// the answer and where the Notify traffic really goes. The tables hold address templates, whose
// port words replace_all() fills in once the loopback listeners have their ports. The main test
// subscribes the refused rows, then the accepted ones, raises one event and counts the connections
// at two listeners. Two shorter tests cover the length cap and a network list the daemon will not
// start with. subscribe() puts the address into the XML unescaped, so rows can carry character
// references for control characters.
HttpResponse
subscribe(int port, const std::string &address)
{
    Connection c("127.0.0.1", port);
    c.send(post("/onvif/services",
                soap12("<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>" + address +
                       "</wsa:Address></wsnt:ConsumerReference></wsnt:Subscribe>"),
                port));
    return c.read_response();
}

// The search resumes behind the inserted text, so a replacement that contains the searched word is
// not expanded again. The text is a copy, which leaves the table row as it was.
std::string
replace_all(std::string text, const std::string &what, const std::string &with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

struct AddressCase {
    const char *name;
    /* INTERNAL: the port of the service on 127.0.0.1; CONSUMER: the
     * legitimate consumer's port on 127.0.0.2. */
    const char *address;
};

/* Refused at Subscribe with the creation-failed fault. */
const AddressCase kRefused[] = {
    {"gopher scheme", "gopher://127.0.0.2:CONSUMER/"},
    {"ftp scheme", "ftp://127.0.0.2:CONSUMER/"},
    {"tcp scheme", "tcp://127.0.0.2:CONSUMER"},
    {"bare host and port", "127.0.0.2:CONSUMER"},
    {"bare name and port", "localhost:CONSUMER/c"},
    {"no scheme", "//127.0.0.2:CONSUMER/c"},
    {"request line injection", "http://127.0.0.2:CONSUMER/c&#13;&#10;X-Injected: 1"},
    {"line feed", "http://127.0.0.2:CONSUMER/c&#10;"},
    {"space", "http://127.0.0.2:CONSUMER/a b"},
    {"tab", "http://127.0.0.2:CONSUMER/a&#9;b"},
    {"non-ASCII", "http://127.0.0.2:CONSUMER/caf\xc3\xa9"},
    {"no host", "http:///c"},
    {"user information", "http://127.0.0.2@127.0.0.1:INTERNAL/"},
    {"port 0", "http://127.0.0.2:0/"},
    {"not a URI", "http://127.0.0.2:CONSUMER/%zz"},
    {"own loopback", "http://127.0.0.1:INTERNAL/"},
    {"decimal IPv4", "http://2130706433:INTERNAL/"},
    {"octal IPv4", "http://0177.0.0.1:INTERNAL/"},
    {"hexadecimal IPv4", "http://0x7f.1:INTERNAL/"},
    {"short IPv4", "http://127.1:INTERNAL/"},
    {"IPv6 loopback", "http://[::1]:INTERNAL/"},
    {"IPv4-mapped IPv6", "http://[::ffff:127.0.0.1]:INTERNAL/"},
    {"https to the own loopback", "https://127.0.0.1:INTERNAL/"},
};

/* Accepted: a host name is judged when the Notify connects. */
const AddressCase kNamed[] = {
    {"name of the own loopback", "http://localhost:INTERNAL/"},
};

/* Accepted and served. */
const AddressCase kServed[] = {
    {"allowed consumer", "http://127.0.0.2:CONSUMER/consumer"},
    {"scheme in capitals", "HTTP://127.0.0.2:CONSUMER/upper"},
};

TEST(ConsumerAddress, OnlyHttpConsumersInTheAllowedNetworksAreServed)
{
    LoopbackConsumer internal("127.0.0.1");
    LoopbackConsumer consumer("127.0.0.2");
    DaemonOptions options;
    options.settings["Consumers/AllowedNetworks"] = "127.0.0.2/32;fd00::/8";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    auto address_of = [&](const AddressCase &c) {
        std::string a = replace_all(c.address, "INTERNAL", std::to_string(internal.port()));
        return replace_all(a, "CONSUMER", std::to_string(consumer.port()));
    };

    for (const AddressCase &c : kRefused) {
        SCOPED_TRACE(c.name);
        HttpResponse r = subscribe(daemon.port(), address_of(c));
        EXPECT_EQ(r.status, 400) << r.body;
        // The fault name is checked as well, since a 400 alone could come from some other
        // rejection of the request.
        EXPECT_NE(r.body.find("SubscribeCreationFailedFault"), std::string::npos) << r.body;
    }
    // Both tables expect the same answer at Subscribe; they differ only once a Notify is sent.
    std::vector<AddressCase> accepted(std::begin(kNamed), std::end(kNamed));
    accepted.insert(accepted.end(), std::begin(kServed), std::end(kServed));
    for (const AddressCase &c : accepted) {
        SCOPED_TRACE(c.name);
        HttpResponse r = subscribe(daemon.port(), address_of(c));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("SubscribeResponse"), std::string::npos) << r.body;
    }

    // Raised after all subscriptions exist, so this one event is due to each of them.
    ASSERT_EQ(daemon.control("raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=true"), "ok");
    // Both served subscriptions get their Notify; the named one is refused
    // before it connects.
    const size_t served = sizeof kServed / sizeof kServed[0];
    // Up to 500 rounds of 20 ms, about ten seconds, ending early once the count is reached.
    for (int waited = 0; waited < 500 && static_cast<size_t>(consumer.accepted()) < served; waited++)
        usleep(20000);
    EXPECT_EQ(static_cast<size_t>(consumer.accepted()), served) << daemon.log();
    EXPECT_TRUE(consumer.received("POST /consumer HTTP/1.1"));
    EXPECT_TRUE(consumer.received("POST /upper HTTP/1.1"));
    EXPECT_TRUE(daemon.wait_log("Consumer host localhost is outside the allowed networks", 10)) << daemon.log();
    // Checked after the log has shown the refusal of localhost, so a zero here does not just mean
    // that its Notify had yet to be tried.
    EXPECT_EQ(internal.accepted(), 0);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

TEST(ConsumerAddress, LengthCapIsASetting)
{
    LoopbackConsumer consumer("127.0.0.1");
    DaemonOptions options;
    options.settings["Consumers/MaxAddressLength"] = "64";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    std::string base = "http://127.0.0.1:" + std::to_string(consumer.port()) + "/";
    // Pads the address to exactly 64 characters: with a five-digit port the base has 23, so 41
    // letters follow. Together with the request one letter longer, this pins the cap as inclusive.
    std::string at_cap = base + std::string(64 - base.size(), 'a');
    HttpResponse fits = subscribe(daemon.port(), at_cap);
    EXPECT_EQ(fits.status, 200) << fits.body;
    HttpResponse too_long = subscribe(daemon.port(), at_cap + "a");
    EXPECT_EQ(too_long.status, 400) << too_long.body;
    EXPECT_NE(too_long.body.find("SubscribeCreationFailedFault"), std::string::npos) << too_long.body;
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

TEST(ConsumerAddress, AWrongNetworkStopsTheStart)
{
    DaemonOptions options;
    // An IPv4 prefix has at most 32 bits, so /33 names no network. The start must fail and the log
    // must name the setting, rather than the entry being dropped.
    options.settings["Consumers/AllowedNetworks"] = "10.0.0.0/33";
    Daemon daemon(options);
    EXPECT_FALSE(daemon.start());
    EXPECT_NE(daemon.log().find("AllowedNetworks"), std::string::npos) << daemon.log();
}

} // namespace
