/* Broker addresses: the four schemes, host and port required, a path for
 * websockets only; a scheme the device does not speak is told apart from a
 * malformed address, because the two are different faults. */
#include <gtest/gtest.h>

#include "broker_internal.h"

namespace {

struct AddressCase {
    const char *name;
    const char *text;
    int error;          /* 0: accepted */
    const char *scheme;
    const char *host;
    int port;
    const char *path;
};

const AddressCase cases[] = {
    {"Mqtt", "mqtt://127.0.0.1:1883", 0, "mqtt", "127.0.0.1", 1883, nullptr},
    {"Mqtts", "mqtts://broker.example:8883", 0, "mqtts", "broker.example", 8883, nullptr},
    {"WebsocketWithPath", "ws://127.0.0.1:9001/mqtt", 0, "ws", "127.0.0.1", 9001, "/mqtt"},
    {"SecureWebsocketNoPath", "wss://[::1]:443", 0, "wss", "::1", 443, nullptr},
    {"SchemeInCapitals", "MQTT://127.0.0.1:1883", 0, "mqtt", "127.0.0.1", 1883, nullptr},
    {"UnknownScheme", "http://127.0.0.1:1883", EVENT_BROKER_ERROR_PROTOCOL, nullptr, nullptr, 0, nullptr},
    {"TcpIsNotAnnounced", "tcp://127.0.0.1:1883", EVENT_BROKER_ERROR_PROTOCOL, nullptr, nullptr, 0, nullptr},
    {"NoScheme", "127.0.0.1:1883", EVENT_BROKER_ERROR_ADDRESS, nullptr, nullptr, 0, nullptr},
    {"NoPort", "mqtt://127.0.0.1", EVENT_BROKER_ERROR_ADDRESS, nullptr, nullptr, 0, nullptr},
    {"PortOutOfRange", "mqtt://127.0.0.1:70000", EVENT_BROKER_ERROR_ADDRESS, nullptr, nullptr, 0, nullptr},
    {"NoHost", "mqtt://:1883", EVENT_BROKER_ERROR_ADDRESS, nullptr, nullptr, 0, nullptr},
    {"PathOnMqtt", "mqtt://127.0.0.1:1883/topic", EVENT_BROKER_ERROR_ADDRESS, nullptr, nullptr, 0, nullptr},
    {"UserInfo", "mqtt://user:pw@127.0.0.1:1883", EVENT_BROKER_ERROR_ADDRESS, nullptr, nullptr, 0, nullptr},
    {"Query", "ws://127.0.0.1:9001/mqtt?x=1", EVENT_BROKER_ERROR_ADDRESS, nullptr, nullptr, 0, nullptr},
    {"Empty", "", EVENT_BROKER_ERROR_ADDRESS, nullptr, nullptr, 0, nullptr},
};

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, IsParsedOrRefusedWithItsReason)
{
    const AddressCase &c = GetParam();
    event_broker_address address;
    GError *error = nullptr;
    gboolean ok = event_broker_address_parse(c.text, &address, &error);
    if (c.error) {
        ASSERT_FALSE(ok);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, EVENT_BROKER_ERROR, c.error)) << error->message;
        g_error_free(error);
        return;
    }
    ASSERT_TRUE(ok) << error->message;
    EXPECT_STREQ(address.scheme, c.scheme);
    EXPECT_STREQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_STREQ(address.path, c.path);
    event_broker_address_clear(&address);
}

INSTANTIATE_TEST_SUITE_P(Cases, Address, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<AddressCase> &info) { return info.param.name; });

TEST(AddressTls, IsMqttsAndWssOnly)
{
    for (auto [text, tls] : {std::pair{"mqtt://h:1", false}, {"mqtts://h:1", true}, {"ws://h:1", false},
                             {"wss://h:1", true}}) {
        event_broker_address address;
        ASSERT_TRUE(event_broker_address_parse(text, &address, nullptr));
        EXPECT_EQ(event_broker_address_is_tls(&address) != 0, tls) << text;
        event_broker_address_clear(&address);
    }
}

}  // namespace
