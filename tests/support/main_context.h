/* Turning the GLib default main context in tests, where the store's timers
 * and idle callbacks run. */
#ifndef TEV_TEST_MAIN_CONTEXT_H
#define TEV_TEST_MAIN_CONTEXT_H

#include <functional>

namespace tev_test {

/* Iterates the default main context until @done is true or @timeout_ms
 * passed; returns whether @done became true. */
bool run_until(const std::function<bool()> &done, int timeout_ms = 10000);
/* Dispatches whatever is ready now. */
void run_pending();

}  // namespace tev_test

#endif
