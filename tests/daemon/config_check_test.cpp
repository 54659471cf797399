/* The configuration as the operator meets it: `wsd --check-config FILE` on
 * good and bad files (unknown keys, values of the wrong type or out of
 * bounds, files that do not exist, each named with its setting), the same
 * problems at start (warnings for what the daemon can do without, a refusal
 * naming the setting for what it cannot), and --version. */
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

ProgramRun
run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ProgramRun result;
    g_autofree char *out = NULL;
    g_autofree char *err = NULL;
    int wait_status = 0;
    g_autoptr(GError) error = NULL;
    if (!g_spawn_sync(NULL, argv.data(), NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, &err, &wait_status,
                      &error)) {
        ADD_FAILURE() << error->message;
        return result;
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = out ? out : "";
    result.err = err ? err : "";
    return result;
}

/* A folder with a few real files that configurations may name. */
class ConfigFolder {
public:
    ConfigFolder()
    {
        g_autofree char *made = g_dir_make_tmp("wsd-check-config-XXXXXX", NULL);
        dir_ = made;
        write("limits.conf", "[Onvif]\nEventSubscriptionsLimit=8\n");
        write("users", "[admin]\nPassword=check-config-password\nLevel=Administrator\n");
        g_chmod((dir_ + "/users").c_str(), 0600);
    }
    ~ConfigFolder()
    {
        std::string command = "rm -rf '" + dir_ + "'";
        if (system(command.c_str()) != 0) {
        }
    }
    void write(const std::string &name, const std::string &text)
    {
        ASSERT_TRUE(g_file_set_contents((dir_ + "/" + name).c_str(), text.c_str(), -1, NULL));
    }
    /* @text with @DIR@, @PLUGIN@ and @SOURCE@ replaced. */
    std::string expand(std::string text) const
    {
        const std::pair<std::string, std::string> marks[] = {
            {"@DIR@", dir_}, {"@PLUGIN@", WSD_TEST_PLUGIN}, {"@SOURCE@", WSD_TEST_SOURCE_DIR}};
        for (const auto &[mark, value] : marks)
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), value);
        return text;
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

/* Every setting that names a file, each naming one that exists; relative
 * names are taken from the configuration's folder. */
const char kGood[] =
    "[Daemon]\n"
    "Listen=127.0.0.1:0;[::1]:0\n"
    "WorkerThreads=8\n"
    "SocketTimeout=5\n"
    "Plugins=@PLUGIN@\n"
    "LimitsFile=limits.conf\n"
    "UsersFile=@DIR@/users\n"
    "AllowAnonymous=false\n"
    "LogLevel=info\n"
    "[Events]\n"
    "Declarations=@SOURCE@/config/declarations.conf\n"
    "ControlSocket=control.sock\n"
    "Simulator=true\n"
    "[Consumers]\n"
    "VerifyCertificates=true\n"
    "[Device]\n"
    "Scopes=onvif://www.onvif.org/type/event\n";

struct CheckCase {
    const char *name;
    const char *config;                /* expanded; NULL: the file is not written */
    int status;
    std::vector<const char *> stderr_has;   /* expanded */
};

const CheckCase kCheckCases[] = {
    {"good", kGood, 0, {}},
    {"empty_file_takes_every_default", "", 0, {}},
    /* An empty file setting means none, as the demo's UsersFile= does. */
    {"empty_file_settings", "[Daemon]\nLimitsFile=\nUsersFile=\n[Consumers]\nCAFile=\n", 0, {}},
    {"misspelt_key", "[Daemon]\nWorkerTreads=96\n", 1, {"[Daemon] WorkerTreads: unknown key"}},
    {"key_in_the_wrong_group", "[Events]\nWorkerThreads=96\n", 1, {"[Events] WorkerThreads: unknown key"}},
    {"unknown_group", "[Deamon]\nListen=127.0.0.1:0\n", 1, {"[Deamon] Listen: unknown key"}},
    {"integer_that_is_not", "[Daemon]\nWorkerThreads=many\n", 1,
     {"[Daemon] WorkerThreads: \"many\" is not an integer"}},
    {"integer_out_of_bounds", "[Daemon]\nWorkerThreads=0\n", 1,
     {"[Daemon] WorkerThreads: 0 is not within 1..1024"}},
    {"boolean_that_is_not", "[Daemon]\nAllowAnonymous=maybe\n", 1,
     {"[Daemon] AllowAnonymous: \"maybe\" is not a boolean"}},
    {"unknown_log_level", "[Daemon]\nLogLevel=loud\n", 1, {"[Daemon] LogLevel: \"loud\" is not one of"}},
    {"missing_limits_file", "[Daemon]\nLimitsFile=nope.conf\n", 1,
     {"[Daemon] LimitsFile: @DIR@/nope.conf: No such file or directory"}},
    {"missing_users_file", "[Daemon]\nUsersFile=/nonexistent/users\n", 1,
     {"[Daemon] UsersFile: /nonexistent/users: No such file or directory"}},
    {"declarations_is_a_folder", "[Events]\nDeclarations=@DIR@\n", 1, {"[Events] Declarations: @DIR@: is a folder"}},
    {"missing_plugin_among_several", "[Daemon]\nPlugins=@PLUGIN@;missing.so\n", 1,
     {"[Daemon] Plugins: @DIR@/missing.so: No such file or directory"}},
    {"missing_ca_file", "[Consumers]\nCAFile=ca.pem\n", 1, {"[Consumers] CAFile: @DIR@/ca.pem"}},
    /* One run shows every problem of the file, not the first only. */
    {"every_problem_at_once", "[Daemon]\nWorkerThreads=x\nShutdownTimeout=9999\nWorkerTreads=1\n", 1,
     {"[Daemon] WorkerThreads: \"x\"", "[Daemon] ShutdownTimeout: 9999 is not within",
      "[Daemon] WorkerTreads: unknown key"}},
    {"not_a_key_file", "Listen 127.0.0.1:0\n", 1, {"wsd.conf: "}},
    {"no_such_file", NULL, 1, {"wsd.conf: No such file or directory"}},
};

void
PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

class CheckConfig : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckConfig, ReportsEachProblemWithItsSetting)
{
    const CheckCase &c = GetParam();
    ConfigFolder folder;
    std::string path = folder.dir() + "/wsd.conf";
    if (c.config)
        folder.write("wsd.conf", folder.expand(c.config));
    ProgramRun r = run({WSD_TEST_BINARY, "--check-config", path});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(r.out, path + ": configuration OK\n");
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.out, "");
    }
    for (const char *text : c.stderr_has)
        EXPECT_NE(r.err.find(folder.expand(text)), std::string::npos) << "missing: " << text << "\n" << r.err;
    /* Every line names the file it is about. */
    g_auto(GStrv) lines = g_strsplit(r.err.c_str(), "\n", -1);
    for (char **line = lines; *line && **line; line++)
        EXPECT_TRUE(g_str_has_prefix(*line, (path + ": ").c_str())) << *line;
}

INSTANTIATE_TEST_SUITE_P(Files, CheckConfig, ::testing::ValuesIn(kCheckCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* At start: a misspelt key and a missing limits file are warned about, with
 * their settings, and the daemon serves; a value it cannot use stops it
 * with every problem named on one line. */
TEST(ConfigAtStart, UnknownKeyAndMissingLimitsFileAreWarnedAbout)
{
    DaemonOptions options;
    options.settings["Daemon/WorkerTreads"] = "96";
    Daemon daemon(options);
    options.settings["Daemon/LimitsFile"] = daemon.dir() + "/no-limits.conf";
    Daemon warned(options);
    ASSERT_TRUE(warned.start()) << warned.log();
    std::string log = warned.log();
    EXPECT_NE(log.find("warning: " + warned.dir() + "/wsd.conf: [Daemon] WorkerTreads: unknown key, ignored"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Daemon] LimitsFile: " + daemon.dir() + "/no-limits.conf: No such file or directory"),
              std::string::npos)
        << log;
    Connection c("127.0.0.1", warned.port());
    c.send(post("/onvif/device_service", soap12("<tds:GetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>"),
                warned.port()));
    EXPECT_EQ(c.read_response().status, 200);
    EXPECT_EQ(warned.stop(), 0);
}

TEST(ConfigAtStart, WrongValuesStopTheStartNamingEachSetting)
{
    DaemonOptions options;
    options.settings["Daemon/WorkerThreads"] = "lots";
    options.settings["Consumers/VerifyCertificates"] = "perhaps";
    Daemon daemon(options);
    EXPECT_FALSE(daemon.start());
    std::string log = daemon.log();
    size_t at = log.find("critical: cannot read the configuration");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("[Daemon] WorkerThreads: \"lots\" is not an integer"), std::string::npos) << line;
    EXPECT_NE(line.find("[Consumers] VerifyCertificates: \"perhaps\""), std::string::npos) << line;
}

TEST(Version, BothProgramsPrintTheirVersion)
{
    for (const char *program : {WSD_TEST_BINARY, WSD_EVENT_TEST_BINARY}) {
        ProgramRun r = run({program, "--version"});
        EXPECT_EQ(r.status, 0) << program << ": " << r.err;
        g_autofree char *name = g_path_get_basename(program);
        EXPECT_EQ(r.out, std::string(name) + " " + WSD_TEST_VERSION + "\n");
    }
}

}  // namespace
