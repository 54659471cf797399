/* wsd-event against a control socket served in this process: commands
 * from its arguments and from stdin, how it finds the socket, its exit
 * status and messages. */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "control_fixture.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class WsdEvent : public ControlSocketTest {
protected:
    /* Runs wsd-event in the temporary folder with @args, its standard
     * input read from a file holding @input.  Plain spawn and pipes: no
     * helper threads in the test (GSubprocess would bring GIO's). */
    Outcome run(const std::vector<std::string> &args, const char *input = NULL)
    {
        std::vector<const char *> argv = {WSD_EVENT_PATH};
        for (const std::string &arg : args)
            argv.push_back(arg.c_str());
        argv.push_back(NULL);
        std::string input_path = file("stdin.txt", input ? input : "");
        int in = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
        Outcome result;
        GPid pid;
        int out = -1, err = -1;
        g_autoptr(GError) error = NULL;
        gboolean spawned = g_spawn_async_with_pipes_and_fds(
            dir_, argv.data(), NULL, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, in, -1, -1, NULL, NULL, 0, &pid, NULL,
            &out, &err, &error);
        close(in);
        if (!spawned) {
            ADD_FAILURE() << error->message;
            return result;
        }
        // The outputs are a few lines: reading one pipe to its end, then
        // the other, cannot fill either.
        result.out = read_all(out);
        result.err = read_all(err);
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        g_spawn_close_pid(pid);
        result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        return result;
    }
    static std::string read_all(int fd)
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(fd);
        return text;
    }
    std::vector<std::string> socket_args(std::vector<std::string> command)
    {
        command.insert(command.begin(), {"--socket", path_});
        return command;
    }
};

TEST_F(WsdEvent, SilentClientsDoNotBlockIt)
{
    // Clients that connect and say nothing, more than the control socket
    // once served at a time.
    std::vector<GSocketConnection *> silent;
    for (int i = 0; i < 16; i++) {
        silent.push_back(connect_to(path_));
        ASSERT_NE(silent.back(), nullptr);
    }
    Outcome listed = run(socket_args({"list"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("tns1:VideoSource/MotionAlarm"), std::string::npos) << listed.out;
    for (GSocketConnection *connection : silent)
        g_object_unref(connection);
}

TEST_F(WsdEvent, RaiseReachesTheSubscriptions)
{
    Collector &collector = this->collector();
    subscribe(collector);
    Outcome r = run(socket_args({"raise", "tns1:VideoSource/MotionAlarm", "Source=VideoSource_1", "State=true"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    event_framework_flush();
    ASSERT_EQ(collector.events().size(), 1u);
    EXPECT_EQ(collector.events()[0].values.at("Source"), "VideoSource_1");
    EXPECT_EQ(collector.events()[0].values.at("State"), "true");
}

TEST_F(WsdEvent, ValuesWithBlanksAndQuotesArriveWhole)
{
    Collector &collector = this->collector();
    subscribe(collector);
    Outcome r = run(socket_args({"raise", "tnsorlan:Device/Tamper", "Source=it's \"here\"", "Reason=two  words"}));
    EXPECT_EQ(r.status, 0) << r.err;
    event_framework_flush();
    ASSERT_EQ(collector.events().size(), 1u);
    EXPECT_EQ(collector.events()[0].values.at("Source"), "it's \"here\"");
    EXPECT_EQ(collector.events()[0].values.at("Reason"), "two  words");
}

TEST_F(WsdEvent, RefusedRaiseSaysWhyAndFails)
{
    Collector &collector = this->collector();
    subscribe(collector);
    Outcome r = run(socket_args({"raise", "tns1:VideoSource/MotionAlarm", "Source=VideoSource_1", "State=perhaps"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("value 'perhaps' of item 'State' is not a boolean"), std::string::npos) << r.err;
    r = run(socket_args({"raise", "tns1:Nothing/Here", "A=1"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not declared"), std::string::npos) << r.err;
    event_framework_flush();
    EXPECT_TRUE(collector.events().empty());
}

TEST_F(WsdEvent, ListPrintsOneTopicALine)
{
    Outcome r = run(socket_args({"list"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("tns1:VideoSource/MotionAlarm\ntns1:RuleEngine/CellMotionDetector/Motion\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\ntnsorlan:Device/Tamper\n"), std::string::npos) << r.out;
}

TEST_F(WsdEvent, DeclareTakesAFileOfItsOwnFolderAndWithdrawRemoves)
{
    file("more.conf", "[tns1:Device/Trigger/Extra]\nProperty=true\nSource=Token tt:ReferenceToken\nData=On xsd:boolean\n");
    Outcome r = run(socket_args({"declare", "more.conf"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(event_framework_is_declared("tns1:Device/Trigger/Extra"));
    r = run(socket_args({"withdraw", "tns1:Device/Trigger/Extra"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(event_framework_is_declared("tns1:Device/Trigger/Extra"));
    file("bad.conf", "[tns1:Broken]\nData=NoType\n");
    r = run(socket_args({"declare", "bad.conf"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.conf"), std::string::npos) << r.err;
}

TEST_F(WsdEvent, StdinCommandsAllRunAndAFailureShowsInTheStatus)
{
    Collector &collector = this->collector();
    subscribe(collector);
    Outcome r = run(socket_args({"-"}),
                "# the demo motion\n"
                "raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=true\n"
                "\n"
                "raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=bad\n"
                "raise tns1:VideoSource/MotionAlarm 'Source=Video Source 2' State=false\n"
                "withdraw tnsorlan:Device/Tamper\n"
                "list\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("value 'bad'"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("tnsorlan:Device/Tamper"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tns1:VideoSource/MotionAlarm\n"), std::string::npos) << r.out;
    event_framework_flush();
    std::vector<Seen> events = collector.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].values.at("Source"), "Video Source 2");
}

TEST_F(WsdEvent, StdinStreamReportsEachRefusalWithItsLineNumber)
{
    // Many lines, sent without waiting for each answer: a comment and a
    // blank line count as lines; every seventh command is refused.
    Collector &collector = this->collector();
    subscribe(collector);
    std::string input = "# a stream\n\n";
    std::string expected_errors;
    std::vector<std::string> expected_sources;
    const int commands = 2000;
    for (int i = 0; i < commands; i++) {
        int line = i + 3;
        bool bad = i % 7 == 6;
        input += "raise tns1:VideoSource/MotionAlarm Source=S" + std::to_string(i) +
                 (bad ? " State=bad\n" : " State=true\n");
        if (bad)
            expected_errors += "wsd-event: line " + std::to_string(line) + ": value 'bad'";
        else
            expected_sources.push_back("S" + std::to_string(i));
    }
    Outcome r = run(socket_args({"-"}), input.c_str());
    EXPECT_EQ(r.status, 1);
    // One message a refusal, in input order, each naming its line.
    std::string errors;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        errors += line.substr(0, line.find("' ") == std::string::npos ? line.size() : line.find("' ") + 1);
    EXPECT_EQ(errors, expected_errors) << r.err.substr(0, 400);
    event_framework_flush();
    std::vector<std::string> sources;
    for (const Seen &seen : collector.events())
        sources.push_back(seen.values.at("Source"));
    EXPECT_EQ(sources, expected_sources);
}

TEST_F(WsdEvent, FindsTheSocketThroughTheDaemonsConfiguration)
{
    // Relative to the configuration's folder, as the daemon reads it.
    g_autofree char *config_dir = g_build_filename(dir_, "etc", NULL);
    g_mkdir(config_dir, 0700);
    file("etc/wsd.conf", "[Daemon]\nListen=127.0.0.1:0\n[Events]\nControlSocket=../events.sock\n");
    Outcome r = run({"--config", "etc/wsd.conf", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tns1:VideoSource/MotionAlarm"), std::string::npos);
    // --socket wins over the configuration.
    r = run({"--config", "etc/wsd.conf", "--socket", std::string(dir_) + "/none.sock", "list"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("none.sock"), std::string::npos) << r.err;
}

struct UsageError {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

class WsdEventUsage : public WsdEvent, public ::testing::WithParamInterface<UsageError> {};

TEST_P(WsdEventUsage, ExitsWithTwo)
{
    std::vector<std::string> args;
    for (const std::string &arg : GetParam().args)
        args.push_back(arg == "SOCKET"     ? path_
                       : arg == "NONE"     ? std::string(dir_) + "/none.sock"
                       : arg == "NOSOCKET" ? file("nosocket.conf", "[Daemon]\nListen=127.0.0.1:0\n")
                                           : arg);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

const UsageError usage_errors[] = {
    {"no_command", {"--socket", "SOCKET"}, "no command"},
    {"unknown_command", {"--socket", "SOCKET", "shout"}, "unknown command 'shout'"},
    {"no_daemon", {"--socket", "NONE", "list"}, "cannot connect to"},
    {"missing_config", {"--config", "NONE", "list"}, "none.sock"},
    {"unknown_option", {"--colour", "list"}, "Unknown option"},
    /* A daemon configured without a control socket has none: no guess. */
    {"config_without_socket", {"--config", "NOSOCKET", "list"}, "set ControlSocket in group [Events]"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WsdEventUsage, ::testing::ValuesIn(usage_errors),
                         [](const testing::TestParamInfo<UsageError> &info) { return std::string(info.param.name); });

TEST_F(WsdEvent, HelpDocumentsTheCommandsAndTheSocket)
{
    Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *text : {"raise TOPIC NAME=VALUE", "declare FILE", "withdraw TOPIC", "list", "--socket",
                             "--config", "ControlSocket", "/run/wsd/events.sock", "standard input"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

/* The example that --help gives runs as it stands against the demo's
 * declarations. */
TEST_F(WsdEvent, HelpExampleIsOneTheDemoAccepts)
{
    Collector &collector = this->collector();
    subscribe(collector);
    Outcome help = run({"--help"});
    size_t at = help.out.find("wsd-event raise ", help.out.find("Example"));
    ASSERT_NE(at, std::string::npos) << help.out;
    std::string example = help.out.substr(at, help.out.find('\n', at) - at);
    g_auto(GStrv) words = NULL;
    ASSERT_TRUE(g_shell_parse_argv(example.c_str(), NULL, &words, NULL)) << example;
    std::vector<std::string> args = {"--socket", path_};
    for (char **w = words + 1; *w; w++)
        args.push_back(*w);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << example << ": " << r.err;
    event_framework_flush();
    EXPECT_EQ(collector.events().size(), 1u) << example;
}

/* Run from its build tree without --socket or --config, wsd-event speaks to
 * the demo's socket (the checkout's config/wsd.conf), and when nothing
 * listens there it names the settings that would point it elsewhere. */
TEST_F(WsdEvent, FromTheBuildTreeFindsTheDemosSocket)
{
    g_autofree char *demo_socket = g_canonicalize_filename("../build/wsd-control.sock", WSD_EVENT_SOURCE_DIR "/config");
    Outcome r = run({"list"});
    if (r.status == 0)
        return;   /* the demo of this checkout runs, and wsd-event reached it */
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("cannot connect to ") + demo_socket), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("demo's config/wsd.conf"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--config FILE"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ControlSocket of group [Events]"), std::string::npos) << r.err;
}

} // namespace
