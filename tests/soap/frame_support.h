/* Test support for the request frame and rendering tests: request contexts
 * set up as the daemon sets them up, the reply serialised as the daemon
 * writes it, XPath over the result and validation against the official
 * schemas. */
#ifndef TEV_TEST_FRAME_SUPPORT_H
#define TEV_TEST_FRAME_SUPPORT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "limits_file.h"
#include "log_capture.h"
#include "service_support.h"
#include "soapH.h"

namespace tev_test {

/* A SOAP 1.2 request envelope whose header holds @header_children and whose
 * body is empty; the usual prefixes (wsa, wsse, v for the vendor event
 * namespace) are declared on the envelope. */
std::string request_envelope(const std::string &header_children);

/* Returns: (transfer full) a context made with soap_new, carrying the
 * service namespace table and the request parsed from @envelope, with the
 * request path, peer host text and endpoint the daemon would have set.
 * Free with free_context(). */
struct soap *request_context(const std::string &envelope,
                             const char *path = "/onvif/services",
                             const char *host = "127.0.0.1",
                             const char *endpoint = "http://127.0.0.1/onvif/services");

/* The reply as the daemon writes it: the header left in the context, then
 * the fault set in it (@fault) or @body (may be NULL) in the Body. */
std::string serialize_reply(struct soap *soap, const struct soap_dom_element *body, bool fault);
/* The same with a body of any type: @serialize marks it, @put writes it. */
std::string serialize_body(struct soap *soap, const std::function<void()> &serialize,
                           const std::function<int()> &put);

/* A parsed document with the project's prefixes bound for XPath:
 * env, wsa, wsnt, wsrf-bf, wsrf-r, wstop, tt, tns1, tnsorlan, v (vendor
 * event ns). */
class XmlDocument
{
  public:
    explicit XmlDocument(const std::string &text);
    ~XmlDocument();
    XmlDocument(const XmlDocument &) = delete;
    XmlDocument &operator=(const XmlDocument &) = delete;

    bool ok() const { return doc_ != nullptr; }
    std::vector<xmlNodePtr> nodes(const std::string &xpath) const;
    size_t count(const std::string &xpath) const { return nodes(xpath).size(); }
    /* The string value of @xpath ("" when nothing matches). */
    std::string text(const std::string &xpath) const;
    xmlNodePtr first(const std::string &xpath) const;

  private:
    xmlDocPtr doc_ = nullptr;
};

/* Validates a copy of @node, with every namespace declared around it in
 * scope, against the schema file @schema.  Returns "" when valid, else the
 * validator's messages. */
std::string validate(xmlNodePtr node, const std::string &schema);

/* Path of a file of the official schemas folder. */
std::string schema_file(const char *name);

/* The value of the unqualified attribute @name of @node, "" without one. */
std::string attribute(xmlNodePtr node, const char *name);

} // namespace tev_test



namespace tev_test {

/* The time @t as an xsd:dateTime in UTC ("2026-12-22T16:40:00Z"), and back
 * (-1 when the text is no such time). */
std::string date_time_text(time_t t);
time_t parse_date_time(const std::string &text);

} // namespace tev_test
#endif
