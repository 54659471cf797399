/* The shared fixture of the operation and push tests. */
#include "service_fixture.h"

#include <glib/gstdio.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstring>
#include <stdlib.h>

#ifndef TEV_SHARED_DIR
#error "TEV_SHARED_DIR names the shared folder with the official schemas"
#endif

namespace ops_test {

/* A temporary folder of this process, for the schema wrappers. */
static std::string
process_dir()
{
    // The lambda runs on the first call and later calls get the same folder, so files written by
    // one helper can be named by another. If no folder can be made, /tmp itself is used.
    static std::string dir = [] {
        g_autofree char *path = g_dir_make_tmp("tev-ops-XXXXXX", NULL);
        return std::string(path ? path : "/tmp");
    }();
    return dir;
}

/* ---- events ------------------------------------------------------------- */

const char *const PROPERTY_TOPIC = "tns1:Device/Trigger/Relay";
// Declared without the property flag and with one integer key, Count, which the pull tests use as
// a serial number to check the order of messages.
const char *const PLAIN_TOPIC = "tns1:RuleEngine/Counter/Count";

// SetUp() runs this for every test, after event_framework_init(). The tags sort the keys into the
// parts of a message: Count, tagged onvif-data, is found under tt:Data in a pulled reply. The keys
// and the property flag are set before the event is declared.
void
declare_topics()
{
    const char *source_tags[] = {"onvif-source", NULL};
    const char *data_tags[] = {"onvif-data", NULL};
    GError *error = NULL;

    event *property = event_new(PROPERTY_TOPIC);
    event_add_key(property, "Token", NULL, EVENT_TYPE_STRING, NULL, source_tags);
    event_add_key(property, "State", NULL, EVENT_TYPE_STRING, NULL, data_tags);
    event_set_is_property(property, TRUE);
    EXPECT_TRUE(event_framework_declare(property, &error)) << (error ? error->message : "");
    // Frees the error and sets it back to NULL, which GLib requires before the same variable is
    // passed to another call.
    g_clear_error(&error);

    event *plain = event_new(PLAIN_TOPIC);
    event_add_key(plain, "Count", NULL, EVENT_TYPE_INT, NULL, data_tags);
    EXPECT_TRUE(event_framework_declare(plain, &error)) << (error ? error->message : "");
    g_clear_error(&error);
}

// Names and values are paired by index, and the 2 in the call must match the length of both
// arrays.
void
raise_property(const char *token, const char *state)
{
    const char *names[] = {"Token", "State"};
    const char *values[] = {token, state};
    GError *error = NULL;
    EXPECT_TRUE(event_framework_raise(PROPERTY_TOPIC, names, values, 2, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
}

// The integer is handed over as text, so 7 becomes "7". Delivery happens on another thread, so a
// return from here does not mean that the message is queued yet; a test that counts on it has to
// wait for the queue.
void
raise_plain(int count)
{
    g_autofree char *value = g_strdup_printf("%d", count);
    const char *names[] = {"Count"};
    const char *values[] = {value};
    GError *error = NULL;
    EXPECT_TRUE(event_framework_raise(PLAIN_TOPIC, names, values, 1, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
}

/* ---- requests ------------------------------------------------------------- */

std::string
envelope(const Addressing &a, const std::string &body)
{
    // An empty field leaves its header element out. Values are inserted as they are, without XML
    // escaping, so one that contains "&" or "<" must come already escaped or the envelope will not
    // parse.
    std::string header;
    if (!a.message_id.empty())
        header += "<wsa:MessageID>" + a.message_id + "</wsa:MessageID>";
    if (!a.reply_to.empty())
        header += "<wsa:ReplyTo><wsa:Address>" + a.reply_to + "</wsa:Address></wsa:ReplyTo>";
    if (!a.fault_to.empty())
        header += "<wsa:FaultTo><wsa:Address>" + a.fault_to + "</wsa:Address></wsa:FaultTo>";
    if (!a.subscription_id.empty())
        header += "<ev:SubscriptionId wsa:IsReferenceParameter=\"true\">" + a.subscription_id +
                  "</ev:SubscriptionId>";
    // Bodies may use the prefixes declared here (s, wsa, wsnt, wstop, tev, tt, ev) without
    // declaring them. The table used for reading replies has more, such as ter, which a request
    // body would have to declare itself.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"" TEV_NS_SOAP_ENV "\" xmlns:wsa=\"" TEV_NS_WSA5
           "\" xmlns:wsnt=\"" TEV_NS_WSNT "\" xmlns:wstop=\"" TEV_NS_WSTOP
           "\" xmlns:tev=\"" TEV_NS_TEV "\" xmlns:tt=\"" TEV_NS_TT
           "\" xmlns:ev=\"" TEV_VENDOR_EVENT_NS "\">"
           "<s:Header>" +
           header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// One Call owns one soap context and can parse a request, run an operation and write its reply.
// The request line is set here as well as after parsing, so an operation called without any parsed
// XML still finds it.
Call::Call()
{
    soap = soap_new();
    wsd_access_prepare_context(soap);
    tev_set_namespaces(soap);
    set_request_line();
}

/* What the daemon's HTTP reader leaves in a context for a request to
 * http://127.0.0.1:8080/onvif/services from 127.0.0.1 (parsing starts by
 * clearing them). */
void
Call::set_request_line()
{
    g_strlcpy(soap->endpoint, "http://127.0.0.1:8080/onvif/services", sizeof soap->endpoint);
    g_strlcpy(soap->path, "/onvif/services", sizeof soap->path);
    g_strlcpy(soap->host, "127.0.0.1", sizeof soap->host);
}

Call::~Call()
{
    // The order matters: first the managed C++ objects, then the remaining managed memory, and the
    // context itself last. Requests parsed through this Call are invalid from here on.
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

void
Call::begin_parse(const std::string &text)
{
    // A stream read to its end keeps its end-of-file flag even when it gets new text; clear()
    // resets it so that the text can be read.
    in_.str(text);
    in_.clear();
    soap->is = &in_;
    // These steps go in the order of the document and stop just inside the Body, where the
    // caller's soap_get function reads the request element. A failing ASSERT returns from this
    // function only; the caller carries on.
    ASSERT_EQ(SOAP_OK, soap_begin_recv(soap));
    ASSERT_EQ(SOAP_OK, soap_envelope_begin_in(soap));
    ASSERT_EQ(SOAP_OK, soap_recv_header(soap));
    ASSERT_EQ(SOAP_OK, soap_body_begin_in(soap));
}

void
Call::end_parse(bool body)
{
    // Without a body element to read, the closing tags are left unread and their checks are
    // skipped. Otherwise soap->error is checked first, since that is where a failed soap_get
    // reports.
    if (body) {
        EXPECT_EQ(SOAP_OK, soap->error);
        EXPECT_EQ(SOAP_OK, soap_body_end_in(soap));
        EXPECT_EQ(SOAP_OK, soap_envelope_end_in(soap));
        EXPECT_EQ(SOAP_OK, soap_end_recv(soap));
    }
    soap->is = NULL;
    // Clears what parsing left behind, so that an operation called next does not start with an old
    // error. The request line has to be set again because the start of parsing emptied it.
    soap->error = SOAP_OK;
    set_request_line();
}

std::string
Call::write_reply(int result, const std::function<void()> &serialize,
                  const std::function<int()> &put)
{
    std::ostringstream out;
    soap->os = &out;
    // gSOAP works in two passes: the serialize functions walk the data to find shared pointers,
    // then the put functions write it. The first pass therefore has to finish before
    // soap_begin_send().
    soap_serializeheader(soap);
    if (result == SOAP_OK)
        serialize();
    else
        soap_serializefault(soap);
    // The chain stops at the first step that fails, and || reduces its code to 1, so error says
    // that a step failed but not which. The text written up to then is still returned.
    int error = soap_begin_send(soap) || soap_envelope_begin_out(soap) || soap_putheader(soap) ||
                soap_body_begin_out(soap) || (result == SOAP_OK ? put() : soap_putfault(soap)) ||
                soap_body_end_out(soap) || soap_envelope_end_out(soap) || soap_end_send(soap);
    // out is a local variable, so the context must not keep its address after the return.
    soap->os = NULL;
    EXPECT_EQ(0, error) << "serialising the reply failed";
    return out.str();
}

/* ---- replies -------------------------------------------------------------- */

static const char *const prefixes[][2] = {
    {"s", TEV_NS_SOAP_ENV},  {"wsa", TEV_NS_WSA5},  {"wsnt", TEV_NS_WSNT},
    {"wstop", TEV_NS_WSTOP}, {"tev", TEV_NS_TEV},   {"tt", TEV_NS_TT},
    {"ter", TEV_NS_TER},     {"bf", TEV_NS_WSRFBF}, {"wsrfr", TEV_NS_WSRFR},
    {"ev", TEV_VENDOR_EVENT_NS},
};

// Expressions use the prefixes of the table above, not those of the reply, so a reply that binds
// other prefixes to the same namespaces matches too. The caller frees the result; its nodes still
// belong to @doc. An invalid expression gives NULL.
static xmlXPathObjectPtr
evaluate(xmlDocPtr doc, const std::string &xpath)
{
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    for (const auto &p : prefixes)
        xmlXPathRegisterNs(context, BAD_CAST p[0], BAD_CAST p[1]);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), context);
    xmlXPathFreeContext(context);
    return result;
}

Xml::Xml(const std::string &text)
{
    // Malformed text leaves doc_ NULL, which the query methods answer with marker values instead
    // of crashing. XML_PARSE_NONET keeps the parser off the network.
    doc_ = xmlReadMemory(text.data(), int(text.size()), "reply.xml", NULL, XML_PARSE_NONET);
}

Xml::~Xml()
{
    if (doc_)
        xmlFreeDoc(doc_);
}

std::string
Xml::text(const std::string &xpath)
{
    if (!doc_)
        return "<unparsable>";
    // XPath's string() takes the first matching node and gives "" when there is none. An empty
    // result can thus mean absent or empty; count() tells the two apart.
    xmlXPathObjectPtr result = evaluate(doc_, "string(" + xpath + ")");
    std::string value = result && result->stringval ? (const char *)result->stringval : "";
    xmlXPathFreeObject(result);
    return value;
}

int
Xml::count(const std::string &xpath)
{
    // The -1 keeps a check for zero elements from passing on a reply that could not be parsed.
    if (!doc_)
        return -1;
    xmlXPathObjectPtr result = evaluate(doc_, "count(" + xpath + ")");
    int n = result ? int(result->floatval) : -1;
    xmlXPathFreeObject(result);
    return n;
}

std::string
Xml::qname(const std::string &xpath)
{
    if (!doc_)
        return "<unparsable>";
    xmlXPathObjectPtr result = evaluate(doc_, xpath);
    std::string value = "<none>";
    if (result && result->nodesetval && result->nodesetval->nodeNr > 0) {
        xmlNodePtr node = result->nodesetval->nodeTab[0];
        xmlChar *content = xmlNodeGetContent(node);
        std::string text = content ? (const char *)content : "";
        xmlFree(content);
        size_t colon = text.find(':');
        std::string prefix = colon == std::string::npos ? "" : text.substr(0, colon);
        std::string local = colon == std::string::npos ? text : text.substr(colon + 1);
        // The prefix is resolved where the node stands, so the comparison does not depend on the
        // reply's choice of prefixes: "s:Sender" becomes "{namespace of s}Sender". A value without
        // a prefix takes the default namespace, and an unbound prefix x gives "{?x}Sender".
        xmlNsPtr ns = xmlSearchNs(doc_, node, prefix.empty() ? NULL : BAD_CAST prefix.c_str());
        value = ns ? "{" + std::string((const char *)ns->href) + "}" + local
                   : "{?" + prefix + "}" + local;
    }
    xmlXPathFreeObject(result);
    return value;
}

// Builds the form that Xml::qname() returns, using the tests' own prefix table. Pass a name with a
// prefix: without a colon the whole name serves as both parts, and "Sender" becomes
// "{?Sender}Sender".
std::string
expand(const std::string &qname)
{
    size_t colon = qname.find(':');
    std::string prefix = qname.substr(0, colon);
    for (const auto &p : prefixes)
        if (prefix == p[0])
            return "{" + std::string(p[1]) + "}" + qname.substr(colon + 1);
    return "{?" + prefix + "}" + qname.substr(colon + 1);
}

std::vector<std::string>
Xml::attributes(const std::string &xpath)
{
    std::vector<std::string> names;
    if (!doc_)
        return names;
    xmlXPathObjectPtr result = evaluate(doc_, xpath);
    if (result && result->nodesetval && result->nodesetval->nodeNr > 0) {
        // Only the first match is read, and the expression must select an element, as other node
        // types have no properties list. Namespace declarations are kept elsewhere by libxml2 and
        // so do not appear among the names.
        for (xmlAttrPtr a = result->nodesetval->nodeTab[0]->properties; a; a = a->next) {
            std::string name = (const char *)a->name;
            if (a->ns && a->ns->href) {
                /* Report the namespace by the test's prefix for it. */
                std::string prefix = "{" + std::string((const char *)a->ns->href) + "}";
                for (const auto &p : prefixes)
                    if (strcmp(p[1], (const char *)a->ns->href) == 0)
                        prefix = std::string(p[0]) + ":";
                // A namespace from the table gives a name such as wsa:IsReferenceParameter, an
                // unknown one "{uri}name". Attributes without a namespace keep their bare name.
                name = prefix + name;
            }
            names.push_back(name);
        }
    }
    xmlXPathFreeObject(result);
    return names;
}

static void
collect_error(void *data, const char *format, ...) G_GNUC_PRINTF(2, 3);

// Receives both errors and warnings from libxml2 and appends them to the std::string passed as
// @data, so several reports add up in one text.
static void
collect_error(void *data, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree char *text = g_strdup_vprintf(format, args);
    va_end(args);
    *static_cast<std::string *>(data) += text;
}

/* The schema inside events.wsdl, taken out into an .xsd of its own whose
 * imports name the official files in place, plus WS-Resource (whose
 * ResourceUnknownFault the events schema does not reach). */
static xmlSchemaPtr
official_schema()
{
    // Built on first use and kept for the life of the process. A failure is kept too: later calls
    // get the same null pointer and do not try again.
    static xmlSchemaPtr schema = [] {
        // The paths end up inside files in the temporary folder, where a relative one would be
        // resolved against that folder. Hence the absolute form.
        g_autofree char *canonical = realpath(TEV_SHARED_DIR "/wsdl", NULL);
        const std::string wsdl_dir = canonical ? canonical : TEV_SHARED_DIR "/wsdl";
        xmlDocPtr wsdl = xmlReadFile((wsdl_dir + "/events.wsdl").c_str(), NULL, XML_PARSE_NONET);
        if (!wsdl)
            return (xmlSchemaPtr) nullptr;
        xmlDocPtr events = xmlNewDoc(BAD_CAST "1.0");
        for (xmlNodePtr n = xmlDocGetRootElement(wsdl)->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE || strcmp((const char *)n->name, "types") != 0)
                continue;
            for (xmlNodePtr s = n->children; s; s = s->next)
                if (s->type == XML_ELEMENT_NODE && strcmp((const char *)s->name, "schema") == 0)
                    xmlDocSetRootElement(events, xmlDocCopyNode(s, events, 1));
        }
        /* QName values (type="tev:...") use the prefixes of the WSDL root. */
        xmlNodePtr schema_root = xmlDocGetRootElement(events);
        for (xmlNsPtr ns = xmlDocGetRootElement(wsdl)->nsDef; ns; ns = ns->next)
            if (ns->prefix && !xmlSearchNs(events, schema_root, ns->prefix))
                xmlNewNs(schema_root, ns->href, ns->prefix);
        // Freed only now because the loop above still reads the namespace list of the WSDL root.
        xmlFreeDoc(wsdl);
        for (xmlNodePtr n = xmlDocGetRootElement(events)->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE || strcmp((const char *)n->name, "import") != 0)
                continue;
            g_autofree char *location = (char *)xmlGetProp(n, BAD_CAST "schemaLocation");
            // Only the file name of the import is kept, so "../x/y.xsd" becomes y.xsd in the wsdl
            // folder; the imported files have to lie there side by side.
            g_autofree char *base = g_path_get_basename(location);
            xmlSetProp(n, BAD_CAST "schemaLocation", BAD_CAST(wsdl_dir + "/" + base).c_str());
        }
        const std::string events_path = process_dir() + "/events.xsd";
        xmlSaveFile(events_path.c_str(), events);
        xmlFreeDoc(events);

        const std::string wrapper =
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:tev-test\">"
            "<xs:import namespace=\"" TEV_NS_TEV "\" schemaLocation=\"" + events_path + "\"/>"
            "<xs:import namespace=\"" TEV_NS_WSRFR "\" schemaLocation=\"" + wsdl_dir + "/r-2.xsd\"/>"
            "</xs:schema>";
        const std::string wrapper_path = process_dir() + "/all.xsd";
        g_file_set_contents(wrapper_path.c_str(), wrapper.c_str(), -1, NULL);

        std::string errors;
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(wrapper_path.c_str());
        xmlSchemaSetParserErrors(parser, collect_error, collect_error, &errors);
        xmlSchemaPtr compiled = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        // ADD_FAILURE marks the test that happened to need the schema first but lets it go on;
        // schema_errors() then returns "no schema".
        if (!compiled)
            ADD_FAILURE() << "the official schemas do not compile: " << errors;
        return compiled;
    }();
    return schema;
}

// An empty string means valid. Whatever prevents the check, such as an unparsable reply, no schema
// or no matching element, gives a text instead, so comparing with "" cannot pass by accident. Only
// the first match is validated.
std::string
Xml::schema_errors(const std::string &xpath)
{
    if (!doc_)
        return "reply does not parse";
    xmlSchemaPtr schema = official_schema();
    if (!schema)
        return "no schema";
    xmlXPathObjectPtr result = evaluate(doc_, xpath);
    if (!result || !result->nodesetval || result->nodesetval->nodeNr < 1) {
        xmlXPathFreeObject(result);
        return "no element " + xpath;
    }
    /* The element alone, with the namespaces it uses declared on it. */
    xmlDocPtr alone = xmlNewDoc(BAD_CAST "1.0");
    // The validator works on a whole document and starts at its root. A deep copy makes the
    // element that root, so the SOAP envelope around it plays no part.
    xmlDocSetRootElement(alone, xmlDocCopyNode(result->nodesetval->nodeTab[0], alone, 1));
    xmlXPathFreeObject(result);

    std::string errors;
    xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidErrors(validator, collect_error, collect_error, &errors);
    int rc = xmlSchemaValidateDoc(validator, alone);
    xmlSchemaFreeValidCtxt(validator);
    xmlFreeDoc(alone);
    // libxml2 can return a nonzero code, negative for an internal error, without reporting a
    // message. The code is put into the text so that this is not taken for valid.
    if (rc != 0 && errors.empty())
        errors = "invalid (" + std::to_string(rc) + ")";
    return errors;
}

/* ---- fixture -------------------------------------------------------------- */

void
ServiceTest::SetUp()
{
    // Limits, access settings and caps outlive a single test, and tests change them without
    // restoring them, so they are all set again here.
    set_limits(NULL, NULL);
    temp_dir = process_dir();
    event_framework_init();
    declare_topics();

    // Requests without credentials have to pass by default, as the envelopes built here carry
    // none; refuse_anonymous() configures the opposite with a users file and FALSE.
    wsd_access_settings settings = {NULL, TRUE, 300};
    GError *error = NULL;
    ASSERT_TRUE(wsd_access_configure(&settings, &error)) << (error ? error->message : "");
    wsd_subscription_caps_configure(NULL);

    table = tev_subscriptions_table_new();
    userdata = tev_userdata_new(table);
    // The operations take no table argument and reach it through this registered userdata, so it
    // must be in place before a test creates a pull point.
    wsd_set_tev_userdata(userdata);
}

void
ServiceTest::TearDown()
{
    // Taken out of the service before it is freed, so that the registered pointer does not outlive
    // the object. The table goes last, as userdata was built on it.
    wsd_set_tev_userdata(NULL);
    tev_userdata_free(userdata);
    /* Leave no timer behind that names a subscription of this table. */
    run_pending();
    tev_test::free_table(table);
    table = nullptr;
}

// Returns the new subscription's id, or "" when the operation is refused, which tests check before
// they use it. An empty @initial_termination_time leaves that element out of the request.
std::string
ServiceTest::create_pull_point(const std::string &initial_termination_time)
{
    Call call;
    std::string body = "<tev:CreatePullPointSubscription>";
    if (!initial_termination_time.empty())
        body += "<tev:InitialTerminationTime>" + initial_termination_time +
                "</tev:InitialTerminationTime>";
    body += "</tev:CreatePullPointSubscription>";
    auto *request = call.parse(envelope({}, body), soap_get__tev__CreatePullPointSubscription);
    struct _tev__CreatePullPointSubscriptionResponse response;
    if (__tev2__CreatePullPointSubscription(call.soap, request, &response) != SOAP_OK)
        return "";
    // The reference belongs to the response of this Call, so the id is taken out as a std::string
    // before the context is destroyed.
    return tev_test::reference_subscription_id(response.SubscriptionReference);
}

// The lock protects the lookup, not the returned pointer, which is good only as long as the
// subscription lives. Look it up again after anything that may end it; an unknown id gives
// nullptr.
tev_subscription *
ServiceTest::lookup(const std::string &id)
{
    g_mutex_lock(&table->lock);
    auto *subscription =
        static_cast<tev_subscription *>(g_hash_table_lookup(table->subscriptions, id.c_str()));
    g_mutex_unlock(&table->lock);
    return subscription;
}

bool
ServiceTest::in_table(const std::string &id)
{
    return lookup(id) != nullptr;
}

void
ServiceTest::refuse_anonymous()
{
    // The file needs its content and its owner-only mode before wsd_access_configure() is given
    // the path. The setting lasts until the next SetUp() replaces it.
    const std::string path = temp_dir + "/users";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "[admin]\nPassword=test-only-password\nLevel=Administrator\n",
                                    -1, NULL));
    g_chmod(path.c_str(), 0600);
    wsd_access_settings settings = {path.c_str(), FALSE, 300};
    GError *error = NULL;
    ASSERT_TRUE(wsd_access_configure(&settings, &error)) << (error ? error->message : "");
}

} // namespace ops_test
