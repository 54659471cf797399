/* The access check on real requests over loopback: WS-Security
 * UsernameToken (digest and text), HTTP digest through gSOAP's httpda on
 * both ends, anonymous requests, replays, Created windows and forms, user
 * levels, the factory state without users, and what goes back on the wire. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <openssl/evp.h>

#include <vector>

#include "httpda.h"
#include "loopback.h"
#include "wsseapi.h"

namespace {

// One account for each level above anonymous. The tests repeat these names and passwords
// literally, so a change here has to be made there too.
const char *const users_text =
    "[admin]\nPassword=admin-pw\nLevel=Administrator\n"
    "[op]\nPassword=op-pw\nLevel=Operator\n"
    "[viewer]\nPassword=viewer-pw\nLevel=User\n";

/* A dateTime text of @t in the zone @offset_minutes east of UTC. */
std::string
date_time_text(time_t t, int offset_minutes, const char *fraction = "")
{
    // Shifting the time first lets gmtime_r yield the wall clock of the zone. With -330 minutes,
    // 12:00:00 UTC is written as 06:30:00-05:30, which is still the same instant.
    time_t local = t + offset_minutes * 60;
    struct tm tm;
    gmtime_r(&local, &tm);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string result = std::string(text) + fraction;
    if (offset_minutes == 0)
        return result + "Z";
    // The sign is printed separately, so the division works on the magnitude: -330 becomes 330 and
    // then "-05:30". Dividing the negative value would put a minus on hours and minutes alike.
    int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    snprintf(text, sizeof text, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60,
             magnitude % 60);
    return result + text;
}

/* A PasswordDigest token built by hand in @soap's header, so that Created
 * can take any form and the same token can be sent again. */
void
add_hand_made_digest_token(struct soap *soap, const char *user, const char *password,
                           const std::string &created, const std::string &nonce_bytes,
                           bool with_nonce = true, bool with_created = true)
{
    // The plugin call builds the security header, the token and its Password element. The
    // placeholder text never leaves, as both the value and the type of that element are replaced
    // below.
    soap_wsse_add_UsernameTokenText(soap, NULL, user, "placeholder");
    struct _wsse__UsernameToken *token = soap_wsse_UsernameToken(soap, NULL);
    // The order nonce, Created, password is fixed by the UsernameToken profile. The raw nonce
    // bytes go into the hash, while the header carries them in Base64.
    std::string input = nonce_bytes + created + password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    ASSERT_TRUE(EVP_Digest(input.data(), input.size(), digest, &digest_length, EVP_sha1(), NULL));
    g_autofree char *digest_text = g_base64_encode(digest, digest_length);
    g_autofree char *nonce_text =
        g_base64_encode(reinterpret_cast<const guchar *>(nonce_bytes.data()), nonce_bytes.size());
    // Copied into the context's memory, because the encoded strings are freed when this function
    // returns but the token is sent later.
    token->Password->__item = soap_strdup(soap, digest_text);
    token->Password->Type = soap_strdup(soap, wsse_PasswordDigestURI);
    // The flags only leave elements out of the token. The digest above covers both values in any
    // case.
    if (with_nonce) {
        token->Nonce = soap_new_wsse__EncodedString(soap);
        token->Nonce->__item = soap_strdup(soap, nonce_text);
        token->Nonce->EncodingType = soap_strdup(soap, wsse_Base64BinaryURI);
    }
    token->wsu__Created = with_created ? soap_strdup(soap, created.c_str()) : NULL;
}

// One entry of 1 or 0 per tag, in the order asked. The challenge flag stays false when nothing was
// refused, since the server puts that question only after a refusal.
struct Outcome {
    std::vector<int> allowed;
    bool challenge = false;
};

// A client and a server of its own for each test, over access settings and a nonce cache that the
// whole process shares. SetUp and TearDown therefore put the shared state back, or one test's
// users and nonces would reach the next.
struct AccessCheck : ::testing::Test {
    std::string dir = temp_dir("wsd-access-XXXXXX");
    std::string users_path = dir + "/users.conf";
    LoopbackServer server;
    struct soap *client = loopback_client_new();

    void SetUp() override
    {
        ASSERT_TRUE(g_file_set_contents(users_path.c_str(), users_text, -1, NULL));
        g_chmod(users_path.c_str(), 0600);
        // Comes after the file is written, because configuring reads it and fails if it is
        // missing.
        configure(TRUE, FALSE, 0);
        wsd_nonce_cache_reset(0);
    }
    void TearDown() override
    {
        loopback_client_free(client);
        wsd_access_configure(NULL, NULL);
        g_unlink(users_path.c_str());
        g_rmdir(dir.c_str());
    }

    // A window of 0 does not mean zero seconds: with it a Created time 200 seconds off is still
    // accepted and one 600 seconds off is not. Without users the path is NULL, which is the
    // factory state.
    void configure(gboolean with_users, gboolean allow_anonymous, int window)
    {
        wsd_access_settings settings = {with_users ? users_path.c_str() : NULL, allow_anonymous, window};
        g_autoptr(GError) error = NULL;
        ASSERT_TRUE(wsd_access_configure(&settings, &error)) << error->message;
    }

    /* Sends one request carrying whatever the client's header and HTTP
     * credentials hold; the server checks each tag in turn, as operations
     * of that request would, and after a refusal asks whether to
     * challenge.  With @answer_challenge a wanted challenge is answered
     * with HTTP 401. */
    Outcome check(std::vector<const char *> tags, bool answer_challenge = false,
                  int *call_result = nullptr)
    {
        Outcome outcome;
        // The handler fills the outcome through a reference while the client waits for its reply,
        // so the outcome may be read only after the join below.
        server.serve(1, [&](struct soap *soap) {
            bool refused = false;
            for (const char *tag : tags) {
                int allowed = wssecurity_uh_allowed_access(soap, tag) ? 1 : 0;
                outcome.allowed.push_back(allowed);
                // One refusal is enough and is never taken back by a later tag that is allowed.
                refused |= !allowed;
            }
            if (refused)
                outcome.challenge = wsd_access_wants_http_challenge(soap);
            // A refusal alone still ends in SOAP_OK, so it shows in the outcome and not in the
            // result of the call. A 401 needs a refusal, a wanted challenge and a test that asked
            // for it.
            return refused && outcome.challenge && answer_challenge ? 401 : SOAP_OK;
        });
        int result = loopback_call(client, server.url());
        server.join();
        // A caller that passes no result pointer thereby also asserts that the call succeeded.
        // With challenges switched on, this proves that no 401 was sent.
        if (call_result)
            *call_result = result;
        else
            EXPECT_EQ(result, SOAP_OK) << "SOAP error " << client->error;
        return outcome;
    }

    void add_digest_token(const char *user, const char *password, const std::string &created,
                          const std::string &nonce_bytes, bool with_nonce = true, bool with_created = true)
    {
        add_hand_made_digest_token(client, user, password, created, nonce_bytes, with_nonce, with_created);
    }

    std::string fresh_nonce()
    {
        // The counter is shared by all tests in the process and keeps nonces apart even when two
        // are made within the same microsecond.
        static int counter;
        return "nonce-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
               std::to_string(g_get_real_time());
    }
};

TEST_F(AccessCheck, NoCredentialsIsAnonymous)
{
    Outcome outcome = check({"tds:GetSystemDateAndTime", "tev:GetServiceCapabilities", "tds:GetServices",
                             "tev:PullMessages", "wsnt:Subscribe", "tds:GetDeviceInformation"});
    EXPECT_EQ(outcome.allowed, (std::vector<int>{1, 1, 1, 0, 0, 0}));
    EXPECT_TRUE(outcome.challenge);
}

// The tags are chosen to tell the levels apart: tds:GetSystemLog separates operator from user, and
// tds:SetScopes separates administrator from operator.
TEST_F(AccessCheck, DigestTokenGivesTheUsersLevel)
{
    const struct {
        const char *user;
        const char *password;
        std::vector<int> allowed;
    } cases[] = {
        {"viewer", "viewer-pw", {1, 1, 1, 0, 0, 0}},
        {"op", "op-pw", {1, 1, 1, 1, 0, 0}},
        {"admin", "admin-pw", {1, 1, 1, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        // The plugin puts a new random nonce and the current time into each token, so no round
        // counts as a replay of an earlier one.
        soap_wsse_add_UsernameTokenDigest(client, NULL, c.user, c.password);
        Outcome outcome = check({"tev:PullMessages", "tds:GetDeviceInformation", "wsnt:Renew",
                                 "tds:GetSystemLog", "tds:SetScopes", "tds:SystemReboot"});
        EXPECT_EQ(outcome.allowed, c.allowed) << c.user;
        EXPECT_FALSE(outcome.challenge) << c.user << ": authenticated, only the level is too low";
    }
}

TEST_F(AccessCheck, WrongPasswordOrUnknownUserIsRefusedWithoutLeakingIt)
{
    log_capture_take();
    soap_wsse_add_UsernameTokenDigest(client, NULL, "admin", "not-the-password");
    Outcome outcome = check({"tev:GetServiceCapabilities", "tev:PullMessages"});
    // A failed token does not close the operations that need no credentials; the request is merely
    // left without any user's rights.
    EXPECT_EQ(outcome.allowed, (std::vector<int>{1, 0}));
    EXPECT_FALSE(outcome.challenge) << "a WS-Security client is answered with the fault";

    // The password is a valid one, but it belongs to another account, so it must not help an
    // unknown name.
    soap_wsse_add_UsernameTokenDigest(client, NULL, "nobody", "admin-pw");
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));

    std::string log = log_capture_take();
    EXPECT_NE(log.find("admin"), std::string::npos);
    EXPECT_NE(log.find("nobody"), std::string::npos);
    for (const char *secret : {"not-the-password", "admin-pw", "op-pw", "viewer-pw"})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a password reached the log";
}

TEST_F(AccessCheck, ReplayedTokenIsRefused)
{
    std::string created = date_time_text(time(NULL), 0);
    std::string nonce = fresh_nonce();
    add_digest_token("viewer", "viewer-pw", created, nonce);
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{1}));
    // The token is built anew from the same values because the reply replaces the client's header
    // and brings no security element back.
    add_digest_token("viewer", "viewer-pw", created, nonce);
    log_capture_take();
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));
    EXPECT_NE(log_capture_take().find("nonce already used"), std::string::npos);
    /* The same nonce under a new Created is a new digest, still a replay. */
    add_digest_token("viewer", "viewer-pw", date_time_text(time(NULL) - 1, 0), nonce);
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));
}

/* The same token reaching several worker threads at once: one wins. */
TEST_F(AccessCheck, ConcurrentReplaysAdmitOne)
{
    // No network here: each context gets the token straight into its header, as if it had been
    // received, so the threads meet in the access check itself.
    const int n = 8;
    std::string created = date_time_text(time(NULL), 0);
    std::string nonce = fresh_nonce();
    std::vector<struct soap *> contexts;
    for (int i = 0; i < n; i++) {
        struct soap *soap = soap_new();
        wsd_access_prepare_context(soap);
        add_hand_made_digest_token(soap, "viewer", "viewer-pw", created, nonce);
        contexts.push_back(soap);
    }
    // Sized beforehand so that each thread writes only its own element and needs no lock. With
    // bool elements the vector would pack them into shared words, and neighbouring writes would
    // race.
    std::vector<int> allowed(n);
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop moves on while the threads run.
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i]() {
            allowed[i] = wssecurity_uh_allowed_access(contexts[i], "tev:PullMessages") ? 1 : 0;
        });
    for (auto &thread : threads)
        thread.join();
    int admitted = 0;
    for (int a : allowed)
        admitted += a;
    // Which thread wins is left open, so only the sum is compared.
    EXPECT_EQ(admitted, 1);
    for (struct soap *soap : contexts) {
        // The order matters to gSOAP: first the C++ objects, then the remaining data, then the
        // context that owned both.
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
}

// A request may be checked several times, and its token must count as used only once. Without
// that, the second check would find the nonce stored by the first and refuse it. The refused
// tds:SetScopes in between does not spoil the tag after it.
TEST_F(AccessCheck, OneRequestCheckedTwiceIsNoReplay)
{
    soap_wsse_add_UsernameTokenDigest(client, NULL, "viewer", "viewer-pw");
    EXPECT_EQ(check({"tev:PullMessages", "tev:PullMessages", "tds:SetScopes", "wsnt:Renew"}).allowed,
              (std::vector<int>{1, 1, 0, 1}));
}

TEST_F(AccessCheck, CreatedMustLieInTheWindow)
{
    // The offsets keep well clear of the limits, so a slow run cannot tip a case over. With a
    // window of 60, for instance, 30 seconds pass and 120 fail, in the past as in the future.
    const struct {
        int window;
        int offset;   /* Created = now + offset */
        int allowed;
    } cases[] = {
        {0, -200, 1},  {0, 200, 1},   {0, -600, 0}, {0, 600, 0},  {0, -86400, 0},
        {60, -30, 1},  {60, 30, 1},   {60, -120, 0}, {60, 120, 0},
        {3600, -1200, 0},   /* gSOAP's own check bounds every window at 300 s */
    };
    for (const auto &c : cases) {
        configure(TRUE, FALSE, c.window);
        // A new nonce for each case leaves Created as the only possible reason for a refusal.
        add_digest_token("viewer", "viewer-pw", date_time_text(time(NULL) + c.offset, 0), fresh_nonce());
        EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{c.allowed}))
            << "window " << c.window << ", Created now" << (c.offset < 0 ? "" : "+") << c.offset;
    }
}

TEST_F(AccessCheck, CreatedInEveryZoneForm)
{
    const struct {
        int offset_minutes;
        const char *fraction;
        bool drop_zone;
        int allowed;
    } cases[] = {
        {0, "", false, 1},        {60, "", false, 1},      {-330, "", false, 1},
        {0, ".123", false, 1},    {120, ".5", false, 1},   {840, "", false, 1},
        {0, "", true, 0},         /* no zone: no fixed instant */
    };
    for (const auto &c : cases) {
        std::string created = date_time_text(time(NULL), c.offset_minutes, c.fraction);
        // Zone-less cases have offset 0, so the last character is the "Z".
        if (c.drop_zone)
            created.pop_back();
        // The plain UTC case is rewritten with a numeric zone, ending in "+00:00" instead of "Z".
        // The "Z" form is still covered by the case with the fraction ".123".
        if (c.offset_minutes == 0 && !c.drop_zone && *c.fraction == '\0')
            created.replace(created.size() - 1, 1, "+00:00");
        add_digest_token("viewer", "viewer-pw", created, fresh_nonce());
        EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{c.allowed})) << created;
    }
}

TEST_F(AccessCheck, DigestNeedsNonceAndCreated)
{
    std::string created = date_time_text(time(NULL), 0);
    add_digest_token("viewer", "viewer-pw", created, fresh_nonce(), false, true);
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));
    add_digest_token("viewer", "viewer-pw", created, fresh_nonce(), true, false);
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));
    // Here the digest is correct for the text that is sent, so the refusal comes from a Created
    // that is no dateTime.
    add_digest_token("viewer", "viewer-pw", "yesterday", fresh_nonce());
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));
}

TEST_F(AccessCheck, PasswordText)
{
    soap_wsse_add_UsernameTokenText(client, NULL, "op", "op-pw");
    EXPECT_EQ(check({"tev:PullMessages", "tds:SetScopes"}).allowed, (std::vector<int>{1, 0}));
    // The comparison is exact: one trailing space is enough to fail, and so is an empty password.
    soap_wsse_add_UsernameTokenText(client, NULL, "op", "op-pw ");
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));
    soap_wsse_add_UsernameTokenText(client, NULL, "op", "");
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));
}

// Differs from a wrong password under a real name, where no challenge is wanted. With an empty
// name the token is treated as absent.
TEST_F(AccessCheck, EmptyUserNameCountsAsNoCredentials)
{
    soap_wsse_add_UsernameTokenText(client, NULL, "", "whatever");
    Outcome outcome = check({"tds:GetSystemDateAndTime", "tev:PullMessages"});
    EXPECT_EQ(outcome.allowed, (std::vector<int>{1, 0}));
    EXPECT_TRUE(outcome.challenge) << "an anonymous request is asked for credentials";
}

TEST_F(AccessCheck, ReplyCarriesNoTokenBack)
{
    soap_wsse_add_UsernameTokenText(client, NULL, "viewer", "viewer-pw");
    soap_header(client);
    // Something harmless has to travel in the header too, to show that the reply keeps the header
    // and loses only the security element, which would otherwise carry the password back in plain
    // text.
    client->header->wsa5__MessageID = soap_strdup(client, "urn:uuid:77");
    check({"tev:PullMessages"});
    ASSERT_NE(client->header, nullptr) << "the request header came back as the handler left it";
    EXPECT_STREQ(client->header->wsa5__MessageID, "urn:uuid:77");
    EXPECT_EQ(client->header->wsse__Security, nullptr);
}

TEST_F(AccessCheck, FactoryStateWithoutUsers)
{
    // Closed factory state: the token names an account that the users file holds, but no users are
    // loaded to check it against.
    configure(FALSE, FALSE, 0);
    soap_wsse_add_UsernameTokenDigest(client, NULL, "admin", "admin-pw");
    Outcome outcome = check({"tds:GetSystemDateAndTime", "tev:PullMessages", "tds:SetScopes"});
    EXPECT_EQ(outcome.allowed, (std::vector<int>{1, 0, 0}));
    EXPECT_FALSE(outcome.challenge) << "without users no credentials can succeed";

    // Open factory state: without any credentials even the reboot is allowed.
    configure(FALSE, TRUE, 0);
    EXPECT_EQ(check({"tev:PullMessages", "tds:SetScopes", "tds:SystemReboot"}).allowed,
              (std::vector<int>{1, 1, 1}));

    /* allow_anonymous opens nothing once users exist. */
    configure(TRUE, TRUE, 0);
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));
}

TEST_F(AccessCheck, HttpDigestChallengeAndAnswer)
{
    int result = 0;
    Outcome first = check({"tev:PullMessages"}, true, &result);
    EXPECT_EQ(first.allowed, (std::vector<int>{0}));
    EXPECT_TRUE(first.challenge);
    ASSERT_EQ(result, 401);
    // Must stop the test here, because the realm is used as a string from the next line on.
    ASSERT_NE(client->authrealm, nullptr) << "no digest challenge in the 401";
    EXPECT_STREQ(client->authrealm, WSD_ACCESS_REALM);

    struct http_da_info info;
    // The client takes its realm and nonce from the 401, which is why an unauthenticated request
    // has to come first. The saved info allows the same answer to be restored for later calls.
    http_da_save(client, &info, client->authrealm, "viewer", "viewer-pw");
    Outcome second = check({"tev:PullMessages", "tds:GetDeviceInformation", "tds:SetScopes"}, true);
    EXPECT_EQ(second.allowed, (std::vector<int>{1, 1, 0}));
    EXPECT_FALSE(second.challenge) << "authenticated: a new challenge would only repeat";
    http_da_release(client, &info);
}

TEST_F(AccessCheck, UnansweredDigestChallengesAreBoundedAndAnsweredOnesKept)
{
    // A client that authenticates by digest and keeps its nonce.
    int result = 0;
    check({"tev:PullMessages"}, true, &result);
    ASSERT_EQ(result, 401);
    struct http_da_info info;
    http_da_save(client, &info, client->authrealm, "viewer", "viewer-pw");
    EXPECT_EQ(check({"tev:PullMessages"}, true).allowed, (std::vector<int>{1}));

    // Many more challenges than are kept, none answered.
    struct soap *flooder = loopback_client_new();
    for (int i = 0; i < WSD_DIGEST_UNANSWERED_MAX + 300; i++) {
        server.serve(1, [&](struct soap *soap) {
            return !wssecurity_uh_allowed_access(soap, "tev:PullMessages") &&
                           wsd_access_wants_http_challenge(soap)
                       ? 401
                       : SOAP_OK;
        });
        ASSERT_EQ(loopback_call(flooder, server.url()), 401);
        server.join();
    }
    loopback_client_free(flooder);
    // The answered session may stand beside the unanswered ones, so the bound lies slightly above
    // their maximum. With 300 challenges beyond that maximum, keeping all of them would clearly
    // exceed it.
    EXPECT_LE(wsd_http_digest_session_count(), static_cast<size_t>(WSD_DIGEST_UNANSWERED_MAX) + 2);

    // The client that answered still gets in on its nonce, unchallenged.
    http_da_restore(client, &info);
    Outcome again = check({"tev:PullMessages"}, true);
    EXPECT_EQ(again.allowed, (std::vector<int>{1}));
    EXPECT_FALSE(again.challenge);
    http_da_release(client, &info);
}

// Unlike a failed token, a failed HTTP digest leads to another challenge, since HTTP is where this
// client can try again.
TEST_F(AccessCheck, HttpDigestWrongPasswordIsChallengedAgain)
{
    int result = 0;
    check({"tev:PullMessages"}, true, &result);
    ASSERT_EQ(result, 401);
    struct http_da_info info;
    http_da_save(client, &info, client->authrealm, "viewer", "not-viewer-pw");
    log_capture_take();
    Outcome outcome = check({"tev:PullMessages"}, true, &result);
    EXPECT_EQ(outcome.allowed, (std::vector<int>{0}));
    EXPECT_TRUE(outcome.challenge);
    EXPECT_EQ(result, 401);
    EXPECT_EQ(log_capture_take().find("not-viewer-pw"), std::string::npos);
    http_da_release(client, &info);
}

TEST_F(AccessCheck, HttpBasicIsNotAccepted)
{
    // User and password set directly on the context make gSOAP send basic authentication. The
    // credentials are correct, so only the scheme can be the reason for the refusal.
    client->userid = "admin";
    client->passwd = "admin-pw";
    Outcome outcome = check({"tev:PullMessages"});
    EXPECT_EQ(outcome.allowed, (std::vector<int>{0}));
    EXPECT_TRUE(outcome.challenge) << "a basic client is asked for digest";
}

TEST_F(AccessCheck, TokenAndHttpDigestTogetherGiveTheLowerLevel)
{
    int result = 0;
    check({"tev:PullMessages"}, true, &result);
    ASSERT_EQ(result, 401);
    struct http_da_info info;
    http_da_save(client, &info, client->authrealm, "admin", "admin-pw");
    soap_wsse_add_UsernameTokenDigest(client, NULL, "viewer", "viewer-pw");
    // Both proofs are valid, and the viewer's level decides: tds:SetScopes is refused although the
    // digest is the administrator's.
    EXPECT_EQ(check({"tev:PullMessages", "tds:SetScopes"}).allowed, (std::vector<int>{1, 0}));

    soap_wsse_add_UsernameTokenDigest(client, NULL, "admin", "wrong");
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}))
        << "a failed token is not rescued by a good digest";
    http_da_release(client, &info);
}

}  // namespace

/* The same HTTP digest Authorization, with and without users: without
 * users nobody can authenticate and the header is not even read; with
 * users it is parsed and checked as always. */
TEST_F(AccessCheck, HttpDigestIsReadOnlyWhenUsersAreConfigured)
{
    // The challenge is fetched while SetUp's users are in force. Its nonce then serves all cases,
    // so the digest session has to outlast the reconfigurations between them.
    int result = 0;
    check({"tev:PullMessages"}, true, &result);
    ASSERT_EQ(result, 401);
    struct http_da_info info;
    http_da_save(client, &info, client->authrealm, "viewer", "viewer-pw");

    struct Case {
        gboolean with_users;
        gboolean allow_anonymous;
        std::vector<int> allowed; /* tev:PullMessages, tds:SetScopes */
        const char *userid;       /* as the server's request parser left it */
    } cases[] = {
        {TRUE, FALSE, {1, 0}, "viewer"},
        {FALSE, FALSE, {0, 0}, nullptr},
        {FALSE, TRUE, {1, 1}, nullptr},
        {TRUE, TRUE, {1, 0}, "viewer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.with_users ? "users" : "no users") +
                     (c.allow_anonymous ? ", anonymous allowed" : ""));
        configure(c.with_users, c.allow_anonymous, 0);
        std::string userid = "(none)";
        bool realm = false;
        Outcome outcome;
        server.serve(1, [&](struct soap *soap) {
            // Read before the access check, to show what parsing alone left behind, and copied
            // because the context's strings do not outlive the request. The "(none)" avoids
            // building a string from NULL.
            userid = soap->userid ? soap->userid : "(none)";
            realm = soap->authrealm != nullptr;
            outcome.allowed.push_back(wssecurity_uh_allowed_access(soap, "tev:PullMessages") ? 1 : 0);
            outcome.allowed.push_back(wssecurity_uh_allowed_access(soap, "tds:SetScopes") ? 1 : 0);
            return SOAP_OK;
        });
        http_da_restore(client, &info); /* a call uses up the client's credentials */
        EXPECT_EQ(loopback_call(client, server.url()), SOAP_OK);
        server.join();
        EXPECT_EQ(outcome.allowed, c.allowed);
        EXPECT_EQ(userid, c.userid ? c.userid : "(none)");
        EXPECT_EQ(realm, c.userid != nullptr);
    }
    http_da_release(client, &info);
}

/* One account sending tokens as fast as it can fills only its own room in
 * the nonce cache: its new tokens are refused until their Created leaves
 * the window, while every other account's tokens, and its own replays, are
 * judged as always. */
TEST_F(AccessCheck, TokenFloodOfOneAccountRefusesOnlyItsOwnNewTokens)
{
    wsd_nonce_cache_reset(4);
    // Four slots and a window of three seconds let the test reach both a full cache and the expiry
    // quickly.
    configure(TRUE, FALSE, 3);
    std::string created, first;
    for (int i = 0; i < 4; i++) {
        std::string nonce = fresh_nonce();
        // The first token's values are kept, to be sent again after the cache is full.
        if (i == 0) {
            created = date_time_text(time(NULL), 0);
            first = nonce;
        }
        add_digest_token("viewer", "viewer-pw", i == 0 ? created : date_time_text(time(NULL), 0), nonce);
        ASSERT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{1})) << i;
    }
    /* A replay of the flood's first token is still a replay. */
    log_capture_take();
    add_digest_token("viewer", "viewer-pw", created, first);
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0}));
    std::string replay_log = log_capture_take();
    // Two reasons are accepted: on a slow machine the first Created may already have left the
    // short window, and the token is then refused for its age before the nonce matters.
    EXPECT_TRUE(replay_log.find("nonce already used") != std::string::npos ||
                replay_log.find("Created is too old") != std::string::npos) << replay_log;

    add_digest_token("viewer", "viewer-pw", date_time_text(time(NULL), 0), fresh_nonce());
    EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{0})) << "the flood's next token";
    EXPECT_NE(log_capture_take().find("too many recent tokens"), std::string::npos);

    /* The accounts next to it are served. */
    for (auto [user, password] : {std::pair{"op", "op-pw"}, std::pair{"admin", "admin-pw"}}) {
        // Four tokens are exactly one account's room, so each account here can use all of its own
        // although the viewer's is full.
        for (int i = 0; i < 4; i++) {
            add_digest_token(user, password, date_time_text(time(NULL), 0), fresh_nonce());
            EXPECT_EQ(check({"tev:PullMessages"}).allowed, (std::vector<int>{1})) << user << " " << i;
        }
    }
    /* Once the flood's Created times have left the window their nonces are
     * forgotten and the account is served again. */
    gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    bool served = false;
    // Polls with a new token each time instead of sleeping for a fixed span. Refused tokens take
    // no slot, so the attempts do not delay the recovery, and the deadline ends the loop if it
    // never comes.
    while (!served && g_get_monotonic_time() < deadline) {
        add_digest_token("viewer", "viewer-pw", date_time_text(time(NULL), 0), fresh_nonce());
        served = check({"tev:PullMessages"}).allowed == std::vector<int>{1};
        if (!served)
            g_usleep(200 * 1000);
    }
    EXPECT_TRUE(served);
    wsd_nonce_cache_reset(0);
}

/* What the services learn of the requester: the account that
 * authenticated, and whether it holds every right. */
TEST_F(AccessCheck, RequesterIsTheAccountThatAuthenticated)
{
    // With two proofs the account reported is the one with the lower level. In the open factory
    // state nobody has authenticated, so the name is empty although every right is held.
    struct Case {
        const char *name;
        gboolean with_users;
        gboolean allow_anonymous;
        const char *token_user;      /* NULL: no token */
        const char *token_password;
        const char *digest_user;     /* NULL: no HTTP digest */
        const char *digest_password;
        const char *account;
        int is_administrator;
    } cases[] = {
        {"nobody", TRUE, FALSE, NULL, NULL, NULL, NULL, "", 0},
        {"user token", TRUE, FALSE, "viewer", "viewer-pw", NULL, NULL, "viewer", 0},
        {"operator token", TRUE, FALSE, "op", "op-pw", NULL, NULL, "op", 0},
        {"administrator token", TRUE, FALSE, "admin", "admin-pw", NULL, NULL, "admin", 1},
        {"wrong password", TRUE, FALSE, "admin", "wrong", NULL, NULL, "", 0},
        {"operator digest", TRUE, FALSE, NULL, NULL, "op", "op-pw", "op", 0},
        {"administrator digest", TRUE, FALSE, NULL, NULL, "admin", "admin-pw", "admin", 1},
        {"token and digest", TRUE, FALSE, "viewer", "viewer-pw", "admin", "admin-pw", "viewer", 0},
        {"open factory state", FALSE, TRUE, NULL, NULL, NULL, NULL, "", 1},
        {"closed factory state", FALSE, FALSE, NULL, NULL, NULL, NULL, "", 0},
    };
    for (const auto &c : cases) {
        configure(c.with_users, c.allow_anonymous, 0);
        struct http_da_info info;
        // The digest info is filled only in rows with a digest user, and it is released further
        // down under the same condition.
        if (c.digest_user) {
            int result = 0;
            check({"tev:PullMessages"}, true, &result);
            ASSERT_EQ(result, 401) << c.name;
            http_da_save(client, &info, client->authrealm, c.digest_user, c.digest_password);
        }
        if (c.token_user)
            soap_wsse_add_UsernameTokenDigest(client, NULL, c.token_user, c.token_password);
        // Neither start value is an expected result, so a handler that never ran cannot pass for
        // one.
        std::string account = "(unset)";
        int is_administrator = -1;
        server.serve(1, [&](struct soap *soap) {
            // The verdict is not needed, only the authentication that goes with it, before the
            // requester is asked for.
            wssecurity_uh_allowed_access(soap, "tev:PullMessages");
            const char *text = NULL;
            wsd_get_requester(soap, &text, &is_administrator);
            account = text ? text : "(null)";
            return SOAP_OK;
        });
        EXPECT_EQ(loopback_call(client, server.url()), SOAP_OK) << c.name;
        server.join();
        EXPECT_EQ(account, c.account) << c.name;
        EXPECT_EQ(is_administrator, c.is_administrator) << c.name;
        if (c.digest_user)
            http_da_release(client, &info);
        // Clears the token so that the next row, which may want a digest alone or nothing, starts
        // without one.
        soap_wsse_delete_Security(client);
    }

    /* The daemon's own context (its Unsubscribe at the stop). */
    struct soap *own = soap_new();
    // The last row left the closed factory state in force, where a request without credentials has
    // no administrator rights. The 1 below can therefore come only from this call.
    wsd_access_trust_context(own);
    int is_administrator = 0;
    // The account pointer may be NULL when only the flag is wanted.
    wsd_get_requester(own, NULL, &is_administrator);
    EXPECT_EQ(is_administrator, 1);
    soap_free(own);
}
