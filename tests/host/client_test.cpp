/* Client contexts for consumers: the daemon's time-outs, SOAP 1.2, one
 * request per connection, TLS ready for https:// consumers. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "wsd.h"

namespace {

TEST(ClientContext, CarriesTheDaemonsSettings)
{
    wsd_client_set_timeouts(3, 4, 5);
    struct soap *soap = xsoap_new();
    ASSERT_NE(soap, nullptr);
    EXPECT_EQ(soap->connect_timeout, 3);
    EXPECT_EQ(soap->send_timeout, 4);
    EXPECT_EQ(soap->recv_timeout, 5);
    EXPECT_EQ(soap->version, 2);
    EXPECT_FALSE(soap->omode & SOAP_IO_KEEPALIVE);
    // TLS is set up only when an https:// consumer is contacted.
    EXPECT_EQ(soap->ctx, nullptr);
    soap_end(soap);
    soap_free(soap);
    wsd_client_set_timeouts(10, 10, 10);
}

TEST(ClientContext, UnreachableConsumerFailsInsteadOfHanging)
{
    wsd_client_set_timeouts(2, 2, 2);
    struct soap *soap = xsoap_new();
    /* Port 1 on loopback: nothing listens there. */
    EXPECT_NE(soap_connect(soap, "http://127.0.0.1:1/notify", NULL), SOAP_OK);
    soap_closesock(soap);
    soap_destroy(soap);   /* the fault record of the failed connect */
    soap_end(soap);
    soap_free(soap);
    wsd_client_set_timeouts(10, 10, 10);
}

/* ---- why a call failed -------------------------------------------------------- */

/* What a loopback peer does with one connection. */
enum class Peer {
    REFUSE,      /* bound, never listening: the connect is refused */
    ANSWER_503,  /* reads the request head, answers 503 */
    ANSWER_404,
    SILENT,      /* reads the request, never answers */
    HANG_UP,     /* reads the request head, closes without a word */
};

/* One connection served on a thread of its own, as @behaviour says. */
class LoopbackPeer {
public:
    explicit LoopbackPeer(Peer behaviour) : behaviour_(behaviour)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(fd_, (struct sockaddr *)&address, sizeof address));
        socklen_t length = sizeof address;
        getsockname(fd_, (struct sockaddr *)&address, &length);
        port_ = ntohs(address.sin_port);
        if (behaviour_ == Peer::REFUSE)
            return;
        EXPECT_EQ(0, listen(fd_, 4));
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackPeer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/notify"; }

private:
    void serve()
    {
        int connection = -1;
        while (!stop_ && connection < 0) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0)
                connection = accept(fd_, NULL, NULL);
        }
        if (connection < 0)
            return;
        std::string head;
        char buffer[4096];
        /* The whole request is read before any answer or hang-up: closing on
         * unread bytes would reset the connection, and the client would see
         * a reset instead of what the case is about. */
        while (!stop_ && (head.find("\r\n\r\n") == std::string::npos ||
                          head.find("<x/>") == std::string::npos)) {
            struct pollfd q = {connection, POLLIN, 0};
            if (poll(&q, 1, 50) <= 0)
                continue;
            ssize_t n = read(connection, buffer, sizeof buffer);
            if (n <= 0)
                break;
            head.append(buffer, size_t(n));
        }
        const char *answer = behaviour_ == Peer::ANSWER_503 ? "HTTP/1.1 503 Service Unavailable\r\n"
                             : behaviour_ == Peer::ANSWER_404 ? "HTTP/1.1 404 Not Found\r\n"
                                                              : NULL;
        if (answer) {
            std::string text = std::string(answer) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
            EXPECT_EQ(ssize_t(text.size()), write(connection, text.data(), text.size()));
        }
        while (behaviour_ == Peer::SILENT && !stop_)
            g_usleep(20000);
        close(connection);
    }

    Peer behaviour_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* A one-way post as the push sender makes it, then the cause of its
 * failure (empty when it succeeded). */
static std::string
post_and_describe(const std::string &endpoint)
{
    struct soap *soap = xsoap_new();
    int error = soap_connect(soap, endpoint.c_str(), "urn:test:notify");
    if (!error)
        error = soap_send(soap, "<x/>") || soap_end_send(soap) ? soap->error : SOAP_OK;
    if (!error)
        error = soap_recv_empty_response(soap);
    else
        soap_closesock(soap);
    std::string cause;
    if (error) {
        char *text = xsoap_failure_cause(soap);
        cause = text;
        g_free(text);
    }
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return cause;
}

struct CauseCase {
    const char *name;
    Peer peer;
    const char *cause;
};

class FailureCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FailureCause, NamesWhatWentWrong)
{
    wsd_client_set_timeouts(2, 2, 1);
    LoopbackPeer peer(GetParam().peer);
    EXPECT_EQ(GetParam().cause, post_and_describe(peer.url()));
    wsd_client_set_timeouts(10, 10, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, FailureCause,
    ::testing::Values(CauseCase{"Refused", Peer::REFUSE, "connect: Connection refused"},
                      CauseCase{"Status503", Peer::ANSWER_503, "HTTP status 503"},
                      CauseCase{"Status404", Peer::ANSWER_404, "HTTP status 404"},
                      CauseCase{"Silent", Peer::SILENT, "time-out"},
                      CauseCase{"HangUp", Peer::HANG_UP, "connection closed without an answer"}),
    [](const ::testing::TestParamInfo<CauseCase> &info) { return info.param.name; });

/* A TLS consumer on loopback with a self-signed certificate for 127.0.0.1,
 * served by openssl s_server. */
class TlsConsumer : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = g_dir_make_tmp("wsd-tls-XXXXXX", NULL);
        ASSERT_NE(dir, nullptr);
        key = g_build_filename(dir, "key.pem", NULL);
        cert = g_build_filename(dir, "cert.pem", NULL);
        const char *req[] = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                             "-keyout", key, "-out", cert, NULL};
        int status = -1;
        ASSERT_TRUE(g_spawn_sync(NULL, (char **)req, NULL,
                                 (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                                 NULL, NULL, NULL, NULL, &status, NULL));
        ASSERT_TRUE(g_spawn_check_wait_status(status, NULL));
        /* The port may be taken between free_port() and the server's bind
         * on a busy machine: the server then exits, and another port is
         * tried.  It binds loopback alone, not every address. */
        for (int attempt = 0; attempt < 10 && !listening; attempt++) {
            port = free_port();
            g_autofree char *accept = g_strdup_printf("127.0.0.1:%d", port);
            const char *server[] = {"openssl", "s_server", "-quiet", "-www", "-accept", accept,
                                    "-key", key, "-cert", cert, NULL};
            ASSERT_TRUE(g_spawn_async(NULL, (char **)server, NULL,
                                      (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                    G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                      NULL, NULL, &server_pid, NULL));
            listening = wait_listening();
            if (!listening) {
                kill(server_pid, SIGTERM);
                waitpid(server_pid, NULL, 0);
                g_spawn_close_pid(server_pid);
                server_pid = 0;
            }
        }
        ASSERT_TRUE(listening) << "openssl s_server did not start";
        endpoint = g_strdup_printf("https://127.0.0.1:%d/notify", port);
    }

    void TearDown() override
    {
        wsd_client_set_tls(TRUE, NULL);
        if (server_pid > 0) {
            kill(server_pid, SIGTERM);
            g_spawn_close_pid(server_pid);
        }
        if (key)
            g_unlink(key);
        if (cert)
            g_unlink(cert);
        if (dir)
            g_rmdir(dir);
        g_free(endpoint);
        g_free(key);
        g_free(cert);
        g_free(dir);
    }

    static int free_port()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, (struct sockaddr *)&address, sizeof address);
        getsockname(fd, (struct sockaddr *)&address, &length);
        close(fd);
        return ntohs(address.sin_port);
    }

    /* Whether the server listens within 30 s (it binds only after a while on
     * a loaded machine); false at once when it exited. */
    bool wait_listening()
    {
        for (int i = 0; i < 600; i++) {
            int status;
            if (waitpid(server_pid, &status, WNOHANG) == server_pid) {
                server_pid = 0;
                return false;
            }
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            int connected = connect(fd, (struct sockaddr *)&address, sizeof address) == 0;
            close(fd);
            if (connected)
                return true;
            g_usleep(50000);
        }
        return false;
    }

    /* SOAP_OK when a TLS connection to the consumer could be opened. */
    int connect_with(gboolean verify, const char *ca_file)
    {
        wsd_client_set_tls(verify, ca_file);
        struct soap *soap = xsoap_new();
        int result = soap_connect(soap, endpoint, NULL);
        soap_closesock(soap);
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
        return result;
    }

    char *dir = NULL;
    char *key = NULL;
    char *cert = NULL;
    char *endpoint = NULL;
    int port = 0;
    bool listening = false;
    GPid server_pid = 0;
};

TEST_F(TlsConsumer, UnknownCertificateIsRefusedByDefault)
{
    EXPECT_NE(connect_with(TRUE, NULL), SOAP_OK);
}

TEST_F(TlsConsumer, RefusedCertificateIsNamedByItsSubject)
{
    wsd_client_set_tls(TRUE, NULL);
    std::string cause = post_and_describe(endpoint);
    EXPECT_EQ(0u, cause.find("TLS verification failed: ")) << cause;
    EXPECT_NE(std::string::npos, cause.find("(certificate subject /CN=127.0.0.1)")) << cause;
    /* Nothing is left behind for the next failure on this thread. */
    EXPECT_EQ("connect: Connection refused", post_and_describe(LoopbackPeer(Peer::REFUSE).url()));
}

TEST_F(TlsConsumer, CertificateOfTheConfiguredCaIsAccepted)
{
    EXPECT_EQ(connect_with(TRUE, cert), SOAP_OK);
}

TEST_F(TlsConsumer, HttpsConsumersShareOneTlsSetUp)
{
    wsd_client_set_tls(TRUE, cert);
    // Two consumer contexts and a sending copy of one, as the push sender
    // makes them: one TLS context among them, loaded by the first.
    struct soap *first = xsoap_new();
    struct soap *second = xsoap_new();
    struct soap *copy = soap_copy(second);
    ASSERT_NE(copy, nullptr);
    for (struct soap *soap : {first, copy}) {
        EXPECT_EQ(soap_connect(soap, endpoint, NULL), SOAP_OK);
        soap_closesock(soap);
    }
    EXPECT_NE(first->ctx, nullptr);
    EXPECT_EQ(first->ctx, copy->ctx);
    // The consumer context itself never connected: no TLS context.
    EXPECT_EQ(second->ctx, nullptr);
    for (struct soap *soap : {copy, first, second}) {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
    // A context made afterwards still connects through the shared one.
    EXPECT_EQ(connect_with(TRUE, cert), SOAP_OK);
}

TEST_F(TlsConsumer, VerificationTurnedOffAcceptsAnyCertificate)
{
    EXPECT_EQ(connect_with(FALSE, NULL), SOAP_OK);
}

}  // namespace
