/* Every operation of the device and event services against every kind of
 * requester, on the real daemon with a users file: anonymous, each user
 * level, a wrong password and a replayed nonce.  Each operation is tied to
 * its access class here, written out by hand: an operation whose access
 * check went missing, or moved to another class, answers where this table
 * expects a refusal (or the other way round).
 *
 * Refusals: a requester without credentials gets the HTTP digest challenge
 * (401); credentials that do not hold get the ter:NotAuthorized sender
 * fault.  PRE_AUTH operations answer everyone, whatever credentials came. */
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <string>

#include "daemon_fixture.h"

namespace {

const char kVendorNs[] = "http://www.orlan.example/2009/event";

const char kUsers[] = "[admin]\nPassword=admin-table-secret\nLevel=Administrator\n"
                      "[olga]\nPassword=olga-table-secret\nLevel=Operator\n"
                      "[ulrich]\nPassword=ulrich-table-secret\nLevel=User\n";

enum class Requester { Anonymous, User, Operator, Administrator, WrongPassword, ReplayedNonce };

const Requester kRequesters[] = {Requester::Anonymous,     Requester::User,
                                 Requester::Operator,      Requester::Administrator,
                                 Requester::WrongPassword, Requester::ReplayedNonce};

const char *
requester_name(Requester r)
{
    switch (r) {
    case Requester::Anonymous: return "anonymous";
    case Requester::User: return "User";
    case Requester::Operator: return "Operator";
    case Requester::Administrator: return "Administrator";
    case Requester::WrongPassword: return "wrong password";
    case Requester::ReplayedNonce: return "replayed nonce";
    }
    return "?";
}

/* The access classes the operations below fall in, and who each admits. */
enum class Access { PreAuth, ReadSystem, ReadMedia };

bool
admits(Access access, Requester r)
{
    if (access == Access::PreAuth)
        return true;
    /* READ_SYSTEM and READ_MEDIA: every user level, nobody else. */
    return r == Requester::User || r == Requester::Operator || r == Requester::Administrator;
}

/* A PasswordDigest UsernameToken: Base64(SHA-1(nonce + created + password)). */
std::string
digest_token(const char *user, const char *password)
{
    guint8 nonce[16];
    for (guint8 &b : nonce)
        b = static_cast<guint8>(g_random_int_range(0, 256));
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    g_autofree char *created = g_date_time_format(now, "%Y-%m-%dT%H:%M:%SZ");

    g_autoptr(GChecksum) sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, nonce, sizeof nonce);
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(created), strlen(created));
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(password), strlen(password));
    guint8 digest[20];
    gsize digest_length = sizeof digest;
    g_checksum_get_digest(sha1, digest, &digest_length);
    g_autofree char *digest_text = g_base64_encode(digest, digest_length);
    g_autofree char *nonce_text = g_base64_encode(nonce, sizeof nonce);

    return std::string("<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                       "oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
                       "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
                       "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken>"
                       "<wsse:Username>") +
           user +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           digest_text +
           "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           nonce_text + "</wsse:Nonce><wsu:Created>" + created +
           "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

struct Operation {
    const char *name;
    const char *path;
    Access access;
    std::string body;        /* SUBSCRIPTION-less request body */
    bool needs_subscription; /* sent with the SubscriptionId of a fresh pull point */
    const char *answer;      /* what the body of an answer holds */
};

std::string
subscribe_body()
{
    return "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>http://127.0.0.1:9/consumer"
           "</wsa:Address></wsnt:ConsumerReference>"
           "<wsnt:InitialTerminationTime>PT60S</wsnt:InitialTerminationTime></wsnt:Subscribe>";
}

const char kDevice[] = "/onvif/device_service";
const char kEvents[] = "/onvif/services";

const Operation kOperations[] = {
    {"GetSystemDateAndTime", kDevice, Access::PreAuth, "<tds:GetSystemDateAndTime/>", false,
     "GetSystemDateAndTimeResponse"},
    {"GetCapabilities", kDevice, Access::PreAuth, "<tds:GetCapabilities/>", false,
     "GetCapabilitiesResponse"},
    {"GetServices", kDevice, Access::PreAuth,
     "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>",
     false, "GetServicesResponse"},
    {"GetDeviceInformation", kDevice, Access::ReadSystem, "<tds:GetDeviceInformation/>", false,
     "GetDeviceInformationResponse"},
    {"GetScopes", kDevice, Access::ReadSystem, "<tds:GetScopes/>", false, "GetScopesResponse"},
    {"GetServiceCapabilities", kEvents, Access::PreAuth, "<tev:GetServiceCapabilities/>", false,
     "GetServiceCapabilitiesResponse"},
    {"GetEventProperties", kEvents, Access::ReadMedia, "<tev:GetEventProperties/>", false,
     "GetEventPropertiesResponse"},
    {"CreatePullPointSubscription", kEvents, Access::ReadMedia,
     "<tev:CreatePullPointSubscription/>", false, "CreatePullPointSubscriptionResponse"},
    {"PullMessages", kEvents, Access::ReadMedia,
     "<tev:PullMessages><tev:Timeout>PT0S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit>"
     "</tev:PullMessages>",
     true, "PullMessagesResponse"},
    /* A pull that may wait is read on the front and served on a worker:
     * its token is checked, and its nonce counted, once. */
    {"WaitingPullMessages", kEvents, Access::ReadMedia,
     "<tev:PullMessages><tev:Timeout>PT1S</tev:Timeout><tev:MessageLimit>1</tev:MessageLimit>"
     "</tev:PullMessages>",
     true, "PullMessagesResponse"},
    {"SetSynchronizationPoint", kEvents, Access::ReadMedia, "<tev:SetSynchronizationPoint/>",
     true, "SetSynchronizationPointResponse"},
    /* The device keeps no history: an admitted Seek is answered with
     * ActionNotSupported, never with NotAuthorized. */
    {"Seek", kEvents, Access::ReadMedia,
     "<tev:Seek><tev:UtcTime>2026-01-01T00:00:00Z</tev:UtcTime></tev:Seek>", false,
     "ActionNotSupported"},
    {"Subscribe", kEvents, Access::ReadMedia, subscribe_body(), false, "SubscribeResponse"},
    {"GetCurrentMessage", kEvents, Access::ReadMedia,
     "<wsnt:GetCurrentMessage><wsnt:Topic Dialect=\"http://docs.oasis-open.org/wsn/t-1/"
     "TopicExpression/Simple\">tns1:Device</wsnt:Topic></wsnt:GetCurrentMessage>",
     false, "NoCurrentMessageOnTopicFault"},
    {"Renew", kEvents, Access::ReadMedia,
     "<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime></wsnt:Renew>", true,
     "RenewResponse"},
    {"Unsubscribe", kEvents, Access::ReadMedia, "<wsnt:Unsubscribe/>", true,
     "UnsubscribeResponse"},
};

void
PrintTo(const Operation &op, std::ostream *os)
{
    *os << op.name;
}

HttpResponse
send(int port, const char *path, const std::string &body, const std::string &header)
{
    Connection c("127.0.0.1", port);
    c.send(post(path, soap12(body, header), port));
    return c.read_response(30.0);
}

/* The SubscriptionId of a CreatePullPointSubscription answer, "" without. */
std::string
subscription_id(const HttpResponse &response)
{
    size_t at = response.body.find("SubscriptionId");
    if (at == std::string::npos)
        return "";
    size_t start = response.body.find('>', at);
    size_t end = response.body.find('<', start);
    if (start == std::string::npos || end == std::string::npos)
        return "";
    return response.body.substr(start + 1, end - start - 1);
}

class AccessTable : public ::testing::TestWithParam<Operation>
{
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
        if (daemon_)
            daemon_->stop();
        delete daemon_;
        daemon_ = nullptr;
    }

    /* The WS-Security header of @r; a replayed nonce is used once first. */
    std::string credentials(Requester r)
    {
        switch (r) {
        case Requester::Anonymous:
            return "";
        case Requester::User:
            return digest_token("ulrich", "ulrich-table-secret");
        case Requester::Operator:
            return digest_token("olga", "olga-table-secret");
        case Requester::Administrator:
            return digest_token("admin", "admin-table-secret");
        case Requester::WrongPassword:
            return digest_token("admin", "not-the-admin-secret");
        case Requester::ReplayedNonce: {
            std::string token = digest_token("admin", "admin-table-secret");
            HttpResponse first = send(daemon_->port(), kDevice, "<tds:GetDeviceInformation/>", token);
            EXPECT_EQ(first.status, 200) << "the token's first use: " << first.body;
            return token;
        }
        }
        return "";
    }

    /* A pull point @r may use: its own when it may make one. */
    std::string pull_point_for(Requester r)
    {
        Requester owner = admits(Access::ReadMedia, r) ? r : Requester::Administrator;
        HttpResponse created =
            send(daemon_->port(), kEvents, "<tev:CreatePullPointSubscription/>", credentials(owner));
        std::string id = subscription_id(created);
        EXPECT_FALSE(id.empty()) << created.status << " " << created.body;
        return id;
    }

    static Daemon *daemon_;
};

Daemon *AccessTable::daemon_ = nullptr;

TEST_P(AccessTable, AnswersOrRefusesEachRequester)
{
    const Operation &op = GetParam();
    ASSERT_NE(daemon_, nullptr);
    for (Requester r : kRequesters) {
        SCOPED_TRACE(std::string(op.name) + " by " + requester_name(r));
        std::string header;
        if (op.needs_subscription)
            header = "<v:SubscriptionId xmlns:v=\"" + std::string(kVendorNs) + "\">" +
                     pull_point_for(r) + "</v:SubscriptionId>";
        header = credentials(r) + header;
        HttpResponse reply = send(daemon_->port(), op.path, op.body, header);

        if (admits(op.access, r)) {
            EXPECT_NE(reply.body.find(op.answer), std::string::npos)
                << reply.status << " " << reply.body;
            EXPECT_EQ(reply.body.find("NotAuthorized"), std::string::npos) << reply.body;
            EXPECT_NE(reply.status, 401);
        } else if (r == Requester::Anonymous) {
            EXPECT_EQ(reply.status, 401) << reply.body;
            EXPECT_NE(reply.headers["www-authenticate"].find("Digest"), std::string::npos);
        } else {
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_NE(reply.body.find("NotAuthorized"), std::string::npos) << reply.body;
            EXPECT_EQ(reply.body.find(op.answer), std::string::npos) << reply.body;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, AccessTable, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
