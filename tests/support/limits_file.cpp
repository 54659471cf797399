/* See limits_file.h. */
#include "limits_file.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <stdlib.h>

namespace tev_test {

LimitsFile::LimitsFile()
{
    g_autofree char *dir = g_dir_make_tmp("tev-limits-XXXXXX", NULL);
    dir_ = dir ? dir : "/tmp";
    path_ = dir_ + "/tarn-framework.conf";
    g_setenv("TEV_LIMITS_FILE", path_.c_str(), TRUE);
}

LimitsFile::~LimitsFile()
{
    g_unsetenv("TEV_LIMITS_FILE");
    g_remove(path_.c_str());
    g_rmdir(dir_.c_str());
}

std::string
LimitsFile::text(const char *queue_limit, const char *subscriptions_limit)
{
    std::string text = "[Onvif]\n";
    if (queue_limit)
        text += std::string("EventMessagesQueueLimit=") + queue_limit + "\n";
    if (subscriptions_limit)
        text += std::string("EventSubscriptionsLimit=") + subscriptions_limit + "\n";
    return text;
}

void
LimitsFile::write(const std::string &text)
{
    g_autoptr(GError) error = NULL;
    /* Nothing a test or a benchmark checks would mean anything without it. */
    if (!g_file_set_contents(path_.c_str(), text.c_str(), -1, &error))
        g_error("cannot write the limits file %s: %s", path_.c_str(), error->message);
}

void
LimitsFile::set(const char *queue_limit, const char *subscriptions_limit)
{
    write(text(queue_limit, subscriptions_limit));
}

LimitsFile &
process_limits()
{
    /* Never destroyed, since threads may read it up to the exit; only its
     * folder is removed then. */
    static LimitsFile *file = [] {
        auto *made = new LimitsFile();
        atexit([] {
            g_remove(process_limits().path_.c_str());
            g_rmdir(process_limits().dir_.c_str());
        });
        return made;
    }();
    return *file;
}

}  // namespace tev_test
