/* Registration of the service with the host and the capabilities it
 * announces, with the limits file of the test process. */
#include <gtest/gtest.h>

#include "frame_support.h"
#include "tev/service.h"
#include "tev/uris.h"
#include "wsd.h"

using namespace tev_test;

namespace {

struct CapabilitiesCase {
    const char *name;
    const char *limit;   /* NULL: no limits file */
    int expected;
};

void
PrintTo(const CapabilitiesCase &c, std::ostream *os)
{
    *os << c.name;
}

class Capabilities : public ::testing::TestWithParam<CapabilitiesCase>
{
};

TEST_P(Capabilities, AnnounceHalfTheSubscriptionsLimitForEachKind)
{
    const CapabilitiesCase &c = GetParam();
    LimitsFile limits;
    if (c.limit)
        limits.set_subscriptions_limit(c.limit);
    struct soap *soap = soap_new();
    struct tev__Capabilities capabilities = {};
    tev_fill_capabilities(soap, &capabilities);
    ASSERT_NE(capabilities.MaxNotificationProducers, nullptr);
    ASSERT_NE(capabilities.MaxPullPoints, nullptr);
    EXPECT_EQ(*capabilities.MaxNotificationProducers, c.expected);
    EXPECT_EQ(*capabilities.MaxPullPoints, c.expected);
    EXPECT_NE(capabilities.MaxNotificationProducers, capabilities.MaxPullPoints)
        << "the two members must not share storage";
    EXPECT_EQ(capabilities.WSPullPointSupport, nullptr);
    EXPECT_EQ(capabilities.WSSubscriptionPolicySupport, nullptr);
    EXPECT_EQ(capabilities.MaxEventBrokers, nullptr);
    EXPECT_EQ(capabilities.__size, 0);
    soap_end(soap);
    soap_free(soap);
}

INSTANTIATE_TEST_SUITE_P(Limits, Capabilities,
                         ::testing::Values(CapabilitiesCase{"Default", NULL, 32},
                                           CapabilitiesCase{"Odd", "7", 3},
                                           CapabilitiesCase{"One", "1", 0},
                                           CapabilitiesCase{"Negative", "-3", -1}),
                         [](const ::testing::TestParamInfo<CapabilitiesCase> &info) {
                             return std::string(info.param.name);
                         });

/* Loading the library handed the registration callback to the host; the
 * host runs it once and serves the service under both paths. */
TEST(Registration, LoadTimeCallbackRegistersTheServiceWithItsCapabilities)
{
    LimitsFile limits;
    limits.set_subscriptions_limit("10");
    wsd_services_run_registrations();

    const wsd_service *service = wsd_services_find_by_path("onvif/services");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(wsd_services_find_by_path("kivra/services"), service);
    EXPECT_STREQ(service->ns, TEV_NS_TEV);
    EXPECT_STREQ(service->paths[0], "kivra/services");
    EXPECT_STREQ(service->paths[1], "onvif/services");
    EXPECT_EQ(service->version_major, 2);
    EXPECT_EQ(service->version_minor, 21);
    EXPECT_STREQ(service->config_file, "tev_service.conf");

    ASSERT_NE(service->capabilities, nullptr);
    std::string text = service->capabilities;
    XmlDocument doc("<?xml version=\"1.0\"?>" + text);
    ASSERT_TRUE(doc.ok()) << text;
    xmlNodePtr element = doc.first("/*");
    ASSERT_NE(element, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(element->name), "Capabilities");
    ASSERT_NE(element->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(element->ns->href), TEV_NS_TEV);
    EXPECT_EQ(attribute(element, "MaxNotificationProducers"), "5");
    EXPECT_EQ(attribute(element, "MaxPullPoints"), "5");
    int attributes = 0;
    for (xmlAttrPtr a = element->properties; a; a = a->next)
        attributes++;
    EXPECT_EQ(attributes, 2) << text;

    /* A later change of the limit reaches GetServiceCapabilities, not the
     * registered text. */
    limits.set_subscriptions_limit("100");
    struct soap *soap = soap_new();
    struct tev__Capabilities capabilities = {};
    tev_fill_capabilities(soap, &capabilities);
    EXPECT_EQ(*capabilities.MaxPullPoints, 50);
    EXPECT_EQ(std::string(wsd_services_find_by_path("onvif/services")->capabilities), text);
    soap_end(soap);
    soap_free(soap);
    wsd_services_clear();
}

} // namespace
