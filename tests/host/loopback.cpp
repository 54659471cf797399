/* The loopback server and clients of the host tests; see loopback.h. */
#include "loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include "httpda.h"

LoopbackServer::LoopbackServer()
{
    master_ = soap_new1(SOAP_IO_STORE | SOAP_XML_TREE | SOAP_C_UTFSTRING);
    master_->bind_flags = SO_REUSEADDR;
    master_->accept_timeout = 20;
    master_->recv_timeout = 20;
    master_->send_timeout = 20;
    wsd_access_prepare_context(master_);
    if (!soap_valid_socket(soap_bind(master_, "127.0.0.1", 0, 16))) {
        ADD_FAILURE() << "cannot bind a loopback port";
        return;
    }
    struct sockaddr_in address;
    socklen_t length = sizeof address;
    getsockname(master_->master, reinterpret_cast<struct sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
}

LoopbackServer::~LoopbackServer()
{
    join();
    soap_destroy(master_);
    soap_end(master_);
    soap_free(master_);
}

std::string
LoopbackServer::url(const char *path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

static void
respond(struct soap *soap, int status)
{
    if (status == SOAP_OK) {
        soap->error = SOAP_OK;
        soap_serializeheader(soap);
        if (soap_begin_count(soap) == SOAP_OK && (soap->mode & SOAP_IO_LENGTH)) {
            soap_envelope_begin_out(soap);
            soap_putheader(soap);
            soap_body_begin_out(soap);
            soap_body_end_out(soap);
            soap_envelope_end_out(soap);
        }
        soap_end_count(soap);
        if (soap_response(soap, SOAP_OK) || soap_envelope_begin_out(soap) || soap_putheader(soap) ||
            soap_body_begin_out(soap) || soap_body_end_out(soap) || soap_envelope_end_out(soap) ||
            soap_end_send(soap))
            ADD_FAILURE() << "reply not sent: SOAP error " << soap->error;
        return;
    }
    soap->error = status;
    soap_send_fault(soap);
}

void
LoopbackServer::serve(int count, LoopbackHandler handler)
{
    join();
    thread_ = std::thread([this, count, handler]() {
        for (int i = 0; i < count; i++) {
            if (!soap_valid_socket(soap_accept(master_))) {
                ADD_FAILURE() << "no connection came";
                return;
            }
            struct soap *soap = soap_copy(master_);
            /* The whole request is read before the handler runs, as the
             * daemon parses a request before it calls the operation (and
             * an auth-int digest covers the whole body). */
            int status = soap_begin_serve(soap);
            if (status == SOAP_OK) {
                while (soap_peek_element(soap) == SOAP_OK)
                    if (soap_ignore_element(soap))
                        break;
                soap->error = SOAP_OK;
                if (soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
                    status = soap->error;
            }
            if (status == SOAP_OK)
                status = handler(soap);
            respond(soap, status);
            soap_destroy(soap);
            soap_end(soap);
            soap_free(soap);
        }
    });
}

void
LoopbackServer::join()
{
    if (thread_.joinable())
        thread_.join();
}

struct soap *
loopback_client_new(void)
{
    struct soap *client = soap_new1(SOAP_IO_STORE | SOAP_XML_TREE | SOAP_C_UTFSTRING);
    client->recv_timeout = 20;
    client->send_timeout = 20;
    client->connect_timeout = 20;
    soap_register_plugin(client, http_da);
    return client;
}

void
loopback_client_free(struct soap *client)
{
    soap_destroy(client);
    soap_end(client);
    soap_free(client);
}

static int
put_request(struct soap *client, struct _tds__GetDeviceInformation *request)
{
    if (soap_envelope_begin_out(client) || soap_putheader(client) || soap_body_begin_out(client) ||
        soap_put__tds__GetDeviceInformation(client, request, "tds:GetDeviceInformation", NULL) ||
        soap_body_end_out(client) || soap_envelope_end_out(client))
        return client->error;
    return SOAP_OK;
}

int
loopback_call(struct soap *client, const std::string &url)
{
    struct _tds__GetDeviceInformation request;
    soap_default__tds__GetDeviceInformation(client, &request);
    /* A reply without envelope (the 401) leaves the context in plain XML
     * mode; every request here is SOAP 1.2. */
    soap_set_version(client, 2);
    client->encodingStyle = NULL;
    soap_serializeheader(client);
    soap_serialize__tds__GetDeviceInformation(client, &request);
    if (soap_begin_count(client))
        return client->error;
    if ((client->mode & SOAP_IO_LENGTH) && put_request(client, &request))
        return client->error;
    if (soap_end_count(client))
        return client->error;
    if (soap_connect(client, url.c_str(), "") || put_request(client, &request) || soap_end_send(client))
        return soap_closesock(client);

    client->header = NULL;
    if (soap_begin_recv(client) || soap_envelope_begin_in(client) || soap_recv_header(client) ||
        soap_body_begin_in(client))
        return soap_closesock(client);
    int result = SOAP_OK;
    if (soap_peek_element(client) == SOAP_OK) {
        if (soap_getfault(client))
            return soap_closesock(client);
        result = SOAP_FAULT;
    }
    client->error = SOAP_OK;
    if (soap_body_end_in(client) || soap_envelope_end_in(client) || soap_end_recv(client))
        return soap_closesock(client);
    soap_closesock(client);
    return result;
}

std::string
loopback_raw_exchange(int port, const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
        size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = write(fd, request.data() + sent, request.size() - sent);
            if (n <= 0)
                break;
            sent += (size_t)n;
        }
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            reply.append(buffer, (size_t)n);
    }
    close(fd);
    return reply;
}

static GMutex log_lock;
static std::string *log_text;

static GLogWriterOutput
capture_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
    g_mutex_lock(&log_lock);
    for (gsize i = 0; i < n_fields; i++) {
        if (strcmp(fields[i].key, "MESSAGE") == 0) {
            log_text->append(static_cast<const char *>(fields[i].value),
                             fields[i].length < 0 ? strlen(static_cast<const char *>(fields[i].value))
                                                  : (size_t)fields[i].length);
            log_text->append("\n");
        }
    }
    g_mutex_unlock(&log_lock);
    return g_log_writer_default(level, fields, n_fields, user_data);
}

std::string
log_capture_take(void)
{
    static gsize installed = 0;
    if (g_once_init_enter(&installed)) {
        log_text = new std::string;
        g_log_set_writer_func(capture_writer, NULL, NULL);
        g_once_init_leave(&installed, 1);
    }
    g_mutex_lock(&log_lock);
    std::string text;
    text.swap(*log_text);
    g_mutex_unlock(&log_lock);
    return text;
}

std::string
temp_dir(const char *pattern)
{
    g_autofree char *path = g_dir_make_tmp(pattern, NULL);
    return path ? path : "/nonexistent";
}
