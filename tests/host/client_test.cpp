/* Client contexts for consumers: the daemon's time-outs, SOAP 1.2, one
 * request per connection, TLS ready for https:// consumers. */
#include <gtest/gtest.h>

#include "wsd.h"

namespace {

TEST(ClientContext, CarriesTheDaemonsSettings)
{
    wsd_client_set_timeouts(3, 4, 5);
    struct soap *soap = xsoap_new();
    ASSERT_NE(soap, nullptr);
    EXPECT_EQ(soap->connect_timeout, 3);
    EXPECT_EQ(soap->send_timeout, 4);
    EXPECT_EQ(soap->recv_timeout, 5);
    EXPECT_EQ(soap->version, 2);
    EXPECT_FALSE(soap->omode & SOAP_IO_KEEPALIVE);
    EXPECT_NE(soap->ctx, nullptr) << "no TLS context for https:// consumers";
    soap_end(soap);
    soap_free(soap);
    wsd_client_set_timeouts(10, 10, 10);
}

TEST(ClientContext, UnreachableConsumerFailsInsteadOfHanging)
{
    wsd_client_set_timeouts(2, 2, 2);
    struct soap *soap = xsoap_new();
    /* Port 1 on loopback: nothing listens there. */
    EXPECT_NE(soap_connect(soap, "http://127.0.0.1:1/notify", NULL), SOAP_OK);
    soap_closesock(soap);
    soap_destroy(soap);   /* the fault record of the failed connect */
    soap_end(soap);
    soap_free(soap);
    wsd_client_set_timeouts(10, 10, 10);
}

}  // namespace
