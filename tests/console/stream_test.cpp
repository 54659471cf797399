/* The stream's bounded buffer: a reader that does not take loses the
 * oldest messages, counted and told once; the front is woken once per
 * batch, also for what came before it attached; a closed stream takes
 * nothing more.  Producers on several threads never wait for the reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "stream.h"

namespace {

struct Wakes {
    int count = 0;
};

void
count_wake(wsd_stream *, gpointer data)
{
    static_cast<Wakes *>(data)->count++;
}

std::string
take(wsd_stream *stream)
{
    GByteArray *bytes = wsd_stream_take(stream);
    if (!bytes)
        return "";
    std::string text(reinterpret_cast<const char *>(bytes->data), bytes->len);
    g_byte_array_unref(bytes);
    return text;
}

TEST(Stream, KeepsTheNewestAndSaysHowManyWentFirst)
{
    g_autoptr(wsd_stream) stream = wsd_stream_new(3);
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(wsd_stream_push(stream, ("m" + std::to_string(i) + "\n").c_str()));
    EXPECT_EQ(wsd_stream_dropped(stream), 2u);
    EXPECT_EQ(take(stream), "event: dropped\ndata: 2\n\nm2\nm3\nm4\n");
    // Told once: the next take has no note.
    wsd_stream_push(stream, "m5\n");
    EXPECT_EQ(take(stream), "m5\n");
    EXPECT_EQ(take(stream), "");
    EXPECT_EQ(wsd_stream_dropped(stream), 2u);
}

TEST(Stream, WakesOncePerBatchAndForWhatCameBeforeAttaching)
{
    g_autoptr(wsd_stream) stream = wsd_stream_new(16);
    Wakes wakes;
    wsd_stream_push(stream, "early\n");
    wsd_stream_attach(stream, count_wake, &wakes);
    EXPECT_EQ(wakes.count, 1);
    wsd_stream_push(stream, "more\n");
    EXPECT_EQ(wakes.count, 1);   // not taken yet: no second wake
    EXPECT_EQ(take(stream), "early\nmore\n");
    wsd_stream_push(stream, "next\n");
    EXPECT_EQ(wakes.count, 2);
}

TEST(Stream, ClosedTakesNothing)
{
    g_autoptr(wsd_stream) stream = wsd_stream_new(4);
    Wakes wakes;
    wsd_stream_attach(stream, count_wake, &wakes);
    wsd_stream_push(stream, "a\n");
    wsd_stream_close(stream);
    EXPECT_TRUE(wsd_stream_closed(stream));
    EXPECT_FALSE(wsd_stream_push(stream, "b\n"));
    EXPECT_EQ(take(stream), "");
    EXPECT_EQ(wakes.count, 1);
}

TEST(Stream, ProducersOnManyThreadsLoseOnlyWhatDoesNotFit)
{
    const int threads = 4, each = 5000;
    g_autoptr(wsd_stream) stream = wsd_stream_new(64);
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; t++)
        producers.emplace_back([&stream, t] {
            for (int i = 0; i < each; i++)
                wsd_stream_push(stream, ("p" + std::to_string(t) + "\n").c_str());
        });
    for (auto &p : producers)
        p.join();
    std::string text = take(stream);
    size_t kept = 0;
    for (size_t at = 0; (at = text.find("\np", at)) != std::string::npos; at++)
        kept++;
    kept += text.rfind("p", 0) == 0;
    EXPECT_EQ(kept, 64u);
    EXPECT_EQ(wsd_stream_dropped(stream) + kept, (guint64)threads * each);
}

}  // namespace
