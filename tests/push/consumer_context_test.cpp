/* The consumer context: the Notify header it carries, with deep copies of
 * the consumer's reference parameters that outlive the Subscribe request. */
#include "service_fixture.h"

#include "tev/push.h"

namespace ops_test {
namespace {

/* Parses a Subscribe request whose ConsumerReference holds @parameters,
 * makes the consumer context from it and ends the request context, so
 * that the context can only hold copies. */
static struct soap *
context_from(const std::string &parameters)
{
    Call call;
    std::string body = "<wsnt:Subscribe><wsnt:ConsumerReference>"
                       "<wsa:Address>http://127.0.0.1:9/consumer</wsa:Address>" +
                       parameters + "</wsnt:ConsumerReference></wsnt:Subscribe>";
    auto *request = call.parse(envelope({}, body), soap_get__wsnt__Subscribe);
    EXPECT_NE(nullptr, request);
    struct soap *context = request ? tev_make_consumer_context(&request->ConsumerReference) : NULL;
    /* Scribble over the request's memory before it is released. */
    if (request && request->ConsumerReference.ReferenceParameters) {
        auto *p = request->ConsumerReference.ReferenceParameters;
        for (int i = 0; i < p->__size; i++) {
            p->__any[i].name = "scribbled";
            p->__any[i].text = "scribbled";
        }
    }
    return context;
}

/* The consumer context's header as the Notify writes it. */
static std::string
header_text(struct soap *context)
{
    struct soap *copy = soap_copy(context);
    copy->header = context->header;
    std::ostringstream out;
    copy->os = &out;
    soap_begin(copy);
    soap_serializeheader(copy);
    EXPECT_EQ(0, soap_begin_send(copy) || soap_envelope_begin_out(copy) || soap_putheader(copy) ||
                     soap_body_begin_out(copy) || soap_body_end_out(copy) ||
                     soap_envelope_end_out(copy) || soap_end_send(copy));
    copy->os = NULL;
    soap_destroy(copy);
    soap_end(copy);
    soap_free(copy);
    return out.str();
}

TEST(ConsumerContext, WithoutReferenceParametersCarriesToAndActionOnly)
{
    struct soap *context = context_from("");
    ASSERT_NE(nullptr, context);
    EXPECT_STREQ("http://127.0.0.1:9/consumer", tev_consumer_context_get_endpoint(context));
    EXPECT_EQ(2, context->version);
    ASSERT_NE(nullptr, context->header);
    EXPECT_EQ(0, context->header->__size);
    EXPECT_EQ(nullptr, context->header->wsa5__MessageID);
    EXPECT_EQ(nullptr, context->header->wsa5__ReplyTo);

    Xml header(header_text(context));
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(TEV_NS_SOAP_ENV, header.text("namespace-uri(/*)"));
    EXPECT_EQ("http://127.0.0.1:9/consumer", header.text("//s:Header/wsa:To"));
    EXPECT_EQ(TEV_ACTION_NOTIFY, header.text("//s:Header/wsa:Action"));
    EXPECT_EQ(2, header.count("//s:Header/*"));
    tev_consumer_context_free(context);
}

TEST(ConsumerContext, ReferenceParametersAreCopiedWholeAndMarkedFirst)
{
    struct soap *context = context_from(
        "<wsa:ReferenceParameters xmlns:c=\"urn:consumer\">"
        "<c:A x=\"1\" c:y=\"2\">lead<c:Inner><c:Deep>deep text</c:Deep></c:Inner><c:Second/></c:A>"
        "<c:B>b</c:B>"
        "</wsa:ReferenceParameters>");
    ASSERT_NE(nullptr, context);
    ASSERT_EQ(2, context->header->__size);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(context, context->header->__any[i].soap);
        EXPECT_EQ(nullptr, context->header->__any[i].next);
        EXPECT_EQ(nullptr, context->header->__any[i].prnt);
    }

    std::string text = header_text(context);
    Xml header(text);
    ASSERT_TRUE(header.ok()) << text;
    const std::string blocks = "//s:Header/*[namespace-uri()='urn:consumer']";
    EXPECT_EQ(2, header.count(blocks)) << text;
    EXPECT_EQ("A", header.text("local-name(" + blocks + "[1])"));
    EXPECT_EQ("B", header.text("local-name(" + blocks + "[2])"));
    EXPECT_EQ((std::vector<std::string>{"wsa:IsReferenceParameter", "x", "{urn:consumer}y"}),
              header.attributes(blocks + "[1]"))
        << text;
    EXPECT_EQ("true", header.text(blocks + "[1]/@wsa:IsReferenceParameter"));
    EXPECT_EQ("1", header.text(blocks + "[1]/@x"));
    EXPECT_EQ("deep text", header.text(blocks + "[1]/*[1]/*[1]"));
    EXPECT_EQ("Inner", header.text("local-name(" + blocks + "[1]/*[1])"));
    EXPECT_EQ("Second", header.text("local-name(" + blocks + "[1]/*[2])"));
    EXPECT_EQ((std::vector<std::string>{"wsa:IsReferenceParameter"}), header.attributes(blocks + "[2]"));
    EXPECT_EQ("b", header.text(blocks + "[2]"));
    tev_consumer_context_free(context);
}

TEST(ConsumerContext, ClientsOwnReferenceParameterMarkIsNotDuplicated)
{
    struct soap *context = context_from(
        "<wsa:ReferenceParameters xmlns:c=\"urn:consumer\">"
        "<c:A wsa:IsReferenceParameter=\"true\" x=\"1\">a</c:A>"
        "</wsa:ReferenceParameters>");
    ASSERT_NE(nullptr, context);
    std::string text = header_text(context);
    Xml header(text);
    /* A duplicate attribute would not even parse. */
    ASSERT_TRUE(header.ok()) << text;
    EXPECT_EQ((std::vector<std::string>{"wsa:IsReferenceParameter", "x"}),
              header.attributes("//s:Header/*[namespace-uri()='urn:consumer']"));
    tev_consumer_context_free(context);
}

TEST(ConsumerContext, DeepCopyKeepsOrderOfAttributesAndChildren)
{
    struct soap *source = soap_new();
    struct soap_dom_element element(source, "urn:x", "x:Root");
    element.set("text");
    element.att("urn:x", "x:first") = "1";
    element.att("second") = "2";
    element.elt("urn:x", "x:One") = "one";
    element.elt("urn:x", "x:Two") = "two";

    struct soap *target = soap_new();
    struct soap_dom_element copy;
    tev_copy_dom_element(target, &element, &copy);
    soap_destroy(source);
    soap_end(source);
    soap_free(source);

    EXPECT_EQ(target, copy.soap);
    EXPECT_STREQ("urn:x", copy.nstr);
    EXPECT_STREQ("x:Root", copy.name);
    EXPECT_STREQ("text", copy.text);
    ASSERT_NE(nullptr, copy.atts);
    EXPECT_STREQ("x:first", copy.atts->name);
    EXPECT_STREQ("urn:x", copy.atts->nstr);
    ASSERT_NE(nullptr, copy.atts->next);
    EXPECT_STREQ("second", copy.atts->next->name);
    EXPECT_EQ(nullptr, copy.atts->next->nstr);
    EXPECT_EQ(nullptr, copy.atts->next->next);
    ASSERT_NE(nullptr, copy.elts);
    EXPECT_STREQ("x:One", copy.elts->name);
    EXPECT_STREQ("one", copy.elts->text);
    EXPECT_EQ(nullptr, copy.elts->prnt);
    ASSERT_NE(nullptr, copy.elts->next);
    EXPECT_STREQ("x:Two", copy.elts->next->name);
    EXPECT_EQ(nullptr, copy.elts->next->next);
    EXPECT_EQ(nullptr, copy.next);

    soap_end(target);
    soap_free(target);
}

} // namespace
} // namespace ops_test
