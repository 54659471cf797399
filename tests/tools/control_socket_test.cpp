/* The control socket itself: the file it makes, the files it refuses or
 * replaces, several commands on one connection, connections served side
 * by side, and its stop. */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "control_fixture.h"

namespace {

enum class Write { WHOLE, MAY_BE_CUT };

/* Sends @text and reads @lines reply lines.  With Write::MAY_BE_CUT the
 * server may answer and close before it has read all of @text, so a write
 * that fails (EPIPE) is expected and the reply is read all the same. */
std::vector<std::string>
exchange(GSocketConnection *connection, const std::string &text, int lines,
         Write write = Write::WHOLE)
{
    GOutputStream *output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    gboolean written = g_output_stream_write_all(output, text.data(), text.size(), NULL, NULL, NULL);
    if (write == Write::WHOLE) {
        EXPECT_TRUE(written);
    }
    g_autoptr(GDataInputStream) input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(input), FALSE);
    std::vector<std::string> replies;
    for (int i = 0; i < lines; i++) {
        g_autofree char *line = g_data_input_stream_read_line_utf8(input, NULL, NULL, NULL);
        if (!line)
            break;
        replies.emplace_back(line);
    }
    return replies;
}

class ControlSocket : public ControlSocketTest {};

TEST_F(ControlSocket, IsASocketOnlyItsOwnerMayUse)
{
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(ControlSocket, AnswersEachCommandOfOneConnectionInOrder)
{
    Collector &collector = this->collector();
    subscribe(collector);
    g_autoptr(GSocketConnection) connection = connect_to(path_);
    ASSERT_NE(connection, nullptr);
    // The blank and comment lines get no reply; the others one each.
    std::vector<std::string> replies =
        exchange(connection,
                 "raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=true\n"
                 "\n# comment\n"
                 "raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=nope\r\n"
                 "withdraw tns1:Device/Trigger/Relay\n"
                 "list\n",
                 4);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], "ok");
    EXPECT_EQ(replies[1].rfind("error value 'nope'", 0), 0u) << replies[1];
    EXPECT_EQ(replies[2], "ok");
    EXPECT_EQ(replies[3].rfind("ok tns1:VideoSource/MotionAlarm ", 0), 0u) << replies[3];
    EXPECT_EQ(replies[3].find("Relay"), std::string::npos);
    event_framework_flush();
    ASSERT_EQ(collector.events().size(), 1u);
    EXPECT_EQ(collector.events()[0].values.at("Source"), "VideoSource_1");
}

/* A client that streams its lines without waiting for the answers: many
 * reads' worth, every fifth line refused.  Each whole line is answered in
 * order and the good ones are raised in order; what follows the last line
 * end when the client closes is not run. */
struct StreamCase {
    const char *name;
    const char *tail;   /* sent after the whole lines, before the write side is shut */
};

const StreamCase stream_cases[] = {
    {"EndsWithItsLastLine", ""},
    {"CutInALine", "raise tns1:VideoSource/MotionAlarm Source=Cut State=tr"},
};

class ControlStream : public ControlSocket, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ControlStream, AnswersEveryWholeLineInOrderAndRunsNothingHalf)
{
    const int lines = 3000;
    Collector &collector = this->collector();
    subscribe(collector);
    std::string text;
    for (int i = 0; i < lines; i++)
        text += "raise tns1:VideoSource/MotionAlarm Source=VideoSource_" + std::to_string(i) +
                (i % 5 == 4 ? " State=nope\n" : " State=true\n");
    text += GetParam().tail;
    g_autoptr(GSocketConnection) connection = connect_to(path_);
    ASSERT_NE(connection, nullptr);
    // The replies are read while the lines are still being written.
    std::vector<std::string> replies;
    std::thread reader([&] {
        g_autoptr(GDataInputStream) input =
            g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
        g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(input), FALSE);
        while (char *line = g_data_input_stream_read_line_utf8(input, NULL, NULL, NULL)) {
            replies.emplace_back(line);
            g_free(line);
        }
    });
    GOutputStream *output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    EXPECT_TRUE(g_output_stream_write_all(output, text.data(), text.size(), NULL, NULL, NULL));
    g_socket_shutdown(g_socket_connection_get_socket(connection), FALSE, TRUE, NULL);
    reader.join();

    bool cut = *GetParam().tail != '\0';
    ASSERT_EQ(replies.size(), static_cast<size_t>(lines + (cut ? 1 : 0)));
    for (int i = 0; i < lines; i++) {
        if (i % 5 == 4) {
            EXPECT_EQ(replies[i].rfind("error value 'nope'", 0), 0u) << i << ": " << replies[i];
        } else {
            EXPECT_EQ(replies[i], "ok") << i;
        }
    }
    if (cut) {
        EXPECT_EQ(replies.back(), "error line cut short: not run");
    }
    event_framework_flush();
    std::vector<Seen> events = collector.events();
    std::vector<std::string> sources;
    for (const Seen &seen : events)
        sources.push_back(seen.values.at("Source"));
    std::vector<std::string> expected;
    for (int i = 0; i < lines; i++)
        if (i % 5 != 4)
            expected.push_back("VideoSource_" + std::to_string(i));
    EXPECT_EQ(sources, expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ControlStream, ::testing::ValuesIn(stream_cases),
                         [](const ::testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

TEST_F(ControlSocket, ServesAnotherConnectionWhileOneIsIdle)
{
    g_autoptr(GSocketConnection) idle = connect_to(path_);
    ASSERT_NE(idle, nullptr);
    g_autoptr(GSocketConnection) busy = connect_to(path_);
    ASSERT_NE(busy, nullptr);
    std::vector<std::string> replies = exchange(busy, "withdraw tnsorlan:Device/Tamper\n", 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "ok");
}

TEST_F(ControlSocket, ALineTooLongEndsTheConnection)
{
    g_autoptr(GSocketConnection) connection = connect_to(path_);
    ASSERT_NE(connection, nullptr);
    std::string line = "raise tns1:VideoSource/MotionAlarm Source=" + std::string(200000, 'x');
    std::vector<std::string> replies = exchange(connection, line, 2, Write::MAY_BE_CUT);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "error line too long");
}

/* Whether the server closed @connection within @seconds (a read ends). */
bool
closed_within(GSocketConnection *connection, double seconds)
{
    int fd = g_socket_get_fd(g_socket_connection_get_socket(connection));
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    for (gint64 now = g_get_monotonic_time(); now < end; now = g_get_monotonic_time()) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((end - now) / 1000) + 1) <= 0)
            continue;
        char byte;
        if (recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)
            return true;
    }
    return false;
}

TEST_F(ControlSocket, SilentClientsAreDroppedAndDoNotCrowdOutOthers)
{
    event_control_set_timeouts(1, 300);
    // More silent clients than the pool once had threads.
    std::vector<GSocketConnection *> silent;
    for (int i = 0; i < 16; i++) {
        silent.push_back(connect_to(path_));
        ASSERT_NE(silent.back(), nullptr);
    }
    // A client that speaks is served at once, and may then stay silent
    // between its commands past the first-line deadline.
    g_autoptr(GSocketConnection) speaking = connect_to(path_);
    ASSERT_NE(speaking, nullptr);
    std::vector<std::string> replies = exchange(speaking, "withdraw tnsorlan:Device/Tamper\n", 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "ok");
    // The silent ones are closed by their deadline.
    for (GSocketConnection *connection : silent)
        EXPECT_TRUE(closed_within(connection, 30));
    EXPECT_FALSE(closed_within(speaking, 1.5));
    replies = exchange(speaking, "list\n", 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rfind("ok ", 0), 0u);
    for (GSocketConnection *connection : silent)
        g_object_unref(connection);
    event_control_set_timeouts(0, 0);
}

TEST_F(ControlSocket, AStartedLineMustBeFinishedInTime)
{
    event_control_set_timeouts(1, 300);
    g_autoptr(GSocketConnection) slow = connect_to(path_);
    ASSERT_NE(slow, nullptr);
    std::vector<std::string> replies = exchange(slow, "list\n", 1);
    ASSERT_EQ(replies.size(), 1u);
    // Half a command, then nothing.
    GOutputStream *output = g_io_stream_get_output_stream(G_IO_STREAM(slow));
    ASSERT_TRUE(g_output_stream_write_all(output, "rai", 3, NULL, NULL, NULL));
    EXPECT_TRUE(closed_within(slow, 30));
    event_control_set_timeouts(0, 0);
}

TEST_F(ControlSocket, StopClosesConnectionsAndRemovesTheFile)
{
    g_autoptr(GSocketConnection) idle = connect_to(path_);
    ASSERT_NE(idle, nullptr);
    event_control_stop();
    EXPECT_FALSE(g_file_test(path_.c_str(), G_FILE_TEST_EXISTS));
    // The idle connection was closed: reading ends.
    char byte;
    EXPECT_LE(g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(idle)), &byte, 1, NULL, NULL), 0);
    // And it can start again.
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(event_control_start(path_.c_str(), &error)) << error->message;
    g_autoptr(GSocketConnection) again = connect_to(path_);
    EXPECT_NE(again, nullptr);
}

TEST_F(ControlSocket, SecondStartIsRefused)
{
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(event_control_start((std::string(dir_) + "/other.sock").c_str(), &error));
    EXPECT_NE(error, nullptr);
}

class ControlSocketStart : public ControlSocketTest {
protected:
    void SetUp() override
    {
        start_at_setup_ = false;
        ControlSocketTest::SetUp();
    }
    /* A socket file with no listener: what a daemon that died leaves. */
    void make_stale_socket()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        g_strlcpy(address.sun_path, path_.c_str(), sizeof address.sun_path);
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
        close(fd);
    }
};

TEST_F(ControlSocketStart, ReplacesAStaleSocket)
{
    make_stale_socket();
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(event_control_start(path_.c_str(), &error)) << error->message;
    g_autoptr(GSocketConnection) connection = connect_to(path_);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(exchange(connection, "list\n", 1).size(), 1u);
}

TEST_F(ControlSocketStart, RefusesAPathThatIsNoSocket)
{
    struct Case {
        const char *what;
        bool symlink;
    };
    for (const Case &c : {Case{"regular file", false}, Case{"symlink", true}}) {
        SCOPED_TRACE(c.what);
        std::string target = file("precious.txt", "keep me");
        g_unlink(path_.c_str());
        if (c.symlink)
            ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
        else
            file("events.sock", "keep me");
        g_autoptr(GError) error = NULL;
        EXPECT_FALSE(event_control_start(path_.c_str(), &error));
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error->message).find("no socket"), std::string::npos) << error->message;
        g_autofree char *content = NULL;
        ASSERT_TRUE(g_file_get_contents(c.symlink ? target.c_str() : path_.c_str(), &content, NULL, NULL));
        EXPECT_STREQ(content, "keep me");
        struct stat st;
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.symlink);
    }
}

TEST_F(ControlSocketStart, RefusesASocketAnotherProcessServes)
{
    g_autoptr(GSocket) other = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, NULL);
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path_.c_str());
    ASSERT_TRUE(g_socket_bind(other, address, FALSE, NULL));
    ASSERT_TRUE(g_socket_listen(other, NULL));
    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(event_control_start(path_.c_str(), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) << error->message;
    EXPECT_TRUE(g_file_test(path_.c_str(), G_FILE_TEST_EXISTS)); // still the other's
}

TEST_F(ControlSocketStart, MakesTheMissingFolder)
{
    std::string nested = std::string(dir_) + "/run/wsd/events.sock";
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(event_control_start(nested.c_str(), &error)) << error->message;
    g_autoptr(GSocketConnection) connection = connect_to(nested);
    EXPECT_NE(connection, nullptr);
}

} // namespace
