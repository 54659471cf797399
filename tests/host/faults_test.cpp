/* The generic faults 13 and 14 as a client receives them: SOAP 1.2 code,
 * ONVIF subcode with its namespace declared, reason, and a reply header
 * that relates to the request without echoing it; and the replies of the
 * platform's own operations (reply.cpp): where their header sends the
 * reply, and a fault's nested subcode. */
#include <gtest/gtest.h>

#include "loopback.h"
#include "tev/platform_uris.h"
#include "wsseapi.h"

namespace {

struct GenericFault : ::testing::Test {
    LoopbackServer server;
    struct soap *client = loopback_client_new();

    void TearDown() override { loopback_client_free(client); }

    /* Sends a request with WS-Addressing headers and a token; the server
     * answers with generic fault @code. */
    int call_with_fault(int code)
    {
        server.serve(1, [code](struct soap *soap) { return soap_fault_generic(soap, code, NULL); });
        soap_header(client);
        client->header->wsa5__MessageID = soap_strdup(client, "urn:uuid:1234");
        client->header->wsa5__Action = soap_strdup(client, "http://www.onvif.org/ver10/events/wsdl/x");
        client->header->wsa5__To = soap_strdup(client, "http://127.0.0.1/onvif/services");
        soap_wsse_add_UsernameTokenText(client, NULL, "someone", "their-password");
        int result = loopback_call(client, server.url());
        server.join();
        return result;
    }

    const char *subcode() const
    {
        const struct SOAP_ENV__Code *code = client->fault->SOAP_ENV__Code;
        return code && code->SOAP_ENV__Subcode ? code->SOAP_ENV__Subcode->SOAP_ENV__Value : nullptr;
    }
};

TEST_F(GenericFault, NotAuthorizedIsSenderFault)
{
    ASSERT_EQ(call_with_fault(WSD_FAULT_NOT_AUTHORIZED), SOAP_FAULT);
    ASSERT_NE(client->fault, nullptr);
    ASSERT_NE(client->fault->SOAP_ENV__Code, nullptr);
    EXPECT_STREQ(client->fault->SOAP_ENV__Code->SOAP_ENV__Value, "SOAP-ENV:Sender");
    /* Read back through the client's own namespace table: the prefix was
     * declared with the ONVIF error namespace. */
    EXPECT_STREQ(subcode(), "ter:NotAuthorized");
    ASSERT_NE(client->fault->SOAP_ENV__Reason, nullptr);
    EXPECT_STREQ(client->fault->SOAP_ENV__Reason->SOAP_ENV__Text, "Sender not Authorized");
}

TEST_F(GenericFault, NotSupportedIsReceiverFault)
{
    ASSERT_EQ(call_with_fault(WSD_FAULT_NOT_SUPPORTED), SOAP_FAULT);
    ASSERT_NE(client->fault->SOAP_ENV__Code, nullptr);
    EXPECT_STREQ(client->fault->SOAP_ENV__Code->SOAP_ENV__Value, "SOAP-ENV:Receiver");
    EXPECT_STREQ(subcode(), "ter:ActionNotSupported");
}

TEST_F(GenericFault, ReplyHeaderRelatesToTheRequestOnly)
{
    ASSERT_EQ(call_with_fault(WSD_FAULT_NOT_AUTHORIZED), SOAP_FAULT);
    ASSERT_NE(client->header, nullptr);
    ASSERT_NE(client->header->wsa5__RelatesTo, nullptr);
    EXPECT_STREQ(client->header->wsa5__RelatesTo->__item, "urn:uuid:1234");
    EXPECT_STREQ(client->header->wsa5__Action, "http://www.w3.org/2005/08/addressing/soap/fault");
    EXPECT_STREQ(client->header->wsa5__To, "http://www.w3.org/2005/08/addressing/anonymous");
    EXPECT_EQ(client->header->wsse__Security, nullptr) << "the client's token went back on the wire";
}

TEST_F(GenericFault, RequestWithoutHeaderGetsNone)
{
    server.serve(1, [](struct soap *soap) { return soap_fault_generic(soap, WSD_FAULT_NOT_SUPPORTED, NULL); });
    ASSERT_EQ(loopback_call(client, server.url()), SOAP_FAULT);
    server.join();
    EXPECT_EQ(client->header, nullptr);
}

/* The reply header of the platform's operations: a fault goes to FaultTo,
 * a response to ReplyTo, either to the anonymous address without one; it
 * relates to the request's MessageID and carries no token back. */
TEST(PlatformReply, HeaderGoesWhereTheRequestAsks)
{
    const char *const anonymous = "http://www.w3.org/2005/08/addressing/anonymous";
    const char *const fault_action = "http://www.w3.org/2005/08/addressing/soap/fault";
    const char *const response_action =
        "http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventBrokersResponse";
    const struct {
        const char *name;
        gboolean fault;
        gboolean with_header;
        const char *reply_to;
        const char *fault_to;
        const char *to;
    } cases[] = {
        {"fault to FaultTo", TRUE, TRUE, "http://192.0.2.1/reply", "http://192.0.2.1/fault", "http://192.0.2.1/fault"},
        {"fault to ReplyTo without FaultTo", TRUE, TRUE, "http://192.0.2.1/reply", NULL, "http://192.0.2.1/reply"},
        {"response to ReplyTo, never FaultTo", FALSE, TRUE, "http://192.0.2.1/reply", "http://192.0.2.1/fault",
         "http://192.0.2.1/reply"},
        {"response to the anonymous address", FALSE, TRUE, NULL, "http://192.0.2.1/fault", anonymous},
        {"response to a request without header", FALSE, FALSE, NULL, NULL, anonymous},
        {"fault to a request without header", TRUE, FALSE, NULL, NULL, anonymous},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        struct soap *client = loopback_client_new();
        server.serve(1, [&c, response_action](struct soap *soap) {
            if (c.fault)
                return wsd_fault_reply(soap, TRUE, WSD_TER("InvalidArgVal"), WSD_TER("InvalidAddress"),
                                       "The address is not valid");
            wsd_reply_header_set(soap, response_action, FALSE);
            return SOAP_OK;
        });
        if (c.with_header) {
            soap_header(client);
            client->header->wsa5__MessageID = soap_strdup(client, "urn:uuid:5678");
            auto reference = [client](const char *address) {
                auto *r = static_cast<struct wsa5__EndpointReferenceType *>(
                    soap_malloc(client, sizeof(struct wsa5__EndpointReferenceType)));
                soap_default_wsa5__EndpointReferenceType(client, r);
                r->Address = soap_strdup(client, address);
                return r;
            };
            if (c.reply_to)
                client->header->wsa5__ReplyTo = reference(c.reply_to);
            if (c.fault_to)
                client->header->wsa5__FaultTo = reference(c.fault_to);
            soap_wsse_add_UsernameTokenText(client, NULL, "someone", "their-password");
        }
        int result = loopback_call(client, server.url());
        server.join();
        ASSERT_EQ(result, c.fault ? SOAP_FAULT : SOAP_OK);
        ASSERT_NE(client->header, nullptr);
        EXPECT_STREQ(client->header->wsa5__To, c.to);
        EXPECT_STREQ(client->header->wsa5__Action, c.fault ? fault_action : response_action);
        if (c.with_header) {
            ASSERT_NE(client->header->wsa5__RelatesTo, nullptr);
            EXPECT_STREQ(client->header->wsa5__RelatesTo->__item, "urn:uuid:5678");
        } else {
            EXPECT_EQ(client->header->wsa5__RelatesTo, nullptr);
        }
        EXPECT_EQ(client->header->wsse__Security, nullptr) << "the client's token went back on the wire";
        if (c.fault) {
            const struct SOAP_ENV__Code *code = client->fault->SOAP_ENV__Code;
            ASSERT_NE(code, nullptr);
            EXPECT_STREQ(code->SOAP_ENV__Value, "SOAP-ENV:Sender");
            ASSERT_NE(code->SOAP_ENV__Subcode, nullptr);
            EXPECT_STREQ(code->SOAP_ENV__Subcode->SOAP_ENV__Value, "ter:InvalidArgVal");
            ASSERT_NE(code->SOAP_ENV__Subcode->SOAP_ENV__Subcode, nullptr);
            EXPECT_STREQ(code->SOAP_ENV__Subcode->SOAP_ENV__Subcode->SOAP_ENV__Value, "ter:InvalidAddress");
            EXPECT_STREQ(client->fault->SOAP_ENV__Reason->SOAP_ENV__Text, "The address is not valid");
        }
        loopback_client_free(client);
    }
}

}  // namespace
