/* The filter parser on real request text: each Filter is parsed by gSOAP
 * inside a SOAP 1.2 envelope, as the host parses a CreatePullPointSubscription,
 * handed to wsevent_filters_parse(), and the expression is matched against a
 * fixed set of events; a refusal is checked for its fault, its detail, and
 * the detail's validity against the WS-BaseNotification schema. */
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <glib/gstdio.h>

#include "eventfw.h"
#include "soapH.h"
#include "subscribe_expression.h"
#include "tev/uris.h"

namespace {

#define NS_ENV "http://www.w3.org/2003/05/soap-envelope"
#define NS_VENDOR "http://www.vendor.example/2020/topics"
#define ITEM_DIALECT "Dialect=\"" TEV_URI_FILTER_ITEM "\""
#define SET_DIALECT "Dialect=\"" TEV_URI_DIALECT_CONCRETE_SET "\""
#define CONCRETE_DIALECT "Dialect=\"" TEV_URI_DIALECT_CONCRETE "\""

/* Where a refusal puts its fault: which member of the detail is set. */
enum class Fault {
    None,
    InvalidFilter,
    DialectUnknown,
    InvalidTopic,
    TopicNotSupported,
    InvalidContent,
};

const char *const kFaultNames[] = {"none",
                                   "InvalidFilterFault",
                                   "TopicExpressionDialectUnknownFault",
                                   "InvalidTopicExpressionFault",
                                   "TopicNotSupportedFault",
                                   "InvalidMessageContentExpressionFault"};

/* The events every expression is matched against, by name. */
struct EventSpec {
    const char *name;
    const char *topic;
    /* group tag (or "" for an item in no group), name, value */
    std::vector<std::vector<std::string>> keys;
};

const std::vector<EventSpec> kEvents = {
    {"motion",
     "tns1:RuleEngine/CellMotionDetector/Motion",
     {{"onvif-source", "VideoSourceConfigurationToken", "1"},
      {"onvif-source", "Rule", "MyMotion"},
      {"onvif-data", "IsMotion", "true"}}},
    {"input",
     "tns1:Device/Trigger/DigitalInput",
     {{"onvif-source", "InputToken", "3"}, {"onvif-data", "LogicalState", "false"}}},
    {"tamper",
     "tns1:RuleEngine/TamperDetector/Tamper",
     {{"onvif-source", "VideoSourceConfigurationToken", "2"},
      {"onvif-key", "Channel", "7"},
      {"onvif-data", "IsTamper", "true"},
      {"", "Hidden", "secret"}}},
    {"vendor",
     "tnsv:Custom/Thing",
     {{"onvif-source", "Sensor", "a\"b"},
      {"onvif-element", "Region", "<tt:Polygon xmlns:tt=\"" TEV_NS_TT "\"/>"}}},
};

/* One envelope around the Filter's children; the prefixes the table uses
 * are bound on the Envelope, so they reach the Filter from afar. */
std::string
request(const std::string &children)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"" NS_ENV "\" xmlns:tev=\"" TEV_NS_TEV "\""
           " xmlns:wsnt=\"" TEV_NS_WSNT "\" xmlns:tns1=\"" TEV_NS_TNS1 "\""
           " xmlns:tt=\"" TEV_NS_TT "\" xmlns:v=\"" NS_VENDOR "\">"
           "<s:Body><tev:CreatePullPointSubscription><tev:Filter>" +
           children +
           "</tev:Filter><tev:InitialTerminationTime>PT60S</tev:InitialTerminationTime>"
           "</tev:CreatePullPointSubscription></s:Body></s:Envelope>";
}

std::string
topic(const char *dialect_attribute, const std::string &text)
{
    return std::string("<wsnt:TopicExpression ") + dialect_attribute + ">" + text +
           "</wsnt:TopicExpression>";
}

std::string
content(const std::string &text)
{
    return "<wsnt:MessageContent " ITEM_DIALECT ">" + text + "</wsnt:MessageContent>";
}

/* @piece @n times, joined by @separator. */
std::string
repeated(const std::string &piece, int n, const std::string &separator = "")
{
    std::string text;
    for (int i = 0; i < n; i++)
        text += (i ? separator : "") + piece;
    return text;
}

class FilterParseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        event_framework_init();
        event_framework_add_namespace("tnsv", NS_VENDOR);
        for (const EventSpec &spec : kEvents) {
            events_.push_back(make_event(spec));
            GError *error = NULL;
            ASSERT_TRUE(event_framework_declare(make_event(spec), &error))
                << spec.topic << ": " << (error ? error->message : "");
        }
        soap_ = soap_new();
    }

    void TearDown() override
    {
        for (event *e : events_)
            event_free(e);
        soap_destroy(soap_);
        soap_end(soap_);
        soap_free(soap_);
        event_framework_shutdown();
    }

    static event *make_event(const EventSpec &spec)
    {
        event *e = event_new(spec.topic);
        for (const auto &key : spec.keys) {
            const char *tags[] = {key[0].c_str(), NULL, NULL};
            if (key[0] == "onvif-element")
                tags[0] = "onvif-data", tags[1] = "onvif-element";
            event_add_key(e, key[1].c_str(), key[2].c_str(), EVENT_TYPE_STRING, NULL,
                          key[0].empty() ? NULL : tags);
        }
        return e;
    }

    /* Parses @xml as the host would and hands its Filter to the parser.
     * Returns the parser's result; *@out as the parser left it. */
    int parse(const std::string &xml, subscribe_expression **out)
    {
        std::istringstream in(xml);
        soap_->is = &in;
        struct _tev__CreatePullPointSubscription body;
        soap_default__tev__CreatePullPointSubscription(soap_, &body);
        bool parsed = !soap_begin_recv(soap_) && !soap_envelope_begin_in(soap_) &&
                      !soap_recv_header(soap_) && !soap_body_begin_in(soap_) &&
                      soap_get__tev__CreatePullPointSubscription(soap_, &body, NULL, NULL) &&
                      !soap_body_end_in(soap_) && !soap_envelope_end_in(soap_) &&
                      !soap_end_recv(soap_);
        soap_->is = NULL;
        if (!parsed) {
            std::ostringstream why;
            soap_stream_fault(soap_, why);
            ADD_FAILURE() << "request does not parse: " << why.str() << "\n" << xml;
            return -1;
        }
        /* The Filter's deserializer leaves the parser where the next
         * member starts. */
        if (xml.find("PT60S") != std::string::npos) {
            EXPECT_STREQ(body.InitialTerminationTime, "PT60S");
        }
        before_ = time(NULL);
        int ok = wsevent_filters_parse(soap_, body.Filter, out);
        after_ = time(NULL);
        return ok;
    }

    /* The names of the events @expression matches, in table order. */
    std::string matches(const subscribe_expression *expression)
    {
        std::string names;
        for (size_t i = 0; i < events_.size(); i++)
            if (subscribe_expression_matches(expression, events_[i]))
                names += std::string(names.empty() ? "" : " ") + kEvents[i].name;
        return names;
    }

    /* The member of the fault's detail that is set, checking that it is the
     * only one; its Timestamp and Description land in the out arguments. */
    Fault detail_fault(time_t *timestamp, std::string *description)
    {
        if (!soap_->fault || !soap_->fault->SOAP_ENV__Detail)
            return Fault::None;
        const struct SOAP_ENV__Detail *d = soap_->fault->SOAP_ENV__Detail;
        std::vector<Fault> set;
        auto take = [&](auto *fault, Fault kind) {
            if (!fault)
                return;
            set.push_back(kind);
            *timestamp = fault->wsrfbf__Timestamp;
            if (fault->__sizeDescription == 1 && fault->wsrfbf__Description[0].__item)
                *description = fault->wsrfbf__Description[0].__item;
        };
        take(d->wsnt__InvalidFilterFault, Fault::InvalidFilter);
        take(d->wsnt__TopicExpressionDialectUnknownFault, Fault::DialectUnknown);
        take(d->wsnt__InvalidTopicExpressionFault, Fault::InvalidTopic);
        take(d->wsnt__TopicNotSupportedFault, Fault::TopicNotSupported);
        take(d->wsnt__InvalidMessageContentExpressionFault, Fault::InvalidContent);
        EXPECT_EQ(set.size(), 1u) << "the detail holds exactly one fault element";
        EXPECT_FALSE(d->wsnt__NoCurrentMessageOnTopicFault || d->wsnt__SubscribeCreationFailedFault ||
                     d->wsnt__UnacceptableInitialTerminationTimeFault ||
                     d->wsrfr__ResourceUnknownFault || d->wsnt__UnacceptableTerminationTimeFault);
        return set.empty() ? Fault::None : set[0];
    }

    /* The detail's fault element as XML text. */
    std::string detail_xml()
    {
        const struct SOAP_ENV__Detail *d = soap_->fault->SOAP_ENV__Detail;
        std::ostringstream out;
        struct soap *writer = soap_new1(SOAP_XML_INDENT);
        writer->os = &out;
        int error = soap_begin_send(writer);
#define PUT(member, type)                                                                   \
    if (!error && d->wsnt__##member) {                                                      \
        soap_serialize_wsnt__##type(writer, d->wsnt__##member);                             \
        error = soap_put_wsnt__##type(writer, d->wsnt__##member, "wsnt:" #member, NULL);    \
    }
        PUT(InvalidFilterFault, InvalidFilterFaultType)
        PUT(TopicExpressionDialectUnknownFault, TopicExpressionDialectUnknownFaultType)
        PUT(InvalidTopicExpressionFault, InvalidTopicExpressionFaultType)
        PUT(TopicNotSupportedFault, TopicNotSupportedFaultType)
        PUT(InvalidMessageContentExpressionFault, InvalidMessageContentExpressionFaultType)
#undef PUT
        if (!error)
            error = soap_end_send(writer);
        EXPECT_EQ(error, 0);
        writer->os = NULL;
        soap_destroy(writer);
        soap_end(writer);
        soap_free(writer);
        return out.str();
    }

    /* Empty when @xml is valid against b-2.xsd, xmllint's complaint otherwise. */
    static std::string schema_errors(const std::string &xml)
    {
        g_autofree char *path = NULL;
        int fd = g_file_open_tmp("filter-fault-XXXXXX.xml", &path, NULL);
        if (fd < 0)
            return "no temporary file";
        g_autoptr(GError) error = NULL;
        bool written = g_file_set_contents(path, xml.c_str(), -1, &error);
        close(fd);
        if (!written)
            return error->message;
        const char *argv[] = {"xmllint", "--noout", "--nonet", "--schema",
                              TEV_SHARED_DIR "/wsdl/b-2.xsd", path, NULL};
        g_autofree char *out = NULL;
        g_autofree char *err = NULL;
        int status = 0;
        gboolean ran = g_spawn_sync(NULL, const_cast<char **>(argv), NULL, G_SPAWN_SEARCH_PATH,
                                    NULL, NULL, &out, &err, &status, &error);
        g_unlink(path);
        if (!ran)
            return error->message;
        return g_spawn_check_wait_status(status, NULL) ? "" : std::string(err) + "\n" + xml;
    }

    struct soap *soap_ = NULL;
    std::vector<event *> events_;
    time_t before_ = 0;
    time_t after_ = 0;
};

/* ---- the table -------------------------------------------------------------- */

struct Case {
    const char *name;
    std::string children;  /* of the Filter */
    Fault fault;
    const char *matched;   /* the events matched, when accepted */
    const char *described; /* a text the fault's Description holds */
};

void
PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class FilterCaseTest : public FilterParseTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FilterCaseTest, AcceptsOrRefusesAsTheDialectSays)
{
    const Case &c = GetParam();
    subscribe_expression *const untouched = reinterpret_cast<subscribe_expression *>(0x1);
    subscribe_expression *expression = untouched;
    int ok = parse(request(c.children), &expression);
    ASSERT_NE(ok, -1);
    if (c.fault == Fault::None) {
        time_t timestamp = 0;
        std::string description;
        ASSERT_NE(ok, 0) << "refused: " << kFaultNames[int(detail_fault(&timestamp, &description))]
                         << ": " << description;
        ASSERT_NE(expression, untouched);
        EXPECT_EQ(matches(expression), c.matched);
        subscribe_expression_free(expression);
        return;
    }

    EXPECT_EQ(ok, 0);
    EXPECT_EQ(expression, untouched) << "a refused filter creates nothing";
    ASSERT_NE(soap_->fault, nullptr);
    ASSERT_NE(soap_->fault->SOAP_ENV__Code, nullptr);
    EXPECT_STREQ(soap_->fault->SOAP_ENV__Code->SOAP_ENV__Value, "SOAP-ENV:Sender");
    time_t timestamp = 0;
    std::string description;
    Fault got = detail_fault(&timestamp, &description);
    EXPECT_EQ(kFaultNames[int(got)], std::string(kFaultNames[int(c.fault)]));
    EXPECT_GE(timestamp, before_);
    EXPECT_LE(timestamp, after_);
    EXPECT_NE(description.find(c.described), std::string::npos)
        << "description: " << description;
    if (got != Fault::None) {
        EXPECT_EQ(schema_errors(detail_xml()), "");
    }
}

const Case kTopicCases[] = {
    {"AlternativesUpToTheCap",
     topic(SET_DIALECT, repeated("tns1:RuleEngine/CellMotionDetector/Motion", FILTER_MAX_ALTERNATIVES, "|")),
     Fault::None, "motion", ""},
    {"AlternativesBeyondTheCap",
     topic(SET_DIALECT, repeated("tns1:Device//.", FILTER_MAX_ALTERNATIVES + 1, "|")),
     Fault::InvalidTopic, "", "at most 256"},
    {"TextBeyondTheCap",
     topic(SET_DIALECT, "tns1:RuleEngine//." + std::string(FILTER_MAX_TEXT, ' ') + "|tns1:Device//."),
     Fault::InvalidTopic, "", "longer than"},
    {"OneTopic", topic(SET_DIALECT, "tns1:RuleEngine/CellMotionDetector/Motion"), Fault::None,
     "motion", ""},
    {"Subtree", topic(SET_DIALECT, "tns1:RuleEngine//."), Fault::None, "motion tamper", ""},
    {"SubtreeAtALeaf", topic(SET_DIALECT, "tns1:Device/Trigger/DigitalInput//."), Fault::None,
     "input", ""},
    {"Alternatives",
     topic(SET_DIALECT, "tns1:RuleEngine/CellMotionDetector/Motion|tns1:Device/Trigger/DigitalInput"),
     Fault::None, "motion input", ""},
    {"AlternativesWithWhiteSpace",
     topic(SET_DIALECT, "\n  tns1:RuleEngine/TamperDetector//. |\ttns1:Device//.  \n"), Fault::None,
     "input tamper", ""},
    {"GroupingTopicWithoutSubtreeMatchesItselfOnly", topic(SET_DIALECT, "tns1:RuleEngine"),
     Fault::None, "", ""},
    {"PrefixRepeatedOnChildSegments",
     topic(SET_DIALECT, "tns1:RuleEngine/tns1:CellMotionDetector/tns1:Motion"), Fault::None,
     "motion", ""},
    {"VendorTopicUnderTheRequestsOwnPrefix", topic(SET_DIALECT, "v:Custom/Thing"), Fault::None,
     "vendor", ""},
    {"ChildSegmentInAnotherNamespace", topic(SET_DIALECT, "tns1:RuleEngine/v:CellMotionDetector//."),
     Fault::TopicNotSupported, "", "v:CellMotionDetector"},
    {"Concrete", topic(CONCRETE_DIALECT, "tns1:Device/Trigger/DigitalInput"), Fault::None, "input",
     ""},
    {"ConcreteRefusesSubtree", topic(CONCRETE_DIALECT, "tns1:RuleEngine//."), Fault::InvalidTopic,
     "", "tns1:RuleEngine//."},
    {"ConcreteRefusesAlternatives",
     topic(CONCRETE_DIALECT, "tns1:RuleEngine/CellMotionDetector/Motion|tns1:Device//."),
     Fault::InvalidTopic, "", "Concrete"},
    {"Empty", topic(SET_DIALECT, "  "), Fault::InvalidTopic, "", "empty"},
    {"Wildcard", topic(SET_DIALECT, "tns1:RuleEngine/*"), Fault::InvalidTopic, "", "*"},
    {"TrailingSlashes", topic(SET_DIALECT, "tns1:RuleEngine//"), Fault::InvalidTopic, "",
     "tns1:RuleEngine//"},
    {"EmptyAlternative", topic(SET_DIALECT, "tns1:RuleEngine//.||tns1:Device//."),
     Fault::InvalidTopic, "", "||"},
    {"LeadingSlash", topic(SET_DIALECT, "/tns1:RuleEngine"), Fault::InvalidTopic, "", "/"},
    {"SubtreeAlone", topic(SET_DIALECT, "//."), Fault::InvalidTopic, "", "//."},
    {"UnboundPrefix", topic(SET_DIALECT, "nope:RuleEngine//."), Fault::InvalidTopic, "", "nope"},
    {"SpaceInsideAName", topic(SET_DIALECT, "tns1:Rule Engine"), Fault::InvalidTopic, "",
     "Rule Engine"},
    {"ChildElement", "<wsnt:TopicExpression " SET_DIALECT "><tns1:RuleEngine/></wsnt:TopicExpression>",
     Fault::InvalidTopic, "", "elements"},
    {"UnknownTopic", topic(SET_DIALECT, "tns1:NoSuch//."), Fault::TopicNotSupported, "",
     "tns1:NoSuch"},
    {"OneUnknownAlternative", topic(SET_DIALECT, "tns1:RuleEngine//.|tns1:NoSuch"),
     Fault::TopicNotSupported, "", "tns1:NoSuch"},
    {"BelowADeclaredTopic", topic(SET_DIALECT, "tns1:Device/Trigger/DigitalInput/Deeper"),
     Fault::TopicNotSupported, "", "Deeper"},
    {"TopicsNamespaceWithoutPrefix", topic(SET_DIALECT, "RuleEngine//."), Fault::TopicNotSupported,
     "", "RuleEngine"},
    {"SimpleDialect", topic("Dialect=\"" TEV_URI_DIALECT_SIMPLE "\"", "tns1:RuleEngine"),
     Fault::DialectUnknown, "", TEV_URI_DIALECT_SIMPLE},
    {"XPathDialect", topic("Dialect=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"", "/"),
     Fault::DialectUnknown, "", "REC-xpath"},
    {"NoDialect", "<wsnt:TopicExpression>tns1:RuleEngine//.</wsnt:TopicExpression>",
     Fault::DialectUnknown, "", "Dialect"},
};

const Case kContentCases[] = {
    {"TextBeyondTheCap", content("boolean(//tt:SimpleItem[@Value=\"" + std::string(FILTER_MAX_TEXT, 'x') + "\"])"),
     Fault::InvalidContent, "", "longer than"},
    {"NameAndValue", content("boolean(//tt:SimpleItem[@Name=\"InputToken\" and @Value=\"3\"])"),
     Fault::None, "input", ""},
    {"SingleQuotes", content("boolean(//tt:SimpleItem[@Name='InputToken' and @Value='3'])"),
     Fault::None, "input", ""},
    {"QuotesOfTheOtherKindInside", content("boolean(//tt:SimpleItem[@Value='a\"b' or @Value=\"'\"])"),
     Fault::None, "vendor", ""},
    {"NameOnly", content("boolean(//tt:SimpleItem[@Name=\"VideoSourceConfigurationToken\"])"),
     Fault::None, "motion tamper", ""},
    {"ValueOnlyInAnyGroup", content("boolean(//tt:SimpleItem[@Value=\"true\"])"), Fault::None,
     "motion tamper", ""},
    {"KeyGroup", content("boolean(//tt:SimpleItem[@Name=\"Channel\" and @Value=\"7\"])"),
     Fault::None, "tamper", ""},
    /* Tests of items that no declared event carries could never match. */
    {"ItemInNoGroupIsNoItem", content("boolean(//tt:SimpleItem[@Name=\"Hidden\"])"),
     Fault::InvalidContent, "", "SimpleItem named \"Hidden\", which no declared event carries"},
    {"UndeclaredSimpleItem", content("boolean(//tt:SimpleItem[@Name=\"Nowhere\" and @Value=\"1\"])"),
     Fault::InvalidContent, "", "SimpleItem named \"Nowhere\""},
    {"UndeclaredElementItem", content("boolean(//tt:ElementItem[@Name=\"Nowhere\"])"),
     Fault::InvalidContent, "", "ElementItem named \"Nowhere\""},
    {"UndeclaredItemBesideADeclaredOne",
     content("boolean(//tt:SimpleItem[@Name=\"InputToken\"]) or "
             "not(boolean(//tt:SimpleItem[@Name=\"Nowhere\"]))"),
     Fault::InvalidContent, "", "\"Nowhere\""},
    {"ElementItemValueIsNoItem", content("boolean(//tt:ElementItem[@Value=\"x\"])"),
     Fault::InvalidContent, "", "ElementItem that no declared event carries"},
    {"EitherNameDeclared",
     content("boolean(//tt:SimpleItem[@Name=\"Nowhere\" or @Name=\"InputToken\"])"), Fault::None,
     "input", ""},
    {"NameAndValueOnTheSameItem",
     content("boolean(//tt:SimpleItem[@Name=\"InputToken\" and @Value=\"false\"])"), Fault::None, "",
     ""},
    {"ElementItem", content("boolean(//tt:ElementItem[@Name=\"Region\"])"), Fault::None, "vendor",
     ""},
    {"ElementItemIsNoSimpleItem", content("boolean(//tt:SimpleItem[@Name=\"Region\"])"),
     Fault::InvalidContent, "", "SimpleItem named \"Region\""},
    {"ElementItemHasNoValue",
     content("boolean(//tt:ElementItem[@Name=\"Region\" and not(@Value=\"x\")])"), Fault::None,
     "vendor", ""},
    {"Not", content("not(boolean(//tt:SimpleItem[@Name=\"VideoSourceConfigurationToken\"]))"),
     Fault::None, "input vendor", ""},
    {"AndBindsTighterThanOr",
     content("boolean(//tt:SimpleItem[@Name=\"InputToken\"]) or "
             "boolean(//tt:SimpleItem[@Name=\"Rule\"]) and boolean(//tt:SimpleItem[@Value=\"none\"])"),
     Fault::None, "input", ""},
    {"Parentheses",
     content("(boolean(//tt:SimpleItem[@Name=\"InputToken\"]) or "
             "boolean(//tt:SimpleItem[@Name=\"Rule\"])) and boolean(//tt:SimpleItem[@Value=\"true\"])"),
     Fault::None, "motion", ""},
    {"OrLeftToRight",
     content("boolean(//tt:SimpleItem[@Name=\"Rule\"]) or boolean(//tt:SimpleItem[@Name=\"Sensor\"])"
             " or boolean(//tt:SimpleItem[@Name=\"InputToken\"])"),
     Fault::None, "motion input vendor", ""},
    {"BooleanInsideThePredicate",
     content("boolean(//tt:SimpleItem[@Name=\"VideoSourceConfigurationToken\" and "
             "(@Value=\"1\" or @Value=\"2\") and not(@Value=\"1\")])"),
     Fault::None, "tamper", ""},
    {"WhiteSpaceEverywhere",
     content("\n boolean ( // tt:SimpleItem [ @Name = \"InputToken\" ] ) \n"), Fault::None, "input",
     ""},
    {"NoPrefix", content("boolean(//SimpleItem[@Name=\"InputToken\"])"), Fault::None, "input", ""},
    {"PathWithoutBoolean", content("//tt:SimpleItem[@Name=\"InputToken\"]"), Fault::None, "input",
     ""},
    {"PathWithoutDescendant", content("tt:ElementItem[@Name=\"Region\"]"), Fault::None, "vendor", ""},
    {"BooleanOfAPathWithoutDescendant", content("boolean(tt:SimpleItem[@Name=\"InputToken\"])"),
     Fault::None, "input", ""},
    {"UnknownFunction", content("count(//tt:SimpleItem[@Name=\"x\"])"), Fault::InvalidContent, "",
     "count"},
    {"EscapedMarkupInAValue", content("boolean(//tt:SimpleItem[@Value='a&quot;b'])"), Fault::None,
     "vendor", ""},
    {"Empty", content(" "), Fault::InvalidContent, "", "empty"},
    {"MissingParenthesis", content("boolean(//tt:SimpleItem[@Name=\"x\"]"), Fault::InvalidContent,
     "", "\")\" expected"},
    {"UnknownAttribute", content("boolean(//tt:SimpleItem[@Nme=\"x\"])"), Fault::InvalidContent,
     "", "@Nme"},
    {"UnknownItemElement", content("boolean(//tt:Other[@Name=\"x\"])"), Fault::InvalidContent, "",
     "tt:Other"},
    {"UnboundPrefix", content("boolean(//xx:SimpleItem[@Name=\"x\"])"), Fault::InvalidContent, "",
     "unbound"},
    {"PrefixOfAnotherNamespace", content("boolean(//wsnt:SimpleItem[@Name=\"x\"])"),
     Fault::InvalidContent, "", TEV_NS_TT},
    {"UnterminatedString", content("boolean(//tt:SimpleItem[@Name=\"x])"), Fault::InvalidContent,
     "", "quoted string"},
    {"UnquotedValue", content("boolean(//tt:SimpleItem[@Name=x])"), Fault::InvalidContent, "",
     "quoted string"},
    {"TrailingOperator", content("boolean(//tt:SimpleItem[@Name=\"x\"]) and"),
     Fault::InvalidContent, "", "at the end"},
    {"TrailingText", content("boolean(//tt:SimpleItem[@Name=\"x\"]) junk"), Fault::InvalidContent,
     "", "junk"},
    {"NoPredicate", content("boolean(//tt:SimpleItem)"), Fault::InvalidContent, "", "\"[\""},
    {"SingleSlash", content("boolean(/tt:SimpleItem[@Name=\"x\"])"), Fault::InvalidContent, "",
     "\"//\""},
    {"NestingTooDeep",
     content(std::string(200, '(') + "boolean(//tt:SimpleItem[@Name=\"x\"])" + std::string(200, ')')),
     Fault::InvalidContent, "", "too deep"},
    {"ChildElement", "<wsnt:MessageContent " ITEM_DIALECT "><tt:SimpleItem/></wsnt:MessageContent>",
     Fault::InvalidContent, "", "elements"},
    {"XPathDialect",
     "<wsnt:MessageContent Dialect=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">"
     "boolean(//tt:SimpleItem)</wsnt:MessageContent>",
     Fault::InvalidFilter, "", "REC-xpath"},
};

const Case kFilterCases[] = {
    {"ChildrenUpToTheCap", repeated(topic(SET_DIALECT, "tns1:RuleEngine//."), FILTER_MAX_CHILDREN),
     Fault::None, "motion tamper", ""},
    {"ChildrenBeyondTheCap", repeated(topic(SET_DIALECT, "tns1:RuleEngine//."), FILTER_MAX_CHILDREN + 1),
     Fault::InvalidFilter, "", "at most 32"},
    {"NoChildren", "", Fault::None, "motion input tamper vendor", ""},
    {"TopicAndContent",
     topic(SET_DIALECT, "tns1:RuleEngine//.") +
         content("boolean(//tt:SimpleItem[@Name=\"VideoSourceConfigurationToken\" and @Value=\"2\"])"),
     Fault::None, "tamper", ""},
    {"TwoTopicExpressions",
     topic(SET_DIALECT, "tns1:RuleEngine//.") +
         topic(CONCRETE_DIALECT, "tns1:RuleEngine/CellMotionDetector/Motion"),
     Fault::None, "motion", ""},
    {"TwoContents",
     content("boolean(//tt:SimpleItem[@Value=\"true\"])") +
         content("not(boolean(//tt:SimpleItem[@Name=\"Channel\"]))"),
     Fault::None, "motion", ""},
    {"OneRefusedAmongAccepted",
     topic(SET_DIALECT, "tns1:RuleEngine//.") + content("boolean(//tt:SimpleItem[@Name=\"x\"]") +
         topic(SET_DIALECT, "tns1:Device//."),
     Fault::InvalidContent, "", "MessageContent"},
    {"ProducerProperties",
     "<wsnt:ProducerProperties Dialect=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">"
     "boolean(/)</wsnt:ProducerProperties>",
     Fault::InvalidFilter, "", "ProducerProperties"},
    {"ForeignElement", "<x:Extra xmlns:x=\"urn:example:extra\">1</x:Extra>", Fault::InvalidFilter,
     "", "urn:example:extra"},
    {"TopicExpressionWithoutNamespace",
     "<TopicExpression " SET_DIALECT ">tns1:RuleEngine//.</TopicExpression>", Fault::InvalidFilter,
     "", "TopicExpression"},
};

std::string
case_name(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(TopicExpression, FilterCaseTest, ::testing::ValuesIn(kTopicCases), case_name);
INSTANTIATE_TEST_SUITE_P(MessageContent, FilterCaseTest, ::testing::ValuesIn(kContentCases), case_name);
INSTANTIATE_TEST_SUITE_P(Filter, FilterCaseTest, ::testing::ValuesIn(kFilterCases), case_name);

/* ---- no filter ------------------------------------------------------------- */

TEST_F(FilterParseTest, NullFilterMatchesEverything)
{
    subscribe_expression *expression = NULL;
    ASSERT_NE(wsevent_filters_parse(soap_, NULL, &expression), 0);
    ASSERT_NE(expression, nullptr);
    EXPECT_EQ(matches(expression), "motion input tamper vendor");
    EXPECT_EQ(soap_->fault, nullptr);
    subscribe_expression_free(expression);
}

/* An InvalidFilterFault names the element it did not take, as a QName. */
TEST_F(FilterParseTest, InvalidFilterFaultNamesTheElement)
{
    const struct {
        std::string children;
        const char *qname;
    } cases[] = {
        {"<x:Extra xmlns:x=\"urn:example:extra\">1</x:Extra>", "\"urn:example:extra\":Extra"},
        {"<wsnt:MessageContent Dialect=\"urn:example:dialect\">1</wsnt:MessageContent>",
         "\"" TEV_NS_WSNT "\":MessageContent"},
        {"<Plain>1</Plain>", "Plain"},
    };
    for (const auto &c : cases) {
        subscribe_expression *expression = NULL;
        EXPECT_EQ(parse(request(c.children), &expression), 0);
        ASSERT_TRUE(soap_->fault && soap_->fault->SOAP_ENV__Detail);
        const struct wsnt__InvalidFilterFaultType *fault =
            soap_->fault->SOAP_ENV__Detail->wsnt__InvalidFilterFault;
        ASSERT_NE(fault, nullptr) << c.children;
        ASSERT_EQ(fault->__sizeUnknownFilter, 1);
        EXPECT_STREQ(fault->wsnt__UnknownFilter[0], c.qname);
        soap_->fault = NULL;
    }
}

/* The fault quotes what it refused, but not a whole request's worth. */
TEST_F(FilterParseTest, DescriptionQuotesLongTextsShort)
{
    /* Long, yet within what a TopicExpression may hold. */
    std::string name(FILTER_MAX_TEXT - 100, 'x');
    subscribe_expression *expression = NULL;
    EXPECT_EQ(parse(request(topic(SET_DIALECT, "tns1:" + name + "//.")), &expression), 0);
    time_t timestamp;
    std::string description;
    EXPECT_EQ(detail_fault(&timestamp, &description), Fault::TopicNotSupported);
    EXPECT_NE(description.find("tns1:xxxx"), std::string::npos) << description;
    EXPECT_LT(description.size(), 400u);
}

/* ---- namespaces --------------------------------------------------------------- */

/* The same filter, "tns1:RuleEngine//." and a SimpleItem named Rule, written
 * with every way XML has of binding its prefixes; each request must give the
 * same expression. */
struct Variant {
    const char *name;
    std::string xml;
};

const Variant kVariants[] = {
    {"DefaultNamespaceOnEachElement",
     "<Envelope xmlns=\"" NS_ENV "\"><Body>"
     "<CreatePullPointSubscription xmlns=\"" TEV_NS_TEV "\"><Filter>"
     "<TopicExpression xmlns=\"" TEV_NS_WSNT "\" xmlns:tns1=\"" TEV_NS_TNS1 "\" " SET_DIALECT ">"
     "tns1:RuleEngine//.</TopicExpression>"
     "<MessageContent xmlns=\"" TEV_NS_WSNT "\" xmlns:tt=\"" TEV_NS_TT "\" " ITEM_DIALECT ">"
     "boolean(//tt:SimpleItem[@Name=\"Rule\"])</MessageContent>"
     "</Filter></CreatePullPointSubscription></Body></Envelope>"},
    {"DefaultNamespaceIsTheTopicsNamespace",
     "<s:Envelope xmlns:s=\"" NS_ENV "\"><s:Body>"
     "<tev:CreatePullPointSubscription xmlns:tev=\"" TEV_NS_TEV "\"><tev:Filter>"
     "<wsnt:TopicExpression xmlns:wsnt=\"" TEV_NS_WSNT "\" xmlns=\"" TEV_NS_TNS1 "\" " SET_DIALECT ">"
     "RuleEngine//.</wsnt:TopicExpression>"
     "<wsnt:MessageContent xmlns:wsnt=\"" TEV_NS_WSNT "\" xmlns:tt=\"" TEV_NS_TT "\" " ITEM_DIALECT ">"
     "boolean(//tt:SimpleItem[@Name=\"Rule\"])</wsnt:MessageContent>"
     "</tev:Filter></tev:CreatePullPointSubscription></s:Body></s:Envelope>"},
    {"OnTheParentOnly",
     "<s:Envelope xmlns:s=\"" NS_ENV "\"><s:Body>"
     "<tev:CreatePullPointSubscription xmlns:tev=\"" TEV_NS_TEV "\" xmlns:wsnt=\"" TEV_NS_WSNT "\""
     " xmlns:tns1=\"" TEV_NS_TNS1 "\" xmlns:tt=\"" TEV_NS_TT "\"><tev:Filter>"
     "<wsnt:TopicExpression " SET_DIALECT ">tns1:RuleEngine//.</wsnt:TopicExpression>"
     "<wsnt:MessageContent " ITEM_DIALECT ">boolean(//tt:SimpleItem[@Name=\"Rule\"])</wsnt:MessageContent>"
     "</tev:Filter></tev:CreatePullPointSubscription></s:Body></s:Envelope>"},
    {"UnusualPrefixes",
     "<e:Envelope xmlns:e=\"" NS_ENV "\" xmlns:ev=\"" TEV_NS_TEV "\"><e:Body>"
     "<ev:CreatePullPointSubscription><ev:Filter xmlns:b=\"" TEV_NS_WSNT "\">"
     "<b:TopicExpression xmlns:onvif-topics=\"" TEV_NS_TNS1 "\" " SET_DIALECT ">"
     "onvif-topics:RuleEngine//.</b:TopicExpression>"
     "<b:MessageContent xmlns:s_1=\"" TEV_NS_TT "\" " ITEM_DIALECT ">"
     "boolean(//s_1:SimpleItem[@Name=\"Rule\"])</b:MessageContent>"
     "</ev:Filter></ev:CreatePullPointSubscription></e:Body></e:Envelope>"},
    {"TwoPrefixesForOneNamespace",
     "<s:Envelope xmlns:s=\"" NS_ENV "\" xmlns:tns1=\"" TEV_NS_TNS1 "\" xmlns:tt=\"" TEV_NS_TT "\">"
     "<s:Body><tev:CreatePullPointSubscription xmlns:tev=\"" TEV_NS_TEV "\"><tev:Filter>"
     "<wsnt:TopicExpression xmlns:wsnt=\"" TEV_NS_WSNT "\" xmlns:top=\"" TEV_NS_TNS1 "\" " SET_DIALECT ">"
     "top:RuleEngine//.</wsnt:TopicExpression>"
     "<n:MessageContent xmlns:n=\"" TEV_NS_WSNT "\" xmlns:schema=\"" TEV_NS_TT "\" " ITEM_DIALECT ">"
     "boolean(//schema:SimpleItem[@Name=\"Rule\"])</n:MessageContent>"
     "</tev:Filter></tev:CreatePullPointSubscription></s:Body></s:Envelope>"},
    /* p is the envelope's, then the event service's, then wsnt's; t and tt
     * are bound to other namespaces outside and to the right ones inside. */
    {"OnePrefixReboundAtDifferentLevels",
     "<p:Envelope xmlns:p=\"" NS_ENV "\" xmlns:tt=\"urn:example:not-the-schema\""
     " xmlns:t=\"urn:example:not-the-topics\"><p:Body>"
     "<p:CreatePullPointSubscription xmlns:p=\"" TEV_NS_TEV "\"><p:Filter>"
     "<p:TopicExpression xmlns:p=\"" TEV_NS_WSNT "\" xmlns:t=\"" TEV_NS_TNS1 "\" " SET_DIALECT ">"
     "t:RuleEngine//.</p:TopicExpression>"
     "<p:MessageContent xmlns:p=\"" TEV_NS_WSNT "\" xmlns:tt=\"" TEV_NS_TT "\" " ITEM_DIALECT ">"
     "boolean(//tt:SimpleItem[@Name=\"Rule\"])</p:MessageContent>"
     "</p:Filter></p:CreatePullPointSubscription></p:Body></p:Envelope>"},
};

void
PrintTo(const Variant &v, std::ostream *os)
{
    *os << v.name;
}

class NamespaceVariantTest : public FilterParseTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(NamespaceVariantTest, GivesTheSameExpression)
{
    const std::string &xml = GetParam().xml;
    subscribe_expression *expression = NULL;
    ASSERT_EQ(parse(xml, &expression), 1);
    EXPECT_EQ(matches(expression), "motion");
    subscribe_expression_free(expression);
}

INSTANTIATE_TEST_SUITE_P(Filter, NamespaceVariantTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant> &info) {
                             return std::string(info.param.name);
                         });

/* An inner binding hides the outer one: the topic then names another
 * namespace, which the device does not declare. */
TEST_F(FilterParseTest, InnerBindingHidesTheOuterOne)
{
    std::string xml = request(
        "<wsnt:TopicExpression xmlns:tns1=\"urn:example:other\" " SET_DIALECT ">"
        "tns1:RuleEngine//.</wsnt:TopicExpression>");
    subscribe_expression *expression = NULL;
    EXPECT_EQ(parse(xml, &expression), 0);
    time_t timestamp;
    std::string description;
    EXPECT_EQ(detail_fault(&timestamp, &description), Fault::TopicNotSupported);
}

/* A content prefix bound to the schema only in a sibling's scope is unbound
 * for the MessageContent. */
TEST_F(FilterParseTest, SiblingsBindingsDoNotLeak)
{
    std::string xml =
        "<s:Envelope xmlns:s=\"" NS_ENV "\"><s:Body>"
        "<tev:CreatePullPointSubscription xmlns:tev=\"" TEV_NS_TEV "\"><tev:Filter>"
        "<wsnt:TopicExpression xmlns:wsnt=\"" TEV_NS_WSNT "\" xmlns:x=\"" TEV_NS_TT "\""
        " xmlns:tns1=\"" TEV_NS_TNS1 "\" " SET_DIALECT ">tns1:RuleEngine//.</wsnt:TopicExpression>"
        "<wsnt:MessageContent xmlns:wsnt=\"" TEV_NS_WSNT "\" " ITEM_DIALECT ">"
        "boolean(//x:SimpleItem[@Name=\"Rule\"])</wsnt:MessageContent>"
        "</tev:Filter></tev:CreatePullPointSubscription></s:Body></s:Envelope>";
    subscribe_expression *expression = NULL;
    EXPECT_EQ(parse(xml, &expression), 0);
    time_t timestamp;
    std::string description;
    EXPECT_EQ(detail_fault(&timestamp, &description), Fault::InvalidContent);
    EXPECT_NE(description.find("unbound"), std::string::npos) << description;
}

/* ---- matching what the framework raises ------------------------------------ */

/* Events raised by the framework carry its canonical topic text; a topic
 * declared under a second prefix for one namespace still matches. */
TEST_F(FilterParseTest, MatchesTopicsWrittenWithAnyPrefixOfTheirNamespace)
{
    subscribe_expression *expression = NULL;
    ASSERT_EQ(parse(request(topic(SET_DIALECT, "v:Custom//.")), &expression), 1);
    event *e = event_new("tnsv:Custom/Thing");
    event *deeper = event_new("tnsv:Custom/Thing/tnsv:Part");
    event *elsewhere = event_new("tns1:Custom/Thing");
    EXPECT_TRUE(subscribe_expression_matches(expression, e));
    EXPECT_TRUE(subscribe_expression_matches(expression, deeper));
    EXPECT_FALSE(subscribe_expression_matches(expression, elsewhere));
    event_free(e);
    event_free(deeper);
    event_free(elsewhere);
    subscribe_expression_free(expression);
}

/* A consumer subscribed with a parsed filter receives exactly the raised
 * events the filter takes, from the framework's dispatch thread. */
TEST_F(FilterParseTest, ConsumerReceivesOnlyWhatTheFilterTakes)
{
    struct Received {
        std::mutex lock;
        std::vector<std::string> events;
        static void event_cb(event *e, void *user_data)
        {
            Received *self = static_cast<Received *>(user_data);
            std::lock_guard<std::mutex> guard(self->lock);
            const char *value = event_get_key_count(e) > 0 ? event_get_value_at(e, 0) : NULL;
            self->events.push_back(std::string(event_get_topic_text(e)) + " " + (value ? value : ""));
            event_free(e);
        }
        static void notification_cb(event_notification *n, void *) { notification_free(n); }
    } received;

    subscribe_expression *expression = NULL;
    ASSERT_EQ(parse(request(topic(SET_DIALECT, "tns1:RuleEngine//.|v:Custom/Thing") +
                            content("not(boolean(//tt:SimpleItem[@Name=\"VideoSourceConfigurationToken\""
                                    " and @Value=\"2\"]))")),
                    &expression),
              1);
    event_consumer *consumer = event_consumer_new("filters");
    int id = event_consumer_subscribe_full(consumer, expression, Received::event_cb,
                                           Received::notification_cb, &received);
    ASSERT_GT(id, 0);

    struct Raise {
        const char *topic;
        std::vector<const char *> names, values;
    } raises[] = {
        {"tns1:RuleEngine/CellMotionDetector/Motion",
         {"VideoSourceConfigurationToken", "Rule", "IsMotion"}, {"1", "r", "true"}},
        {"tns1:RuleEngine/TamperDetector/Tamper",
         {"VideoSourceConfigurationToken", "Channel", "IsTamper"}, {"2", "7", "true"}},
        {"tns1:RuleEngine/TamperDetector/Tamper",
         {"VideoSourceConfigurationToken", "Channel", "IsTamper"}, {"3", "7", "true"}},
        {"tns1:Device/Trigger/DigitalInput", {"InputToken", "LogicalState"}, {"3", "true"}},
        {"tnsv:Custom/Thing", {"Sensor", "Region"}, {"s", "<x/>"}},
    };
    for (const Raise &r : raises) {
        GError *error = NULL;
        EXPECT_TRUE(event_framework_raise(r.topic, r.names.data(), r.values.data(),
                                          int(r.names.size()), &error))
            << r.topic << ": " << (error ? error->message : "");
        g_clear_error(&error);
    }
    event_framework_flush();
    event_consumer_unsubscribe(consumer, id, 0);
    event_consumer_free(consumer);
    subscribe_expression_free(expression);

    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_EQ(received.events,
              (std::vector<std::string>{"tns1:RuleEngine/CellMotionDetector/Motion 1",
                                        "tns1:RuleEngine/TamperDetector/Tamper 3",
                                        "tnsv:Custom/Thing s"}));
}

} // namespace
