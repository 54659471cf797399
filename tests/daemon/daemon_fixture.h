/* The real wsd binary on a free loopback port, and a raw HTTP client.
 *
 * A Daemon writes its own configuration in a temporary folder (the real
 * plug-in, the repository's demo declarations, a limits and a users file),
 * starts wsd with --listen 127.0.0.1:0, reads the port from its log line
 * "listening on http://127.0.0.1:PORT/" and stops it with SIGTERM.  The log
 * (stderr) is collected by a thread of its own.  Every wait is bounded so a
 * hung daemon fails the test instead of hanging it.
 */
#ifndef DAEMON_TESTS_FIXTURE_H
#define DAEMON_TESTS_FIXTURE_H

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct DaemonOptions {
    /* "Group/Key" -> value, added to or replacing the defaults. */
    std::map<std::string, std::string> settings;
    /* Users file lines (key file); empty: no users. */
    std::string users;
    std::vector<std::string> listen = {"127.0.0.1:0"};
    /* Environment variables of the daemon's process, besides the test's. */
    std::map<std::string, std::string> env;
};

class Daemon {
public:
    explicit Daemon(const DaemonOptions &options = {});
    ~Daemon();

    /* Starts and waits for the listening line; false on failure. */
    bool start();
    /* SIGTERM; waits at most @seconds.  Returns the exit status, -1 when it
     * did not exit in time (it is killed then). */
    int stop(double seconds = 15.0);

    int port() const { return port_; }
    /* The port of the n-th listening line (IPv6 lines included). */
    int port_of(const std::string &host) const;
    std::string log() const;
    bool log_contains(const std::string &text) const;
    bool wait_log(const std::string &text, double seconds) const;
    const std::string &dir() const { return dir_; }
    /* Sends one command line to the daemon's control socket (what
     * `wsd-event` speaks) and returns its reply line, "" on failure. */
    std::string control(const std::string &line) const;
    pid_t pid() const { return pid_; }

private:
    void read_log(int fd);

    DaemonOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex lock_;
    std::string log_;
};

struct HttpResponse {
    int status = 0;          /* 0: no response (closed or timed out) */
    std::map<std::string, std::string> headers;   /* lower-case names */
    std::string body;
};

/* One TCP connection to the daemon. */
class Connection {
public:
    /* @source: the local IPv4 address to connect from ("" any);
     * @receive_buffer: SO_RCVBUF in bytes (0: the system's). */
    Connection(const std::string &host, int port, const std::string &source = "",
               int receive_buffer = 0);
    ~Connection();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string &bytes);
    /* Reads one HTTP response (Content-Length or chunked framing). */
    HttpResponse read_response(double seconds = 10.0);
    /* The bytes up to and including @marker (consumed), "" when it did
     * not come within @seconds. */
    std::string read_until(const std::string &marker, double seconds = 10.0);
    int fd() const { return fd_; }
    /* True when the daemon closed the connection within @seconds. */
    bool closed_by_peer(double seconds);

private:
    bool fill(double seconds);
    int fd_ = -1;
    std::string buffer_;
};

/* The text between the first @after (at or past @from) and the next
 * @before, or "" when either is missing. */
std::string between(const std::string &text, const std::string &after, const std::string &before,
                    size_t from = 0);
/* The integer that @text holds, or -1. */
int number(const std::string &text);

/* A WS-Security header with a PasswordText UsernameToken. */
std::string password_token(const std::string &user, const std::string &password);

/* A SOAP 1.2 envelope with @header and @body. */
std::string soap12(const std::string &body, const std::string &header = "");
/* curl --digest posts @envelope to @path as @user:@password; its HTTP
 * status, 0 when curl failed. */
int curl_digest_post(const Daemon &daemon, const std::string &path, const std::string &envelope,
                     const std::string &user, const std::string &password);
/* @text with only its letters and digits: a test parameter's name. */
std::string parameter_name(const char *text);

/* @head, then copies of @unit (each '#' in it numbered) while the whole,
 * with @tail, stays under @size bytes: a request body of a hostile shape. */
std::string repeated(const std::string &head, const std::string &unit, const std::string &tail, size_t size);

/* A POST request of @envelope to @path. */
std::string post(const std::string &path, const std::string &envelope, int port,
                 const std::string &extra_headers = "");

#endif
