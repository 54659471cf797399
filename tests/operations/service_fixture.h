/* What the operation and push tests share: a request context set up as the
 * daemon sets it up, requests parsed from text with the toolkit's own
 * readers, replies serialised as the daemon would send them, XPath checks
 * on the reply, validation against the official schemas, a capture of the
 * GLib log and iteration of the default main context.
 *
 * The tests run the real store, event framework and host library.  The test
 * thread owns the default main context and iterates it, as the daemon's
 * main-loop thread would; the framework's dispatch thread feeds the queues.
 */
#ifndef TEV_TESTS_OPERATIONS_SERVICE_FIXTURE_H
#define TEV_TESTS_OPERATIONS_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include "limits_file.h"
#include "log_capture.h"
#include "main_context.h"
#include "service_support.h"

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "eventfw.h"
#include "soapH.h"
#include "tev/frame.h"
#include "tev/operations.h"
#include "tev/service.h"
#include "tev/store.h"
#include "tev/uris.h"
#include "wsd.h"

struct _xmlDoc;

namespace ops_test {

/* ---- limits file, log, main context ------------------------------------ */

/* The process's limits file and the capture of the service's log lines
 * (tests/support). */
using tev_test::LogCapture;
using tev_test::set_limits;

/* Dispatches the default main context until @done holds or @timeout_ms pass. */
using tev_test::run_until;
using tev_test::run_pending;

/* ---- events ------------------------------------------------------------- */

/* A property topic with Source "Token" and Data "State", and a plain topic
 * with Data "Count"; both declared once per process. */
extern const char *const PROPERTY_TOPIC;
extern const char *const PLAIN_TOPIC;
void declare_topics();
void raise_property(const char *token, const char *state);
void raise_plain(int count);

/* ---- requests ------------------------------------------------------------- */

/* WS-Addressing blocks a request may carry (empty: left out). */
struct Addressing {
    std::string message_id;
    std::string reply_to;
    std::string fault_to;
    std::string subscription_id;   /* the SubscriptionId reference parameter */
};

/* A SOAP 1.2 envelope with the namespaces the requests use: s, wsa, wsnt,
 * wstop, tev, tt, ev (the vendor event namespace). */
std::string envelope(const Addressing &addressing, const std::string &body);

/* One request context, as the daemon makes it for a request. */
class Call {
public:
    Call();
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    /* Parses the envelope's header into the context, and its body element
     * with @get when given.  Returns: (transfer none) the request, in the
     * context. */
    template <typename T>
    T *parse(const std::string &text, T *(*get)(struct soap *, T *, const char *, const char *))
    {
        begin_parse(text);
        T *request = get ? get(soap, NULL, NULL, NULL) : NULL;
        end_parse(get != nullptr);
        return request;
    }
    void parse_header(const std::string &text) { begin_parse(text); end_parse(false); }

    /* Serialises the reply the daemon would send for @result: the header
     * left in the context, and the response element or the fault. */
    template <typename R>
    std::string reply(int result, const R *response, void (*serialize)(struct soap *, const R *),
                      int (*put)(struct soap *, const R *, const char *, const char *),
                      const char *tag)
    {
        return write_reply(result, [&] { serialize(soap, response); },
                           [&] { return put(soap, response, tag, NULL); });
    }

    struct soap *soap;

private:
    void set_request_line();
    void begin_parse(const std::string &text);
    void end_parse(bool body);
    std::string write_reply(int result, const std::function<void()> &serialize,
                            const std::function<int()> &put);
    std::istringstream in_;
};

/* ---- replies -------------------------------------------------------------- */

/* A parsed reply with XPath queries.  Prefixes: s, wsa, wsnt, wstop, tev, tt,
 * ter, bf (WS-BaseFaults), wsrfr, ev. */
class Xml {
public:
    explicit Xml(const std::string &text);
    ~Xml();
    bool ok() const { return doc_ != nullptr; }
    std::string text(const std::string &xpath);      /* string(xpath) */
    /* The first match's text taken as a QName, resolved where it stands:
     * "{namespace}local" ("{?prefix}local" when the prefix is unbound). */
    std::string qname(const std::string &xpath);
    int count(const std::string &xpath);
    /* Empty when the element (first match of @xpath) is valid against the
     * official schemas, else the validator's messages. */
    std::string schema_errors(const std::string &xpath);
    /* The first match's attribute names in document order (as prefix:name
     * with the namespace's prefix used by the document). */
    std::vector<std::string> attributes(const std::string &xpath);

private:
    ::_xmlDoc *doc_;
};

/* "prefix:local" with one of the test's prefixes as "{namespace}local". */
std::string expand(const std::string &qname);

/* ---- fixture -------------------------------------------------------------- */

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Opens a pull point (CreatePullPointSubscription without a request is
     * not used: a Filter-less request) and returns its id; empty on failure. */
    std::string create_pull_point(const std::string &initial_termination_time = "");
    bool in_table(const std::string &id);
    tev_subscription *lookup(const std::string &id);
    /* Refuses every operation to anonymous requesters: a users file with
     * one administrator and no anonymous access. */
    void refuse_anonymous();

    tev_subscriptions_table *table = nullptr;
    tev_userdata *userdata = nullptr;
    std::string temp_dir;
};

} // namespace ops_test

#endif
