/* The endpoint reference file: made once (mode 0600), read back the same,
 * and a damaged one (cut at any length, altered) refused with its name
 * rather than replaced.  The older form (the urn:uuid: line alone) still
 * loads. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "discovery.h"

namespace {

class EndpointFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = g_dir_make_tmp("wsd-endpoint-XXXXXX", NULL);
        ASSERT_NE(dir, nullptr);
        path = std::string(dir) + "/state/discovery-endpoint";
    }
    void TearDown() override
    {
        g_unlink(path.c_str());
        g_autofree char *state = g_path_get_dirname(path.c_str());
        g_rmdir(state);
        g_rmdir(dir);
        g_free(dir);
    }
    char *dir = nullptr;
    std::string path;
};

TEST_F(EndpointFile, IsMadeOnceAndKept)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *first = wsd_discovery_endpoint_load(path.c_str(), &error);
    ASSERT_NE(first, nullptr) << error->message;
    EXPECT_TRUE(g_str_has_prefix(first, "urn:uuid:"));
    EXPECT_TRUE(g_uuid_string_is_valid(first + 9));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    g_autofree char *again = wsd_discovery_endpoint_load(path.c_str(), &error);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(first, again);
}

TEST_F(EndpointFile, DamagedFileIsRefusedWithItsNameAndLeftAlone)
{
    for (const char *damaged : {"", "urn:uuid:not-a-uuid\n", "12345678-1234-1234-1234-123456789abc\n"}) {
        SCOPED_TRACE(damaged);
        g_autofree char *state = g_path_get_dirname(path.c_str());
        g_mkdir_with_parents(state, 0700);
        ASSERT_TRUE(g_file_set_contents(path.c_str(), damaged, -1, NULL));
        g_autoptr(GError) error = NULL;
        g_autofree char *endpoint = wsd_discovery_endpoint_load(path.c_str(), &error);
        EXPECT_EQ(endpoint, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error->message).find(path), std::string::npos) << error->message;
        g_autofree char *contents = NULL;
        ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, NULL, NULL));
        EXPECT_STREQ(damaged, contents);
    }
}

TEST_F(EndpointFile, EveryCutOrAlterationIsRefusedWithItsName)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *first = wsd_discovery_endpoint_load(path.c_str(), &error);
    ASSERT_NE(first, nullptr) << error->message;
    g_autofree char *whole = NULL;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &whole, &size, NULL));
    std::string altered(whole, size);
    size_t at = altered.find(first + 9);
    ASSERT_NE(at, std::string::npos);
    altered[at] = altered[at] == 'a' ? 'b' : 'a';   /* still a valid uuid, another one */
    std::vector<std::string> damaged = {altered};
    for (gsize length = 0; length < size; length++)
        damaged.emplace_back(whole, length);
    for (const std::string &text : damaged) {
        SCOPED_TRACE(text.size());
        ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), (gssize)text.size(), NULL));
        g_autoptr(GError) refused = NULL;
        g_autofree char *endpoint = wsd_discovery_endpoint_load(path.c_str(), &refused);
        EXPECT_EQ(endpoint, nullptr) << "accepted: " << endpoint;
        ASSERT_NE(refused, nullptr);
        EXPECT_NE(std::string(refused->message).find(path), std::string::npos) << refused->message;
    }
}

TEST_F(EndpointFile, TheOlderFormStillLoadsAndTemporariesGo)
{
    g_autofree char *state = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(state, 0700);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "urn:uuid:12345678-1234-1234-1234-123456789ABC\n", -1, NULL));
    std::string temporary = path + ".x1Y2z3";
    ASSERT_TRUE(g_file_set_contents(temporary.c_str(), "urn:uuid:", -1, NULL));
    g_autoptr(GError) error = NULL;
    g_autofree char *endpoint = wsd_discovery_endpoint_load(path.c_str(), &error);
    ASSERT_NE(endpoint, nullptr) << error->message;
    EXPECT_STREQ(endpoint, "urn:uuid:12345678-1234-1234-1234-123456789abc");
    EXPECT_FALSE(g_file_test(temporary.c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
