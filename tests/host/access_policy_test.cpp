/* Access classes of operation tags, what each ONVIF user level may use,
 * and the users file. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include "loopback.h"

namespace {

// The tag's prefix decides first. Anything under "tev:" counts as reading media, even with no name
// after the colon, apart from the one listed as needing no credentials. Under "tds:" an unlisted
// name such as "tds:SomethingNew" falls into the strictest class, as do a tag without prefix, an
// empty one and NULL, so a forgotten entry closes an operation instead of opening it.
TEST(AccessPolicy, ClassOfEachTag)
{
    const struct {
        const char *tag;
        wsd_access_class access_class;
    } cases[] = {
        {"tev:GetServiceCapabilities", WSD_ACCESS_PRE_AUTH},
        {"tev:CreatePullPointSubscription", WSD_ACCESS_READ_MEDIA},
        {"tev:GetEventProperties", WSD_ACCESS_READ_MEDIA},
        {"tev:PullMessages", WSD_ACCESS_READ_MEDIA},
        {"tev:SetSynchronizationPoint", WSD_ACCESS_READ_MEDIA},
        {"tev:Seek", WSD_ACCESS_READ_MEDIA},
        {"wsnt:Subscribe", WSD_ACCESS_READ_MEDIA},
        {"wsnt:GetCurrentMessage", WSD_ACCESS_READ_MEDIA},
        {"wsnt:Renew", WSD_ACCESS_READ_MEDIA},
        {"wsnt:Unsubscribe", WSD_ACCESS_READ_MEDIA},
        {"tds:GetSystemDateAndTime", WSD_ACCESS_PRE_AUTH},
        {"tds:GetCapabilities", WSD_ACCESS_PRE_AUTH},
        {"tds:GetServices", WSD_ACCESS_PRE_AUTH},
        {"tds:GetDeviceInformation", WSD_ACCESS_READ_SYSTEM},
        {"tds:GetScopes", WSD_ACCESS_READ_SYSTEM},
        {"tds:GetUsers", WSD_ACCESS_READ_SYSTEM_SECRET},
        {"tds:SetScopes", WSD_ACCESS_WRITE_SYSTEM},
        {"tds:SystemReboot", WSD_ACCESS_UNRECOVERABLE},
        {"tds:SomethingNew", WSD_ACCESS_UNRECOVERABLE},
        {"tev:", WSD_ACCESS_READ_MEDIA},
        {"GetServiceCapabilities", WSD_ACCESS_UNRECOVERABLE},
        {"", WSD_ACCESS_UNRECOVERABLE},
        {NULL, WSD_ACCESS_UNRECOVERABLE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wsd_access_class_of(c.tag), c.access_class) << (c.tag ? c.tag : "(null)");
}

// Each row allows what the row above allows and adds to it: a user gains system and media reading,
// an operator adds the sensitive reads and actuation, and only the administrator reaches secrets,
// system writes and the unrecoverable class.
TEST(AccessPolicy, LevelsAgainstClasses)
{
    // The position here is the column number in the rows below, so a class added in the middle
    // shifts the meaning of every flag after it.
    const wsd_access_class classes[] = {
        WSD_ACCESS_PRE_AUTH,        WSD_ACCESS_READ_SYSTEM,   WSD_ACCESS_READ_SYSTEM_SENSITIVE,
        WSD_ACCESS_READ_SYSTEM_SECRET, WSD_ACCESS_WRITE_SYSTEM, WSD_ACCESS_UNRECOVERABLE,
        WSD_ACCESS_READ_MEDIA,      WSD_ACCESS_ACTUATE,
    };
    /* Rows: levels; columns: the classes above. */
    const struct {
        wsd_user_level level;
        // The size must keep up with the class list, since the loop's bound comes from that list.
        // A row with too few flags still compiles and has the rest filled with false.
        bool allowed[8];
    } rows[] = {
        {WSD_USER_LEVEL_ANONYMOUS, {true, false, false, false, false, false, false, false}},
        {WSD_USER_LEVEL_USER, {true, true, false, false, false, false, true, false}},
        {WSD_USER_LEVEL_OPERATOR, {true, true, true, false, false, false, true, true}},
        {WSD_USER_LEVEL_ADMINISTRATOR, {true, true, true, true, true, true, true, true}},
    };
    for (const auto &row : rows)
        for (size_t i = 0; i < G_N_ELEMENTS(classes); i++)
            EXPECT_EQ(wsd_access_level_allows(row.level, classes[i]), row.allowed[i])
                << "level " << row.level << ", class " << classes[i];
}

// Every test gets a directory of its own that starts out empty, so a test that never calls write()
// sees a missing file. The path is built from the directory, which therefore has to be declared
// first.
struct UsersFile : ::testing::Test {
    std::string dir = temp_dir("wsd-users-XXXXXX");
    std::string path = dir + "/users.conf";

    void write(const char *text, int mode = 0600)
    {
        ASSERT_TRUE(g_file_set_contents(path.c_str(), text, -1, NULL));
        // The mode is set after the contents so that the file has exactly these bits, whatever the
        // umask left on creation.
        g_chmod(path.c_str(), mode);
    }
    void TearDown() override
    {
        // The file goes first because rmdir removes only an empty directory. A test that has
        // already deleted the file is fine, as the result is ignored.
        g_unlink(path.c_str());
        g_rmdir(dir.c_str());
    }
};

TEST_F(UsersFile, UsersLevelsAndPasswordsAsWritten)
{
    // The first password holds an equals sign, a space and a backslash, and must come back
    // unchanged: only the first "=" separates key from value, and no escape is interpreted. The
    // three levels differ in letter case on purpose.
    write("[admin]\nPassword=s3cr=t \\x\nLevel=Administrator\n"
          "[op]\nPassword=pw-op\nLevel=operator\n"
          "[viewer]\nPassword=pw-viewer\nLevel=USER\n");
    g_autoptr(GError) error = NULL;
    wsd_users *users = wsd_users_load(path.c_str(), &error);
    ASSERT_NE(users, nullptr) << error->message;
    EXPECT_EQ(wsd_users_count(users), 3u);
    const char *password;
    wsd_user_level level;
    ASSERT_TRUE(wsd_users_lookup(users, "admin", &password, &level));
    EXPECT_STREQ(password, "s3cr=t \\x");
    EXPECT_EQ(level, WSD_USER_LEVEL_ADMINISTRATOR);
    ASSERT_TRUE(wsd_users_lookup(users, "op", &password, &level));
    EXPECT_EQ(level, WSD_USER_LEVEL_OPERATOR);
    ASSERT_TRUE(wsd_users_lookup(users, "viewer", &password, &level));
    EXPECT_EQ(level, WSD_USER_LEVEL_USER);
    // Level words match in any case, but user names do not: "admin" exists and "Admin" is unknown.
    EXPECT_FALSE(wsd_users_lookup(users, "Admin", &password, &level));
    wsd_users_unref(users);
}

TEST_F(UsersFile, IncompleteUsersAreLeftOutWithoutShowingPasswords)
{
    // Four of the five groups lack something, and only "good" survives. A bad group costs that
    // user alone, not the load, and the 0644 mode earns a warning without stopping the load
    // either.
    write("[nopass]\nLevel=User\n"
          "[emptypass]\nPassword=\nLevel=User\n"
          "[badlevel]\nPassword=hidden-one\nLevel=Root\n"
          "[nolevel]\nPassword=hidden-two\n"
          "[good]\nPassword=hidden-three\nLevel=User\n",
          0644);
    // The result is dropped: this empties the capture, so that the next take holds only what the
    // load logged.
    log_capture_take();
    wsd_users *users = wsd_users_load(path.c_str(), NULL);
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(wsd_users_count(users), 1u);
    std::string log = log_capture_take();
    for (const char *name : {"nopass", "emptypass", "badlevel", "nolevel"})
        EXPECT_NE(log.find(name), std::string::npos) << name << " left out without a word";
    EXPECT_NE(log.find("read by other users"), std::string::npos);
    // The third secret belongs to the accepted user, so a password must stay out of the log
    // whether or not its entry is used.
    for (const char *secret : {"hidden-one", "hidden-two", "hidden-three"})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a password reached the log";
    wsd_users_unref(users);
}

TEST_F(UsersFile, MissingOrBrokenFileIsAnError)
{
    g_autoptr(GError) error = NULL;
    EXPECT_EQ(wsd_users_load(path.c_str(), &error), nullptr);
    EXPECT_NE(error, nullptr);
    // GLib wants an empty error for each new call. A leftover one would also let the next check
    // for an error pass on the old failure.
    g_clear_error(&error);
    write("this is not a key file\n");
    EXPECT_EQ(wsd_users_load(path.c_str(), &error), nullptr);
    EXPECT_NE(error, nullptr);

    /* A failed reconfiguration keeps the settings in force. */
    write("[viewer]\nPassword=pw\nLevel=User\n");
    wsd_access_settings settings = {path.c_str(), FALSE, 0};
    ASSERT_TRUE(wsd_access_configure(&settings, NULL));
    g_unlink(path.c_str());
    g_clear_error(&error);
    // Same settings, but the file is gone, so the reload fails. The bare context after it carries
    // no credentials, and a challenge is wanted for it only while users are configured, which
    // shows that the earlier set survived.
    EXPECT_FALSE(wsd_access_configure(&settings, &error));
    struct soap *soap = soap_new();
    EXPECT_TRUE(wsd_access_wants_http_challenge(soap)) << "the users are still configured";
    soap_free(soap);
    // The settings belong to the process, so they are dropped here before another test can inherit
    // them.
    wsd_access_configure(NULL, NULL);
}

TEST(NonceCache, OncePerWindowAndBounded)
{
    // Room for two nonces. The times are plain arguments, first the present and then the expiry,
    // so the test needs no waiting.
    wsd_nonce_cache_reset(2);
    EXPECT_EQ(wsd_nonce_cache_admit("viewer", "a", 1000, 1300), WSD_NONCE_FRESH);
    EXPECT_EQ(wsd_nonce_cache_admit("viewer", "a", 1100, 1400), WSD_NONCE_REPLAYED);
    EXPECT_TRUE(wsd_nonce_cache_contains("viewer", "a", 1299));
    // A nonce lives while the time is below its expiry: 1299 still finds "a", 1300 does not. The
    // replay at 1100 offered 1400 as expiry and did not prolong the entry.
    EXPECT_FALSE(wsd_nonce_cache_contains("viewer", "a", 1300));
    EXPECT_FALSE(wsd_nonce_cache_contains("viewer", "z", 1100));
    EXPECT_EQ(wsd_nonce_cache_admit("viewer", "b", 1100, 1400), WSD_NONCE_FRESH);
    /* Full of live nonces: a new one is refused rather than one forgotten. */
    EXPECT_EQ(wsd_nonce_cache_admit("viewer", "c", 1200, 1500), WSD_NONCE_CACHE_FULL);
    // A known nonce is reported as replayed even when there is no room left, so the replay test
    // comes before the one for space.
    EXPECT_EQ(wsd_nonce_cache_admit("viewer", "a", 1200, 1500), WSD_NONCE_REPLAYED);
    /* Once "a" has expired its slot is free, and "a" itself is new again. */
    EXPECT_EQ(wsd_nonce_cache_admit("viewer", "c", 1300, 1600), WSD_NONCE_FRESH);
    EXPECT_EQ(wsd_nonce_cache_admit("viewer", "b", 1350, 1650), WSD_NONCE_REPLAYED);
    // The slot that opens here is that of "b", which expired at 1400; "c" stays until 1600.
    EXPECT_EQ(wsd_nonce_cache_admit("viewer", "a", 1400, 1700), WSD_NONCE_FRESH);
    wsd_nonce_cache_reset(0);
}

/* One account that fills its room refuses only its own new tokens. */
TEST(NonceCache, EachAccountHasRoomOfItsOwn)
{
    wsd_nonce_cache_reset(3);
    for (const char *nonce : {"f1", "f2", "f3"})
        EXPECT_EQ(wsd_nonce_cache_admit("flood", nonce, 1000, 1300), WSD_NONCE_FRESH);
    EXPECT_EQ(wsd_nonce_cache_admit("flood", "f4", 1000, 1300), WSD_NONCE_CACHE_FULL);
    for (const char *account : {"admin", "op", "viewer"}) {
        EXPECT_EQ(wsd_nonce_cache_admit(account, "n1", 1000, 1300), WSD_NONCE_FRESH) << account;
        EXPECT_EQ(wsd_nonce_cache_admit(account, "n1", 1001, 1300), WSD_NONCE_REPLAYED) << account;
        // The nonce "f1" is live for "flood" at this time, yet unknown here: entries are found by
        // account and nonce together.
        EXPECT_FALSE(wsd_nonce_cache_contains(account, "f1", 1001)) << account;
    }
    /* The flood's nonces are forgotten once their window has passed. */
    EXPECT_EQ(wsd_nonce_cache_admit("flood", "f4", 1299, 1599), WSD_NONCE_CACHE_FULL);
    // All three earlier entries expire at 1300, so 1299 is refused and 1300 admitted. The refused
    // attempts left no trace of "f4", or it would now count as replayed.
    EXPECT_EQ(wsd_nonce_cache_admit("flood", "f4", 1300, 1600), WSD_NONCE_FRESH);
    EXPECT_FALSE(wsd_nonce_cache_contains("flood", "f1", 1300));
    wsd_nonce_cache_reset(0);
}

}  // namespace
