/* The generic faults 13 and 14 as a client receives them: SOAP 1.2 code,
 * ONVIF subcode with its namespace declared, reason, and a reply header
 * that relates to the request without echoing it. */
#include <gtest/gtest.h>

#include "loopback.h"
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

}  // namespace
