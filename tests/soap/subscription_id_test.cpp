/* Finding the subscription a request is about: the SubscriptionId header
 * block first, else the "subscription" query parameter of the request path. */
#include <gtest/gtest.h>

#include "frame_support.h"
#include "tev/frame.h"
#include "tev/uris.h"

using namespace tev_test;

namespace {

// One row of the lookup table: header goes into the envelope, path into the request context, and
// expected is compared with the id found. A row may fill both sources, which is how the tables
// show which of the two wins.
struct IdCase {
    const char *name;
    std::string header;     /* header children */
    const char *path;
    // NULL asks for a null pointer, not an empty string: "subscription=" must give no id at all.
    const char *expected;   /* NULL: none */
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of IdCase.
void
PrintTo(const IdCase &c, std::ostream *os)
{
    *os << c.name;
}

class SubscriptionIdLookup : public ::testing::TestWithParam<IdCase>
{
};

TEST_P(SubscriptionIdLookup, FindsTheId)
{
    const IdCase &c = GetParam();
    struct soap *soap = request_context(request_envelope(c.header), c.path);
    // ASSERT leaves the test here, so a null context reaches neither the lookup nor free_context.
    ASSERT_NE(soap, nullptr);
    const char *id = tev_get_subscription_id_header(soap);
    if (c.expected) {
        EXPECT_STREQ(id, c.expected);
    } else {
        // The id is streamed only when the check fails, and then it is not null.
        EXPECT_EQ(id, nullptr) << id;
    }
    // The id is compared before this call, so the checks do not rely on it outliving the context.
    free_context(soap);
}

// There is no query here, so an id found with this path can only come from the header.
const char kPlainPath[] = "/onvif/services";

// Matching is looser than an exact name: an element in TEV_VENDOR_TOPIC_NS (21) and the longer
// SubscriptionIdentifier (22) are accepted too. The first match is final even without text: the
// empty block gives no id, although 25 follows it and the path offers 26.
INSTANTIATE_TEST_SUITE_P(
    Header, SubscriptionIdLookup,
    ::testing::Values(
        IdCase{"Prefixed", "<v:SubscriptionId>17</v:SubscriptionId>", kPlainPath, "17"},
        IdCase{"DefaultNamespace",
               "<SubscriptionId xmlns=\"" TEV_VENDOR_EVENT_NS "\">18</SubscriptionId>", kPlainPath,
               "18"},
        IdCase{"AfterOtherBlocks",
               "<wsa:MessageID>urn:uuid:1</wsa:MessageID>"
               "<x:Other xmlns:x=\"urn:other\">no</x:Other><v:SubscriptionId>19</v:SubscriptionId>",
               kPlainPath, "19"},
        IdCase{"MarkedAsReferenceParameter",
               "<v:SubscriptionId wsa:IsReferenceParameter=\"true\">20</v:SubscriptionId>",
               kPlainPath, "20"},
        IdCase{"TopicNamespaceMatchesByPrefix",
               "<t:SubscriptionId xmlns:t=\"" TEV_VENDOR_TOPIC_NS "\">21</t:SubscriptionId>",
               kPlainPath, "21"},
        IdCase{"LongerLocalNameMatchesByPrefix",
               "<v:SubscriptionIdentifier>22</v:SubscriptionIdentifier>", kPlainPath, "22"},
        IdCase{"FirstMatchWins",
               "<v:SubscriptionId>23</v:SubscriptionId><v:SubscriptionId>24</v:SubscriptionId>",
               kPlainPath, "23"},
        IdCase{"FirstMatchWithoutTextEndsTheSearch",
               "<v:SubscriptionId/><v:SubscriptionId>25</v:SubscriptionId>",
               "/onvif/services?subscription=26", nullptr},
        IdCase{"NoNamespaceDoesNotMatch", "<SubscriptionId>27</SubscriptionId>", kPlainPath,
               nullptr},
        IdCase{"OtherNamespaceDoesNotMatch",
               "<x:SubscriptionId xmlns:x=\"urn:other\">28</x:SubscriptionId>", kPlainPath,
               nullptr},
        IdCase{"NoHeaderBlocks", "", kPlainPath, nullptr}),
    [](const ::testing::TestParamInfo<IdCase> &info) { return std::string(info.param.name); });

// Names are decoded before they are compared, so subscri%70tion counts as subscription, but they
// must match whole: subscriptions=35 does not. A value with an escaped NUL is refused, not cut to
// "a". The first subscription parameter is final: its empty value hides the 38 behind it.
INSTANTIATE_TEST_SUITE_P(
    Query, SubscriptionIdLookup,
    ::testing::Values(
        IdCase{"OnlyParameter", "", "/onvif/services?subscription=30", "30"},
        IdCase{"AmongOthers", "", "/onvif/services?a=1&subscription=31&b=2", "31"},
        IdCase{"Escaped", "", "/onvif/services?subscription=a%2Fb", "a/b"},
        IdCase{"HeaderWithoutMatchFallsBack",
               "<x:SubscriptionId xmlns:x=\"urn:other\">no</x:SubscriptionId>",
               "/onvif/services?subscription=32", "32"},
        IdCase{"MatchingHeaderWins", "<v:SubscriptionId>33</v:SubscriptionId>",
               "/onvif/services?subscription=34", "33"},
        IdCase{"EmptyValueNamesNone", "", "/onvif/services?subscription=", nullptr},
        IdCase{"OtherParameterNamesNone", "", "/onvif/services?subscriptions=35", nullptr},
        IdCase{"BadEscapeNamesNone", "", "/onvif/services?subscription=%zz", nullptr},
        IdCase{"EscapedNulNamesNone", "", "/onvif/services?subscription=a%00b", nullptr},
        IdCase{"WithoutValueNamesNone", "", "/onvif/services?subscription&b=2", nullptr},
        /* Each parameter is decoded on its own. */
        IdCase{"BadEscapeElsewhereHidesNothing", "", "/onvif/services?a=%zz&subscription=36&b=%",
               "36"},
        IdCase{"EscapedParameterName", "", "/onvif/services?subscri%70tion=37", "37"},
        IdCase{"FirstParameterDecides", "", "/onvif/services?subscription=&subscription=38",
               nullptr}),
    [](const ::testing::TestParamInfo<IdCase> &info) { return std::string(info.param.name); });

TEST(SubscriptionIdLookupWithoutHeader, FallsBackToTheQuery)
{
    // Written out by hand so that the envelope has no Header element at all.
    std::string envelope = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" TEV_NS_SOAP_ENV
                           "\"><s:Body/></s:Envelope>";
    struct soap *soap = request_context(envelope, "/onvif/services?subscription=40");
    ASSERT_NE(soap, nullptr);
    // Makes sure the lookup below really runs with a null header.
    ASSERT_EQ(soap->header, nullptr);
    EXPECT_STREQ(tev_get_subscription_id_header(soap), "40");
    // The path changes within the same context, so the second lookup must read it afresh and not
    // return 40 again.
    g_strlcpy(soap->path, "/onvif/services", sizeof soap->path);
    EXPECT_EQ(tev_get_subscription_id_header(soap), nullptr);
    free_context(soap);
}

} // namespace
