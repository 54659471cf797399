/* The daemon's network front under attack, and what hostile XML costs.
 *
 * The daemon `wsd` runs as a process on a free 127.0.0.1 port (the daemon
 * tests' fixture starts it, with the real plug-in).  Attackers connect from
 * 127.0.0.2 and up; the legitimate client from 127.0.0.1.  Figures, each a
 * ratio against a baseline measured in the same run:
 * - the p50 and p99 of a GetSystemDateAndTime round trip on a kept-alive
 *   connection while 10,000 idle connections, 1,000 header tricklers and
 *   1,000 body tricklers are open, against the same with no attackers
 *   (goal: p99 within 2x);
 * - the daemon's resident memory per idle connection, against 16 KiB;
 * - PullMessages (Timeout PT0S) requests per second against
 *   GetServiceCapabilities round trips (goal: not below 0.89x);
 * - the wake-up of a waiting PullMessages after a raise, against a round
 *   trip on the same connection;
 * - the daemon CPU time to refuse or answer each hostile request shape at
 *   the 64 KiB request limit, against 50 ms, and against the time gSOAP
 *   alone takes to read the same request with no bounds (the work each
 *   request cost before the front bounded it).
 */
#include "bench_support.h"
#include "daemon_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

using namespace bench;

static const int ROUND_TRIPS = 2000;
static const int IDLE = 10000;
static const int TRICKLERS = 1000;
static const char kVendorNs[] = "http://www.orlan.example/2009/event";

static long
daemon_rss_bytes(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/statm";
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL))
        return 0;
    long pages = 0, resident = 0;
    sscanf(text, "%ld %ld", &pages, &resident);
    return resident * sysconf(_SC_PAGESIZE);
}

/* Round trip times in microseconds of @count requests on one connection. */
static std::vector<double>
round_trips(int port, const std::string &request, int count)
{
    Connection c("127.0.0.1", port);
    std::vector<double> times;
    for (int i = 0; i < count; i++) {
        auto start = Clock::now();
        c.send(request);
        if (c.read_response(10.0).status != 200)
            break;
        times.push_back(seconds_since(start) * 1e6);
    }
    return times;
}

static std::string
attacker_address(int i)
{
    return "127.0.0." + std::to_string(2 + i % 8);
}

static void
latency_under_attack(Daemon &daemon)
{
    int port = daemon.port();
    std::string request = post("/onvif/device_service", soap12("<tds:GetSystemDateAndTime/>"), port);
    round_trips(port, request, 200);   /* warm up */
    std::vector<double> quiet = round_trips(port, request, ROUND_TRIPS);
    long rss_before = daemon_rss_bytes(daemon.pid());

    std::vector<std::unique_ptr<Connection>> idle, headers, bodies;
    for (int i = 0; i < IDLE; i++)
        idle.push_back(std::make_unique<Connection>("127.0.0.1", port, attacker_address(i)));
    /* Let the front take them all in. */
    for (int i = 0; i < 50 && daemon_rss_bytes(daemon.pid()) == rss_before; i++)
        usleep(100000);
    usleep(500000);
    long rss_idle = daemon_rss_bytes(daemon.pid());
    int connected = (int)std::count_if(idle.begin(), idle.end(), [](auto &c) { return c->connected(); });

    for (int i = 0; i < TRICKLERS; i++) {
        headers.push_back(std::make_unique<Connection>("127.0.0.1", port, attacker_address(i)));
        headers.back()->send("POST /onvif/device_service HTTP/1.1\r\nHo");
        bodies.push_back(std::make_unique<Connection>("127.0.0.1", port, attacker_address(i)));
        bodies.back()->send("POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Type: "
                            "application/soap+xml\r\nContent-Length: 60000\r\n\r\n<s:Env");
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&]() {
        while (!stop) {
            for (auto &c : headers)
                c->send("x");
            for (auto &c : bodies)
                c->send("x");
            for (int i = 0; i < 10 && !stop; i++)
                usleep(100000);
        }
    });
    std::vector<double> attacked = round_trips(port, request, ROUND_TRIPS);
    stop = true;
    trickler.join();

    print_header("front: GetSystemDateAndTime round trip", "the same with no attackers");
    printf("  attackers: %d idle connections (%d connected), %d header tricklers, %d body tricklers\n",
           IDLE, connected, TRICKLERS, TRICKLERS);
    print_figure("p50, no attackers", percentile(quiet, 0.5), "us");
    print_figure("p99, no attackers", percentile(quiet, 0.99), "us");
    print_figure("p50, under attack", percentile(attacked, 0.5), "us");
    print_figure("p99, under attack", percentile(attacked, 0.99), "us");
    print_ratio("p50 under attack / no attackers", percentile(attacked, 0.5) / percentile(quiet, 0.5));
    print_ratio("p99 under attack / no attackers (goal <= 2)",
                percentile(attacked, 0.99) / percentile(quiet, 0.99));
    print_figure("round trips answered under attack", (double)attacked.size(), "");
    double per_idle = (double)(rss_idle - rss_before) / std::max(connected, 1);
    print_header("front: daemon memory per idle connection", "16 KiB");
    print_figure("resident bytes per idle connection", per_idle, "B");
    print_ratio("per idle connection / 16 KiB (goal < 1)", per_idle / 16384.0);
}

static void
pull_against_capabilities(Daemon &daemon)
{
    int port = daemon.port();
    Connection create("127.0.0.1", port);
    create.send(post("/onvif/services", soap12("<tev:CreatePullPointSubscription/>"), port));
    HttpResponse created = create.read_response();
    std::string id = between(created.body, ">", "<", created.body.find("SubscriptionId"));
    std::string header =
        "<v:SubscriptionId xmlns:v=\"" + std::string(kVendorNs) + "\">" + id + "</v:SubscriptionId>";
    std::string pull = post("/onvif/services",
                            soap12("<tev:PullMessages><tev:Timeout>PT0S</tev:Timeout><tev:MessageLimit>10"
                                   "</tev:MessageLimit></tev:PullMessages>",
                                   header),
                            port);
    std::string capabilities = post("/onvif/services", soap12("<tev:GetServiceCapabilities/>"), port);
    std::vector<double> pulls, caps;
    for (int round = 0; round < 9; round++) {
        auto start = Clock::now();
        size_t n = round_trips(port, pull, 300).size();
        pulls.push_back(n / seconds_since(start));
        start = Clock::now();
        n = round_trips(port, capabilities, 300).size();
        caps.push_back(n / seconds_since(start));
    }
    print_header("front: PullMessages PT0S", "GetServiceCapabilities round trips");
    print_figure("PullMessages PT0S", median(pulls), "req/s");
    print_figure("GetServiceCapabilities", median(caps), "req/s");
    print_ratio("PullMessages / GetServiceCapabilities (goal >= 0.89)", median(pulls) / median(caps));

    /* Wake-up: a pull waits, a raise comes, the reply follows. */
    std::string wait = post("/onvif/services",
                            soap12("<tev:PullMessages><tev:Timeout>PT10S</tev:Timeout><tev:MessageLimit>10"
                                   "</tev:MessageLimit></tev:PullMessages>",
                                   header),
                            port);
    Connection c("127.0.0.1", port);
    std::vector<double> wakes, trips;
    for (int i = 0; i < 100; i++) {
        auto start = Clock::now();
        c.send(pull);
        c.read_response();
        trips.push_back(seconds_since(start) * 1e6);
        c.send(wait);
        usleep(2000);
        start = Clock::now();
        daemon.control("raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=" +
                       std::string(i % 2 ? "true" : "false"));
        c.read_response();
        wakes.push_back(seconds_since(start) * 1e6);
    }
    print_header("front: wake-up of a waiting PullMessages after a raise", "a PT0S round trip, same connection");
    print_figure("raise to reply (p50)", median(wakes), "us");
    print_figure("round trip (p50)", median(trips), "us");
    print_ratio("wake-up / round trip", median(wakes) / median(trips));
}

/* ---- hostile shapes ------------------------------------------------------------------------- */

struct Shape {
    const char *name;
    std::string body, header;
};

/* The milliseconds gSOAP alone takes to read @envelope with its default
 * limits (no attribute or namespace bound, no depth bound that matters). */
static double
unbounded_read_ms(const std::string &envelope)
{
    struct soap *soap = new_context();
    soap->maxlevel = 100000;   /* what gSOAP allows by default is deeper still */
    std::string text = envelope;
    struct Reader {
        static size_t recv(struct soap *soap, char *buffer, size_t size)
        {
            std::string *rest = static_cast<std::string *>(soap->user);
            size_t n = std::min(size, rest->size());
            memcpy(buffer, rest->data(), n);
            rest->erase(0, n);
            return n;
        }
    };
    soap->user = &text;
    soap->frecv = Reader::recv;
    long long start = 0;
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    start = (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
    soap_begin(soap);
    if (!soap_begin_recv(soap) && !soap_envelope_begin_in(soap) && !soap_recv_header(soap) &&
        !soap_body_begin_in(soap)) {
        while (soap_ignore_element(soap) == SOAP_OK)
            ;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    double ms = ((long long)t.tv_sec * 1000000000LL + t.tv_nsec - start) / 1e6;
    soap->user = NULL;
    free_context(soap);
    return ms;
}

static void
hostile_shapes(Daemon &daemon)
{
    int port = daemon.port();
    const size_t size = 65536 - 600;
    std::string open, close;
    while (open.size() + close.size() < size - 100) {
        open += "<a>";
        close += "</a>";
    }
    const Shape shapes[] = {
        {"legitimate GetSystemDateAndTime", "<tds:GetSystemDateAndTime/>", ""},
        {"attributes on one element", repeated("<tds:GetSystemDateAndTime", " a#=\"\"", "/>", size), ""},
        {"namespace declarations on one element",
         repeated("<tds:GetSystemDateAndTime", " xmlns:p#=\"urn:#\"", "/>", size), ""},
        {"header elements nested", "<tds:GetSystemDateAndTime/>", open + close},
        {"header elements side by side", "<tds:GetSystemDateAndTime/>", repeated("", "<e#/>", "", size)},
        {"one long header text", "<tds:GetSystemDateAndTime/>", "<x>" + std::string(size - 10, 'y') + "</x>"},
    };
    print_header("front: CPU per hostile request at the 64 KiB limit", "50 ms; gSOAP alone, unbounded");
    for (const Shape &shape : shapes) {
        std::string envelope = soap12(shape.body, shape.header);
        std::string request = post("/onvif/device_service", envelope, port);
        const int repeats = 20;
        long long before = process_cpu_ns(daemon.pid());
        int status = 0;
        for (int i = 0; i < repeats; i++) {
            Connection c("127.0.0.1", port);
            c.send(request);
            status = c.read_response(30.0).status;
        }
        double ms = (process_cpu_ns(daemon.pid()) - before) / 1e6 / repeats;
        double alone = unbounded_read_ms(envelope);
        printf("  %s (%zu bytes, HTTP %d)\n", shape.name, envelope.size(), status);
        print_figure("    daemon CPU per request", ms, "ms");
        print_ratio("    daemon CPU / 50 ms (goal < 1)", ms / 50.0);
        print_figure("    gSOAP alone, unbounded", alone, "ms");
        print_ratio("    daemon / gSOAP alone", ms / std::max(alone, 0.001));
    }
}

int
main()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < (rlim_t)(IDLE + 2 * TRICKLERS + 500)) {
        fprintf(stderr, "front bench: needs %d open files, the hard limit is %lu\n",
                IDLE + 2 * TRICKLERS + 500, (unsigned long)limit.rlim_cur);
        return 1;
    }
    DaemonOptions options;
    options.settings["Daemon/MaxConnections"] = "15000";
    options.settings["Daemon/MaxConnectionsPerPeer"] = "15000";
    options.settings["Daemon/IdleTimeout"] = "600";
    options.settings["Daemon/HeaderTimeout"] = "600";
    options.settings["Daemon/RequestTimeout"] = "600";
    options.settings["Daemon/RecvTimeout"] = "600";
    options.settings["Daemon/MaxKeepAlive"] = "1000000";
    options.settings["Daemon/WorkerThreads"] = "8";
    {
        Daemon daemon(options);
        if (!daemon.start()) {
            fprintf(stderr, "front bench: the daemon did not start:\n%s", daemon.log().c_str());
            return 1;
        }
        latency_under_attack(daemon);
        daemon.stop();
    }
    {
        Daemon daemon(options);
        if (!daemon.start())
            return 1;
        pull_against_capabilities(daemon);
        hostile_shapes(daemon);
        daemon.stop();
    }
    return 0;
}
