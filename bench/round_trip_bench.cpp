/* Round trips over loopback: the real daemon against a bare gSOAP server.
 *
 * The daemon `wsd` runs as a process on a free 127.0.0.1 port (the test
 * fixture of tests/daemon starts it, with the real plug-in).  The bare
 * server runs in this process: one gSOAP context per connection, kept
 * alive, that reads each request with the same generated code (libwsd's)
 * and answers it by calling the same operation of the service, in-process
 * (bench_support's Service), with no network front, dispatch table or
 * access plug-ins around it.  One client, the same for both: a kept-alive
 * HTTP/1.1 connection that sends a fixed request text and reads the reply.
 *
 * Figures, each the median of rounds that alternate between the two:
 * - GetServiceCapabilities and PullMessages (Timeout PT0S, empty pull
 *   point) requests per second, daemon against bare; and the CPU time per
 *   request (the daemon's threads from the scheduler, the bare server's
 *   serving thread from its own clock), which a loaded machine disturbs
 *   less than the wall time;
 * - wake-up: a PullMessages (Timeout PT10S) waits on an empty pull point;
 *   a raise is sent over the control socket (the daemon's, and one this
 *   process serves for the bare server); the time from the raise to the
 *   reply, against a PT0S round trip on the same connection.  The bare
 *   server's ratio is the floor.
 */
#include "bench_support.h"
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <cstdio>
#include <thread>

using namespace bench;

static const int ROUND_TRIPS = 500;
static const int ROUNDS = 15;
static const int WAKE_UPS = 200;

/* ---- CPU time of each server --------------------------------------------- */

/* CPU nanoseconds the bare server's connection threads spent serving. */
static std::atomic<long long> bare_cpu_ns{0};

static long long
thread_cpu_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* ---- where the threads run ----------------------------------------------- */

/* The client runs on one core and each server's serving thread (the bare
 * server's connection thread, the daemon's front loop) on another, the same
 * for both: otherwise where the scheduler happens to put them, on one
 * core or two, on one socket or another, moves a round's rate by tens of
 * percent either way.  Off on machines with fewer than three cores. */
static const int CLIENT_CPU = 1;
static const int SERVER_CPU = 2;

/* The bare server's connection threads are pinned while the one-client
 * rounds run; the many-client rounds run it twice, pinned (all its
 * connection threads on one core) and free on every core, as the
 * daemon's loops are. */
static std::atomic<bool> bare_pinned{true};

static void
pin_thread(pid_t tid, int cpu)
{
    if (g_get_num_processors() < 3)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(tid, sizeof set, &set) != 0)
        g_warning("cannot pin thread %d to CPU %d: %s", (int)tid, cpu, g_strerror(errno));
}

/* The daemon's thread named @name, or -1. */
static pid_t
daemon_thread(pid_t pid, const char *name)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    GDir *dir = g_dir_open(tasks.c_str(), 0, NULL);
    pid_t found = -1;
    while (dir && found < 0) {
        const char *tid = g_dir_read_name(dir);
        if (!tid)
            break;
        g_autofree char *comm = NULL;
        std::string path = tasks + "/" + tid + "/comm";
        if (g_file_get_contents(path.c_str(), &comm, NULL, NULL) && g_strcmp0(g_strstrip(comm), name) == 0)
            found = atoi(tid);
    }
    if (dir)
        g_dir_close(dir);
    return found;
}

/* ---- the bare server ----------------------------------------------------- */

class BareServer
{
  public:
    BareServer()
    {
        master_ = soap_new1(SOAP_C_UTFSTRING | SOAP_IO_KEEPALIVE);
        master_->bind_flags = SO_REUSEADDR;
        if (!soap_valid_socket(soap_bind(master_, "127.0.0.1", 0, 16)))
            g_error("bare server: bind failed");
        struct sockaddr_in address;
        socklen_t length = sizeof address;
        getsockname(master_->master, reinterpret_cast<struct sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~BareServer()
    {
        stopping_ = true;
        shutdown(master_->master, SHUT_RDWR);
        thread_.join();
        for (std::thread &t : connections_)
            t.join();
        soap_free(master_);
    }
    int port() const { return port_; }

  private:
    void accept_loop()
    {
        while (!stopping_) {
            if (!soap_valid_socket(soap_accept(master_)))
                break;
            struct soap *soap = soap_copy(master_);
            connections_.emplace_back([soap] { serve_connection(soap); });
        }
    }

    static void serve_connection(struct soap *soap)
    {
        if (bare_pinned)
            pin_thread(0, SERVER_CPU);
        for (;;) {
            long long start = thread_cpu_ns();
            gboolean served = serve_one(soap);
            bare_cpu_ns += thread_cpu_ns() - start;
            if (!served || !soap->keep_alive)
                break;
        }
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }

    template <typename Resp>
    static gboolean reply(struct soap *soap, Resp *response, void (*serialize)(struct soap *, const Resp *),
                          int (*put)(struct soap *, const Resp *, const char *, const char *), const char *tag)
    {
        soap->encodingStyle = NULL;
        soap_serializeheader(soap);
        serialize(soap, response);
        if (soap_begin_count(soap))
            return FALSE;
        if ((soap->mode & SOAP_IO_LENGTH) &&
            (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
             put(soap, response, tag, "") || soap_body_end_out(soap) || soap_envelope_end_out(soap)))
            return FALSE;
        if (soap_end_count(soap) || soap_response(soap, SOAP_OK) || soap_envelope_begin_out(soap) ||
            soap_putheader(soap) || soap_body_begin_out(soap) || put(soap, response, tag, "") ||
            soap_body_end_out(soap) || soap_envelope_end_out(soap) || soap_end_send(soap))
            return FALSE;
        return TRUE;
    }

    /* One request: the same generated readers and writers the daemon uses,
     * and the service's own operation. */
    static gboolean serve_one(struct soap *soap)
    {
        soap_destroy(soap);
        soap_end(soap);
        soap_begin(soap);
        soap->header = NULL;
        /* The toolkit's table, as the daemon reads requests; the operation
         * installs the service's own. */
        soap_set_namespaces(soap, namespaces);
        if (soap_begin_recv(soap) || soap_envelope_begin_in(soap) || soap_recv_header(soap) ||
            soap_body_begin_in(soap) || soap_peek_element(soap))
            return FALSE;
        if (!soap_match_tag(soap, soap->tag, "tev:GetServiceCapabilities")) {
            struct _tev__GetServiceCapabilities request;
            struct _tev__GetServiceCapabilitiesResponse response;
            soap_default__tev__GetServiceCapabilities(soap, &request);
            if (!soap_get__tev__GetServiceCapabilities(soap, &request, "tev:GetServiceCapabilities", NULL) ||
                soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
                return FALSE;
            soap_default__tev__GetServiceCapabilitiesResponse(soap, &response);
            if (__tev2__GetServiceCapabilities(soap, &request, &response) != SOAP_OK)
                return FALSE;
            return reply(soap, &response, soap_serialize__tev__GetServiceCapabilitiesResponse,
                         soap_put__tev__GetServiceCapabilitiesResponse, "tev:GetServiceCapabilitiesResponse");
        }
        if (!soap_match_tag(soap, soap->tag, "tev:PullMessages")) {
            struct _tev__PullMessages request;
            struct _tev__PullMessagesResponse response;
            soap_default__tev__PullMessages(soap, &request);
            if (!soap_get__tev__PullMessages(soap, &request, "tev:PullMessages", NULL) ||
                soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
                return FALSE;
            soap_default__tev__PullMessagesResponse(soap, &response);
            if (__tev4__PullMessages(soap, &request, &response) != SOAP_OK)
                return FALSE;
            return reply(soap, &response, soap_serialize__tev__PullMessagesResponse,
                         soap_put__tev__PullMessagesResponse, "tev:PullMessagesResponse");
        }
        return FALSE;
    }

    struct soap *master_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

/* ---- the client ---------------------------------------------------------- */

static const char *const TEV_NS = "http://www.onvif.org/ver10/events/wsdl";

static std::string
capabilities_request(int port)
{
    return post("/onvif/services",
                soap12(std::string("<tev:GetServiceCapabilities xmlns:tev=\"") + TEV_NS + "\"/>"), port);
}

static std::string
pull_request(int port, const std::string &id, const char *timeout)
{
    std::string header = std::string("<v:SubscriptionId xmlns:v=\"") + TEV_VENDOR_EVENT_NS + "\">" + id +
                         "</v:SubscriptionId>";
    std::string body = std::string("<tev:PullMessages xmlns:tev=\"") + TEV_NS + "\"><tev:Timeout>" + timeout +
                       "</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>";
    return post("/onvif/services", soap12(body, header), port);
}

/* A kept-alive connection that opens a new one when the server ended it
 * (the daemon ends a connection after a number of requests, as gSOAP's
 * keep-alive limit says); reconnections count in the figures. */
class Client
{
  public:
    explicit Client(int port) : port_(port) { open(); }
    bool send(const std::string &request)
    {
        if (!connection_->connected() || closing_)
            open();
        return connection_->send(request);
    }
    HttpResponse read_response(double seconds)
    {
        HttpResponse response = connection_->read_response(seconds);
        auto it = response.headers.find("connection");
        closing_ = response.status == 0 || (it != response.headers.end() && it->second == "close");
        return response;
    }
    int reconnects() const { return reconnects_; }

  private:
    void open()
    {
        if (connection_)
            reconnects_++;
        connection_ = std::make_unique<Connection>("127.0.0.1", port_);
        closing_ = false;
    }
    int port_;
    std::unique_ptr<Connection> connection_;
    bool closing_ = false;
    int reconnects_ = 0;
};

/* One request; the reply's body, "" on failure. */
static std::string
exchange(Client &client, const std::string &request)
{
    if (!client.send(request))
        return "";
    HttpResponse response = client.read_response(30.0);
    return response.status == 200 ? response.body : "";
}

/* Requests per second for @count exchanges of @request. */
static double
rate(Client &client, const std::string &request, int count, int *failures)
{
    auto start = Clock::now();
    for (int i = 0; i < count; i++)
        if (exchange(client, request).empty())
            ++*failures;
    return count / seconds_since(start);
}

static const int CLIENTS = 8;
static const int CLIENT_TRIPS = 1000;

/* Lets the calling thread run on every core. */
static void
set_all_cpus()
{
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < (int)g_get_num_processors() && cpu < CPU_SETSIZE; cpu++)
        CPU_SET(cpu, &all);
    sched_setaffinity(0, sizeof all, &all);
}

/* Requests per second of CLIENTS kept-alive clients at once, each on a
 * thread free to run on any core. */
static double
concurrent_rate(const std::string &request, int port, int *failures)
{
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    auto start = Clock::now();
    for (int c = 0; c < CLIENTS; c++)
        clients.emplace_back([&]() {
            set_all_cpus();
            Client client(port);
            for (int i = 0; i < CLIENT_TRIPS; i++)
                if (exchange(client, request).empty())
                    failed++;
        });
    for (std::thread &t : clients)
        t.join();
    *failures += failed;
    return CLIENTS * CLIENT_TRIPS / seconds_since(start);
}

/* Nanoseconds each of @pid's threads named @prefix* has run, by name. */
static std::map<std::string, long long>
threads_run_ns(pid_t pid, const char *prefix)
{
    std::map<std::string, long long> run;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    GDir *dir = g_dir_open(tasks.c_str(), 0, NULL);
    while (const char *tid = dir ? g_dir_read_name(dir) : NULL) {
        g_autofree char *comm = NULL, *stat = NULL;
        std::string base = tasks + "/" + tid;
        if (!g_file_get_contents((base + "/comm").c_str(), &comm, NULL, NULL) ||
            !g_str_has_prefix(g_strstrip(comm), prefix) ||
            !g_file_get_contents((base + "/schedstat").c_str(), &stat, NULL, NULL))
            continue;
        run[comm] = g_ascii_strtoll(stat, NULL, 10);
    }
    if (dir)
        g_dir_close(dir);
    return run;
}

/* How many front loops served the clients of a round (ran more than a
 * tenth of the busiest), and the busiest's share of all their time. */
static int
loops_used(const std::map<std::string, long long> &before, const std::map<std::string, long long> &after,
           double *busiest_share)
{
    std::vector<long long> ran;
    long long total = 0, busiest = 0;
    for (const auto &[name, ns] : after) {
        auto it = before.find(name);
        long long d = ns - (it == before.end() ? 0 : it->second);
        ran.push_back(d);
        total += d;
        busiest = std::max(busiest, d);
    }
    int used = 0;
    for (long long d : ran)
        if (d * 10 > busiest)
            used++;
    *busiest_share = total ? double(busiest) / total : 0;
    return used;
}

/* A line to a control socket and its reply line. */
static std::string
control(const std::string &path, const std::string &line)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    g_strlcpy(address.sun_path, path.c_str(), sizeof address.sun_path);
    std::string reply;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
        std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) == ssize_t(text.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n')
                reply += c;
        }
    }
    close(fd);
    return reply;
}

struct Target {
    const char *name;
    int port;
    std::string id;            /* an empty pull point's SubscriptionId */
    std::string control_path;
    std::string raise_line;
};

/* Wake-up time against a PT0S round trip on the same connection, medians. */
static double
wake_ratio(const Target &target, double *wake_us, double *trip_us, int *failures)
{
    Client connection(target.port);
    std::string wait = pull_request(target.port, target.id, "PT10S");
    std::string now = pull_request(target.port, target.id, "PT0S");
    for (int i = 0; i < 50; i++)
        exchange(connection, now);
    std::vector<double> wakes, trips;
    for (int i = 0; i < WAKE_UPS; i++) {
        auto start = Clock::now();
        if (exchange(connection, now).empty())
            ++*failures;
        trips.push_back(seconds_since(start) * 1e6);

        if (!connection.send(wait)) {
            ++*failures;
            continue;
        }
        /* Time for the request to reach its wait; the same for both. */
        g_usleep(3000);
        auto raised = Clock::now();
        if (control(target.control_path, target.raise_line).rfind("ok", 0) != 0)
            ++*failures;
        HttpResponse response = connection.read_response(30.0);
        wakes.push_back(seconds_since(raised) * 1e6);
        if (response.status != 200 || response.body.find("NotificationMessage") == std::string::npos)
            ++*failures;
    }
    *wake_us = median(wakes);
    *trip_us = median(trips);
    return *wake_us / *trip_us;
}

int
main()
{
    /* The bare side: the service in this process, with a control socket. */
    Service service(64, 16);
    g_autofree char *dir = g_dir_make_tmp("tev-bench-rt-XXXXXX", NULL);
    std::string bare_control = std::string(dir) + "/control.sock";
    GError *error = NULL;
    if (!event_control_start(bare_control.c_str(), &error))
        g_error("control socket: %s", error->message);
    BareServer bare;
    Target bare_target = {"bare", bare.port(), create_pull_point(), bare_control,
                          std::string("raise ") + TOPIC + " Count=1"};

    /* The bare server keeps a connection as long as its client does (a
     * keep-alive limit is counted by gSOAP's generated serve loop, which it
     * does not use); so does the daemon here, so that both serve requests,
     * not new connections. */
    DaemonOptions options;
    options.settings["Daemon/MaxKeepAlive"] = "1000000";
    /* One loop serves every connection of the bench, as one loop serves
     * any one connection: that thread is pinned. */
    options.settings["Daemon/FrontThreads"] = "1";
    Daemon daemon(options);
    if (!daemon.start())
        g_error("wsd did not start:\n%s", daemon.log().c_str());
    std::string created;
    {
        Client connection(daemon.port());
        created = exchange(connection,
                           post("/onvif/services",
                                soap12(std::string("<tev:CreatePullPointSubscription xmlns:tev=\"") + TEV_NS +
                                       "\"/>"),
                                daemon.port()));
    }
    pin_thread(0, CLIENT_CPU);
    pid_t front = daemon_thread(daemon.pid(), "front-0");
    if (front < 0)
        g_error("wsd has no thread named front-0");
    pin_thread(front, SERVER_CPU);
    std::string daemon_id = between(created, ">", "<", created.find("SubscriptionId"));
    if (daemon_id.empty())
        g_error("CreatePullPointSubscription on wsd failed: %s", created.c_str());
    Target daemon_target = {"wsd", daemon.port(), daemon_id, daemon.dir() + "/control.sock",
                            "raise tnsorlan:Device/Tamper Source=VS_1 Reason=bench"};

    int failures = 0;
    print_header("round trips over loopback: wsd against a bare gSOAP server",
                 "bare gSOAP server, same generated code and operation, same client, same run");
    for (const char *operation : {"GetServiceCapabilities", "PullMessages PT0S"}) {
        bool pull = operation[0] == 'P';
        Client to_daemon(daemon_target.port);
        Client to_bare(bare_target.port);
        std::string daemon_request = pull ? pull_request(daemon_target.port, daemon_target.id, "PT0S")
                                          : capabilities_request(daemon_target.port);
        std::string bare_request = pull ? pull_request(bare_target.port, bare_target.id, "PT0S")
                                        : capabilities_request(bare_target.port);
        rate(to_daemon, daemon_request, 200, &failures);
        rate(to_bare, bare_request, 200, &failures);
        std::vector<double> daemon_rates, bare_rates, ratios, daemon_cpu, bare_cpu, cpu_ratios;
        for (int r = 0; r < ROUNDS; r++) {
            long long daemon_before = process_cpu_ns(daemon.pid());
            double d = rate(to_daemon, daemon_request, ROUND_TRIPS, &failures);
            double d_cpu = double(process_cpu_ns(daemon.pid()) - daemon_before) / ROUND_TRIPS / 1000;
            long long bare_before = bare_cpu_ns;
            double b = rate(to_bare, bare_request, ROUND_TRIPS, &failures);
            double b_cpu = double(bare_cpu_ns - bare_before) / ROUND_TRIPS / 1000;
            daemon_rates.push_back(d);
            bare_rates.push_back(b);
            ratios.push_back(d / b);
            daemon_cpu.push_back(d_cpu);
            bare_cpu.push_back(b_cpu);
            cpu_ratios.push_back(b_cpu / d_cpu);
        }
        printf("   -- %s, %d rounds of %d (ratio min / median / max)\n", operation, ROUNDS, ROUND_TRIPS);
        print_figure("wsd requests per second", median(daemon_rates), "req/s");
        print_figure("bare requests per second", median(bare_rates), "req/s");
        print_figure("ratio, min", percentile(ratios, 0), "x");
        print_figure("ratio, max", percentile(ratios, 1), "x");
        print_ratio("wsd requests per second", median(ratios));
        print_figure("wsd CPU per request (all threads)", median(daemon_cpu), "us");
        print_figure("bare CPU per request (serving thread)", median(bare_cpu), "us");
        print_ratio("wsd requests per CPU second", median(cpu_ratios));
        printf("   (wsd ended the connection %d times, bare %d)\n", to_daemon.reconnects(), to_bare.reconnects());
    }

    print_header("wake-up of a waiting PullMessages after a raise (control socket)",
                 "a PullMessages PT0S round trip on the same connection; the bare server's ratio is the floor");
    double daemon_wake, daemon_trip, bare_wake, bare_trip;
    double daemon_ratio = wake_ratio(daemon_target, &daemon_wake, &daemon_trip, &failures);
    double bare_ratio = wake_ratio(bare_target, &bare_wake, &bare_trip, &failures);
    printf("   -- %d wake-ups each (medians)\n", WAKE_UPS);
    print_figure("wsd wake-up", daemon_wake, "us");
    print_figure("wsd round trip", daemon_trip, "us");
    print_figure("bare wake-up", bare_wake, "us");
    print_figure("bare round trip", bare_trip, "us");
    print_figure("wsd wake-up / round trip", daemon_ratio, "x");
    print_figure("bare wake-up / round trip (floor)", bare_ratio, "x");
    print_ratio("wsd wake-up ratio against the floor", daemon_ratio / bare_ratio);
    /* Below the floor when the daemon's round trip is the slower one: the
     * wake-up itself, against the bare server's. */
    print_ratio("wsd wake-up against the bare wake-up", daemon_wake / bare_wake);

    print_header("many clients at once: GetServiceCapabilities, requests per second",
                 "the bare server (a thread per connection), same clients, same run");
    /* Many clients meet the daemon as it runs by default: a front loop per
     * core, none of them pinned. */
    DaemonOptions loops_options = options;
    loops_options.settings.erase("Daemon/FrontThreads");
    Daemon loops(loops_options);
    /* A child inherits its parent thread's CPUs: this one is pinned to
     * the client's, and the daemon must not be. */
    set_all_cpus();
    bool started = loops.start();
    pin_thread(0, CLIENT_CPU);
    if (!started)
        g_error("wsd did not start:\n%s", loops.log().c_str());
    std::vector<double> many_ratios, free_ratios, loops_seen, busiest_shares, many_cpu, free_cpu;
    double many_daemon = 0, many_bare = 0, many_free = 0;
    for (int r = 0; r < 5; r++) {
        auto loops_before = threads_run_ns(loops.pid(), "front-");
        long long daemon_before = process_cpu_ns(loops.pid());
        double d = concurrent_rate(capabilities_request(loops.port()), loops.port(), &failures);
        many_cpu.push_back(double(process_cpu_ns(loops.pid()) - daemon_before) / (CLIENTS * CLIENT_TRIPS) / 1000);
        double share;
        loops_seen.push_back(loops_used(loops_before, threads_run_ns(loops.pid(), "front-"), &share));
        busiest_shares.push_back(share);
        bare_pinned = true;
        double b = concurrent_rate(capabilities_request(bare_target.port), bare_target.port, &failures);
        bare_pinned = false;
        long long bare_before = bare_cpu_ns;
        double f = concurrent_rate(capabilities_request(bare_target.port), bare_target.port, &failures);
        free_cpu.push_back(double(bare_cpu_ns - bare_before) / (CLIENTS * CLIENT_TRIPS) / 1000);
        many_ratios.push_back(d / b);
        free_ratios.push_back(d / f);
        many_daemon += d / 5;
        many_bare += b / 5;
        many_free += f / 5;
    }
    printf("   -- %d clients, %d requests each, 5 rounds (mean rates, median ratio)\n", CLIENTS, CLIENT_TRIPS);
    print_figure("wsd requests per second", many_daemon, "req/s");
    print_figure("wsd front loops that served them (median)", median(loops_seen), "loops");
    print_figure("wsd busiest loop's share of the loops' time", median(busiest_shares), "x");
    print_figure("bare requests per second (threads on one core)", many_bare, "req/s");
    print_figure("bare requests per second (threads free)", many_free, "req/s");
    print_figure("wsd CPU per request (all threads, median)", median(many_cpu), "us");
    print_figure("bare CPU per request (threads free, serving, median)", median(free_cpu), "us");
    print_ratio("wsd requests per second, many clients", median(many_ratios));
    print_ratio("wsd requests per second, many clients, bare free", median(free_ratios));

    if (failures)
        printf("   !! %d failed exchanges\n", failures);

    loops.stop();
    daemon.stop();
    event_control_stop();
    return 0;
}
