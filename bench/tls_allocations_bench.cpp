/* What OpenSSL holds for one server connection in each state a crowd can
 * keep it in, counted allocation by allocation through OpenSSL's own
 * allocation hooks, for each of the TLS context settings the daemon's
 * front could use (front_listen.cpp).  The server side of each
 * connection is set up as the front sets it up; the client is OpenSSL's
 * own, in the same process, on a socket pair.
 *
 * Usage: bench_tls_allocations [--sites] [SETTING...]
 *   Each SETTING is one row, a comma-separated list of key=value:
 *   key=rsa|p256, tickets=N, cache=on|off, release=on|off, free_idle=on|off,
 *   fragment=N (max send fragment), read_len=N (default read buffer),
 *   max=1.2|1.3 (the server's highest version), client=1.2|1.3,
 *   groups=LIST (the client's key exchange groups, as in SSL_CTX_set1_groups_list;
 *   without it, the system's OpenSSL configuration's),
 *   client_tickets=on|off (whether the client takes session tickets).
 *   Without settings: the front's settings and one change from them each.
 * Prints bytes and blocks held per connection: a whole ClientHello then
 * silence (the server's flight written), idle after the handshake and one
 * request, and what stays after the close (the session cache).
 * Single-threaded.
 */
#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

/* ---- the allocation count --------------------------------------------------------------- */

namespace {

struct block {
    size_t size;
    const char *file;
    int line;
    bool counted;   /* made while the server side ran */
};

std::unordered_map<void *, block> *blocks;
bool counting;

void *
hook_malloc(size_t size, const char *file, int line)
{
    void *p = malloc(size);
    if (p)
        (*blocks)[p] = block{size, file, line, counting};
    return p;
}

void *
hook_realloc(void *old, size_t size, const char *file, int line)
{
    bool counted = counting;
    const char *first_file = file;
    int first_line = line;
    if (old) {
        auto it = blocks->find(old);
        if (it != blocks->end()) {
            counted = counted || it->second.counted;
            first_file = it->second.file;
            first_line = it->second.line;
            blocks->erase(it);
        }
    }
    void *p = realloc(old, size);
    if (p)
        (*blocks)[p] = block{size, first_file, first_line, counted};
    return p;
}

void
hook_free(void *p, const char *, int)
{
    if (!p)
        return;
    blocks->erase(p);
    free(p);
}

struct held {
    size_t bytes = 0;
    size_t count = 0;
    std::map<std::string, std::pair<size_t, size_t>> sites;   /* "file:line" -> bytes, blocks */
};

held
count_held()
{
    held h;
    for (auto &entry : *blocks) {
        if (!entry.second.counted)
            continue;
        h.bytes += entry.second.size;
        h.count++;
        const char *base = entry.second.file ? strrchr(entry.second.file, '/') : NULL;
        std::string site = std::string(base ? base + 1 : entry.second.file ? entry.second.file : "?") + ":" +
                           std::to_string(entry.second.line);
        h.sites[site].first += entry.second.size;
        h.sites[site].second++;
    }
    return h;
}

void
forget_counted()
{
    for (auto &entry : *blocks)
        entry.second.counted = false;
}

/* ---- the settings -------------------------------------------------------------------------- */

struct setting {
    std::string key = "rsa";
    int tickets = -1;         /* -1: OpenSSL's default (2) */
    bool cache = true;
    bool release = true;
    bool free_idle = false;
    int fragment = 0;         /* 0: the default (16384) */
    int read_len = 0;
    int max = 13;
    int client = 13;
    std::string groups;       /* the client's, "": the system's */
    bool client_tickets = true;
};

setting
parse_setting(const char *text)
{
    setting s;
    g_auto(GStrv) parts = g_strsplit(text, ",", -1);
    for (char **p = parts; *p; p++) {
        if (!**p)
            continue;
        g_auto(GStrv) kv = g_strsplit(*p, "=", 2);
        if (!kv[1])
            g_error("not key=value: %s", *p);
        std::string k = kv[0], v = kv[1];
        if (k == "key")
            s.key = v;
        else if (k == "tickets")
            s.tickets = atoi(v.c_str());
        else if (k == "cache")
            s.cache = v == "on";
        else if (k == "release")
            s.release = v == "on";
        else if (k == "free_idle")
            s.free_idle = v == "on";
        else if (k == "fragment")
            s.fragment = atoi(v.c_str());
        else if (k == "read_len")
            s.read_len = atoi(v.c_str());
        else if (k == "max")
            s.max = v == "1.2" ? 12 : 13;
        else if (k == "client_tickets")
            s.client_tickets = v == "on";
        else if (k == "groups")
            s.groups = v;
        else if (k == "client")
            s.client = v == "1.2" ? 12 : 13;
        else
            g_error("unknown setting: %s", k.c_str());
    }
    return s;
}

/* A self-signed certificate of a new key of @type. */
void
use_new_identity(SSL_CTX *ctx, const std::string &type)
{
    EVP_PKEY *key = type == "p256" ? EVP_PKEY_Q_keygen(NULL, NULL, "EC", "P-256")
                                   : EVP_PKEY_Q_keygen(NULL, NULL, "RSA", (size_t)2048);
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        g_error("cannot use the new identity");
    X509_free(cert);
    EVP_PKEY_free(key);
}

SSL_CTX *
server_context(const setting &s)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, s.max == 12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    long mode = SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE;
    if (s.release)
        mode |= SSL_MODE_RELEASE_BUFFERS;
    SSL_CTX_set_mode(ctx, mode);
    if (s.tickets >= 0)
        SSL_CTX_set_num_tickets(ctx, (size_t)s.tickets);
    if (!s.cache)
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    else
        SSL_CTX_sess_set_cache_size(ctx, 1024);   /* as the front bounds it */
    if (s.fragment)
        SSL_CTX_set_max_send_fragment(ctx, s.fragment);
    if (s.read_len)
        SSL_CTX_set_default_read_buffer_len(ctx, s.read_len);
    use_new_identity(ctx, s.key);
    return ctx;
}

SSL_CTX *
client_context(const setting &s)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, s.client == 12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    if (!s.client_tickets)
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (!s.groups.empty() && SSL_CTX_set1_groups_list(ctx, s.groups.c_str()) != 1)
        g_error("not groups: %s", s.groups.c_str());
    return ctx;
}

/* ---- one connection -------------------------------------------------------------------------- */

struct pair {
    SSL *server = NULL;
    SSL *client = NULL;
    int fds[2] = {-1, -1};
};

/* Steps the handshake of @ssl as far as it goes now; TRUE once done. */
bool
step(SSL *ssl, bool server)
{
    counting = server;
    int rc = SSL_do_handshake(ssl);
    counting = false;
    if (rc == 1)
        return true;
    int e = SSL_get_error(ssl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        ERR_print_errors_fp(stderr);
        g_error("handshake failed (%s)", server ? "server" : "client");
    }
    return false;
}

pair
open_pair(SSL_CTX *server_ctx, SSL_CTX *client_ctx)
{
    pair p;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p.fds) != 0)
        g_error("socketpair");
    p.client = SSL_new(client_ctx);
    SSL_set_fd(p.client, p.fds[1]);
    SSL_set_connect_state(p.client);
    step(p.client, false);   /* the ClientHello goes out */
    /* The front makes the server's object once the first record is whole. */
    counting = true;
    p.server = SSL_new(server_ctx);
    SSL_set_fd(p.server, p.fds[0]);
    SSL_set_accept_state(p.server);
    counting = false;
    step(p.server, true);    /* the ClientHello read, the server's flight written */
    return p;
}

/* The rest of the handshake, a request and its reply; the server then
 * reads until it would block, as an idle connection of the front does. */
void
finish_pair(pair &p, bool free_idle)
{
    bool client_done = false, server_done = false;
    for (int i = 0; i < 20 && !(client_done && server_done); i++) {
        if (!client_done)
            client_done = step(p.client, false);
        if (!server_done)
            server_done = step(p.server, true);
    }
    if (!client_done || !server_done)
        g_error("handshake did not finish");
    static const char request[] = "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/soap+xml\r\nContent-Length: 200\r\n\r\n";
    SSL_write(p.client, request, sizeof request - 1);
    char buffer[65536];
    counting = true;
    int n = SSL_read(p.server, buffer, sizeof buffer);
    counting = false;
    if (n <= 0)
        g_error("the request did not arrive");
    std::string reply(2000, 'x');
    counting = true;
    SSL_write(p.server, reply.data(), (int)reply.size());
    counting = false;
    while (SSL_read(p.client, buffer, sizeof buffer) > 0) {
    }
    counting = true;
    SSL_read(p.server, buffer, sizeof buffer);   /* would block: idle */
    if (free_idle)
        SSL_free_buffers(p.server);
    counting = false;
}

/* The server closes as the front does after a reply with "Connection:
 * close": with a close_notify, which leaves its session in the cache. */
void
close_pair(pair &p)
{
    counting = true;
    SSL_shutdown(p.server);
    SSL_free(p.server);
    counting = false;
    SSL_free(p.client);
    close(p.fds[0]);
    close(p.fds[1]);
}

/* ---- a row ------------------------------------------------------------------------------------ */

const int CONNECTIONS = 16;

void
print_sites(const held &h, int connections)
{
    std::vector<std::pair<size_t, std::string>> order;
    for (auto &site : h.sites)
        order.push_back({site.second.first, site.first});
    std::sort(order.rbegin(), order.rend());
    for (auto &entry : order)
        printf("        %8.0f B %5.1f blocks  %s\n", (double)entry.first / connections,
               (double)h.sites.at(entry.second).second / connections, entry.second.c_str());
}

void
run_row(const char *text, bool sites)
{
    setting s = parse_setting(text);
    SSL_CTX *server_ctx = server_context(s);
    SSL_CTX *client_ctx = client_context(s);
    /* First connections: what OpenSSL sets up once is not counted. */
    for (int i = 0; i < 4; i++) {
        pair p = open_pair(server_ctx, client_ctx);
        finish_pair(p, s.free_idle);
        close_pair(p);
    }
    forget_counted();
    std::vector<pair> pairs;
    for (int i = 0; i < CONNECTIONS; i++)
        pairs.push_back(open_pair(server_ctx, client_ctx));
    held hello = count_held();
    for (auto &p : pairs)
        finish_pair(p, s.free_idle);
    held idle = count_held();
    for (auto &p : pairs)
        close_pair(p);
    held after = count_held();
    printf("%-44s %9.0f %6.1f %9.0f %6.1f %9.0f %6.1f\n", text[0] ? text : "(the front's settings)",
           (double)hello.bytes / CONNECTIONS, (double)hello.count / CONNECTIONS,
           (double)idle.bytes / CONNECTIONS, (double)idle.count / CONNECTIONS,
           (double)after.bytes / CONNECTIONS, (double)after.count / CONNECTIONS);
    if (sites) {
        printf("    whole ClientHello, then silent:\n");
        print_sites(hello, CONNECTIONS);
        printf("    idle after the handshake:\n");
        print_sites(idle, CONNECTIONS);
        printf("    after the close:\n");
        print_sites(after, CONNECTIONS);
    }
    forget_counted();
    SSL_CTX_free(server_ctx);
    SSL_CTX_free(client_ctx);
}

}  // namespace

int
main(int argc, char **argv)
{
    blocks = new std::unordered_map<void *, block>();
    if (!CRYPTO_set_mem_functions(hook_malloc, hook_realloc, hook_free))
        g_error("OpenSSL allocated before the hooks were set");
    bool sites = false;
    std::vector<const char *> rows;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--sites") == 0)
            sites = true;
        else
            rows.push_back(argv[i]);
    }
    if (rows.empty())
        rows = {"",
                "tickets=0",
                "tickets=1",
                "free_idle=on",
                "release=off",
                "key=p256",
                "fragment=4096",
                "read_len=4096",
                "max=1.2",
                "groups=X25519",
                "groups=P-256",
                "groups=X25519,max=1.2",
                "client=1.2,client_tickets=off",
                "client=1.2,client_tickets=off,cache=off"};
    printf("OpenSSL %s; bytes and blocks OpenSSL holds per server connection, %d connections\n",
           OpenSSL_version(OPENSSL_VERSION_STRING), CONNECTIONS);
    printf("%-44s %16s %16s %16s\n", "setting", "ClientHello", "idle", "after close");
    for (const char *row : rows)
        run_row(row, sites);
    return 0;
}
