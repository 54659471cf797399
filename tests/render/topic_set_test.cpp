/* The topic set of GetEventProperties, built from a declaration tree and
 * serialised as the response's wstop:TopicSet. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include "eventfw.h"
#include "frame_support.h"
#include "tev/host.h"
#include "tev/render.h"
#include "tev/uris.h"

using namespace tev_test;

namespace {

const char *const kSource[] = {"onvif-source", NULL};
const char *const kSourceToken[] = {"onvif-source", "wstype:tt:ReferenceToken", NULL};
const char *const kData[] = {"onvif-data", NULL};
const char *const kDataElement[] = {"onvif-data", "onvif-element", NULL};
const char *const kKey[] = {"onvif-key", NULL};

const char kTopicSet[] = "/env:Envelope/env:Body/wstop:TopicSet";

/* A wrapper schema in the ONVIF namespace that adds a global
 * MessageDescription element, so that descriptions can be validated
 * against the official type. */
class DescriptionSchema
{
  public:
    DescriptionSchema()
    {
        g_autofree char *dir = g_dir_make_tmp("tev-topics-XXXXXX", NULL);
        dir_ = dir;
        path_ = dir_ + "/message-description.xsd";
        std::string text =
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""
            " xmlns:tt=\"" TEV_NS_TT "\" targetNamespace=\"" TEV_NS_TT "\""
            " elementFormDefault=\"qualified\">"
            "<xs:include schemaLocation=\"" + schema_file("onvif.xsd") + "\"/>"
            "<xs:element name=\"MessageDescription\" type=\"tt:MessageDescription\"/>"
            "</xs:schema>";
        g_file_set_contents(path_.c_str(), text.c_str(), -1, NULL);
    }
    ~DescriptionSchema()
    {
        g_remove(path_.c_str());
        g_rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

class TopicSetTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        event_framework_init();
        soap = request_context(request_envelope(""));
        ASSERT_NE(soap, nullptr);
        root = g_node_new(nullptr);
    }
    void TearDown() override
    {
        g_node_traverse(
            root, G_IN_ORDER, G_TRAVERSE_ALL, -1,
            [](GNode *node, gpointer) -> gboolean {
                auto *topic = static_cast<event_topic_node *>(node->data);
                if (topic) {
                    if (topic->declaration)
                        event_free(topic->declaration);
                    g_free(topic->prefix);
                    g_free(topic->name);
                    g_free(topic);
                }
                return FALSE;
            },
            nullptr);
        g_node_destroy(root);
        free_context(soap);
    }

    /* Appends a topic node under @parent; @declaration: (transfer full). */
    GNode *topic(GNode *parent, const char *prefix, const char *name, event *declaration = nullptr)
    {
        auto *data = g_new0(event_topic_node, 1);
        data->prefix = g_strdup(prefix);
        data->name = g_strdup(name);
        data->declaration = declaration;
        return g_node_append_data(parent, data);
    }

    static event *declaration(bool is_property = false)
    {
        event *d = event_new("tns1:Test/Declared");
        event_set_is_property(d, is_property);
        return d;
    }

    /* Builds the topic set as GetEventProperties does and serialises it. */
    std::string build()
    {
        guint n = g_node_n_children(root);
        auto *elements = static_cast<struct soap_dom_element *>(
            xsoap_malloc0(soap, n * sizeof(struct soap_dom_element)));
        tev_build_topic_set(soap, elements, root, 0, NULL);
        struct wstop__TopicSetType *set = static_cast<struct wstop__TopicSetType *>(
            xsoap_malloc0(soap, sizeof(struct wstop__TopicSetType)));
        set->__size = static_cast<int>(n);
        set->__any = elements;
        return serialize_body(
            soap, [&] { soap_serialize_wstop__TopicSetType(soap, set); },
            [&] { return soap_out_wstop__TopicSetType(soap, "wstop:TopicSet", 0, set, NULL); });
    }

    /* The element names of the children of the node at @xpath. */
    static std::vector<std::string> children(const XmlDocument &doc, const std::string &xpath)
    {
        std::vector<std::string> names;
        for (xmlNodePtr n : doc.nodes(xpath + "/*")) {
            std::string name = n->ns && n->ns->prefix
                                   ? std::string(reinterpret_cast<const char *>(n->ns->prefix)) + ":"
                                   : std::string();
            names.push_back(name + reinterpret_cast<const char *>(n->name));
        }
        return names;
    }

    /* "Name Type" of each item description under the node at @xpath. */
    static std::vector<std::string> descriptions(const XmlDocument &doc, const std::string &xpath)
    {
        std::vector<std::string> result;
        for (xmlNodePtr n : doc.nodes(xpath + "/*")) {
            std::vector<std::string> attributes;
            for (xmlAttrPtr a = n->properties; a; a = a->next)
                attributes.push_back(reinterpret_cast<const char *>(a->name));
            EXPECT_EQ(attributes, (std::vector<std::string>{"Name", "Type"}));
            result.push_back(std::string(reinterpret_cast<const char *>(n->name)) + " " +
                             attribute(n, "Name") + " " + attribute(n, "Type"));
        }
        return result;
    }

    struct soap *soap = nullptr;
    GNode *root = nullptr;
    DescriptionSchema schema;
};

TEST_F(TopicSetTest, PrefixOnlyWhereTheNamespaceChanges)
{
    GNode *rule_engine = topic(root, "tns1", "RuleEngine");
    GNode *cell = topic(rule_engine, "tns1", "CellMotionDetector");
    event *motion = declaration(true);
    event_add_key(motion, "Rule", NULL, EVENT_TYPE_STRING, NULL, kSource);
    topic(cell, "tns1", "Motion", motion);
    topic(rule_engine, "tnsorlan", "Vendor", declaration());
    topic(root, "", "Unqualified", declaration());
    topic(root, NULL, "Absent");

    std::string text = build();
    XmlDocument doc(text);
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_EQ(children(doc, kTopicSet),
              (std::vector<std::string>{"tns1:RuleEngine", "Unqualified", "Absent"}));
    const std::string engine = std::string(kTopicSet) + "/tns1:RuleEngine";
    /* Unprefixed children take the default namespace; what matters is the
     * name as written, which libxml2 shows without a prefix. */
    EXPECT_EQ(children(doc, engine), (std::vector<std::string>{"CellMotionDetector", "tnsorlan:Vendor"}));
    EXPECT_EQ(children(doc, engine + "/*[local-name()='CellMotionDetector']"),
              (std::vector<std::string>{"Motion"}));

    /* wstop:topic marks declared topics only, and is their only attribute. */
    for (xmlNodePtr n : doc.nodes("//*[@wstop:topic]")) {
        EXPECT_EQ(n->properties->next, nullptr);
        xmlChar *value = xmlGetNsProp(n, BAD_CAST "topic", BAD_CAST TEV_NS_WSTOP);
        EXPECT_STREQ(reinterpret_cast<const char *>(value), "true");
        xmlFree(value);
    }
    std::vector<std::string> declared;
    for (xmlNodePtr n : doc.nodes("//*[@wstop:topic]"))
        declared.push_back(reinterpret_cast<const char *>(n->name));
    EXPECT_EQ(declared, (std::vector<std::string>{"Motion", "Vendor", "Unqualified"}));
    EXPECT_EQ(doc.first(engine)->properties, nullptr);
}

TEST_F(TopicSetTest, DeclaredTopicWithChildrenDescribesItselfFirst)
{
    GNode *parent = topic(root, "tns1", "Device", declaration());
    topic(parent, "tns1", "First", declaration());
    topic(parent, "tns1", "Second", declaration());
    topic(parent, "tns1", "Third");
    XmlDocument doc(build());
    EXPECT_EQ(children(doc, std::string(kTopicSet) + "/tns1:Device"),
              (std::vector<std::string>{"tt:MessageDescription", "First", "Second", "Third"}));
}

TEST_F(TopicSetTest, GroupsInDocumentOrderAndOnlyWhenUsed)
{
    event *d = declaration(true);
    event_add_key(d, "data", NULL, EVENT_TYPE_BOOLEAN, NULL, kData);
    event_add_key(d, "source", NULL, EVENT_TYPE_STRING, NULL, kSource);
    topic(root, "tns1", "NoKey", d);
    topic(root, "tns1", "Untagged", declaration(false));

    XmlDocument doc(build());
    const std::string no_key = std::string(kTopicSet) + "/tns1:NoKey/tt:MessageDescription";
    EXPECT_EQ(children(doc, no_key), (std::vector<std::string>{"tt:Source", "tt:Data"}));
    EXPECT_EQ(attribute(doc.first(no_key), "IsProperty"), "true");
    EXPECT_EQ(validate(doc.first(no_key), schema.path()), "");

    const std::string untagged = std::string(kTopicSet) + "/tns1:Untagged/tt:MessageDescription";
    EXPECT_TRUE(children(doc, untagged).empty());
    EXPECT_EQ(attribute(doc.first(untagged), "IsProperty"), "false");
    EXPECT_EQ(validate(doc.first(untagged), schema.path()), "");
}

TEST_F(TopicSetTest, SimpleDescriptionsThenElementDescriptionsEachDescending)
{
    event *d = declaration();
    event_add_key(d, "k1", NULL, EVENT_TYPE_INT, NULL, kData);
    event_add_key(d, "k2", NULL, EVENT_TYPE_STRING, "tt:VideoAnalyticsConfiguration", kDataElement);
    event_add_key(d, "k3", NULL, EVENT_TYPE_DOUBLE, NULL, kData);
    event_add_key(d, "k4", NULL, EVENT_TYPE_STRING, "tt:Frame", kDataElement);
    event_add_key(d, "key", NULL, EVENT_TYPE_STRING, NULL, kKey);
    topic(root, "tns1", "Ordered", d);

    std::string text = build();
    XmlDocument doc(text);
    const std::string description = std::string(kTopicSet) + "/tns1:Ordered/tt:MessageDescription";
    EXPECT_EQ(children(doc, description), (std::vector<std::string>{"tt:Key", "tt:Data"}));
    EXPECT_EQ(descriptions(doc, description + "/tt:Data"),
              (std::vector<std::string>{"SimpleItemDescription k3 xsd:double",
                                        "SimpleItemDescription k1 xsd:int",
                                        "ElementItemDescription k4 tt:Frame",
                                        "ElementItemDescription k2 tt:VideoAnalyticsConfiguration"}));
    EXPECT_EQ(descriptions(doc, description + "/tt:Key"),
              (std::vector<std::string>{"SimpleItemDescription key xsd:string"}));
    EXPECT_EQ(validate(doc.first(description), schema.path()), "") << text;
}

struct TypeCase {
    const char *name;
    std::vector<const char *> tags;   /* onvif-source added first */
    int value_type;
    const char *complex_type;
    const char *expected;
};

void
PrintTo(const TypeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ItemType : public TopicSetTest, public ::testing::WithParamInterface<TypeCase>
{
};

TEST_P(ItemType, ComesFromTheLastTypeTagElseTheKey)
{
    const TypeCase &c = GetParam();
    std::vector<const char *> tags{"onvif-source"};
    tags.insert(tags.end(), c.tags.begin(), c.tags.end());
    tags.push_back(NULL);
    event *d = declaration();
    event_add_key(d, "item", NULL, c.value_type, c.complex_type, tags.data());
    topic(root, "tns1", "Typed", d);

    LogCapture log;
    XmlDocument doc(build());
    const std::string item =
        std::string(kTopicSet) + "/tns1:Typed/tt:MessageDescription/tt:Source/tt:SimpleItemDescription";
    ASSERT_EQ(doc.count(item), 1u);
    EXPECT_EQ(attribute(doc.first(item), "Type"), c.expected);
    if (std::string(c.expected) == "xsd:unknown") {
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, G_LOG_LEVEL_CRITICAL);
        EXPECT_EQ(log.records()[0].message,
                  "Got an unknown value type '" + std::to_string(c.value_type) +
                      "' from the event switch.");
    } else {
        EXPECT_TRUE(log.records().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ItemType,
    ::testing::Values(
        TypeCase{"TypeTag", {"wstype:tt:ReferenceToken"}, EVENT_TYPE_STRING, NULL,
                 "tt:ReferenceToken"},
        TypeCase{"LastTypeTagWins", {"wstype:xsd:int", "wstype:xsd:string"}, EVENT_TYPE_BOOLEAN,
                 NULL, "xsd:string"},
        TypeCase{"TypeTagOverComplexType", {"wstype:xsd:int"}, EVENT_TYPE_STRING, "tt:Frame",
                 "xsd:int"},
        TypeCase{"BareTypeTagGivesEmptyType", {"wstype:"}, EVENT_TYPE_INT, NULL, ""},
        TypeCase{"ComplexTypeName", {}, EVENT_TYPE_STRING, "tt:ReferenceToken",
                 "tt:ReferenceToken"},
        TypeCase{"EmptyComplexTypeNameFallsThrough", {}, EVENT_TYPE_BOOLEAN, "", "xsd:boolean"},
        TypeCase{"Int", {}, EVENT_TYPE_INT, NULL, "xsd:int"},
        TypeCase{"Boolean", {}, EVENT_TYPE_BOOLEAN, NULL, "xsd:boolean"},
        TypeCase{"Double", {}, EVENT_TYPE_DOUBLE, NULL, "xsd:double"},
        TypeCase{"String", {}, EVENT_TYPE_STRING, NULL, "xsd:string"},
        TypeCase{"Unknown", {}, 7, NULL, "xsd:unknown"}),
    [](const ::testing::TestParamInfo<TypeCase> &info) { return std::string(info.param.name); });

TEST_F(TopicSetTest, NothingRefersIntoTheTreeAfterItIsFreed)
{
    event *d = declaration();
    event_add_key(d, "Token", NULL, EVENT_TYPE_STRING, NULL, kSourceToken);
    topic(root, "tns1", "Copied", d);
    guint n = g_node_n_children(root);
    auto *elements = static_cast<struct soap_dom_element *>(
        xsoap_malloc0(soap, n * sizeof(struct soap_dom_element)));
    tev_build_topic_set(soap, elements, root, 0, NULL);

    /* Overwrite the tree's texts: the output must not change. */
    auto *data = static_cast<event_topic_node *>(g_node_first_child(root)->data);
    data->name[0] = 'X';
    data->prefix[0] = 'X';
    EXPECT_STREQ(elements[0].name, "tns1:Copied");
}

} // namespace
