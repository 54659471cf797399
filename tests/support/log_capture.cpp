/* See log_capture.h. */
#include "log_capture.h"

namespace tev_test {

LogCapture::LogCapture()
{
    previous_ = g_log_set_default_handler(&LogCapture::handler, this);
    /* The handler GLib had before: g_log_default_handler takes no data. */
    previous_data_ = NULL;
}

LogCapture::~LogCapture()
{
    g_log_set_default_handler(previous_, previous_data_);
}

void
LogCapture::handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer self)
{
    auto *capture = static_cast<LogCapture *>(self);
    if (domain) {
        capture->previous_(domain, level, message, capture->previous_data_);
        return;
    }
    std::lock_guard<std::mutex> guard(capture->lock_);
    capture->records_.push_back({GLogLevelFlags(level & G_LOG_LEVEL_MASK), message ? message : ""});
}

std::vector<LogRecord>
LogCapture::records()
{
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

std::vector<std::string>
LogCapture::messages(GLogLevelFlags level)
{
    std::vector<std::string> result;
    for (const LogRecord &record : records())
        if (record.level == level)
            result.push_back(record.message);
    return result;
}

size_t
LogCapture::count(const std::string &message, GLogLevelFlags level)
{
    size_t n = 0;
    for (const std::string &m : messages(level))
        n += m == message;
    return n;
}

size_t
LogCapture::count_containing(const std::string &needle)
{
    size_t n = 0;
    for (const LogRecord &record : records())
        n += record.message.find(needle) != std::string::npos;
    return n;
}

void
LogCapture::clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    records_.clear();
}

}  // namespace tev_test
