/* A users file that holds no valid user is named at start as leaving the
 * device in its factory state, and warned about as open when
 * AllowAnonymous is set; a file with a valid user is not. */
#include <gtest/gtest.h>

#include <ctype.h>

#include "daemon_fixture.h"

namespace {

struct UsersCase {
    const char *name;
    const char *users;
    const char *allow_anonymous;
    const char *warning;         /* NULL: no factory-state warning */
    int anonymous_status;        /* what an anonymous CreatePullPointSubscription gets */
};

const char kFactory[] = "holds no valid user: the device is in its factory state";

const UsersCase kCases[] = {
    {"empty file, anonymous allowed", "# nobody yet\n", "true",
     "with AllowAnonymous every operation is open to everybody", 200},
    {"every entry invalid, anonymous allowed",
     "[nopassword]\nLevel=Administrator\n[badlevel]\nPassword=x\nLevel=Root\n", "true",
     "with AllowAnonymous every operation is open to everybody", 200},
    {"every entry invalid, anonymous refused", "[nopassword]\nLevel=User\n", "false",
     "only PRE_AUTH operations are open", 400},
    {"one valid user", "[admin]\nPassword=a-password\nLevel=Administrator\n[nopassword]\nLevel=User\n",
     "true", NULL, 400},
};

class UsersFile : public ::testing::TestWithParam<UsersCase> {};

TEST_P(UsersFile, NoValidUserIsNamedAtStart)
{
    const UsersCase &c = GetParam();
    DaemonOptions options;
    options.users = c.users;
    options.settings["Daemon/AllowAnonymous"] = c.allow_anonymous;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    if (c.warning) {
        EXPECT_TRUE(daemon.log_contains(kFactory)) << daemon.log();
        EXPECT_TRUE(daemon.log_contains(c.warning)) << daemon.log();
    } else {
        EXPECT_FALSE(daemon.log_contains(kFactory)) << daemon.log();
    }
    Connection connection("127.0.0.1", daemon.port());
    connection.send(post("/onvif/services", soap12("<tev:CreatePullPointSubscription/>"), daemon.port()));
    HttpResponse r = connection.read_response();
    if (c.anonymous_status == 200) {
        EXPECT_EQ(r.status, 200) << r.body;
    } else {
        EXPECT_NE(r.status, 200) << r.body;
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(Files, UsersFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UsersCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; p++)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace
