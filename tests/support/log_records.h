/* Structured log records as a test sees them: every field of each record
 * that reaches GLib's log writer (g_log_structured and the info, message
 * and debug levels of g_log without a handler of their own).
 *
 * GLib takes one writer per process: the first RecordCapture installs it,
 * and it passes everything on to the default writer while no capture is
 * alive.
 */
#ifndef TEV_TEST_LOG_RECORDS_H
#define TEV_TEST_LOG_RECORDS_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tev_test {

typedef std::map<std::string, std::string> LogFields;

class RecordCapture {
public:
    RecordCapture();
    ~RecordCapture();
    RecordCapture(const RecordCapture &) = delete;
    RecordCapture &operator=(const RecordCapture &) = delete;

    /* Records whose field @key holds @value. */
    std::vector<LogFields> with(const std::string &key, const std::string &value);
    std::vector<LogFields> all();

    /* Called by the writer. */
    void add(LogFields fields);

private:
    std::mutex lock_;
    std::vector<LogFields> records_;
};

}  // namespace tev_test

#endif
