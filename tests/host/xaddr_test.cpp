/* The event service's address path from the Host header a client sent:
 * the port unless it is the scheme's default, IPv6 Host headers, and the
 * path the event service registered. */
#include <gtest/gtest.h>

#include "loopback.h"

namespace {

/* The path as a serving context reports it for a request whose endpoint
 * gSOAP assembled from @host and the request target. */
std::string
path_for_host(LoopbackServer &server, const std::string &host)
{
    std::string path;
    server.serve(1, [&path](struct soap *soap) {
        const char *text = wsd_util_event_xaddr_path(soap);
        path = text ? text : "(null)";
        return SOAP_OK;
    });
    std::string body =
        "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<e:Body/></e:Envelope>";
    std::string request = "POST /onvif/services?x=1 HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Type: application/soap+xml\r\nConnection: close\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    loopback_raw_exchange(server.port(), request);
    server.join();
    return path;
}

TEST(XaddrPath, PortOfTheHostHeader)
{
    wsd_services_clear();
    LoopbackServer server;
    const struct {
        const char *host;
        const char *path;
    } cases[] = {
        {"192.168.1.10:8080", ":8080/onvif/services"},
        {"192.168.1.10", "/onvif/services"},
        {"192.168.1.10:80", "/onvif/services"},
        {"192.168.1.10:443", ":443/onvif/services"},   /* plain HTTP: 443 is not its default */
        {"camera.local:08080", ":8080/onvif/services"},
        {"[::1]:8080", ":8080/onvif/services"},
        {"[fe80::1%25eth0]:9000", ":9000/onvif/services"},
        {"[::1]", "/onvif/services"},
        {"[::1]:80", "/onvif/services"},
        {"::1", "/onvif/services"},                    /* no brackets: no port to be found */
        {"host:", "/onvif/services"},
        {"host:http", "/onvif/services"},
        {"host:70000", "/onvif/services"},
        {"host:0", "/onvif/services"},
        {"host:8080\"><x", "/onvif/services"},
        {"", "/onvif/services"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_for_host(server, c.host), c.path) << "Host: " << c.host;
}

TEST(XaddrPath, RealClientRequest)
{
    wsd_services_clear();
    LoopbackServer server;
    std::string path;
    server.serve(1, [&path](struct soap *soap) {
        path = wsd_util_event_xaddr_path(soap);
        return SOAP_OK;
    });
    struct soap *client = loopback_client_new();
    EXPECT_EQ(loopback_call(client, server.url("/kivra/services")), SOAP_OK);
    server.join();
    loopback_client_free(client);
    EXPECT_EQ(path, ":" + std::to_string(server.port()) + "/onvif/services");
}

/* Endpoints as a TLS listener reports them. */
TEST(XaddrPath, HttpsDefaultPort)
{
    wsd_services_clear();
    struct soap *soap = soap_new();
    const struct {
        const char *endpoint;
        const char *path;
    } cases[] = {
        {"https://10.0.0.1:443/onvif/services", "/onvif/services"},
        {"https://10.0.0.1/onvif/services", "/onvif/services"},
        {"https://10.0.0.1:80/onvif/services", ":80/onvif/services"},
        {"https://[2001:db8::5]:8443/onvif/services", ":8443/onvif/services"},
        {"", "/onvif/services"},
    };
    for (const auto &c : cases) {
        g_strlcpy(soap->endpoint, c.endpoint, sizeof soap->endpoint);
        EXPECT_STREQ(wsd_util_event_xaddr_path(soap), c.path) << c.endpoint;
    }
    soap_end(soap);
    soap_free(soap);
}

TEST(XaddrPath, RegisteredEventServicePath)
{
    wsd_services_clear();
    ASSERT_EQ(wsd_services_register_service("http://www.onvif.org/ver10/events/wsdl", "kivra/services",
                                            "/events/v2", NULL, 2, 21, "tev_service.conf"),
              0);
    struct soap *soap = soap_new();
    g_strlcpy(soap->endpoint, "http://10.0.0.1:8080/kivra/services", sizeof soap->endpoint);
    EXPECT_STREQ(wsd_util_event_xaddr_path(soap), ":8080/events/v2");
    soap_end(soap);
    soap_free(soap);
    wsd_services_clear();
}

}  // namespace
