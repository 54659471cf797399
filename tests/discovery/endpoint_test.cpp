/* The endpoint reference file: made once (mode 0600), read back the same,
 * and a damaged one refused with its name rather than replaced. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <string>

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

}  // namespace
