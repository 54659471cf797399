/* The fixture of the daemon tests: process, configuration and raw HTTP. */
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <glib.h>

// Runs the daemon as a child process in a temporary folder and gives tests the means to talk to
// it. Daemon::start() writes the configuration, forks and waits for a listening line on the
// child's stderr, which a reader thread gathers in log_ under lock_. That thread ends only when
// the pipe's write end closes, so the child must be gone before the thread is joined. Connection
// is a raw socket whose buffer_ keeps bytes received but not yet consumed, so successive responses
// can be read from it. Deadlines use a monotonic clock, which changes of the wall time do not
// shift.
static double
now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// mkdtemp() writes the final name into its argument, hence the writable array. The folder exists
// before start(), so a test can already use dir() in its settings.
Daemon::Daemon(const DaemonOptions &options) : options_(options)
{
    char templ[] = "/tmp/wsd-daemon-test-XXXXXX";
    dir_ = mkdtemp(templ);
}

// The child is stopped first, because the reader sees end of file only after that, and destroying
// a thread that is still joinable would terminate the test program. The folder goes last.
Daemon::~Daemon()
{
    if (pid_ > 0)
        stop(5.0);
    if (reader_.joinable())
        reader_.join();
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) {
        /* nothing more to do */
    }
}

// Returns true at the first listening line, and false when the pipe fails, the child exits early
// or 20 seconds pass. After such a timeout pid_ stays set, so stop() or the destructor still ends
// the child.
bool
Daemon::start()
{
    std::map<std::string, std::map<std::string, std::string>> groups;
    groups["Daemon"]["Plugins"] = WSD_TEST_PLUGIN;
    groups["Daemon"]["LimitsFile"] = dir_ + "/limits.conf";
    // Without users, anonymous requests are let in, and a users file is neither written nor named.
    groups["Daemon"]["AllowAnonymous"] = options_.users.empty() ? "true" : "false";
    groups["Daemon"]["SocketTimeout"] = "5";
    groups["Daemon"]["WorkerThreads"] = "8";
    groups["Daemon"]["ShutdownTimeout"] = "5";
    if (!options_.users.empty())
        groups["Daemon"]["UsersFile"] = dir_ + "/users";
    groups["Events"]["Declarations"] = std::string(WSD_TEST_SOURCE_DIR) + "/config/declarations.conf";
    groups["Events"]["ControlSocket"] = dir_ + "/control.sock";
    groups["Events"]["Simulator"] = "false";
    // Applied after the defaults, so a test's value replaces the fixture's for the same key. The
    // name splits at its first slash: Consumers/MaxAddressLength sets MaxAddressLength in the
    // group Consumers.
    for (const auto &[name, value] : options_.settings) {
        size_t slash = name.find('/');
        groups[name.substr(0, slash)][name.substr(slash + 1)] = value;
    }
    {
        // The enclosing block closes both streams before the fork, so the files are complete when
        // the child reads them.
        std::ofstream conf(dir_ + "/wsd.conf");
        for (const auto &[group, keys] : groups) {
            conf << "[" << group << "]\n";
            for (const auto &[key, value] : keys)
                conf << key << "=" << value << "\n";
        }
        std::ofstream limits(dir_ + "/limits.conf");
        limits << "[Onvif]\nEventSubscriptionsLimit=64\nEventMessagesQueueLimit=64\n";
    }
    if (!options_.users.empty()) {
        std::ofstream users(dir_ + "/users");
        users << options_.users;
        users.close();
        chmod((dir_ + "/users").c_str(), 0600);
    }

    int pipefd[2];
    if (pipe(pipefd) != 0)
        return false;
    std::vector<std::string> args = {WSD_TEST_BINARY, "--config", dir_ + "/wsd.conf"};
    for (const auto &l : options_.listen) {
        args.push_back("--listen");
        args.push_back(l);
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The log travels over stderr, while stdout is discarded. Both original pipe descriptors
        // are closed once descriptor 2 holds the copy, so no spare write end outlives it in the
        // child.
        dup2(pipefd[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(pipefd[0]);
        close(pipefd[1]);
        setenv("G_MESSAGES_DEBUG", "all", 1);
        // Set after G_MESSAGES_DEBUG, so a test can override that variable too.
        for (const auto &e : options_.env)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv() fails. _exit() skips the exit handlers and stream buffers copied
        // from the test program.
        _exit(127);
    }
    // The parent must give up its write end, or read_log() would never see end of file and joining
    // it would hang.
    close(pipefd[1]);
    reader_ = std::thread(&Daemon::read_log, this, pipefd[0]);

    /* The first listening line; port_ is the IPv4 loopback one, if any. */
    double end = now_seconds() + 20;
    while (now_seconds() < end) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (log_.find("listening on http://") != std::string::npos) {
                // A daemon without an IPv4 loopback listener still counts as started: between()
                // gives an empty text, number() turns it into -1 and port_ becomes 0.
                int port = number(between(log_, "listening on http://127.0.0.1:", "/"));
                port_ = port > 0 ? port : 0;
                return true;
            }
        }
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so its id must not be signalled later by stop(). Joining
            // the reader then makes the log complete before the caller looks for the reason.
            pid_ = -1;
            reader_.join();
            return false;
        }
        usleep(20000);
    }
    return false;
}

// The host must be spelt as in the daemon's log line. Gives 0 when there is no such listener.
int
Daemon::port_of(const std::string &host) const
{
    std::lock_guard<std::mutex> guard(lock_);
    int port = number(between(log_, "listening on http://" + host + ":", "/"));
    return port > 0 ? port : 0;
}

// Runs on reader_ and owns the descriptor. The lock is taken only after read() returns, so a
// silent daemon does not keep log() waiting.
void
Daemon::read_log(int fd)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> guard(lock_);
        log_.append(buffer, n);
    }
    close(fd);
}

// Gives the exit code, or 128 plus the signal number, so a death by SIGTERM (15) reads 143. -1
// means that no child was running or that it had to be killed; exit codes are never negative, so
// the two cannot be confused.
int
Daemon::stop(double seconds)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    int result = -1;
    double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        usleep(20000);
    }
    if (result == -1) {
        kill(pid_, SIGKILL);
        // Waits without a limit, as SIGKILL cannot be ignored, and reaps the child so that no
        // zombie remains.
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable())
        reader_.join();
    return result;
}

// Returns a copy made under the lock, since the reader may append at any time. lock_ is not
// recursive, so log() and log_contains() must not be called while holding it.
std::string
Daemon::log() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

bool
Daemon::log_contains(const std::string &text) const
{
    return log().find(text) != std::string::npos;
}

bool
Daemon::wait_log(const std::string &text, double seconds) const
{
    double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        if (log_contains(text))
            return true;
        usleep(20000);
    }
    // A last look catches text that arrived during the final sleep, and makes a wait of 0 seconds
    // still check once.
    return log_contains(text);
}

// Opens a new connection for each command and returns the reply up to its first newline, which is
// left out. An empty result can mean a failed connection as well as an empty reply.
std::string
Daemon::control(const std::string &line) const
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::string path = dir_ + "/control.sock";
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    std::string reply;
    std::string text = line + "\n";
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        struct pollfd p = {fd, POLLIN, 0};
        char c;
        // The ten seconds apply to each byte, not to the whole reply.
        while (poll(&p, 1, 10000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
            reply += c;
    }
    close(fd);
    return reply;
}

/* ---- HTTP ------------------------------------------------------------------ */

Connection::Connection(const std::string &host, int port, const std::string &source, int receive_buffer)
{
    // A colon marks an IPv6 literal. Hosts must be numeric, as inet_pton() resolves no names. A
    // constructor cannot return a failure, so fd_ is left at -1 instead.
    bool v6 = host.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0)
        return;
    // Has to come before connect(), because TCP agrees on window scaling during the handshake.
    if (receive_buffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Fixes the client's address but leaves the port at 0 for the kernel to choose. For an IPv6
    // host the source is ignored.
    if (!source.empty() && !v6) {
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (bind(fd_, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
    int rc;
    if (v6) {
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    } else {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd_);
        fd_ = -1;
    }
}

Connection::~Connection()
{
    if (fd_ >= 0)
        close(fd_);
}

bool
Connection::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Adds at most one chunk to buffer_. False stands for a timeout, an error or a closed peer alike.
bool
Connection::fill(double seconds)
{
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, (int)(seconds * 1000)) <= 0)
        return false;
    char chunk[8192];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buffer_.append(chunk, n);
    return true;
}

// One deadline covers the headers and the body together. The body is delimited by Content-Length
// if present, else by chunks, else by the end of the connection. With the first two, bytes beyond
// the response stay in buffer_ for the next call.
HttpResponse
Connection::read_response(double seconds)
{
    HttpResponse response;
    double end = now_seconds() + seconds;
    size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (now_seconds() >= end || !fill(end - now_seconds()))
            return response;
    std::istringstream head(buffer_.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    if (line.rfind("HTTP/1.", 0) != 0)
        return response;
    // "HTTP/1.1 " takes nine characters, so the code starts at offset 9; atoi() stops at the space
    // behind it.
    response.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Header names are case-insensitive, so they are stored in lower case, as the lookups
        // below expect. A repeated header keeps its last value.
        std::string name = line.substr(0, colon);
        for (auto &c : name)
            c = tolower(c);
        size_t start = line.find_first_not_of(' ', colon + 1);
        response.headers[name] = start == std::string::npos ? "" : line.substr(start);
    }
    buffer_.erase(0, header_end + 4);
    if (response.headers.count("content-length")) {
        size_t length = std::stoul(response.headers["content-length"]);
        // If the deadline passes first, the status stays set and the body holds just what arrived.
        while (buffer_.size() < length)
            if (now_seconds() >= end || !fill(end - now_seconds()))
                break;
        response.body = buffer_.substr(0, length);
        buffer_.erase(0, std::min(length, buffer_.size()));
    } else if (response.headers["transfer-encoding"] == "chunked") {
        for (;;) {
            size_t eol;
            while ((eol = buffer_.find("\r\n")) == std::string::npos)
                if (now_seconds() >= end || !fill(end - now_seconds()))
                    return response;
            // Chunk sizes are hexadecimal: 1a announces 26 bytes.
            size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
            // Counts the size line, its CR LF, the data and the CR LF behind it. For a chunk of
            // "hello", eol is 1 and the whole takes 1 + 2 + 5 + 2 = 10 bytes.
            while (buffer_.size() < eol + 2 + size + 2)
                if (now_seconds() >= end || !fill(end - now_seconds()))
                    return response;
            response.body += buffer_.substr(eol + 2, size);
            buffer_.erase(0, eol + 2 + size + 2);
            if (size == 0)
                break;
        }
    } else {
        // Here only the peer's close marks the end, so a connection that stays open costs the full
        // waiting time.
        while (now_seconds() < end && fill(end - now_seconds()))
            ;
        response.body = buffer_;
        buffer_.clear();
    }
    return response;
}

// Returns everything up to and including the marker and keeps the rest for later reads. On failure
// the result is empty and buffer_ keeps what came in.
std::string
Connection::read_until(const std::string &marker, double seconds)
{
    double end = now_seconds() + seconds;
    size_t at;
    while ((at = buffer_.find(marker)) == std::string::npos)
        if (now_seconds() >= end || !fill(end - now_seconds()))
            return "";
    std::string head = buffer_.substr(0, at + marker.size());
    buffer_.erase(0, at + marker.size());
    return head;
}

// Data that arrives meanwhile is thrown away, so no response can be read from it afterwards. A
// reset counts as closed, too.
bool
Connection::closed_by_peer(double seconds)
{
    double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        struct pollfd p = {fd_, POLLIN, 0};
        // The cast rounds down; the extra millisecond keeps the last fraction from becoming a busy
        // loop of zero timeouts.
        if (poll(&p, 1, (int)((end - now_seconds()) * 1000) + 1) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
    return false;
}

// An empty result means either that a marker is missing or that nothing stands between the two.
std::string
between(const std::string &text, const std::string &after, const std::string &before, size_t from)
{
    size_t start = text.find(after, from);
    if (start == std::string::npos)
        return "";
    start += after.size();
    size_t end = text.find(before, start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

// Nine digits at most keep the value below the int limit of 2147483647, so std::stoi() cannot
// throw. A sign or a space gives -1.
int
number(const std::string &text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(text);
}

// Both arguments are inserted as they stand, so the caller does any escaping. They may use the
// prefixes declared here and must declare others themselves.
std::string
soap12(const std::string &body, const std::string &header)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
           " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
           " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">"
           "<s:Header>" + header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// The port only fills the Host header. Each line in extra_headers needs its own CR LF, because the
// blank line follows directly.
std::string
post(const std::string &path, const std::string &envelope, int port, const std::string &extra_headers)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(envelope.size()) + "\r\n" + extra_headers + "\r\n" + envelope;
}

// Carries the password as plain text; the result fits the header argument of soap12().
std::string
password_token(const std::string &user, const std::string &password)
{
    return "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><wsse:UsernameToken><wsse:Username>" +
           user +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordText\">" +
           password + "</wsse:Password></wsse:UsernameToken></wsse:Security>";
}

// curl answers the digest challenge itself, and the code returned is that of its last response. 0
// means that the file or the command could not be set up, or that no response came, which curl
// prints as 000.
int
curl_digest_post(const Daemon &daemon, const std::string &path, const std::string &envelope,
                 const std::string &user, const std::string &password)
{
    std::string file = daemon.dir() + "/curl-request.xml";
    if (!g_file_set_contents(file.c_str(), envelope.data(), envelope.size(), NULL))
        return 0;
    std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 --digest -u '" + user + ":" +
                          password + "' -H 'Content-Type: application/soap+xml' --data-binary @" + file +
                          " http://127.0.0.1:" + std::to_string(daemon.port()) + path;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return 0;
    char code[16] = "";
    size_t n = fread(code, 1, sizeof code - 1, p);
    code[n] = '\0';
    pclose(p);
    return atoi(code);
}

// Drops everything but ASCII letters and digits, so "scheme in capitals" becomes
// "schemeincapitals". Texts that differ only in dropped characters end up with the same name.
std::string
parameter_name(const char *text)
{
    std::string name;
    for (const char *c = text; *c; c++)
        if (g_ascii_isalnum(*c))
            name += *c;
    return name;
}

// The size is a ceiling, not a target. The 16 spare bytes leave room for the counter that replaces
// the first # of a unit. With head and tail of 10 bytes, a unit of 4 without # and size 50, three
// units fit and the result has 32 bytes.
std::string
repeated(const std::string &head, const std::string &unit, const std::string &tail, size_t size)
{
    std::string out = head;
    for (int i = 0; out.size() + unit.size() + 16 + tail.size() < size; i++) {
        std::string u = unit;
        size_t at = u.find('#');
        if (at != std::string::npos)
            u.replace(at, 1, std::to_string(i));
        out += u;
    }
    return out + tail;
}
