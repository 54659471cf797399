/* Shared by the framework's tests: a fixture that starts and stops the
 * framework around each test, helpers to declare and raise in one line,
 * and a collector that records what a subscription's callbacks receive on
 * the dispatch thread. */
#ifndef TESTS_FRAMEWORK_FIXTURE_H
#define TESTS_FRAMEWORK_FIXTURE_H

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "eventfw.h"

using Items = std::vector<std::pair<std::string, std::string>>;

/* One event as a test looks at it. */
struct Seen {
    std::string topic;
    std::map<std::string, std::string> values;
    bool property = false;
    GThread *thread = nullptr;
};

Seen seen_of(const event *e);

/* Records every callback of the subscriptions it is given to. */
class Collector {
public:
    ~Collector();
    static void event_cb(event *e, void *user_data);
    static void notification_cb(event_notification *n, void *user_data);

    std::vector<Seen> events();
    /* Every callback in the order it came, as line_of() writes it: events
     * and withdrawals interleaved. */
    std::vector<std::string> log();
    /* The declarations the notifications carried. */
    std::vector<Seen> withdrawn();
    /* Takes the notifications out (transfer full). */
    std::vector<event_notification *> take_notifications();

private:
    std::mutex lock_;
    std::vector<Seen> events_;
    std::vector<Seen> withdrawn_;
    std::vector<std::string> log_;
    std::vector<event_notification *> notifications_;
};

/* "event TOPIC NAME=VALUE ..." or "withdrawn TOPIC ...", names in order. */
std::string line_of(const char *kind, const Seen &seen);

/* A subscription callback that holds the dispatch thread until opened:
 * what is raised meanwhile waits in the dispatch queue. */
class Gate {
public:
    Gate();
    ~Gate();
    static void event_cb(event *e, void *user_data);
    void wait_entered();
    void open();
    /* A callback gave up waiting for open() (a test that forgot it, or
     * that waited for the callback when it should not have). */
    bool timed_out();

private:
    GMutex lock_;
    GCond cond_;
    bool entered_ = false;
    bool open_ = false;
    bool timed_out_ = false;
};

class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Declares @topic with items in the file's form ("Name Type"), by group. */
    static void declare(const char *topic, bool property, const std::vector<std::string> &source,
                        const std::vector<std::string> &data, const std::vector<std::string> &key = {});
    /* Returns the error, or "" when the raise was accepted. */
    static std::string raise(const char *topic, const Items &items);
    /* A collector that outlives the consumer's subscriptions. */
    Collector &collector() { return collectors_.emplace_back(); }
    int subscribe(Collector &collector);

    std::deque<Collector> collectors_; /* destroyed after TearDown */
    event_consumer *consumer_ = nullptr;
    subscribe_expression *everything_ = nullptr;
};

/* The directory of the sources, for config/declarations.conf. */
std::string source_path(const char *relative);

#endif
