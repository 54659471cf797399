/* The thread with a mailbox: posts run on its thread in order, with the
 * context as that thread's default; the stop refuses later posts and frees
 * their data at once; what was posted and never ran is freed with it. */
#include <gtest/gtest.h>

#include <atomic>

#include "wsd_loop_thread.h"

namespace {

struct Probe {
    GMutex lock;
    GCond changed;
    GPtrArray *order = g_ptr_array_new();   /* the posts' names, as they ran */
    GThread *ran_on = NULL;
    GMainContext *default_context = NULL;
    std::atomic<int> freed{0};
    gboolean exited = FALSE;
    wsd_loop_thread *thread = NULL;

    Probe() { g_mutex_init(&lock); g_cond_init(&changed); }
    ~Probe() { g_ptr_array_unref(order); g_mutex_clear(&lock); g_cond_clear(&changed); }

    /* Waits until @n posts ran. */
    void wait_for(guint n)
    {
        gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        while (order->len < n && g_cond_wait_until(&changed, &lock, deadline)) {
        }
        g_mutex_unlock(&lock);
    }
};

struct Post {
    Probe *probe;
    const char *name;
};

gboolean
record(gpointer data)
{
    Post *post = static_cast<Post *>(data);
    Probe *probe = post->probe;
    g_mutex_lock(&probe->lock);
    g_ptr_array_add(probe->order, (gpointer)post->name);
    probe->ran_on = g_thread_self();
    probe->default_context = g_main_context_get_thread_default();
    g_cond_broadcast(&probe->changed);
    g_mutex_unlock(&probe->lock);
    return G_SOURCE_REMOVE;
}

void
free_post(gpointer data)
{
    Post *post = static_cast<Post *>(data);
    post->probe->freed++;
    g_free(post);
}

Post *
post_of(Probe *probe, const char *name)
{
    Post *post = g_new0(Post, 1);
    post->probe = probe;
    post->name = name;
    return post;
}

void
on_exit(gpointer data, gpointer)
{
    Probe *probe = static_cast<Probe *>(data);
    probe->exited = g_main_context_get_thread_default() == wsd_loop_thread_get_context(probe->thread);
}

TEST(LoopThread, PostsRunOnItsThreadInOrderWithItsContextAsDefault)
{
    Probe probe;
    probe.thread = wsd_loop_thread_new();
    /* Posted before the start: these run first. */
    ASSERT_TRUE(wsd_loop_thread_post(probe.thread, record, post_of(&probe, "first"), free_post));
    ASSERT_TRUE(wsd_loop_thread_post(probe.thread, record, post_of(&probe, "second"), free_post));
    wsd_loop_thread_start(probe.thread, "loop-test", on_exit, &probe);
    ASSERT_TRUE(wsd_loop_thread_post(probe.thread, record, post_of(&probe, "third"), free_post));
    /* Timers go before the mailbox when both are due: the timer is set
     * once the posts ran, so that a slow start does not make it due first. */
    probe.wait_for(3);
    ASSERT_TRUE(wsd_loop_thread_post_later(probe.thread, 5, record, post_of(&probe, "later"), free_post));
    probe.wait_for(4);

    ASSERT_EQ(probe.order->len, 4u);
    EXPECT_STREQ(static_cast<const char *>(probe.order->pdata[0]), "first");
    EXPECT_STREQ(static_cast<const char *>(probe.order->pdata[1]), "second");
    EXPECT_STREQ(static_cast<const char *>(probe.order->pdata[2]), "third");
    EXPECT_STREQ(static_cast<const char *>(probe.order->pdata[3]), "later");
    EXPECT_NE(probe.ran_on, g_thread_self());
    EXPECT_EQ(probe.default_context, wsd_loop_thread_get_context(probe.thread));

    wsd_loop_thread_free(probe.thread);
    EXPECT_EQ(probe.freed.load(), 4);
    EXPECT_TRUE(probe.exited) << "on_exit runs on the thread, its context still the default";
}

/* Runs three times; records each run. */
gboolean
record_thrice(gpointer data)
{
    static int runs;
    record(data);
    return ++runs < 3 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

TEST(LoopThread, APostThatContinuesRunsAgainBehindWhatWasPostedMeanwhile)
{
    Probe probe;
    probe.thread = wsd_loop_thread_new();
    ASSERT_TRUE(wsd_loop_thread_post(probe.thread, record_thrice, post_of(&probe, "batch"), free_post));
    ASSERT_TRUE(wsd_loop_thread_post(probe.thread, record, post_of(&probe, "notice"), free_post));
    wsd_loop_thread_start(probe.thread, "loop-test", NULL, NULL);
    probe.wait_for(4);
    wsd_loop_thread_free(probe.thread);

    ASSERT_EQ(probe.order->len, 4u);
    const char *expected[] = {"batch", "notice", "batch", "batch"};
    for (guint i = 0; i < 4; i++)
        EXPECT_STREQ(static_cast<const char *>(probe.order->pdata[i]), expected[i]) << "run " << i;
    EXPECT_EQ(probe.freed.load(), 2) << "a post's data is freed once, when it is done";
}

TEST(LoopThread, StopRefusesLaterPostsAndFreesTheirDataAtOnce)
{
    Probe probe;
    probe.thread = wsd_loop_thread_new();
    wsd_loop_thread_start(probe.thread, "loop-test", NULL, NULL);
    wsd_loop_thread_stop(probe.thread);

    EXPECT_FALSE(wsd_loop_thread_post(probe.thread, record, post_of(&probe, "late"), free_post));
    EXPECT_FALSE(wsd_loop_thread_post_later(probe.thread, 1, record, post_of(&probe, "later"), free_post));
    GSource *source = g_idle_source_new();
    EXPECT_FALSE(wsd_loop_thread_attach(probe.thread, source));
    EXPECT_EQ(g_source_get_context(source), nullptr);
    g_source_unref(source);
    EXPECT_EQ(probe.freed.load(), 2) << "a refused post's data is freed before the post returns";

    wsd_loop_thread_stop(probe.thread); /* a second stop: nothing */
    wsd_loop_thread_free(probe.thread);
    EXPECT_EQ(probe.order->len, 0u);
}

TEST(LoopThread, WhatNeverRanIsFreedWithTheMailbox)
{
    Probe probe;
    /* Never started: the post waits, then goes with the mailbox. */
    wsd_loop_thread *idle = wsd_loop_thread_new();
    ASSERT_TRUE(wsd_loop_thread_post(idle, record, post_of(&probe, "never"), free_post));
    wsd_loop_thread_free(idle);
    EXPECT_EQ(probe.freed.load(), 1);

    /* Started: a post due long after the stop never runs. */
    wsd_loop_thread *running = wsd_loop_thread_new();
    wsd_loop_thread_start(running, "loop-test", NULL, NULL);
    ASSERT_TRUE(wsd_loop_thread_post_later(running, 60000, record, post_of(&probe, "due later"), free_post));
    wsd_loop_thread_free(running);
    EXPECT_EQ(probe.freed.load(), 2);
    EXPECT_EQ(probe.order->len, 0u);
}

/* Posts from many threads while the owner stops: each is either run or
 * refused, and each one's data freed exactly once. */
TEST(LoopThread, PostsRacingTheStopAreRunOrRefusedAndFreedOnce)
{
    Probe probe;
    probe.thread = wsd_loop_thread_new();
    wsd_loop_thread_start(probe.thread, "loop-test", NULL, NULL);
    std::atomic<int> posted{0}, refused{0};
    const int per_thread = 500;
    auto poster = [](gpointer data) -> gpointer {
        auto *args = static_cast<std::pair<Probe *, std::atomic<int> *> *>(data);
        for (int i = 0; i < per_thread; i++)
            if (!wsd_loop_thread_post(args->first->thread, record, post_of(args->first, "race"), free_post))
                (*args->second)++;
        return NULL;
    };
    std::pair<Probe *, std::atomic<int> *> args{&probe, &refused};
    GThread *threads[4];
    for (auto &t : threads)
        t = g_thread_new("poster", poster, &args);
    probe.wait_for(1);
    wsd_loop_thread_stop(probe.thread);
    for (auto &t : threads)
        g_thread_join(t);
    posted = 4 * per_thread - refused.load();
    guint ran = probe.order->len;
    wsd_loop_thread_free(probe.thread);
    EXPECT_EQ(probe.freed.load(), 4 * per_thread);
    EXPECT_LE(ran, (guint)posted.load());
    EXPECT_EQ(probe.order->len, ran) << "nothing runs after the stop returned";
}

} // namespace
