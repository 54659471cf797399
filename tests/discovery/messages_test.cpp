/* Reading discovery datagrams: what is kept of a Probe or a Resolve,
 * namespaces matched by URI whatever the prefixes, and what is refused. */
#include <gtest/gtest.h>

#include <string>

#include "discovery_internal.h"

namespace {

const std::string kEnvelope = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                              "xmlns:a=\"" WSDISC_NS_A "\" xmlns:d=\"" WSDISC_NS_D "\" "
                              "xmlns:dn=\"" WSDISC_NS_DN "\">";

std::string
message(const std::string &body, const std::string &action = WSDISC_NS_D "/Probe")
{
    return kEnvelope + "<s:Header><a:MessageID>urn:uuid:1</a:MessageID><a:Action>" + action +
           "</a:Action></s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

wsdisc_message *
parse(const std::string &text)
{
    return wsdisc_message_parse(text.data(), text.size());
}

TEST(DiscoveryMessage, ProbeKeepsItsIdTypesAndScopes)
{
    wsdisc_message *m = parse(message("<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types>"
                                      "<d:Scopes MatchBy=\"" WSDISC_NS_D "/strcmp0\"> onvif://a/b\n"
                                      "onvif://c </d:Scopes></d:Probe>"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WSDISC_PROBE, m->kind);
    EXPECT_STREQ("urn:uuid:1", m->message_id);
    ASSERT_EQ(1u, m->types->len);
    EXPECT_STREQ(WSDISC_NS_DN "|NetworkVideoTransmitter", static_cast<char *>(m->types->pdata[0]));
    ASSERT_EQ(2u, m->scopes->len);
    EXPECT_STREQ("onvif://a/b", static_cast<char *>(m->scopes->pdata[0]));
    EXPECT_STREQ(WSDISC_NS_D "/strcmp0", m->match_by);
    wsdisc_message_free(m);
}

TEST(DiscoveryMessage, NamespacesAreMatchedByUriNotPrefix)
{
    /* Other prefixes, one declared on the element itself. */
    std::string text = "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">"
                       "<e:Header><w:Action xmlns:w=\"" WSDISC_NS_A "\">" WSDISC_NS_D "/Probe</w:Action></e:Header>"
                       "<e:Body><p:Probe xmlns:p=\"" WSDISC_NS_D "\"><p:Types xmlns:t=\"" WSDISC_NS_TDS "\">"
                       "t:Device</p:Types></p:Probe></e:Body></e:Envelope>";
    wsdisc_message *m = parse(text);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WSDISC_PROBE, m->kind);
    EXPECT_TRUE(wsdisc_types_match(m));
    wsdisc_message_free(m);

    /* The right local names in another namespace are no Probe. */
    m = parse(kEnvelope + "<s:Header><a:Action>x</a:Action></s:Header><s:Body><x:Probe xmlns:x=\"urn:x\"/>"
                          "</s:Body></s:Envelope>");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WSDISC_OTHER, m->kind);
    wsdisc_message_free(m);
}

TEST(DiscoveryMessage, ResolveKeepsTheAddressItAsksFor)
{
    wsdisc_message *m = parse(message("<d:Resolve><a:EndpointReference><a:Address> urn:uuid:abc "
                                      "</a:Address></a:EndpointReference></d:Resolve>",
                                      WSDISC_NS_D "/Resolve"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WSDISC_RESOLVE, m->kind);
    EXPECT_STREQ("urn:uuid:abc", m->resolve_address);
    wsdisc_message_free(m);
}

TEST(DiscoveryMessage, WhatIsNotAReadableEnvelopeIsRefused)
{
    std::string deep;
    for (int i = 0; i < 40; i++)
        deep += "<x>";
    const std::string refused[] = {
        "",
        "garbage",
        "<a><b></a>",
        "<s:Envelope xmlns:s=\"urn:not-soap\"><s:Header><a:Action xmlns:a=\"" WSDISC_NS_A
        "\">x</a:Action></s:Header></s:Envelope>",
        message("<d:Probe/>").substr(0, 120),
        kEnvelope + "<s:Body><d:Probe/></s:Body></s:Envelope>", /* no Action */
        /* No entity is ever expanded, declared or not. */
        "<!DOCTYPE s [<!ENTITY e \"x\">]>" + message("<d:Probe><d:Types>&e;</d:Types></d:Probe>"),
        message("<d:Probe>&e;</d:Probe>"),
        message(deep),
    };
    for (const std::string &text : refused) {
        SCOPED_TRACE(text.substr(0, 80));
        wsdisc_message *m = parse(text);
        EXPECT_EQ(m, nullptr);
        wsdisc_message_free(m);
    }
}

struct ScopeCase {
    const char *probe_scope;
    const char *match_by; /* NULL: the default */
    bool matches;
};

class ScopeMatching : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(ScopeMatching, FollowsTheMatchingRule)
{
    const ScopeCase &c = GetParam();
    std::string scopes = std::string("<d:Scopes") +
                         (c.match_by ? std::string(" MatchBy=\"") + c.match_by + "\"" : "") + ">" +
                         c.probe_scope + "</d:Scopes>";
    wsdisc_message *m = parse(message("<d:Probe>" + scopes + "</d:Probe>"));
    ASSERT_NE(m, nullptr);
    char ours0[] = "onvif://www.onvif.org/name/observe";
    char ours1[] = "onvif://www.onvif.org/type/video_encoder";
    char *ours[] = {ours0, ours1, NULL};
    EXPECT_EQ(c.matches, bool(wsdisc_scopes_match(m, ours)));
    wsdisc_message_free(m);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ScopeMatching,
    ::testing::Values(ScopeCase{"onvif://www.onvif.org/name/observe", NULL, true},
                      ScopeCase{"onvif://www.onvif.org/name", NULL, true},
                      ScopeCase{"onvif://www.onvif.org/name/", NULL, true},
                      ScopeCase{"onvif://www.onvif.org/name/obs", NULL, false},
                      ScopeCase{"onvif://www.onvif.org/name/observe onvif://www.onvif.org/type", NULL, true},
                      ScopeCase{"onvif://www.onvif.org/name/observe onvif://www.onvif.org/x", NULL, false},
                      ScopeCase{"onvif://www.onvif.org/name", WSDISC_NS_D "/strcmp0", false},
                      ScopeCase{"onvif://www.onvif.org/name/observe", WSDISC_NS_D "/strcmp0", true},
                      ScopeCase{"onvif://www.onvif.org/name/observe", "urn:unknown-rule", false}));

TEST(DiscoveryMessage, AnswersEscapeWhatTheSenderWrote)
{
    char scope[] = "onvif://www.onvif.org/name/a&b";
    char *scopes[] = {scope, NULL};
    wsdisc_device device = {"urn:uuid:1", scopes, 7, 1};
    char *text = wsdisc_write_matches(&device, TRUE, "urn:<x>&", "http://127.0.0.1:80/onvif/device_service", 3);
    std::string answer = text;
    g_free(text);
    EXPECT_NE(std::string::npos, answer.find("<a:RelatesTo>urn:&lt;x&gt;&amp;</a:RelatesTo>"));
    EXPECT_NE(std::string::npos, answer.find("name/a&amp;b"));
    EXPECT_NE(std::string::npos, answer.find("InstanceId=\"7\" MessageNumber=\"3\""));
    /* An answer reads back as what it is. */
    wsdisc_message *m = parse(answer);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(WSDISC_NS_D "/ProbeMatches", m->action);
    wsdisc_message_free(m);
}

}  // namespace
