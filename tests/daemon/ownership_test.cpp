/* One account cannot take the event service from the others, on the real
 * daemon with a users file: a subscription answers only its own account (an
 * Administrator's too) and looks unknown to every other; lifetimes and
 * PullMessages waits are capped; one account holds at most its share of the
 * subscriptions limit.  Each case runs the attack next to the legitimate
 * client it used to hurt, and shows that client still served. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include <glib.h>

#include "daemon_fixture.h"

namespace {

const char kVendorNs[] = "http://www.orlan.example/2009/event";

const char kUsers[] =
    "[admin]\nPassword=admin-test-secret\nLevel=Administrator\n"
    "[alice]\nPassword=alice-test-secret\nLevel=User\n"
    "[bob]\nPassword=bob-test-secret\nLevel=User\n"
    "[carol]\nPassword=carol-test-secret\nLevel=Operator\n";

struct Account {
    const char *name;   /* NULL: anonymous */
    const char *password;
};

const Account kAlice = {"alice", "alice-test-secret"};
const Account kBob = {"bob", "bob-test-secret"};
const Account kCarol = {"carol", "carol-test-secret"};
const Account kAdmin = {"admin", "admin-test-secret"};
const Account kAnonymous = {NULL, NULL};

std::string
token(const Account &account)
{
    if (!account.name)
        return "";
    return std::string("<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                       "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><wsse:UsernameToken><wsse:Username>") +
           account.name +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordText\">" +
           account.password + "</wsse:Password></wsse:UsernameToken></wsse:Security>";
}

struct Reply {
    int status = 0;
    std::string body;
};

Reply
call(int port, const Account &account, const std::string &body, const std::string &id = "")
{
    std::string header = token(account);
    if (!id.empty())
        header += "<v:SubscriptionId xmlns:v=\"" + std::string(kVendorNs) + "\">" + id +
                  "</v:SubscriptionId>";
    Connection c("127.0.0.1", port);
    c.send(post("/onvif/services", soap12(body, header), port));
    HttpResponse response = c.read_response(30.0);
    return {response.status, response.body};
}

/* A reply with every digit made 0: two replies of the same shape differ
 * only in their times. */
std::string
shape(const Reply &reply)
{
    std::string text = std::to_string(reply.status) + " " + reply.body;
    for (char &c : text)
        if (c >= '0' && c <= '9')
            c = '0';
    return text;
}

std::string
subscription_id(const std::string &body)
{
    size_t at = body.find("SubscriptionId");
    return at == std::string::npos ? "" : between(body, ">", "<", at);
}

/* Seconds between CurrentTime and TerminationTime of a reply. */
long
granted_seconds(const std::string &body)
{
    auto seconds_of = [&](const char *element) {
        size_t at = body.find(std::string(element) + ">");
        if (at == std::string::npos)
            return -1L;
        std::string text = between(body, ">", "<", at);
        struct tm tm = {};
        if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm))
            return -1L;
        return long(timegm(&tm));
    };
    long current = seconds_of("CurrentTime"), termination = seconds_of("TerminationTime");
    return current < 0 || termination < 0 ? -1 : termination - current;
}

std::string
create_pull_point(int port, const Account &account, const char *lifetime = "PT60S", Reply *out = nullptr)
{
    Reply r = call(port, account,
                   std::string("<tev:CreatePullPointSubscription><tev:InitialTerminationTime>") +
                       lifetime + "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>");
    if (out)
        *out = r;
    return r.status == 200 ? subscription_id(r.body) : "";
}

std::string
pull_body(const char *timeout)
{
    return std::string("<tev:PullMessages><tev:Timeout>") + timeout +
           "</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>";
}

/* Raises a tamper event (not a property) through the control socket. */
bool
raise_tamper(const Daemon &daemon, const std::string &source)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = daemon.dir() + "/control.sock";
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    std::string line = "raise tnsorlan:Device/Tamper Source=" + source + " Reason=probe\n";
    bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
    char answer[256] = {};
    ssize_t n = ok ? read(fd, answer, sizeof answer - 1) : -1;
    close(fd);
    return n > 0 && std::string(answer, n).rfind("ok", 0) == 0;
}

class Ownership : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        DaemonOptions options;
        options.users = kUsers;
        daemon_ = new Daemon(options);
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        daemon_ = nullptr;
    }
    static Daemon *daemon_;
};

Daemon *Ownership::daemon_ = nullptr;

/* Each operation on the owner's pull point, from each kind of requester.
 * Another account's request, and an anonymous one, are answered exactly
 * as the same request on an id that does not exist; the owner and an
 * Administrator are served.  The owner's message stays its own (after a
 * Seek, in its replay). */
static void
every_operation_answers_other_accounts_as_for_an_unknown_id(Daemon *daemon, const char *seek_served)
{
    ASSERT_NE(daemon, nullptr);
    int port = daemon->port();
    const struct {
        const char *name;
        std::string body;
        const char *served;   /* the response element; NULL: never served */
    } operations[] = {
        {"PullMessages", pull_body("PT1S"), "PullMessagesResponse"},
        {"Renew", "<wsnt:Renew><wsnt:TerminationTime>PT120S</wsnt:TerminationTime></wsnt:Renew>",
         "RenewResponse"},
        {"SetSynchronizationPoint", "<tev:SetSynchronizationPoint/>", "SetSynchronizationPointResponse"},
        /* In reverse from the future: the newest message, the case's own, comes first. */
        {"Seek", "<tev:Seek><tev:UtcTime>2036-01-01T00:00:00Z</tev:UtcTime><tev:Reverse>true</tev:Reverse></tev:Seek>",
         seek_served},
        {"Unsubscribe", "<wsnt:Unsubscribe/>", "UnsubscribeResponse"},
    };
    const struct {
        const char *name;
        const Account *account;
        bool may_act;
    } requesters[] = {
        {"owner", &kAlice, true},
        {"other User", &kBob, false},
        {"other Operator", &kCarol, false},
        {"Administrator", &kAdmin, true},
        {"anonymous", &kAnonymous, false},
    };

    int n = 0;
    for (const auto &operation : operations) {
        for (const auto &requester : requesters) {
            std::string what = std::string(operation.name) + " by " + requester.name;
            std::string id = create_pull_point(port, kAlice);
            ASSERT_FALSE(id.empty()) << what;
            std::string source = "Case_" + std::to_string(++n);
            ASSERT_TRUE(raise_tamper(*daemon, source)) << what;

            Reply attempt = call(port, *requester.account, operation.body, id);
            Reply unknown = call(port, *requester.account, operation.body, "4000000");
            bool served = requester.may_act && operation.served;
            if (served) {
                EXPECT_EQ(attempt.status, 200) << what << "\n" << attempt.body;
                EXPECT_NE(attempt.body.find(operation.served), std::string::npos) << what;
            } else {
                EXPECT_NE(attempt.status, 200) << what << "\n" << attempt.body;
                EXPECT_EQ(shape(attempt), shape(unknown)) << what;
            }

            /* What the owner finds afterwards. */
            std::string owner_pull_source_seen;
            Reply owner = call(port, kAlice, pull_body("PT5S"), id);
            if (served && std::string(operation.name) == "Unsubscribe") {
                EXPECT_NE(owner.status, 200) << what << ": the pull point was ended";
            } else if (served && std::string(operation.name) == "PullMessages") {
                EXPECT_NE(attempt.body.find(source), std::string::npos) << what << ": it took the message";
                EXPECT_EQ(owner.status, 200) << what;
            } else {
                EXPECT_EQ(owner.status, 200) << what << "\n" << owner.body;
                EXPECT_NE(owner.body.find(source), std::string::npos)
                    << what << ": the owner's message is still the owner's";
            }
            call(port, kAlice, "<wsnt:Unsubscribe/>", id);
        }
    }
}

TEST_F(Ownership, EveryOperationAnswersOtherAccountsAsForAnUnknownId)
{
    /* Without the event store, Seek is never served. */
    every_operation_answers_other_accounts_as_for_an_unknown_id(daemon_, NULL);
}

/* The same daemon with the event store: the daemon serves Seek itself,
 * with the same owner rule. */
class OwnershipWithStore : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = g_dir_make_tmp("ownership-store-XXXXXX", NULL);
        DaemonOptions options;
        options.users = kUsers;
        options.settings["EventStorage/Enabled"] = "true";
        options.settings["EventStorage/Path"] = std::string(dir_) + "/events.db";
        daemon_ = new Daemon(options);
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        daemon_ = nullptr;
        std::string command = std::string("rm -rf '") + dir_ + "'";
        if (system(command.c_str()) != 0) {
            /* nothing more to do */
        }
        g_free(dir_);
    }
    static Daemon *daemon_;
    static char *dir_;
};

Daemon *OwnershipWithStore::daemon_ = nullptr;
char *OwnershipWithStore::dir_ = nullptr;

TEST_F(OwnershipWithStore, SeekAnswersOtherAccountsAsForAnUnknownId)
{
    every_operation_answers_other_accounts_as_for_an_unknown_id(daemon_, "SeekResponse");
}

/* Ids are small integers: a User walking through them ends nothing but its
 * own, and an Administrator may end anybody's. */
TEST_F(Ownership, UnsubscribeWalkOverIdsEndsOnlyTheWalkersOwn)
{
    ASSERT_NE(daemon_, nullptr);
    int port = daemon_->port();
    std::string admins = create_pull_point(port, kAdmin);
    std::string alices = create_pull_point(port, kAlice);
    std::string bobs = create_pull_point(port, kBob);
    ASSERT_FALSE(admins.empty() || alices.empty() || bobs.empty());

    int last = std::max({number(admins), number(alices), number(bobs)});
    int ended = 0;
    for (int id = 1; id <= last + 20; id++)
        ended += call(port, kBob, "<wsnt:Unsubscribe/>", std::to_string(id)).status == 200;
    EXPECT_EQ(ended, 1) << "bob ends his own pull point only";
    EXPECT_EQ(call(port, kAdmin, pull_body("PT0S"), admins).status, 200);
    EXPECT_EQ(call(port, kAlice, pull_body("PT0S"), alices).status, 200);

    EXPECT_EQ(call(port, kAdmin, "<wsnt:Unsubscribe/>", alices).status, 200)
        << "an Administrator may end anybody's";
    EXPECT_NE(call(port, kAlice, pull_body("PT0S"), alices).status, 200);
    call(port, kAdmin, "<wsnt:Unsubscribe/>", admins);
}

/* The longest lifetime, asked for at creation and at Renew, is cut to the
 * cap; a reasonable one is granted as asked. */
TEST_F(Ownership, LifetimesAreCutToTheLongestGranted)
{
    ASSERT_NE(daemon_, nullptr);
    int port = daemon_->port();
    const struct {
        const char *asked;
        long granted;
    } cases[] = {{"PT2147483647S", 3600}, {"P9999D", 3600}, {"2037-12-31T00:00:00Z", 3600}, {"PT90S", 90}};
    for (const auto &c : cases) {
        Reply created;
        std::string id = create_pull_point(port, kBob, c.asked, &created);
        ASSERT_FALSE(id.empty()) << c.asked << "\n" << created.body;
        EXPECT_EQ(granted_seconds(created.body), c.granted) << c.asked;

        Reply renewed = call(port, kBob,
                             std::string("<wsnt:Renew><wsnt:TerminationTime>") + c.asked +
                                 "</wsnt:TerminationTime></wsnt:Renew>",
                             id);
        ASSERT_EQ(renewed.status, 200) << c.asked << "\n" << renewed.body;
        EXPECT_EQ(granted_seconds(renewed.body), c.granted) << "Renew " << c.asked;
        call(port, kBob, "<wsnt:Unsubscribe/>", id);
    }
}

/* A PullMessages that asks to wait longer than the cap is answered at once
 * with the fault naming the longest wait; one within it waits and is served. */
TEST_F(Ownership, PullMessagesBeyondTheLongestWaitIsRefusedAtOnce)
{
    ASSERT_NE(daemon_, nullptr);
    int port = daemon_->port();
    std::string id = create_pull_point(port, kBob);
    ASSERT_FALSE(id.empty());
    for (const char *timeout : {"PT1H", "PT61S", "P1D"}) {
        Reply r = call(port, kBob, pull_body(timeout), id);
        EXPECT_NE(r.status, 200) << timeout;
        EXPECT_NE(r.body.find("PullMessagesFaultResponse"), std::string::npos) << timeout << "\n" << r.body;
        EXPECT_EQ(between(r.body, "MaxTimeout>", "<"), "PT60S") << r.body;
        EXPECT_EQ(between(r.body, "MaxMessageLimit>", "<"), "64") << r.body;
    }
    ASSERT_TRUE(raise_tamper(*daemon_, "Within_the_cap"));
    Reply served = call(port, kBob, pull_body("PT60S"), id);
    EXPECT_EQ(served.status, 200);
    EXPECT_NE(served.body.find("Within_the_cap"), std::string::npos);
    call(port, kBob, "<wsnt:Unsubscribe/>", id);
}

/* A User filling the device with subscriptions of the longest lifetime gets
 * half of the limit; the others, and an Administrator, are still served. */
TEST_F(Ownership, OneAccountHoldsAtMostHalfOfTheSubscriptionsLimit)
{
    ASSERT_NE(daemon_, nullptr);
    int port = daemon_->port();
    std::vector<std::string> bobs;
    Reply refused;
    for (int i = 0; i < 64; i++) {
        Reply r;
        std::string id = create_pull_point(port, kBob, "PT2147483647S", &r);
        if (id.empty()) {
            refused = r;
            break;
        }
        bobs.push_back(id);
    }
    EXPECT_EQ(bobs.size(), 32u) << "half of EventSubscriptionsLimit 64";
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.body.find("SubscribeCreationFailedFault"), std::string::npos) << refused.body;

    std::string alices = create_pull_point(port, kAlice);
    std::string admins = create_pull_point(port, kAdmin);
    EXPECT_FALSE(alices.empty()) << "another User is served";
    EXPECT_FALSE(admins.empty()) << "an Administrator is served";

    /* Bob ends one and may make one again. */
    ASSERT_EQ(call(port, kBob, "<wsnt:Unsubscribe/>", bobs.back()).status, 200);
    bobs.pop_back();
    std::string again = create_pull_point(port, kBob);
    EXPECT_FALSE(again.empty());
    bobs.push_back(again);

    for (const std::string &id : bobs)
        call(port, kBob, "<wsnt:Unsubscribe/>", id);
    call(port, kAlice, "<wsnt:Unsubscribe/>", alices);
    call(port, kAdmin, "<wsnt:Unsubscribe/>", admins);
}

/* The caps are settings: smaller values from the configuration file. */
TEST(OwnershipSettings, CapsComeFromTheConfiguration)
{
    DaemonOptions options;
    options.users = kUsers;
    options.settings["Events/MaxSubscriptionLifetime"] = "120";
    options.settings["Events/MaxPullTimeout"] = "5";
    options.settings["Events/AccountSubscriptionsShare"] = "10";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();

    Reply created;
    std::string first = create_pull_point(port, kBob, "PT1H", &created);
    ASSERT_FALSE(first.empty()) << created.body;
    EXPECT_EQ(granted_seconds(created.body), 120);

    Reply pulled = call(port, kBob, pull_body("PT6S"), first);
    EXPECT_EQ(between(pulled.body, "MaxTimeout>", "<"), "PT5S") << pulled.body;

    /* 10 % of 64 is 6. */
    std::vector<std::string> ids = {first};
    for (int i = 0; i < 10; i++) {
        std::string id = create_pull_point(port, kBob);
        if (id.empty())
            break;
        ids.push_back(id);
    }
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_FALSE(create_pull_point(port, kCarol).empty());
}

}  // namespace
