/* A loopback SOAP server for the host tests: a serving context prepared as
 * the daemon prepares its own (access plug-ins, one soap_copy per
 * connection), which parses each request up to its body and hands it to
 * the test's handler; and the client side: a SOAP request with whatever
 * header the test built, or raw HTTP text.
 */
#ifndef HOST_TESTS_LOOPBACK_H
#define HOST_TESTS_LOOPBACK_H

#include <functional>
#include <string>
#include <thread>

#include "wsd.h"

/* What a handler returns: SOAP_OK answers an empty body with the header
 * left in the context; SOAP_FAULT answers the context's fault; 401 answers
 * an HTTP digest challenge (the context's authrealm must be set). */
using LoopbackHandler = std::function<int(struct soap *)>;

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();

    /* Serves @count connections, one request each, on a thread. */
    void serve(int count, LoopbackHandler handler);
    /* Waits until every connection given to serve() was answered. */
    void join();

    int port() const { return port_; }
    std::string url(const char *path = "/onvif/services") const;

private:
    struct soap *master_;
    int port_ = 0;
    std::thread thread_;
};

/* A client context that can answer digest challenges (httpda). */
struct soap *loopback_client_new(void);
void loopback_client_free(struct soap *client);

/* Sends one request (a tds:GetDeviceInformation body, the client's header)
 * and reads the reply: SOAP_OK for an empty body, SOAP_FAULT with
 * client->fault filled, or the HTTP error (401 with client->authrealm set
 * by httpda).  client->header then holds the reply's header. */
int loopback_call(struct soap *client, const std::string &url);

/* Writes @request to 127.0.0.1:@port and returns all that came back. */
std::string loopback_raw_exchange(int port, const std::string &request);


/* Everything logged through the GLib log since the last call (the capture
 * starts with the first call). */
std::string log_capture_take(void);

/* A new private directory under the temporary folder. */
std::string temp_dir(const char *pattern);

#endif
