#include "loopback_consumer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

LoopbackConsumer::LoopbackConsumer(const char *host)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
        throw std::invalid_argument(std::string("not a loopback address: ") + host);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &size) != 0 || listen(fd_, 64) != 0) {
        if (fd_ >= 0)
            close(fd_);
        throw std::runtime_error(std::string("cannot listen on ") + host);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

LoopbackConsumer::~LoopbackConsumer()
{
    stop_ = true;
    thread_.join();
    close(fd_);
}

std::vector<std::string>
LoopbackConsumer::requests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

bool
LoopbackConsumer::received(const std::string &text) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string &r : requests_)
        if (r.find(text) != std::string::npos)
            return true;
    return false;
}

void
LoopbackConsumer::run()
{
    while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            continue;
        accepted_++;
        std::string request;
        char buffer[65536];
        struct pollfd q = {c, POLLIN, 0};
        /* Until the body's end (a Notify envelope's last tag), the peer
         * closing, or a generous pause on a loaded machine. */
        while (request.find("Envelope>") == std::string::npos && poll(&q, 1, 5000) > 0) {
            ssize_t n = recv(c, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
        close(c);
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(std::move(request));
    }
}
