/* Declarations: the demo device's file, files that must be refused, topic
 * texts, the topic tree, and declaring again while running. */
#include <glib/gstdio.h>

#include <fstream>

#include "framework_fixture.h"
#include "tev/uris.h"

namespace {

class Declarations : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        dir_ = g_dir_make_tmp("eventfw-XXXXXX", NULL);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        for (const std::string &file : files_)
            g_unlink(file.c_str());
        g_rmdir(dir_);
        g_free(dir_);
        FrameworkTest::TearDown();
    }
    std::string write(const std::string &content)
    {
        std::string path = std::string(dir_) + "/declarations-" + std::to_string(files_.size()) + ".conf";
        std::ofstream(path) << content;
        files_.push_back(path);
        return path;
    }
    static std::vector<std::string> topics()
    {
        std::vector<std::string> out;
        g_autoptr(GPtrArray) declarations = event_framework_list_declarations();
        for (guint i = 0; i < declarations->len; i++)
            out.emplace_back(event_get_topic_text(static_cast<event *>(g_ptr_array_index(declarations, i))));
        return out;
    }
    /* The declaration of @topic, as the list gives it (transfer full). */
    static event *find(const char *topic)
    {
        g_autoptr(GPtrArray) declarations = event_framework_list_declarations();
        for (guint i = 0; i < declarations->len; i++) {
            event *e = static_cast<event *>(g_ptr_array_index(declarations, i));
            if (g_strcmp0(event_get_topic_text(e), topic) == 0)
                return event_copy(e);
        }
        return NULL;
    }

    char *dir_ = nullptr;
    std::vector<std::string> files_;
};

TEST_F(Declarations, DemoDeviceFileDeclaresItsTopics)
{
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(event_framework_load_declarations(source_path("config/declarations.conf").c_str(), &error))
        << error->message;
    EXPECT_EQ(topics(), (std::vector<std::string>{
                            "tns1:VideoSource/MotionAlarm",
                            "tns1:RuleEngine/CellMotionDetector/Motion",
                            "tns1:Device/Trigger/DigitalInput",
                            "tns1:Device/Trigger/Relay",
                            "tns1:VideoSource/ImageTooDark/ImagingService",
                            "tns1:Monitoring/ProcessorUsage",
                            "tns1:Monitoring/OperatingTime/LastReboot",
                            "tns1:Monitoring/OperatingTime/LastClockSynchronization",
                            "tns1:Device/HardwareFailure/StorageFailure",
                            "tns1:Media/ProfileChanged",
                            "tns1:Media/ConfigurationChanged",
                            "tnsorlan:Device/Tamper",
                        }));
    EXPECT_STREQ(event_framework_lookup_namespace("tnsorlan"), TEV_VENDOR_TOPIC_NS);

    g_autoptr(event) motion = find("tns1:RuleEngine/CellMotionDetector/Motion");
    ASSERT_NE(motion, nullptr);
    EXPECT_TRUE(event_is_property(motion));
    ASSERT_EQ(event_get_key_count(motion), 4);
    EXPECT_STREQ(event_get_key_at(motion, 0), "VideoSourceConfigurationToken");
    EXPECT_TRUE(event_has_tag_at(motion, 0, "onvif-source"));
    EXPECT_TRUE(event_has_tag_at(motion, 0, "wstype:tt:ReferenceToken"));
    EXPECT_STREQ(event_get_complex_type_name_at(motion, 0), "tt:ReferenceToken");
    EXPECT_STREQ(event_get_key_at(motion, 2), "Rule");
    EXPECT_TRUE(event_has_tag_at(motion, 2, "wstype:xsd:string"));
    EXPECT_STREQ(event_get_key_at(motion, 3), "IsMotion");
    EXPECT_TRUE(event_has_tag_at(motion, 3, "onvif-data"));
    EXPECT_EQ(event_get_type_at(motion, 3), EVENT_TYPE_BOOLEAN);

    g_autoptr(event) usage = find("tns1:Monitoring/ProcessorUsage");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(event_get_type_at(usage, 1), EVENT_TYPE_DOUBLE);
    EXPECT_TRUE(event_has_tag_at(usage, 1, "wstype:xsd:float"));

    g_autoptr(event) relay = find("tns1:Device/Trigger/Relay");
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(event_get_type_at(relay, 1), EVENT_TYPE_STRING);
    EXPECT_STREQ(event_get_complex_type_name_at(relay, 1), "tt:RelayLogicalState");

    g_autoptr(event) tamper = find("tnsorlan:Device/Tamper");
    ASSERT_NE(tamper, nullptr);
    EXPECT_FALSE(event_is_property(tamper));

    // Loading the same file again keeps every property's state.
    ASSERT_EQ(raise("tns1:VideoSource/MotionAlarm", {{"Source", "VS_1"}, {"State", "true"}}), "");
    ASSERT_TRUE(event_framework_load_declarations(source_path("config/declarations.conf").c_str(), NULL));
    Collector &collector = this->collector();
    subscribe(collector);
    event_framework_flush();
    ASSERT_EQ(collector.events().size(), 1u);
    EXPECT_EQ(collector.events()[0].values.at("Source"), "VS_1");
}

struct BadFile {
    const char *name;
    const char *content;
};

const BadFile bad_files[] = {
    {"syntax", "[tns1:A/B\nProperty=true\n"},
    {"unknown_key", "[tns1:A/B]\nProperty=true\nSorce=X xsd:string\n"},
    {"item_without_type", "[tns1:A/B]\nSource=X\n"},
    {"item_with_extra_word", "[tns1:A/B]\nSource=X xsd:string elementary\n"},
    {"unbound_prefix", "[nope:A/B]\nSource=X xsd:string\n"},
    {"no_prefix", "[A/B]\nSource=X xsd:string\n"},
    {"empty_segment", "[tns1:A//B]\nSource=X xsd:string\n"},
    {"rebinds_tns1", "[Namespaces]\ntns1=http://example.com/other\n[tns1:A/B]\nData=X xsd:string\n"},
    {"bad_property_value", "[tns1:A/B]\nProperty=maybe\n"},
    {"item_declared_twice", "[tns1:A/B]\nSource=X xsd:string\nData=X xsd:int\n"},
    {"topic_declared_twice", "[tns1:A/B]\nData=X xsd:int\n[tns1:A/tns1:B]\nData=X xsd:int\n"},
    // The good group and namespace before the bad one must not stay.
    {"good_then_bad", "[Namespaces]\ntnsx=http://example.com/x\n[tnsx:Good]\nData=X xsd:int\n[tns1:Bad]\nData=Y\n"},
};

class BadDeclarationsFile : public Declarations, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadDeclarationsFile, IsRefusedAndChangesNothing)
{
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(event_framework_load_declarations(write(GetParam().content).c_str(), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, EVENT_FRAMEWORK_ERROR);
    EXPECT_NE(std::string(error->message).find(files_.back()), std::string::npos) << error->message;
    EXPECT_TRUE(topics().empty());
    EXPECT_EQ(event_framework_lookup_namespace("tnsx"), nullptr);
    EXPECT_STREQ(event_framework_lookup_namespace("tns1"), TEV_NS_TNS1);
}

INSTANTIATE_TEST_SUITE_P(Files, BadDeclarationsFile, ::testing::ValuesIn(bad_files),
                         [](const testing::TestParamInfo<BadFile> &info) { return std::string(info.param.name); });

TEST_F(Declarations, MissingFileIsAnError)
{
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(event_framework_load_declarations((std::string(dir_) + "/none.conf").c_str(), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_PARSE));
}

struct TopicText {
    const char *given;
    const char *canonical; /* NULL: refused */
};

const TopicText topic_texts[] = {
    {"tns1:RuleEngine/CellMotionDetector/Motion", "tns1:RuleEngine/CellMotionDetector/Motion"},
    {"tns1:RuleEngine/tns1:CellMotionDetector/tns1:Motion", "tns1:RuleEngine/CellMotionDetector/Motion"},
    {"tns1:VideoSource/tnsorlan:Foo/Bar", "tns1:VideoSource/tnsorlan:Foo/Bar"},
    {"tns1:VideoSource/tnsorlan:Foo/tns1:Bar", "tns1:VideoSource/tnsorlan:Foo/tns1:Bar"},
    // A second prefix for the same namespace is written as the first.
    {"alias:Device/Thing", "tnsorlan:Device/Thing"},
    {"RuleEngine/Motion", NULL},
    {"tns1:", NULL},
    {"tns1:A//B", NULL},
    {"tns1:A/B/", NULL},
    {"tns1:A/b c", NULL},
    {"unbound:A", NULL},
    {"tns1:A/*", NULL},
};

class TopicTexts : public Declarations, public ::testing::WithParamInterface<TopicText> {};

TEST_P(TopicTexts, AreDeclaredInCanonicalForm)
{
    event_framework_add_namespace("tnsorlan", TEV_VENDOR_TOPIC_NS);
    event_framework_add_namespace("alias", TEV_VENDOR_TOPIC_NS);
    event *declaration = event_new(GetParam().given);
    event_declaration_add_item(declaration, "Data", "Value xsd:int", NULL);
    g_autoptr(GError) error = NULL;
    gboolean declared = event_framework_declare(declaration, &error);
    if (!GetParam().canonical) {
        EXPECT_FALSE(declared);
        EXPECT_TRUE(g_error_matches(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION));
        EXPECT_TRUE(topics().empty());
        return;
    }
    ASSERT_TRUE(declared) << error->message;
    EXPECT_EQ(topics(), std::vector<std::string>{GetParam().canonical});
    EXPECT_TRUE(event_framework_is_declared(GetParam().given));
    // Raised under the given spelling, the event carries the canonical one.
    Collector &collector = this->collector();
    subscribe(collector);
    ASSERT_EQ(raise(GetParam().given, {{"Value", "1"}}), "");
    event_framework_flush();
    ASSERT_EQ(collector.events().size(), 1u);
    EXPECT_EQ(collector.events()[0].topic, GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(Texts, TopicTexts, ::testing::ValuesIn(topic_texts));

TEST_F(Declarations, NamespaceBindingsDoNotChange)
{
    event_framework_add_namespace("tnsorlan", TEV_VENDOR_TOPIC_NS);
    event_framework_add_namespace("tnsorlan", "http://example.com/other"); // warns, ignored
    EXPECT_STREQ(event_framework_lookup_namespace("tnsorlan"), TEV_VENDOR_TOPIC_NS);
    EXPECT_STREQ(event_framework_lookup_prefix(TEV_NS_TNS1), "tns1");
    EXPECT_EQ(event_framework_lookup_namespace("nope"), nullptr);
}

/* What GetEventProperties sees, node by node: "prefix:name" or "name",
 * "*" on declared nodes, children in brackets. */
std::string
describe(GNode *node)
{
    std::string out;
    for (GNode *child = node->children; child; child = child->next) {
        const event_topic_node *data = static_cast<const event_topic_node *>(child->data);
        if (!out.empty())
            out += " ";
        out += std::string(data->prefix ? data->prefix : "") + ":" + data->name;
        if (data->declaration)
            out += "*";
        if (child->children)
            out += "[" + describe(child) + "]";
    }
    return out;
}

TEST_F(Declarations, TopicTreeHasOneNodePerSegmentInDeclarationOrder)
{
    event_framework_add_namespace("tnsorlan", TEV_VENDOR_TOPIC_NS);
    declare("tns1:VideoSource/MotionAlarm", true, {"VideoSource tt:ReferenceToken"}, {"State xsd:boolean"});
    declare("tns1:RuleEngine/CellMotionDetector/Motion", true, {"Rule xsd:string"}, {"IsMotion xsd:boolean"});
    declare("tns1:VideoSource/tnsorlan:Foo", false, {}, {"Level xsd:int"});
    declare("tns1:VideoSource/tnsorlan:Foo/Bar", false, {}, {"Level xsd:int"});
    declare("tnsorlan:Device/Tamper", false, {}, {"Reason xsd:string"});
    declare("tns1:VideoSource", false, {}, {});

    event_query *query = event_query_new(this);
    GNode *tree = event_query_get_declaration_type_tree(query);
    event_query_free(query);
    EXPECT_EQ(describe(tree), "tns1:VideoSource*[tns1:MotionAlarm* tnsorlan:Foo*[tnsorlan:Bar*]] "
                              "tns1:RuleEngine[tns1:CellMotionDetector[tns1:Motion*]] "
                              "tnsorlan:Device[tnsorlan:Tamper*]");
    // The tree holds its own declarations: they outlive a withdrawal.
    ASSERT_TRUE(event_framework_withdraw("tns1:VideoSource/MotionAlarm", NULL));
    const event_topic_node *alarm = static_cast<const event_topic_node *>(tree->children->children->data);
    EXPECT_STREQ(event_get_topic_text(alarm->declaration), "tns1:VideoSource/MotionAlarm");
    EXPECT_TRUE(event_is_property(alarm->declaration));
    event_query_free_topic_tree(tree);
}

TEST_F(Declarations, EmptyRegistryGivesABareRoot)
{
    event_query *query = event_query_new(NULL);
    GNode *tree = event_query_get_declaration_type_tree(query);
    event_query_free(query);
    EXPECT_EQ(g_node_n_children(tree), 0u);
    event_query_free_topic_tree(tree);
}

TEST_F(Declarations, WithdrawingAnUndeclaredTopicIsAnError)
{
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(event_framework_withdraw("tns1:Nothing/Here", &error));
    EXPECT_TRUE(g_error_matches(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_NOT_DECLARED));
}

} // namespace
