#include "main_context.h"

#include <glib.h>

namespace tev_test {

bool
run_until(const std::function<bool()> &done, int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    for (;;) {
        run_pending();
        if (done())
            return true;
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(5000);
    }
}

void
run_pending()
{
    while (g_main_context_iteration(NULL, FALSE))
        ;
}

}  // namespace tev_test
