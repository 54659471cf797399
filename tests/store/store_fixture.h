/* What the store tests share: a per-process limits file, a capture of the
 * GLib log, iteration of the default main context on the test thread, a
 * probe that sees a subscription being destroyed, and a table fixture that
 * leaves no main-loop source behind.
 *
 * The tests run the real event framework (libeventfw); its dispatch thread
 * calls the intake callbacks.  The test thread owns the default main
 * context and iterates it, as the host's main loop would.
 */
#ifndef TEV_TESTS_STORE_FIXTURE_H
#define TEV_TESTS_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include "limits_file.h"
#include "log_capture.h"
#include "main_context.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventfw.h"
#include "soapH.h"
#include "tev/service.h"
#include "tev/store.h"

namespace store_test {

/* ---- limits file and log capture (tests/support) ------------------------ */

using tev_test::limits_path;
using tev_test::LogCapture;
using tev_test::LogRecord;
using tev_test::set_limits;
using tev_test::write_limits;

/* ---- main context ------------------------------------------------------- */

/* Dispatches what is ready on the default main context until @done holds or
 * @timeout_ms have passed; returns @done's last value. */
using tev_test::run_until;
/* Dispatches until nothing is ready. */
using tev_test::run_pending;

/* ---- destruction probe ------------------------------------------------ */

/* A SOAP context that raises a flag when it is freed.  Put into a
 * subscription as its push context, it tells when the subscription was
 * destroyed (the subscription frees its push context then). */
struct DestroyProbe {
    /* Shared with the context, which may well outlive the probe. */
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> &freed = *counter;
    /* Returns: (transfer full) the context, for tev_subscription_set_push_context(). */
    struct soap *make_context();
};

/* ---- events ---------------------------------------------------------- */

/* Returns: (transfer full) a non-property event on @topic whose one key "n"
 * holds @marker. */
event *make_marked_event(const char *topic, int marker);
/* The marker of a message item made from make_marked_event(). */
int item_marker(const tev_queue_item *item);

/* Declares a property topic with one Source item "source" and one Data
 * item "state"; the topic is unique to the calling test, and withdrawn by
 * withdraw_declared() (TableTest's TearDown) so that its states do not reach
 * the subscriptions of later tests. */
std::string declare_property(const char *name);
void raise_property(const std::string &topic, const char *source, const char *state);
/* Declares a non-property topic with one Data item "n". */
std::string declare_plain(const char *name);
void raise_plain(const std::string &topic, int n);
void withdraw_declared();

/* Pops every item now queued (without waiting); the caller frees them. */
std::vector<tev_queue_item *> drain_queue(tev_subscription *subscription);
void free_items(std::vector<tev_queue_item *> &items);

/* ---- table fixture ---------------------------------------------------- */

class TableTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Adds a subscription matching every event; fails the test if refused. */
    tev_subscription *add(int lifetime_seconds, int is_push = 0, std::string *out_id = nullptr);
    /* Waits until the main loop finalised @id out of existence. */
    bool is_in_table(const std::string &id);

    tev_subscriptions_table *table = nullptr;
};

} // namespace store_test

#endif
