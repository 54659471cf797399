/* The front's loops against real sockets on loopback: connections spread
 * over several loops are served side by side, whatever each does; the
 * limits hold over all loops together; every deadline fires on time with
 * many idle connections open; and a peer that pipelines without end holds
 * up no other connection of its own loop.
 *
 * The kernel spreads connections over the loops' listening sockets by a
 * hash of their addresses, and a loop that holds more than the least
 * loaded hands its newcomer over: a test that needs two connections on
 * one loop runs one loop (FrontThreads=1), and a test over several loops
 * opens enough connections that each loop gets some. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace {

const std::string kDateAndTime = "<tds:GetSystemDateAndTime/>";
const std::string kCapabilities = "<tev:GetServiceCapabilities/>";
const char kVendorNs[] = "http://www.orlan.example/2009/event";

using Clock = std::chrono::steady_clock;

double
seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* Room in this process for the connections a test holds open. */
void
raise_open_files()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string
pull_header(const std::string &id)
{
    return "<v:SubscriptionId xmlns:v=\"" + std::string(kVendorNs) + "\">" + id + "</v:SubscriptionId>";
}

/* ---- served side by side --------------------------------------------------------------- */

/* What each of the connections does, all at once from threads of their
 * own; the connections are spread over the loops. */
struct SideBySideCase {
    const char *name;
    /* One client's work on @conn (the @index-th connection accepted);
     * failures are reported through gtest. */
    void (*work)(Connection &conn, int index, int port, const std::string &subscription);
};

const SideBySideCase kSideBySide[] = {
    {"lone requests",
     [](Connection &conn, int, int port, const std::string &) {
         for (int i = 0; i < 40; i++) {
             ASSERT_TRUE(conn.send(post("/onvif/device_service", soap12(kDateAndTime), port)));
             HttpResponse r = conn.read_response();
             ASSERT_EQ(r.status, 200);
             ASSERT_NE(r.body.find("GetSystemDateAndTimeResponse"), std::string::npos);
         }
     }},
    {"pipelines",
     [](Connection &conn, int, int port, const std::string &) {
         for (int round = 0; round < 10; round++) {
             std::string burst;
             for (int i = 0; i < 6; i++)
                 burst += post(i % 2 ? "/onvif/services" : "/onvif/device_service",
                               soap12(i % 2 ? kCapabilities : kDateAndTime), port);
             ASSERT_TRUE(conn.send(burst));
             for (int i = 0; i < 6; i++) {
                 HttpResponse r = conn.read_response();
                 ASSERT_EQ(r.status, 200);
                 /* In order: each answer is its own request's. */
                 ASSERT_NE(r.body.find(i % 2 ? "GetServiceCapabilitiesResponse" : "GetSystemDateAndTimeResponse"),
                           std::string::npos);
             }
         }
     }},
    {"a waiting PullMessages on one loop while the others serve",
     [](Connection &conn, int index, int port, const std::string &subscription) {
         if (index == 0) {
             /* With a worker for 3 s; the other connections of its loop
              * and of every other loop go on meanwhile. */
             Clock::time_point start = Clock::now();
             ASSERT_TRUE(conn.send(post("/onvif/services",
                                        soap12("<tev:PullMessages><tev:Timeout>PT3S</tev:Timeout>"
                                               "<tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>",
                                               pull_header(subscription)),
                                        port)));
             HttpResponse r = conn.read_response(15.0);
             ASSERT_EQ(r.status, 200) << r.body;
             EXPECT_GE(seconds_since(start), 2.5);
             return;
         }
         Clock::time_point start = Clock::now();
         for (int i = 0; i < 20; i++) {
             ASSERT_TRUE(conn.send(post("/onvif/device_service", soap12(kDateAndTime), port)));
             ASSERT_EQ(conn.read_response().status, 200);
         }
         /* Not one of them waited for the pull. */
         EXPECT_LT(seconds_since(start), 2.5);
     }},
};

TEST(FrontLoops, ConnectionsOfEveryLoopAreServedSideBySide)
{
    const int loops = 3;
    const int clients = 8;
    DaemonOptions options;
    options.settings["Daemon/FrontThreads"] = std::to_string(loops);
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();
    Connection create("127.0.0.1", port);
    create.send(post("/onvif/services", soap12("<tev:CreatePullPointSubscription/>"), port));
    HttpResponse created = create.read_response();
    ASSERT_EQ(created.status, 200) << created.body;
    std::string id = between(created.body, ">", "<", created.body.find("SubscriptionId"));

    for (const SideBySideCase &c : kSideBySide) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Connection>> connections;
        for (int i = 0; i < clients; i++) {
            connections.push_back(std::make_unique<Connection>("127.0.0.1", port));
            /* Accepted in this order: each one answered before the next. */
            connections.back()->send(post("/onvif/device_service", soap12(kDateAndTime), port));
            ASSERT_EQ(connections.back()->read_response().status, 200);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; i++)
            threads.emplace_back([&, i]() { c.work(*connections[i], i, port, id); });
        for (std::thread &t : threads)
            t.join();
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

/* ---- spread over the loops ------------------------------------------------------------------ */

/* The daemon's socket inode of each of its connections from a local port
 * of this process (/proc/net/tcp: "local remote ... inode"). */
std::map<int, std::string>
daemon_inodes_by_client_port(int daemon_port)
{
    std::map<int, std::string> found;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        int local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (local_port == daemon_port && state == "01")
            found[remote_port] = inode;
    }
    return found;
}

/* How many of the daemon @pid's sockets with @inodes each of its epoll
 * sets watches (/proc/PID/fdinfo of each set lists its descriptors). */
std::vector<int>
watched_per_epoll_set(pid_t pid, const std::set<std::string> &inodes)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    std::set<int> ours;
    std::vector<int> sets;
    std::vector<int> per_set;
    for (const auto &entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        int fd = std::stoi(entry.path().filename().string());
        if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9)))
            ours.insert(fd);
        else if (target == "anon_inode:[eventpoll]")
            sets.push_back(fd);
    }
    for (int set : sets) {
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(set));
        std::string word;
        int watched = 0;
        while (info >> word)
            if (word == "tfd:" && info >> word && ours.count(std::stoi(word)))
                watched++;
        per_set.push_back(watched);
    }
    return per_set;
}

/* @clients kept-alive connections to @daemon, each answered once, into
 * *@held; *@per_set: how many of them each of the daemon's epoll sets
 * watches. */
void
hold_kept_alive(Daemon &daemon, int clients, std::vector<std::unique_ptr<Connection>> *held,
                std::vector<int> *per_set)
{
    int port = daemon.port();
    std::set<int> client_ports;
    for (int i = 0; i < clients; i++) {
        held->push_back(std::make_unique<Connection>("127.0.0.1", port));
        ASSERT_TRUE(held->back()->send(post("/onvif/device_service", soap12(kDateAndTime), port)));
        ASSERT_EQ(held->back()->read_response().status, 200);
        struct sockaddr_in local;
        socklen_t length = sizeof local;
        getsockname(held->back()->fd(), reinterpret_cast<struct sockaddr *>(&local), &length);
        client_ports.insert(ntohs(local.sin_port));
    }
    std::set<std::string> inodes;
    for (const auto &[client_port, inode] : daemon_inodes_by_client_port(port))
        if (client_ports.count(client_port))
            inodes.insert(inode);
    ASSERT_EQ((int)inodes.size(), clients);
    *per_set = watched_per_epoll_set(daemon.pid(), inodes);
}

TEST(FrontLoops, KeptAliveConnectionsAreSpreadEvenlyOverTheLoops)
{
    /* The kernel's hash of the addresses alone would put two or more of
     * these on one loop nearly every time, and leave another without. */
    const int loops = 4;
    const int clients = 8;
    DaemonOptions options;
    options.settings["Daemon/FrontThreads"] = std::to_string(loops);
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    std::vector<std::unique_ptr<Connection>> held;
    std::vector<int> per_set;
    ASSERT_NO_FATAL_FAILURE(hold_kept_alive(daemon, clients, &held, &per_set));
    std::vector<int> holding;
    for (int n : per_set)
        if (n)
            holding.push_back(n);
    /* Every connection in one loop's set, each loop holding as many. */
    ASSERT_EQ((int)holding.size(), loops) << ::testing::PrintToString(per_set);
    for (int n : holding)
        EXPECT_EQ(n, clients / loops) << ::testing::PrintToString(per_set);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

/* A few kept-alive clients go FrontLoopShare to a loop before an empty
 * loop gets any; past that share a loop each, every loop holding as many
 * as the next within one. */
TEST(FrontLoops, FewClientsShareALoopUpToFrontLoopShare)
{
    struct Case {
        int loops, clients, share;
        std::vector<int> holding; /* connections of each loop that holds any, sorted */
    };
    const Case cases[] = {
        {4, 4, 2, {2, 2}},
        {4, 4, 1, {1, 1, 1, 1}},
        {4, 3, 2, {1, 2}},
        {3, 9, 2, {3, 3, 3}},
        {2, 3, 4, {3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.loops << " loops, " << c.clients << " clients, share " << c.share);
        DaemonOptions options;
        options.settings["Daemon/FrontThreads"] = std::to_string(c.loops);
        options.settings["Daemon/FrontLoopShare"] = std::to_string(c.share);
        Daemon daemon(options);
        ASSERT_TRUE(daemon.start()) << daemon.log();
        std::vector<std::unique_ptr<Connection>> held;
        std::vector<int> per_set;
        ASSERT_NO_FATAL_FAILURE(hold_kept_alive(daemon, c.clients, &held, &per_set));
        std::vector<int> holding;
        for (int n : per_set)
            if (n)
                holding.push_back(n);
        std::sort(holding.begin(), holding.end());
        EXPECT_EQ(holding, c.holding);
        EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    }
}

/* ---- the listening port ------------------------------------------------------------------ */

TEST(FrontLoops, APortAnotherDaemonListensOnIsRefused)
{
    /* The loops share their port with each other, never with another
     * process: a second daemon on the same port stops at start. */
    DaemonOptions options;
    options.settings["Daemon/FrontThreads"] = "3";
    Daemon first(options);
    ASSERT_TRUE(first.start()) << first.log();
    DaemonOptions same = options;
    same.listen = {"127.0.0.1:" + std::to_string(first.port())};
    Daemon second(same);
    EXPECT_FALSE(second.start());
    EXPECT_NE(second.log().find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
              std::string::npos)
        << second.log();
    /* The first one still has every connection. */
    for (int i = 0; i < 6; i++) {
        Connection conn("127.0.0.1", first.port());
        conn.send(post("/onvif/device_service", soap12(kDateAndTime), first.port()));
        EXPECT_EQ(conn.read_response().status, 200);
    }
    EXPECT_EQ(first.stop(), 0) << first.log();
}

/* ---- limits over all loops ----------------------------------------------------------------- */

TEST(FrontLoops, APeersConnectionsOnEveryLoopCountTogether)
{
    DaemonOptions options;
    options.settings["Daemon/FrontThreads"] = "3";
    options.settings["Daemon/MaxConnectionsPerPeer"] = "4";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();
    /* One peer's four connections land on every loop; a fifth is refused. */
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 4; i++) {
        held.push_back(std::make_unique<Connection>("127.0.0.1", port, "127.0.0.2"));
        held.back()->send(post("/onvif/device_service", soap12(kDateAndTime), port));
        ASSERT_EQ(held.back()->read_response().status, 200);
    }
    for (int i = 0; i < 3; i++) {
        Connection extra("127.0.0.1", port, "127.0.0.2");
        EXPECT_EQ(extra.read_response().status, 503);
    }
    Connection other("127.0.0.1", port);
    other.send(post("/onvif/device_service", soap12(kDateAndTime), port));
    EXPECT_EQ(other.read_response().status, 200);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

TEST(FrontLoops, AtTheLimitTheLongestIdleOfAnyLoopGivesWayFirst)
{
    DaemonOptions options;
    options.settings["Daemon/FrontThreads"] = "3";
    options.settings["Daemon/MaxConnections"] = "6";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();
    /* Six idle connections, spread over the three loops, each idle a
     * little longer than the next. */
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 6; i++) {
        idle.push_back(std::make_unique<Connection>("127.0.0.1", port, "127.0.0.3"));
        idle.back()->send(post("/onvif/device_service", soap12(kDateAndTime), port));
        ASSERT_EQ(idle.back()->read_response().status, 200);
        usleep(20000);
    }
    /* Each newcomer takes the place of the longest idle, whichever loop
     * holds it, and the others stay. */
    std::vector<std::unique_ptr<Connection>> newcomers;
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        newcomers.push_back(std::make_unique<Connection>("127.0.0.1", port));
        newcomers.back()->send(post("/onvif/device_service", soap12(kDateAndTime), port));
        EXPECT_EQ(newcomers.back()->read_response().status, 200);
        EXPECT_TRUE(idle[i]->closed_by_peer(10));
        for (size_t j = i + 1; j < idle.size(); j++)
            EXPECT_FALSE(idle[j]->closed_by_peer(0.05)) << j;
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

/* ---- deadlines among many idle connections -------------------------------------------------- */

/* A connection held in one state until its deadline; the time from the
 * moment the state's deadline started to the daemon's answer (or close)
 * must be the deadline's, however many other connections wait. */
struct DeadlineCase {
    const char *name;
    double deadline;        /* seconds, as set in the options below */
    /* Puts @conn in the state, with what must go on meanwhile in @helper;
     * returns when its deadline started. */
    Clock::time_point (*enter)(Connection &conn, int port, std::thread &helper);
    int status;             /* the answer at the deadline; 0: a close without one */
};

const DeadlineCase kDeadlines[] = {
    {"idle between requests: IdleTimeout", 5.0,
     [](Connection &conn, int port, std::thread &) {
         conn.send(post("/onvif/device_service", soap12(kDateAndTime), port));
         EXPECT_EQ(conn.read_response().status, 200);
         return Clock::now();
     },
     0},
    {"silent within a request: RecvTimeout", 2.0,
     [](Connection &conn, int, std::thread &) {
         conn.send("POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n");
         return Clock::now();
     },
     408},
    {"headers that trickle: HeaderTimeout", 4.0,
     [](Connection &conn, int, std::thread &helper) {
         Clock::time_point start = Clock::now();
         conn.send("POST /onvif/device_service HTTP/1.1\r\n");
         /* A field every 0.7 s: never silent for RecvTimeout. */
         helper = std::thread([&conn]() {
             for (int i = 0; i < 7; i++) {
                 usleep(700000);
                 if (!conn.send("X-Trickle-" + std::to_string(i) + ": x\r\n"))
                     break;
             }
         });
         return start;
     },
     408},
};

TEST(FrontLoops, EveryDeadlineFiresOnTimeAmongManyIdleConnections)
{
    raise_open_files();
    const int idle_count = 800;
    DaemonOptions options;
    options.settings["Daemon/FrontThreads"] = "2";
    options.settings["Daemon/MaxConnections"] = "2000";
    options.settings["Daemon/MaxConnectionsPerPeer"] = "2000";
    options.settings["Daemon/IdleTimeout"] = "5";
    options.settings["Daemon/RecvTimeout"] = "2";
    options.settings["Daemon/HeaderTimeout"] = "4";
    options.settings["Daemon/RequestTimeout"] = "30";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();
    for (const DeadlineCase &c : kDeadlines) {
        SCOPED_TRACE(c.name);
        Connection conn("127.0.0.1", port);
        std::thread helper;
        Clock::time_point start = c.enter(conn, port, helper);
        /* Opened after: open, idle, until after the deadline looked at. */
        std::vector<std::unique_ptr<Connection>> idle;
        for (int i = 0; i < idle_count; i++) {
            idle.push_back(std::make_unique<Connection>("127.0.0.1", port, "127.0.0.4"));
            ASSERT_TRUE(idle.back()->connected());
        }
        if (c.status) {
            HttpResponse r = conn.read_response(c.deadline + 10);
            EXPECT_EQ(r.status, c.status) << daemon.log();
        } else {
            EXPECT_TRUE(conn.closed_by_peer(c.deadline + 10));
        }
        double took = seconds_since(start);
        EXPECT_GE(took, c.deadline - 0.2);
        EXPECT_LE(took, c.deadline + 3.0);
        if (helper.joinable())
            helper.join();
        /* The idle ones were open all along, and close at their own
         * IdleTimeout. */
        for (auto &i : idle)
            EXPECT_TRUE(i->closed_by_peer(15));
    }
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

/* ---- a loop's pipelining peer ----------------------------------------------------------------- */

TEST(FrontLoops, APeerPipeliningWithoutEndHoldsUpNoOtherConnectionOfItsLoop)
{
    for (const char *loops : {"1", "2"}) {
        SCOPED_TRACE(std::string("FrontThreads=") + loops);
        DaemonOptions options;
        options.settings["Daemon/FrontThreads"] = loops;
        options.settings["Daemon/MaxKeepAlive"] = "1000000";
        Daemon daemon(options);
        ASSERT_TRUE(daemon.start()) << daemon.log();
        int port = daemon.port();
        /* The peer first, then others: with one loop they all share the
         * peer's; with two, some of the eight do. */
        Connection peer("127.0.0.1", port, "127.0.0.2");
        peer.send(post("/onvif/device_service", soap12(kDateAndTime), port));
        ASSERT_EQ(peer.read_response().status, 200);
        std::vector<std::unique_ptr<Connection>> others;
        for (int i = 0; i < (atoi(loops) == 1 ? 1 : 8); i++) {
            others.push_back(std::make_unique<Connection>("127.0.0.1", port));
            others.back()->send(post("/onvif/device_service", soap12(kDateAndTime), port));
            ASSERT_EQ(others.back()->read_response().status, 200);
        }
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::string burst;
        for (int i = 0; i < 50; i++)
            burst += post("/onvif/device_service", soap12(kDateAndTime), port);
        std::thread writer([&]() {
            while (!stop && peer.send(burst))
                ;
        });
        std::thread reader([&]() {
            while (!stop) {
                if (peer.read_response(2.0).status != 200)
                    break;
                answered++;
            }
        });
        for (int i = 0; i < 1000 && answered < 200; i++)
            usleep(10000);
        ASSERT_GE(answered.load(), 200);
        for (int i = 0; i < 50; i++) {
            Connection &other = *others[i % others.size()];
            Clock::time_point start = Clock::now();
            ASSERT_TRUE(other.send(post("/onvif/device_service", soap12(kDateAndTime), port)));
            ASSERT_EQ(other.read_response(4.0).status, 200);
            /* Between two of the peer's requests, not after all of them. */
            EXPECT_LT(seconds_since(start), 1.0);
        }
        int before = answered;
        usleep(200000);
        EXPECT_GT(answered.load(), before);   /* and the peer is still served */
        stop = true;
        shutdown(peer.fd(), SHUT_RDWR);
        writer.join();
        reader.join();
        EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    }
}

}  // namespace
