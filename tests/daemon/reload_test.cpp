/* SIGHUP: the daemon reads its configuration again and puts in force what
 * can change while it runs (the users file and access settings, the
 * declarations, the log level), says what it reloaded and what waits for a
 * restart, keeps what it cannot read, and keeps serving; the stop after
 * reloads is as clean as ever (exit 0, control socket gone). */
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

const char kDeviceNs[] = "http://www.onvif.org/ver10/device/wsdl";

/* The HTTP status of GetDeviceInformation (an operation that needs a user)
 * with @password for admin; "" sends no credentials. */
int
device_information(const Daemon &daemon, const std::string &password)
{
    Connection c("127.0.0.1", daemon.port());
    std::string body = std::string("<tds:GetDeviceInformation xmlns:tds=\"") + kDeviceNs + "\"/>";
    c.send(post("/onvif/device_service", soap12(body, password.empty() ? "" : password_token("admin", password)),
                daemon.port()));
    return c.read_response().status;
}

/* The GetEventProperties reply of the daemon (anonymous access). */
std::string
event_properties(const Daemon &daemon)
{
    Connection c("127.0.0.1", daemon.port());
    c.send(post("/onvif/services",
                soap12("<tev:GetEventProperties xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"/>"),
                daemon.port()));
    return c.read_response().body;
}

size_t
count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

void
write_file(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, NULL)) << path;
}

/* Sets "Group/Key" values in the daemon's configuration file (an empty
 * value removes the key). */
void
edit_config(const Daemon &daemon, const std::map<std::string, std::string> &settings)
{
    std::string path = daemon.dir() + "/wsd.conf";
    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, NULL));
    for (const auto &[name, value] : settings) {
        size_t slash = name.find('/');
        std::string group = name.substr(0, slash), key = name.substr(slash + 1);
        if (value.empty())
            g_key_file_remove_key(file, group.c_str(), key.c_str(), NULL);
        else
            g_key_file_set_value(file, group.c_str(), key.c_str(), value.c_str());
    }
    ASSERT_TRUE(g_key_file_save_to_file(file, path.c_str(), NULL));
}

/* Sends SIGHUP and waits for the @n-th line that holds @marker. */
bool
hangup(const Daemon &daemon, const std::string &marker, size_t n)
{
    kill(daemon.pid(), SIGHUP);
    for (int i = 0; i < 1500; i++) {
        if (count(daemon.log(), marker) >= n)
            return true;
        usleep(20000);
    }
    return false;
}

const char kUsers[] = "[admin]\nPassword=first-password\nLevel=Administrator\n";

const char kExtraDeclarations[] =
    "[Namespaces]\n"
    "tnsreload=http://reload.example/topics\n"
    "[tnsreload:Device/Door]\n"
    "Property=true\n"
    "Source=Door tt:ReferenceToken\n"
    "Data=Open xsd:boolean\n";

struct ReloadCase {
    const char *name;
    bool with_users;
    /* Edits the files, then reloads (through hangup) and checks. */
    std::function<void(Daemon &)> run;
};

const ReloadCase kReloadCases[] = {
    {"users_file_replaced", true,
     [](Daemon &d) {
         ASSERT_EQ(device_information(d, "first-password"), 200);
         write_file(d.dir() + "/users", "[admin]\nPassword=second-password\nLevel=Administrator\n");
         ASSERT_TRUE(hangup(d, "reloaded ", 1)) << d.log();
         EXPECT_TRUE(d.log_contains("access (users file " + d.dir() + "/users)")) << d.log();
         EXPECT_NE(device_information(d, "first-password"), 200);
         EXPECT_EQ(device_information(d, "second-password"), 200);
     }},
    {"users_file_removed_from_the_configuration", true,
     [](Daemon &d) {
         edit_config(d, {{"Daemon/UsersFile", ""}, {"Daemon/AllowAnonymous", "false"}});
         ASSERT_TRUE(hangup(d, "reloaded ", 1)) << d.log();
         EXPECT_TRUE(d.log_contains("access (users file none)")) << d.log();
         /* No users: the factory state, where nobody authenticates. */
         EXPECT_NE(device_information(d, "first-password"), 200);
     }},
    {"users_file_unreadable_keeps_the_users", true,
     [](Daemon &d) {
         write_file(d.dir() + "/users", "this is not a key file\n");
         ASSERT_TRUE(hangup(d, "reloaded ", 1)) << d.log();
         EXPECT_TRUE(d.wait_log("warning: reload: access kept: ", 10)) << d.log();
         EXPECT_EQ(device_information(d, "first-password"), 200);
     }},
    {"declarations_added_and_taken_out", false,
     [](Daemon &d) {
         std::string extra = d.dir() + "/extra.conf";
         write_file(extra, kExtraDeclarations);
         edit_config(d, {{"Events/Declarations", extra}});
         ASSERT_TRUE(hangup(d, "reloaded ", 1)) << d.log();
         EXPECT_TRUE(d.log_contains("declarations (" + extra)) << d.log();
         std::string properties = event_properties(d);
         EXPECT_NE(properties.find("Door"), std::string::npos) << properties;
         /* The demo's topics left the file: withdrawn. */
         EXPECT_EQ(properties.find("MotionAlarm"), std::string::npos) << properties;
         EXPECT_TRUE(d.log_contains("topic(s) withdrawn")) << d.log();

         write_file(extra, "[tns1:Device/Trigger/DigitalInput]\nProperty=true\n"
                           "Source=InputToken tt:ReferenceToken\nData=LogicalState xsd:boolean\n");
         ASSERT_TRUE(hangup(d, "reloaded ", 2)) << d.log();
         properties = event_properties(d);
         EXPECT_EQ(properties.find("Door"), std::string::npos) << properties;
         EXPECT_NE(properties.find("DigitalInput"), std::string::npos) << properties;
     }},
    {"declarations_with_an_error_change_nothing", false,
     [](Daemon &d) {
         std::string extra = d.dir() + "/extra.conf";
         write_file(extra, "[tns1:Device/Broken]\nData=Value\n");
         edit_config(d, {{"Events/Declarations", extra}});
         ASSERT_TRUE(hangup(d, "reloaded ", 1)) << d.log();
         EXPECT_TRUE(d.wait_log("warning: reload: declarations kept: ", 10)) << d.log();
         EXPECT_NE(event_properties(d).find("MotionAlarm"), std::string::npos);
         /* The next good reload starts from the file still in force: the
          * demo's topics are the ones it withdraws. */
         write_file(extra, kExtraDeclarations);
         ASSERT_TRUE(hangup(d, "reloaded ", 2)) << d.log();
         std::string properties = event_properties(d);
         EXPECT_NE(properties.find("Door"), std::string::npos) << properties;
         EXPECT_EQ(properties.find("MotionAlarm"), std::string::npos) << properties;
     }},
    {"log_level", false,
     [](Daemon &d) {
         /* To warning: the summary of that reload is a message, so it is
          * not written; the unknown key's warning is, and marks the turn. */
         edit_config(d, {{"Daemon/LogLevel", "warning"}, {"Daemon/FirstMark", "1"}});
         ASSERT_TRUE(hangup(d, "FirstMark: unknown key", 1)) << d.log();
         edit_config(d, {{"Daemon/LogLevel", "message"}, {"Daemon/FirstMark", ""}});
         ASSERT_TRUE(hangup(d, "reloaded ", 1)) << d.log();
         EXPECT_EQ(count(d.log(), "reloaded "), 1u) << d.log();
         EXPECT_TRUE(d.log_contains("log level message")) << d.log();
     }},
    {"settings_that_wait_for_a_restart", false,
     [](Daemon &d) {
         edit_config(d, {{"Daemon/WorkerThreads", "9"}, {"Device/Model", "Renamed"}});
         ASSERT_TRUE(hangup(d, "reloaded ", 1)) << d.log();
         EXPECT_TRUE(d.wait_log("in force after a restart: [Daemon] WorkerThreads, [Device] Model", 10))
             << d.log();
     }},
    {"subscription_caps", false,
     [](Daemon &d) {
         auto call = [&](const std::string &body, const std::string &id) {
             std::string header = id.empty() ? "" :
                 "<v:SubscriptionId xmlns:v=\"http://www.orlan.example/2009/event\">" + id +
                 "</v:SubscriptionId>";
             Connection c("127.0.0.1", d.port());
             c.send(post("/onvif/services", soap12(body, header), d.port()));
             return c.read_response().body;
         };
         std::string created = call("<tev:CreatePullPointSubscription/>", "");
         size_t at = created.find("SubscriptionId");
         ASSERT_NE(at, std::string::npos) << created;
         std::string id = between(created, ">", "<", at);
         const std::string pull = "<tev:PullMessages><tev:Timeout>PT3S</tev:Timeout>"
                                  "<tev:MessageLimit>1</tev:MessageLimit></tev:PullMessages>";
         EXPECT_NE(call(pull, id).find("PullMessagesResponse"), std::string::npos);
         edit_config(d, {{"Events/MaxPullTimeout", "2"}});
         ASSERT_TRUE(hangup(d, "reloaded ", 1)) << d.log();
         EXPECT_TRUE(d.log_contains("subscription caps")) << d.log();
         EXPECT_EQ(between(call(pull, id), "MaxTimeout>", "<"), "PT2S");
     }},
    {"unreadable_configuration_changes_nothing", true,
     [](Daemon &d) {
         edit_config(d, {{"Daemon/WorkerThreads", "many"}});
         write_file(d.dir() + "/users", "[admin]\nPassword=second-password\nLevel=Administrator\n");
         ASSERT_TRUE(hangup(d, "reload: cannot read the configuration", 1)) << d.log();
         EXPECT_TRUE(d.log_contains("[Daemon] WorkerThreads: \"many\" is not an integer; nothing changed"))
             << d.log();
         EXPECT_EQ(count(d.log(), "reloaded "), 0u);
         EXPECT_EQ(device_information(d, "first-password"), 200);
     }},
};

void
PrintTo(const ReloadCase &c, std::ostream *os)
{
    *os << c.name;
}

class Reload : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(Reload, TakesWhatCanChangeAndKeepsServing)
{
    const ReloadCase &c = GetParam();
    DaemonOptions options;
    if (c.with_users)
        options.users = kUsers;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    c.run(daemon);
    /* Still serving (an operation open to everybody). */
    Connection still("127.0.0.1", daemon.port());
    still.send(post("/onvif/device_service",
                    soap12(std::string("<tds:GetSystemDateAndTime xmlns:tds=\"") + kDeviceNs + "\"/>"),
                    daemon.port()));
    EXPECT_EQ(still.read_response().status, 200);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    EXPECT_TRUE(daemon.log_contains("stopped")) << daemon.log();
    EXPECT_FALSE(g_file_test((daemon.dir() + "/control.sock").c_str(), G_FILE_TEST_EXISTS));
}

INSTANTIATE_TEST_SUITE_P(Changes, Reload, ::testing::ValuesIn(kReloadCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
