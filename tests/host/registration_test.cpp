/* The services registry, the capabilities text and the event service's
 * user data. */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "wsd.h"

namespace {

#define TEV_NS "http://www.onvif.org/ver10/events/wsdl"

std::vector<int> calls;
void first_registration(void) { calls.push_back(1); }
void second_registration(void) { calls.push_back(2); }

TEST(Registration, CallbacksRunOnceInOrder)
{
    wsd_services_clear();
    calls.clear();
    wsd_services_register_init(first_registration);
    wsd_services_register_init(second_registration);
    EXPECT_TRUE(calls.empty()) << "callbacks run only when the daemon registers services";
    wsd_services_run_registrations();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    wsd_services_run_registrations();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(Registration, ServiceKeptAsCopiesAndFoundByEitherPath)
{
    wsd_services_clear();
    char ns[] = TEV_NS;
    char path1[] = "kivra/services";
    char path2[] = "onvif/services";
    char capabilities[] = "<tev:Capabilities/>";
    char config[] = "tev_service.conf";
    ASSERT_EQ(wsd_services_register_service(ns, path1, path2, capabilities, 2, 21, config), 0);
    /* The caller releases its texts as soon as the call returns. */
    memset(ns, 'x', sizeof ns - 1);
    memset(path1, 'x', sizeof path1 - 1);
    memset(path2, 'x', sizeof path2 - 1);
    memset(capabilities, 'x', sizeof capabilities - 1);
    memset(config, 'x', sizeof config - 1);

    const wsd_service *service = wsd_services_find_by_path("/onvif/services?foo=1");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(wsd_services_find_by_path("kivra/services"), service);
    EXPECT_EQ(wsd_services_find_by_namespace(TEV_NS), service);
    EXPECT_STREQ(service->ns, TEV_NS);
    EXPECT_STREQ(service->paths[0], "kivra/services");
    EXPECT_STREQ(service->paths[1], "onvif/services");
    EXPECT_STREQ(service->capabilities, "<tev:Capabilities/>");
    EXPECT_STREQ(service->config_file, "tev_service.conf");
    EXPECT_EQ(service->version_major, 2);
    EXPECT_EQ(service->version_minor, 21);
    EXPECT_EQ(wsd_services_find_by_path("onvif/device_service"), nullptr);
    EXPECT_EQ(wsd_services_find_by_path("onvif/services/extra"), nullptr);
    wsd_services_clear();
    EXPECT_EQ(wsd_services_find_by_path("onvif/services"), nullptr);
}

TEST(Registration, RefusesTakenPathsAndMissingNames)
{
    wsd_services_clear();
    ASSERT_EQ(wsd_services_register_service(TEV_NS, "kivra/services", "onvif/services", NULL, 2, 21, NULL), 0);
    EXPECT_NE(wsd_services_register_service("urn:other", "other", "/onvif/services", NULL, 1, 0, NULL), 0);
    EXPECT_NE(wsd_services_register_service(NULL, "a", "b", NULL, 1, 0, NULL), 0);
    EXPECT_NE(wsd_services_register_service("urn:other", NULL, NULL, NULL, 1, 0, NULL), 0);
    EXPECT_NE(wsd_services_register_service("urn:other", "/", NULL, NULL, 1, 0, NULL), 0);
    ASSERT_EQ(wsd_services_register_service("urn:other", "other", NULL, NULL, 1, 0, NULL), 0);
    GPtrArray *all = wsd_services_get();
    ASSERT_EQ(all->len, 2u);
    EXPECT_STREQ(static_cast<wsd_service *>(all->pdata[0])->ns, TEV_NS);
    EXPECT_STREQ(static_cast<wsd_service *>(all->pdata[1])->ns, "urn:other");
    EXPECT_EQ(static_cast<wsd_service *>(all->pdata[1])->paths[1], nullptr);
    wsd_services_clear();
}

struct CapabilitiesText : ::testing::Test {
    struct soap *soap = soap_new();
    struct tev__Capabilities *record = nullptr;

    void SetUp() override
    {
        record = static_cast<struct tev__Capabilities *>(xsoap_malloc0(soap, sizeof *record));
        record->MaxNotificationProducers = static_cast<int *>(xsoap_malloc(soap, sizeof(int)));
        record->MaxPullPoints = static_cast<int *>(xsoap_malloc(soap, sizeof(int)));
        *record->MaxNotificationProducers = 3;
        *record->MaxPullPoints = 32;
    }
    void TearDown() override
    {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
};

TEST_F(CapabilitiesText, ElementWithItsPrefixDeclared)
{
    g_autofree char *text = wsd_serialize_capabilities("tev", TEV_NS, record, "tev:Capabilities",
                                                       soap_serialize_tev__Capabilities,
                                                       soap_put_tev__Capabilities);
    EXPECT_STREQ(text, "<tev:Capabilities xmlns:tev=\"" TEV_NS "\" MaxNotificationProducers=\"3\" "
                       "MaxPullPoints=\"32\"></tev:Capabilities>");
}

TEST_F(CapabilitiesText, ReadsBackAsTheSameRecordUnderAnotherPrefix)
{
    g_autofree char *text = wsd_serialize_capabilities("ev", TEV_NS, record, "ev:Capabilities",
                                                       soap_serialize_tev__Capabilities,
                                                       soap_put_tev__Capabilities);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(g_str_has_prefix(text, "<ev:Capabilities xmlns:ev=\"" TEV_NS "\"")) << text;

    std::istringstream in(text);
    struct soap *reader = soap_new1(SOAP_XML_TREE);
    reader->is = &in;
    struct tev__Capabilities back;
    soap_default_tev__Capabilities(reader, &back);
    ASSERT_EQ(soap_begin_recv(reader), SOAP_OK);
    ASSERT_NE(soap_get_tev__Capabilities(reader, &back, "tev:Capabilities", NULL), nullptr)
        << "SOAP error " << reader->error;
    ASSERT_NE(back.MaxNotificationProducers, nullptr);
    ASSERT_NE(back.MaxPullPoints, nullptr);
    EXPECT_EQ(*back.MaxNotificationProducers, 3);
    EXPECT_EQ(*back.MaxPullPoints, 32);
    EXPECT_EQ(back.WSPullPointSupport, nullptr);
    soap_end_recv(reader);
    soap_destroy(reader);
    soap_end(reader);
    soap_free(reader);
}

TEST(UserData, WhatTheDaemonSetIsWhatOperationsGet)
{
    struct soap *soap = soap_new();
    EXPECT_EQ(wsd_get_tev_userdata(soap), nullptr);
    int marker;
    wsd_set_tev_userdata(reinterpret_cast<struct tev_userdata *>(&marker));
    EXPECT_EQ(wsd_get_tev_userdata(soap), reinterpret_cast<struct tev_userdata *>(&marker));
    wsd_set_tev_userdata(NULL);
    soap_free(soap);
}

}  // namespace
