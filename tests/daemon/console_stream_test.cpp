/* The console's streams in the daemon, from several threads at once: raises
 * reach every open stream while streams open and close (their clients
 * going in the middle of writes), one reader that never reads loses only
 * its own messages, and the daemon stops cleanly with streams still open.
 * Under ThreadSanitizer the producers' pushes, the loops' wake-ups and the
 * console's reaping race here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon_fixture.h"

namespace {

const char kStream[] = "GET /console/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string
raise_line(int i)
{
    return "raise tns1:Device/Trigger/DigitalInput InputToken=DI_" + std::to_string(i % 8) +
           " LogicalState=" + ((i / 8) % 2 ? "true" : "false");
}

TEST(ConsoleStream, RaisesReachStreamsThatComeAndGo)
{
    DaemonOptions options;
    options.settings["Daemon/AllowAnonymous"] = "true";
    options.settings["Console/MaxStreams"] = "16";
    options.settings["Console/StreamQueue"] = "16";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();

    Connection stuck("127.0.0.1", daemon.port(), "", 4096);
    ASSERT_TRUE(stuck.send(kStream));
    ASSERT_NE(stuck.read_until("\r\n\r\n"), "") << daemon.log();
    Connection reader("127.0.0.1", daemon.port());
    ASSERT_TRUE(reader.send(kStream));
    ASSERT_NE(reader.read_until("event: rates"), "") << daemon.log();

    std::atomic<bool> done{false};
    std::thread churn([&] {
        /* Streams opened and dropped, some before their header is read. */
        for (int i = 0; !done; i++) {
            Connection c("127.0.0.1", daemon.port());
            c.send(kStream);
            if (i % 2)
                c.read_until("event: front", 2.0);
        }
    });
    const int raises = 1500;
    for (int i = 0; i < raises; i++)
        ASSERT_EQ(daemon.control(raise_line(i)), "ok");
    ASSERT_EQ(daemon.control("raise tns1:VideoSource/MotionAlarm Source=VideoSource_last State=true"), "ok");
    EXPECT_NE(reader.read_until("VideoSource_last", 20.0), "") << daemon.log();
    done = true;
    churn.join();

    /* The stuck reader, reading at last, hears of its losses. */
    EXPECT_NE(stuck.read_until("event: dropped\ndata: ", 20.0), "");
    /* Stopped with two streams open. */
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

}  // namespace
