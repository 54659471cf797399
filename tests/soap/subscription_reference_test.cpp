/* The SubscriptionReference: the local address on the route towards the
 * requester, the event service path and the id, over the loopback
 * interfaces (route probes connect datagram sockets, which sends nothing). */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "frame_support.h"
#include "tev/frame.h"
#include "tev/host.h"
#include "tev/uris.h"

using namespace tev_test;

namespace {

// Creates an IPv6 datagram socket and connects it to ::1. Nothing has to listen on the port,
// because connecting such a socket only fixes the peer and picks a route. A failure of either call
// means the IPv6 rows cannot run.
bool
have_ipv6_loopback()
{
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    struct sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(1024);
    address.sin6_addr = in6addr_loopback;
    bool ok = connect(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    // The result is kept in ok first, so the socket is closed on both outcomes.
    close(s);
    return ok;
}

// The host is what the local address is worked out from, while the endpoint decides the scheme:
// the Https row differs from Ipv4 only in its endpoint and in the https it expects.
struct ReferenceCase {
    const char *name;
    const char *host;         /* the request host text (soap->host) */
    const char *endpoint;
    // Holds no port, even where the endpoint says 8080. Its length is also used to step over this
    // part of the Address.
    const char *scheme_and_address;  /* what the Address begins with */
    // Set for the two ::1 rows only; the IPv4-mapped peer is expected to get an IPv4 address and
    // needs no IPv6 route.
    bool needs_ipv6;
};

void
PrintTo(const ReferenceCase &c, std::ostream *os)
{
    *os << c.name;
}

class SubscriptionReference : public ::testing::TestWithParam<ReferenceCase>
{
};

// Checks the reference three ways: as a structure in memory, as serialized XML against the schema,
// and by sending its Address back as the path of a new request.
TEST_P(SubscriptionReference, AddressReachesTheServiceAndCarriesTheId)
{
    const ReferenceCase &c = GetParam();
    // The loopback check runs only for rows that need IPv6, and GTEST_SKIP leaves the test at
    // once.
    if (c.needs_ipv6 && !have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";

    struct soap *soap =
        request_context(request_envelope(""), "/onvif/services", c.host, c.endpoint);
    ASSERT_NE(soap, nullptr);
    // Zeroed, so that a member the call does not set, such as Metadata, reads as null below.
    struct wsa5__EndpointReferenceType reference = {};
    ASSERT_TRUE(tev_make_subscription_reference(soap, &reference, "17"));

    // The path text is taken as the function returns it, so a port in the Address would have to
    // come from there and not from the table.
    std::string expected = std::string(c.scheme_and_address) + wsd_util_event_xaddr_path(soap) +
                           "?subscription=17";
    EXPECT_EQ(std::string(reference.Address), expected);

    ASSERT_NE(reference.ReferenceParameters, nullptr);
    // Exactly one parameter is expected, and element 0 is read only after this holds.
    ASSERT_EQ(reference.ReferenceParameters->__size, 1);
    const struct soap_dom_element &id = reference.ReferenceParameters->__any[0];
    EXPECT_STREQ(id.nstr, TEV_VENDOR_EVENT_NS);
    EXPECT_STREQ(id.name, "SubscriptionId");
    EXPECT_STREQ(id.text, "17");
    // The id is plain text, without attributes or child elements.
    EXPECT_EQ(id.atts, nullptr);
    EXPECT_EQ(id.elts, nullptr);
    EXPECT_EQ(reference.Metadata, nullptr);

    /* On the wire: a valid WS-Addressing endpoint reference. */
    std::string text = serialize_body(
        soap, [&] { soap_serialize_wsa5__EndpointReferenceType(soap, &reference); },
        [&] {
            // The tag is written with the prefix wsa5, yet the paths below say wsa: XPath compares
            // the namespace a prefix is bound to, not its spelling.
            return soap_out_wsa5__EndpointReferenceType(soap, "wsa5:EndpointReference", 0,
                                                        &reference, NULL);
        });
    XmlDocument document(text);
    const std::string epr = "/env:Envelope/env:Body/wsa:EndpointReference";
    xmlNodePtr element = document.first(epr);
    // The validation below needs a real node, so a missing element ends the test here and prints
    // the XML.
    ASSERT_NE(element, nullptr) << text;
    EXPECT_EQ(document.text(epr + "/wsa:Address"), expected);
    EXPECT_EQ(document.text(epr + "/wsa:ReferenceParameters/v:SubscriptionId"), "17");
    EXPECT_EQ(validate(element, schema_file("ws-addr.xsd")), "");

    /* A client that drops the reference parameters and addresses the
     * subscription by the Address still reaches it. */
    const char *path = strstr(reference.Address + strlen(c.scheme_and_address), "/");
    ASSERT_NE(path, nullptr);
    // The new request carries no id in its header, so the 17 can only come from the query in the
    // Address.
    struct soap *later = request_context(request_envelope(""), path, c.host, c.endpoint);
    ASSERT_NE(later, nullptr);
    EXPECT_STREQ(tev_get_subscription_id_header(later), "17");
    free_context(later);
    // Freed last, because path points into the reference that was built with this context.
    free_context(soap);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, SubscriptionReference,
    ::testing::Values(
        ReferenceCase{"Ipv4", "127.0.0.1", "http://127.0.0.1/onvif/services", "http://127.0.0.1",
                      false},
        ReferenceCase{"Ipv4WithPortInPath", "127.0.0.1", "http://127.0.0.1:8080/onvif/services",
                      "http://127.0.0.1", false},
        ReferenceCase{"Https", "127.0.0.1", "https://127.0.0.1/onvif/services",
                      "https://127.0.0.1", false},
        ReferenceCase{"NameWithPortResolvedWithoutPort", "localhost:8080",
                      "http://localhost:8080/onvif/services", "http://127.0.0.1", false},
        ReferenceCase{"EmptyHostIsLoopback", "", "http://127.0.0.1/onvif/services",
                      "http://127.0.0.1", false},
        ReferenceCase{"Ipv4MappedPeerGetsIpv4Address", "::ffff:127.0.0.1",
                      "http://127.0.0.1/onvif/services", "http://127.0.0.1", false},
        ReferenceCase{"Ipv6Peer", "::1", "http://[::1]:8080/onvif/services", "http://[::1]",
                      true},
        ReferenceCase{"Ipv6PeerInBrackets", "[::1]", "http://[::1]/onvif/services",
                      "http://[::1]", true}),
    [](const ::testing::TestParamInfo<ReferenceCase> &info) {
        // GoogleTest needs these names to be unique and made of letters, digits or underscores.
        return std::string(info.param.name);
    });

TEST(SubscriptionReferenceFailure, UnreachableHostWarnsOnceAndFails)
{
    /* The IPv4 probe cannot connect to the broadcast address without
     * SO_BROADCAST, and the IPv6 probe cannot resolve an IPv4 text: both
     * fail on the machine itself, without asking any resolver. */
    struct soap *soap = request_context(request_envelope(""), "/onvif/services",
                                        "255.255.255.255", "http://127.0.0.1/onvif/services");
    ASSERT_NE(soap, nullptr);
    struct wsa5__EndpointReferenceType reference = {};
    // Capture starts after the context is built, so only records from the call under test are
    // counted.
    LogCapture log;
    EXPECT_FALSE(tev_make_subscription_reference(soap, &reference, "17"));
    // A failed call must leave the zeroed Address as it was.
    EXPECT_EQ(reference.Address, nullptr);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, G_LOG_LEVEL_WARNING);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the text after the comma is left open.
    EXPECT_EQ(log.records()[0].message.rfind("Failed to resolve local IP from: 255.255.255.255, ", 0),
              0u)
        << log.records()[0].message;
    free_context(soap);
}

TEST(RouteProbe, ConnectsTowardsLoopback)
{
    // On success the probe returns an open socket that the caller must close, and 0 is a valid
    // descriptor.
    int s = tev_open_route_probe(AF_INET, "127.0.0.1");
    ASSERT_GE(s, 0);
    struct sockaddr_in local = {};
    socklen_t length = sizeof local;
    // After the connect, getsockname gives the local address the system chose for the route. The
    // length must hold the buffer size on entry.
    ASSERT_EQ(getsockname(s, reinterpret_cast<struct sockaddr *>(&local), &length), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    close(s);

    // The text is not converted between families; -1 leaves nothing to close.
    EXPECT_EQ(tev_open_route_probe(AF_INET6, "127.0.0.1"), -1) << "wrong family";
    EXPECT_EQ(tev_open_route_probe(AF_INET, "::1"), -1) << "wrong family";
}

/* A link-local peer is reachable only through a named interface: the probe
 * scopes it to eth0 (connecting an unscoped link-local address fails). */
TEST(RouteProbe, ScopesLinkLocalPeersToTheInterface)
{
    // Index 0 means that no interface has this name.
    if (if_nametoindex("eth0") == 0)
        GTEST_SKIP() << "no eth0 on this machine";
    int s = tev_open_route_probe(AF_INET6, "fe80::1");
    if (s < 0)
        GTEST_SKIP() << "eth0 has no IPv6 link-local address";
    struct sockaddr_in6 local = {};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(s, reinterpret_cast<struct sockaddr *>(&local), &length), 0);
    EXPECT_EQ(local.sin6_addr.s6_addr[0], 0xfe);
    // Link-local addresses share their first ten bits, so only the top two bits of the second byte
    // count: fe80 to febf all pass.
    EXPECT_EQ(local.sin6_addr.s6_addr[1] & 0xc0, 0x80);
    // The scope shows that the route leaves through eth0.
    EXPECT_EQ(local.sin6_scope_id, if_nametoindex("eth0"));
    close(s);
}

} // namespace

namespace {

/* A link-local peer, as the daemon names it with or without its zone: the
 * reference is built towards it whole, from the device's link-local
 * address. */
TEST(SubscriptionReferenceLinkLocal, PeerWithOrWithoutZoneGetsTheLinkLocalAddress)
{
    if (if_nametoindex("eth0") == 0)
        GTEST_SKIP() << "no eth0 on this machine";
    int probe = tev_open_route_probe(AF_INET6, "fe80::1");
    if (probe < 0)
        GTEST_SKIP() << "eth0 has no IPv6 link-local address";
    // Only the success of the probe matters here, as a precondition for the loop.
    close(probe);

    // The same peer without a zone, with one, and with one inside brackets.
    for (const char *host : {"fe80::1", "fe80::1%eth0", "[fe80::1%eth0]"}) {
        struct soap *soap = request_context(request_envelope(""), "/onvif/services", host,
                                            "http://[fe80::2]/onvif/services");
        ASSERT_NE(soap, nullptr);
        struct wsa5__EndpointReferenceType reference = {};
        ASSERT_TRUE(tev_make_subscription_reference(soap, &reference, "9")) << host;
        // Only the beginning is compared, because the rest of the address differs from machine to
        // machine.
        EXPECT_EQ(std::string(reference.Address).rfind("http://[fe80:", 0), 0u)
            << host << ": " << reference.Address;
        free_context(soap);
    }
}

} // namespace
