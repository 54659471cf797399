/* The service's limits file in tests: a file in a fresh temporary folder,
 * so that test processes may run in parallel, named by TEV_LIMITS_FILE. */
#ifndef TEV_TEST_LIMITS_FILE_H
#define TEV_TEST_LIMITS_FILE_H

#include <string>

namespace tev_test {

/* Names its file by TEV_LIMITS_FILE while alive; the file exists once it
 * is written.  The destructor removes both and unsets the variable. */
class LimitsFile
{
  public:
    LimitsFile();
    ~LimitsFile();
    LimitsFile(const LimitsFile &) = delete;
    LimitsFile &operator=(const LimitsFile &) = delete;

    const std::string &path() const { return path_; }
    /* Replaces the file by a new one (a new inode) holding @text, so that a
     * reader on another thread sees the old text or the new one. */
    void write(const std::string &text);
    /* The [Onvif] group with the two limits; NULL leaves a key out. */
    void set(const char *queue_limit, const char *subscriptions_limit);
    void set_subscriptions_limit(const char *value) { set(NULL, value); }

    static std::string text(const char *queue_limit, const char *subscriptions_limit);

  private:
    friend LimitsFile &process_limits();
    std::string dir_;
    std::string path_;
};

/* The limits file of the whole test process, made at the first call and
 * kept to the end; these three work on it. */
LimitsFile &process_limits();
inline const std::string &limits_path() { return process_limits().path(); }
inline void write_limits(const std::string &text) { process_limits().write(text); }
inline void set_limits(const char *queue_limit, const char *subscriptions_limit)
{
    process_limits().set(queue_limit, subscriptions_limit);
}

}  // namespace tev_test

#endif
