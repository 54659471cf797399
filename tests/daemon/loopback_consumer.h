/* A push consumer for the daemon tests: a TCP listener on a loopback
 * address and a free port, served by a thread of its own.  It answers each
 * request with 200 and closes the connection, counts the connections it
 * accepts and keeps what each one sent. */
#ifndef DAEMON_TESTS_LOOPBACK_CONSUMER_H
#define DAEMON_TESTS_LOOPBACK_CONSUMER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackConsumer {
public:
    /* @host: an IPv4 loopback address (127.0.0.0/8). */
    explicit LoopbackConsumer(const char *host = "127.0.0.1");
    ~LoopbackConsumer();
    LoopbackConsumer(const LoopbackConsumer &) = delete;
    LoopbackConsumer &operator=(const LoopbackConsumer &) = delete;

    int port() const { return port_; }
    /* Connections accepted so far, answered or not yet. */
    int accepted() const { return accepted_.load(); }
    /* What each answered connection sent, in order (a copy). */
    std::vector<std::string> requests() const;
    /* True when one of the requests contains @text. */
    bool received(const std::string &text) const;

private:
    void run();

    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
};

#endif
