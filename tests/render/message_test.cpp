/* The tt:Message of a queued message, serialised in a reply and checked
 * against the ONVIF schema. */
#include <gtest/gtest.h>

#include "eventfw.h"
#include "frame_support.h"
#include "tev/host.h"
#include "tev/render.h"
#include "tev/store.h"
#include "tev/uris.h"

using namespace tev_test;

namespace {

const char *const kData[] = {"onvif-data", NULL};
const char *const kDataElement[] = {"onvif-data", "onvif-element", NULL};
const char *const kSource[] = {"onvif-source", NULL};
const char *const kKey[] = {"onvif-key", NULL};
const char *const kSourceAndData[] = {"onvif-source", "onvif-data", NULL};
const char *const kNoGroup[] = {"wstype:xsd:string", NULL};

const char kMessage[] = "/env:Envelope/env:Body/tt:Message";

class MessageTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        event_framework_init();
        soap = request_context(request_envelope(""));
        ASSERT_NE(soap, nullptr);
        event_ = event_new("tns1:Device/Trigger/Relay");
        struct timeval time = {1500000000, 5};
        event_set_timestamp(event_, &time);
    }
    void TearDown() override
    {
        event_free(event_);
        free_context(soap);
    }

    void add(const char *key, const char *value, const char *const *tags)
    {
        event_add_key(event_, key, value, EVENT_TYPE_STRING, NULL, tags);
    }

    /* Renders the event as the message of an item with @operation and
     * returns the serialised reply. */
    std::string render(int operation)
    {
        tev_queue_item *item = tev_queue_item_new_message(event_, operation, NULL);
        struct soap_dom_element *element = xsoap_create_element(soap);
        tev_build_message(item, soap, element);
        tev_queue_item_free(item);   /* nothing in the element refers into it */
        return serialize_reply(soap, element, false);
    }

    /* "SimpleItem:k2" for each child of @group, in document order. */
    static std::vector<std::string> items(const XmlDocument &reply, const char *group)
    {
        std::vector<std::string> result;
        for (xmlNodePtr n : reply.nodes(std::string(kMessage) + "/tt:" + group + "/*"))
            result.push_back(std::string(reinterpret_cast<const char *>(n->name)) + ":" +
                             attribute(n, "Name"));
        return result;
    }

    static std::vector<std::string> attribute_names(xmlNodePtr node)
    {
        std::vector<std::string> names;
        for (xmlAttrPtr a = node ? node->properties : nullptr; a; a = a->next)
            names.push_back(reinterpret_cast<const char *>(a->name));
        return names;
    }

    struct soap *soap = nullptr;
    event *event_ = nullptr;
};

TEST_F(MessageTest, UtcTimeHasSixDigitsOfMicrosecondsAndZ)
{
    XmlDocument reply(render(TEV_PROPERTY_CHANGED));
    xmlNodePtr message = reply.first(kMessage);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(attribute(message, "UtcTime"), "2017-07-14T02:40:00.000005Z");
    EXPECT_EQ(attribute_names(message), (std::vector<std::string>{"UtcTime", "PropertyOperation"}));
    EXPECT_EQ(validate(message, schema_file("onvif.xsd")), "");
}

TEST_F(MessageTest, SimpleItemsAscendingThenElementItemsDescending)
{
    /* Values as devices write them: own prefixes, a default namespace. */
    add("k1",
        "<p:Polygon xmlns:p=\"" TEV_NS_TT "\"><p:Point x=\"0\" y=\"0\"/>"
        "<p:Point x=\"1\" y=\"0\"/><p:Point x=\"1\" y=\"1\"/></p:Polygon>",
        kDataElement);
    add("k2", "two", kData);
    add("k3",
        "<Polyline xmlns=\"" TEV_NS_TT "\"><Point x=\"0\" y=\"0\"/><Point x=\"2\" y=\"2\"/>"
        "</Polyline>",
        kDataElement);
    add("k4", "four", kData);
    std::string text = render(TEV_PROPERTY_NONE);
    XmlDocument reply(text);
    ASSERT_TRUE(reply.ok()) << text;
    EXPECT_EQ(items(reply, "Data"),
              (std::vector<std::string>{"SimpleItem:k2", "SimpleItem:k4", "ElementItem:k3",
                                        "ElementItem:k1"}));

    xmlNodePtr simple = reply.first(std::string(kMessage) + "/tt:Data/tt:SimpleItem[1]");
    EXPECT_EQ(attribute_names(simple), (std::vector<std::string>{"Name", "Value"}));
    EXPECT_EQ(attribute(simple, "Value"), "two");

    /* The ElementItem holds the value parsed, with its own namespace. */
    const std::string k1 = std::string(kMessage) + "/tt:Data/tt:ElementItem[@Name='k1']";
    xmlNodePtr element = reply.first(k1);
    EXPECT_EQ(attribute_names(element), (std::vector<std::string>{"Name"}));
    auto polygon = reply.nodes(k1 + "/*");
    ASSERT_EQ(polygon.size(), 1u) << text;
    EXPECT_STREQ(reinterpret_cast<const char *>(polygon[0]->name), "Polygon");
    ASSERT_NE(polygon[0]->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(polygon[0]->ns->href), TEV_NS_TT);
    EXPECT_EQ(reply.count(k1 + "/tt:Polygon/tt:Point"), 3u);
    EXPECT_EQ(attribute(reply.first(k1 + "/tt:Polygon/tt:Point[3]"), "y"), "1");
    EXPECT_EQ(reply.count(std::string(kMessage) +
                          "/tt:Data/tt:ElementItem[@Name='k3']/tt:Polyline/tt:Point"),
              2u)
        << text;

    EXPECT_EQ(validate(reply.first(kMessage), schema_file("onvif.xsd")), "");
}

/* Whatever namespaces the value declares, the reply stays well-formed and
 * every element of the value keeps its namespace. */
TEST_F(MessageTest, ElementValuesKeepTheirNamespaces)
{
    add("a", "<Polyline xmlns=\"" TEV_NS_TT "\"><Point x=\"0\" y=\"0\"/><Point x=\"1\" y=\"1\"/></Polyline>",
        kDataElement);
    add("b", "<A xmlns=\"urn:example:a\"><B xmlns=\"\"/><C/></A>", kDataElement);
    add("c", "<x:D xmlns:x=\"urn:example:x\" xmlns:y=\"urn:example:y\" y:kind=\"y:box\"/>",
        kDataElement);
    std::string text = render(TEV_PROPERTY_NONE);
    XmlDocument reply(text);
    ASSERT_TRUE(reply.ok()) << text;
    const std::string data = std::string(kMessage) + "/tt:Data/tt:ElementItem";
    EXPECT_EQ(reply.count(data + "[@Name='a']/tt:Polyline/tt:Point"), 2u) << text;
    EXPECT_EQ(reply.count(data + "[@Name='b']/*[local-name()='A' and namespace-uri()='urn:example:a']"
                                 "/*[local-name()='B' and namespace-uri()='']"),
              1u)
        << text;
    EXPECT_EQ(reply.count(data + "[@Name='b']/*/*[local-name()='C' and namespace-uri()='urn:example:a']"),
              1u)
        << text;
    xmlNodePtr d = reply.first(data + "[@Name='c']/*[namespace-uri()='urn:example:x']");
    ASSERT_NE(d, nullptr) << text;
    xmlChar *kind = xmlGetNsProp(d, BAD_CAST "kind", BAD_CAST "urn:example:y");
    ASSERT_NE(kind, nullptr) << text;
    EXPECT_STREQ(reinterpret_cast<const char *>(kind), "y:box");
    xmlFree(kind);
    /* The QName value's prefix is still declared where it is used. */
    xmlNsPtr y = xmlSearchNs(d->doc, d, BAD_CAST "y");
    ASSERT_NE(y, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(y->href), "urn:example:y");
}

struct GroupsCase {
    const char *name;
    int operation;
    const char *property_operation;   /* NULL: absent */
    bool key;
    bool data;
};

void
PrintTo(const GroupsCase &c, std::ostream *os)
{
    *os << c.name;
}

class MessageGroups : public MessageTest, public ::testing::WithParamInterface<GroupsCase>
{
};

TEST_P(MessageGroups, FollowThePropertyOperation)
{
    const GroupsCase &c = GetParam();
    add("src", "s", kSource);
    add("key", "k", kKey);
    add("data", "d", kData);
    XmlDocument reply(render(c.operation));
    xmlNodePtr message = reply.first(kMessage);
    ASSERT_NE(message, nullptr);
    if (c.property_operation) {
        EXPECT_EQ(attribute(message, "PropertyOperation"), c.property_operation);
    } else {
        EXPECT_EQ(xmlHasProp(message, BAD_CAST "PropertyOperation"), nullptr);
    }

    std::vector<std::string> groups;
    for (xmlNodePtr n : reply.nodes(std::string(kMessage) + "/*"))
        groups.push_back(reinterpret_cast<const char *>(n->name));
    std::vector<std::string> expected{"Source"};
    if (c.key)
        expected.push_back("Key");
    if (c.data)
        expected.push_back("Data");
    EXPECT_EQ(groups, expected);
    EXPECT_EQ(items(reply, "Source"), (std::vector<std::string>{"SimpleItem:src"}));
    EXPECT_EQ(validate(message, schema_file("onvif.xsd")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, MessageGroups,
    ::testing::Values(GroupsCase{"Initialized", TEV_PROPERTY_INITIALIZED, "Initialized", true, true},
                      GroupsCase{"Changed", TEV_PROPERTY_CHANGED, "Changed", true, true},
                      GroupsCase{"Deleted", TEV_PROPERTY_DELETED, "Deleted", true, false},
                      GroupsCase{"NoProperty", TEV_PROPERTY_NONE, nullptr, false, true}),
    [](const ::testing::TestParamInfo<GroupsCase> &info) { return std::string(info.param.name); });

TEST_F(MessageTest, EventWithoutKeysHasEmptyGroups)
{
    XmlDocument reply(render(TEV_PROPERTY_INITIALIZED));
    EXPECT_EQ(reply.count(std::string(kMessage) + "/*"), 3u);
    EXPECT_EQ(reply.count(std::string(kMessage) + "/*/*"), 0u);
    EXPECT_EQ(validate(reply.first(kMessage), schema_file("onvif.xsd")), "");
}

TEST_F(MessageTest, KeysGoIntoEveryGroupTheyAreTaggedForAndNoOther)
{
    add("both", "b", kSourceAndData);
    add("none", "n", kNoGroup);
    XmlDocument reply(render(TEV_PROPERTY_CHANGED));
    EXPECT_EQ(items(reply, "Source"), (std::vector<std::string>{"SimpleItem:both"}));
    EXPECT_TRUE(items(reply, "Key").empty());
    EXPECT_EQ(items(reply, "Data"), (std::vector<std::string>{"SimpleItem:both"}));
    EXPECT_EQ(reply.count("//*[@Name='none']"), 0u);
}

struct BadValueCase {
    const char *name;
    const char *value;
};

void
PrintTo(const BadValueCase &c, std::ostream *os)
{
    *os << c.name;
}

class MessageBadElementValue : public MessageTest,
                               public ::testing::WithParamInterface<BadValueCase>
{
};

TEST_P(MessageBadElementValue, GivesANameOnlyItemAndOneWarning)
{
    const BadValueCase &c = GetParam();
    add("good", "fine", kData);
    add("bad", c.value, kDataElement);
    LogCapture log;
    std::string text = render(TEV_PROPERTY_NONE);
    XmlDocument reply(text);
    ASSERT_TRUE(reply.ok()) << text;
    EXPECT_EQ(items(reply, "Data"),
              (std::vector<std::string>{"SimpleItem:good", "ElementItem:bad"}));
    EXPECT_EQ(reply.count(std::string(kMessage) + "/tt:Data/tt:ElementItem/node()"), 0u);

    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, G_LOG_LEVEL_WARNING);
    EXPECT_EQ(log.records()[0].message,
              std::string("Failed to parse event XML from (") + (c.value ? c.value : "(null)") +
                  ").");
}

INSTANTIATE_TEST_SUITE_P(Values, MessageBadElementValue,
                         ::testing::Values(BadValueCase{"NotWellFormed", "<open><inner></open>"},
                                           BadValueCase{"Text", "just text"},
                                           BadValueCase{"Empty", ""}),
                         [](const ::testing::TestParamInfo<BadValueCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(StringRecv, FeedsTheStringInPiecesAndEnds)
{
    struct soap *soap = soap_new();
    const char text[] = "abcdef";
    soap->user = const_cast<char *>(text);
    char buffer[4] = {};
    EXPECT_EQ(tev_string_recv(soap, buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(tev_string_recv(soap, buffer, 4), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    EXPECT_EQ(tev_string_recv(soap, buffer, 4), 0u);
    EXPECT_EQ(tev_string_recv(soap, NULL, 4), 0u);
    soap->user = NULL;
    EXPECT_EQ(tev_string_recv(soap, buffer, 4), 0u);
    soap_free(soap);
}

} // namespace
