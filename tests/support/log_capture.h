/* Capturing what the service logs: every GLib log message without a log
 * domain (the service's lines carry none), from any thread, while the
 * capture is alive.  Messages of the platform's domains pass on to the
 * handler that was in place. */
#ifndef TEV_TEST_LOG_CAPTURE_H
#define TEV_TEST_LOG_CAPTURE_H

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace tev_test {

struct LogRecord {
    GLogLevelFlags level; /* one G_LOG_LEVEL_* */
    std::string message;
};

class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /* Copies, in the order they were logged. */
    std::vector<LogRecord> records();
    std::vector<std::string> messages(GLogLevelFlags level);
    std::vector<std::string> warnings() { return messages(G_LOG_LEVEL_WARNING); }
    /* Messages at @level equal to @message. */
    size_t count(const std::string &message, GLogLevelFlags level = G_LOG_LEVEL_WARNING);
    /* Messages at any level that contain @needle. */
    size_t count_containing(const std::string &needle);
    void clear();

  private:
    static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                        gpointer self);
    std::mutex lock_;
    std::vector<LogRecord> records_;
    GLogFunc previous_;
    gpointer previous_data_;
};

}  // namespace tev_test

#endif
