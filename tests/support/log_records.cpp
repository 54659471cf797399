#include "log_records.h"

#include <glib.h>

namespace tev_test {

static std::mutex current_lock;
static RecordCapture *current = nullptr;

static GLogWriterOutput
write_record(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
    {
        std::lock_guard<std::mutex> guard(current_lock);
        if (current) {
            LogFields record;
            for (gsize i = 0; i < n_fields; i++) {
                if (!fields[i].value)
                    continue;
                const char *value = static_cast<const char *>(fields[i].value);
                record[fields[i].key] = fields[i].length < 0 ? std::string(value)
                                                             : std::string(value, size_t(fields[i].length));
            }
            record["LEVEL"] = std::to_string(int(level & G_LOG_LEVEL_MASK));
            current->add(std::move(record));
        }
    }
    return g_log_writer_default(level, fields, n_fields, NULL);
}

RecordCapture::RecordCapture()
{
    static gsize installed = 0;
    if (g_once_init_enter(&installed)) {
        g_log_set_writer_func(write_record, NULL, NULL);
        g_once_init_leave(&installed, 1);
    }
    std::lock_guard<std::mutex> guard(current_lock);
    current = this;
}

RecordCapture::~RecordCapture()
{
    std::lock_guard<std::mutex> guard(current_lock);
    if (current == this)
        current = nullptr;
}

void
RecordCapture::add(LogFields fields)
{
    std::lock_guard<std::mutex> guard(lock_);
    records_.push_back(std::move(fields));
}

std::vector<LogFields>
RecordCapture::all()
{
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

std::vector<LogFields>
RecordCapture::with(const std::string &key, const std::string &value)
{
    std::vector<LogFields> out;
    for (const LogFields &record : all()) {
        auto it = record.find(key);
        if (it != record.end() && it->second == value)
            out.push_back(record);
    }
    return out;
}

}  // namespace tev_test
