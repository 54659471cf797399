/* The destination networks push consumers may be in: prefixes on and off
 * byte boundaries, IPv6, IPv4-mapped IPv6, and networks that do not parse. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "wsd.h"

namespace {

bool
allowed(const char *text)
{
    struct sockaddr_storage storage = {};
    if (strchr(text, ':')) {
        auto *a6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        a6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &a6->sin6_addr), 1) << text;
    } else {
        auto *a4 = reinterpret_cast<struct sockaddr_in *>(&storage);
        a4->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &a4->sin_addr), 1) << text;
    }
    return wsd_consumer_destination_allowed(reinterpret_cast<struct sockaddr *>(&storage));
}

class ConsumerNetworks : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_TRUE(wsd_consumer_policy_set(0, NULL, NULL)); }
};

TEST_F(ConsumerNetworks, AddressesAreJudgedByTheirPrefix)
{
    const char *networks[] = {"10.16.0.0/12", "fd00::/8", "192.0.2.7", NULL};
    ASSERT_TRUE(wsd_consumer_policy_set(0, networks, NULL));
    EXPECT_TRUE(wsd_consumer_destinations_restricted());
    struct {
        const char *address;
        bool allowed;
    } cases[] = {
        {"10.16.0.1", true},       {"10.31.255.255", true}, {"10.32.0.0", false},
        {"10.15.255.255", false},  {"192.0.2.7", true},     {"192.0.2.8", false},
        {"127.0.0.1", false},      {"fd12::1", true},       {"fe80::1", false},
        {"::1", false},            {"::ffff:10.16.0.9", true}, {"::ffff:127.0.0.1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(allowed(c.address), c.allowed) << c.address;
}

TEST_F(ConsumerNetworks, NoNetworksAllowEveryDestination)
{
    EXPECT_FALSE(wsd_consumer_destinations_restricted());
    EXPECT_TRUE(allowed("127.0.0.1"));
    EXPECT_TRUE(allowed("::1"));
}

TEST_F(ConsumerNetworks, AWrongNetworkLeavesThePolicyAlone)
{
    const char *good[] = {"10.0.0.0/8", NULL};
    ASSERT_TRUE(wsd_consumer_policy_set(0, good, NULL));
    for (const char *bad : {"10.0.0.0/33", "fd00::/129", "10.0.0/8", "host.example", "10.0.0.0/", "10.0.0.0/x"}) {
        const char *networks[] = {bad, NULL};
        GError *error = NULL;
        EXPECT_FALSE(wsd_consumer_policy_set(0, networks, &error)) << bad;
        EXPECT_NE(error, nullptr);
        g_clear_error(&error);
    }
    EXPECT_TRUE(allowed("10.1.2.3"));
    EXPECT_FALSE(allowed("11.1.2.3"));
}

} // namespace
