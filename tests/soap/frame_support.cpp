/* Test support: request contexts as the daemon makes them, replies as it
 * writes them, XPath and schema validation with libxml2. */
#include "frame_support.h"

#include <sstream>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpathInternals.h>

#include "tev/frame.h"
#include "tev/render.h"
#include "tev/uris.h"

namespace tev_test {

namespace {

const std::pair<const char *, const char *> kPrefixes[] = {
    {"env", TEV_NS_SOAP_ENV},  {"wsa", TEV_NS_WSA5},   {"wsnt", TEV_NS_WSNT},
    {"wsrf-bf", TEV_NS_WSRFBF}, {"wsrf-r", TEV_NS_WSRFR}, {"wstop", TEV_NS_WSTOP},
    {"tt", TEV_NS_TT},          {"v", TEV_VENDOR_EVENT_NS}, {"tns1", TEV_NS_TNS1},
    {"tnsorlan", TEV_VENDOR_TOPIC_NS},
};

} // namespace

std::string
request_envelope(const std::string &header_children)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<s:Envelope xmlns:s=\"" TEV_NS_SOAP_ENV "\""
                       " xmlns:wsa=\"" TEV_NS_WSA5 "\""
                       " xmlns:wsse=\"" TEV_NS_WSSE "\""
                       " xmlns:v=\"" TEV_VENDOR_EVENT_NS "\">"
                       "<s:Header>") +
           header_children + "</s:Header><s:Body></s:Body></s:Envelope>";
}

struct soap *
request_context(const std::string &envelope, const char *path, const char *host,
                const char *endpoint)
{
    struct soap *soap = soap_new();
    tev_set_namespaces(soap);

    /* The daemon has read the HTTP part already; the envelope comes from
     * memory. */
    char *text = g_strdup(envelope.c_str());
    soap_set_imode(soap, SOAP_ENC_PLAIN);
    soap->frecv = tev_string_recv;
    soap->user = text;
    int failed = soap_begin_recv(soap) || soap_envelope_begin_in(soap) || soap_recv_header(soap) ||
                 soap_body_begin_in(soap) || soap_body_end_in(soap) ||
                 soap_envelope_end_in(soap) || soap_end_recv(soap);
    g_free(text);
    soap->user = NULL;
    soap_clr_imode(soap, SOAP_ENC_PLAIN);
    if (failed) {
        soap_print_fault(soap, stderr);
        free_context(soap);
        return nullptr;
    }

    g_strlcpy(soap->path, path, sizeof soap->path);
    g_strlcpy(soap->host, host, sizeof soap->host);
    g_strlcpy(soap->endpoint, endpoint, sizeof soap->endpoint);
    return soap;
}

std::string
serialize_body(struct soap *soap, const std::function<void()> &serialize,
               const std::function<int()> &put)
{
    std::ostringstream out;
    soap->error = SOAP_OK;
    soap_set_omode(soap, SOAP_ENC_PLAIN);
    soap->os = &out;
    soap_serializeheader(soap);
    serialize();
    int failed = soap_begin_send(soap) || soap_envelope_begin_out(soap) || soap_putheader(soap) ||
                 soap_body_begin_out(soap) || put() || soap_body_end_out(soap) ||
                 soap_envelope_end_out(soap) || soap_end_send(soap);
    soap->os = NULL;
    soap_clr_omode(soap, SOAP_ENC_PLAIN);
    if (failed)
        return std::string();
    return out.str();
}

std::string
serialize_reply(struct soap *soap, const struct soap_dom_element *body, bool fault)
{
    if (fault) {
        soap_set_fault(soap);
        return serialize_body(
            soap, [&] { soap_serializefault(soap); }, [&] { return soap_putfault(soap); });
    }
    return serialize_body(
        soap,
        [&] {
            if (body)
                soap_serialize_xsd__anyType(soap, body);
        },
        [&] { return body ? soap_out_xsd__anyType(soap, NULL, 0, body, NULL) : SOAP_OK; });
}

XmlDocument::XmlDocument(const std::string &text)
{
    doc_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "reply.xml", NULL,
                         XML_PARSE_NONET);
}

XmlDocument::~XmlDocument()
{
    if (doc_)
        xmlFreeDoc(doc_);
}

std::vector<xmlNodePtr>
XmlDocument::nodes(const std::string &xpath) const
{
    std::vector<xmlNodePtr> result;
    if (!doc_)
        return result;
    xmlXPathContextPtr context = xmlXPathNewContext(doc_);
    for (const auto &prefix : kPrefixes)
        xmlXPathRegisterNs(context, BAD_CAST prefix.first, BAD_CAST prefix.second);
    xmlXPathObjectPtr object = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), context);
    if (object && object->nodesetval) {
        for (int i = 0; i < object->nodesetval->nodeNr; i++)
            result.push_back(object->nodesetval->nodeTab[i]);
    }
    xmlXPathFreeObject(object);
    xmlXPathFreeContext(context);
    return result;
}

xmlNodePtr
XmlDocument::first(const std::string &xpath) const
{
    auto found = nodes(xpath);
    return found.empty() ? nullptr : found.front();
}

std::string
XmlDocument::text(const std::string &xpath) const
{
    xmlNodePtr node = first(xpath);
    if (!node)
        return std::string();
    xmlChar *content = xmlNodeGetContent(node);
    std::string result = content ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return result;
}

std::string
attribute(xmlNodePtr node, const char *name)
{
    if (!node)
        return std::string();
    xmlChar *value = xmlGetNoNsProp(node, BAD_CAST name);
    std::string result = value ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return result;
}

namespace {

void
collect_error(void *data, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree char *text = g_strdup_vprintf(format, args);
    va_end(args);
    static_cast<std::string *>(data)->append(text);
}

} // namespace

std::string
validate(xmlNodePtr node, const std::string &schema)
{
    std::string errors;
    if (!node)
        return "no element to validate";

    /* The copy takes every declaration in scope of the original, so that
     * QName values (Type="xsd:int") keep their prefixes. */
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr copy = xmlDocCopyNode(node, doc, 1);
    xmlDocSetRootElement(doc, copy);
    for (xmlNodePtr scope = node; scope && scope->type == XML_ELEMENT_NODE; scope = scope->parent) {
        for (xmlNsPtr ns = scope->nsDef; ns; ns = ns->next) {
            if (!xmlSearchNs(doc, copy, ns->prefix))
                xmlNewNs(copy, ns->href, ns->prefix);
        }
    }

    xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(schema.c_str());
    xmlSchemaSetParserErrors(parser, collect_error, collect_error, &errors);
    xmlSchemaPtr compiled = xmlSchemaParse(parser);
    if (!compiled) {
        errors = "schema " + schema + " does not compile: " + errors;
    } else {
        xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(compiled);
        xmlSchemaSetValidErrors(validator, collect_error, collect_error, &errors);
        if (xmlSchemaValidateDoc(validator, doc) != 0 && errors.empty())
            errors = "invalid";
        xmlSchemaFreeValidCtxt(validator);
        xmlSchemaFree(compiled);
    }
    xmlSchemaFreeParserCtxt(parser);
    xmlFreeDoc(doc);
    return errors;
}

std::string
schema_file(const char *name)
{
    return std::string(TEV_SCHEMA_DIR) + "/" + name;
}

} // namespace tev_test

#include <glib/gstdio.h>

namespace tev_test {

std::string
date_time_text(time_t t)
{
    g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc(t);
    g_autofree char *text = g_date_time_format(time, "%Y-%m-%dT%H:%M:%SZ");
    return text;
}

time_t
parse_date_time(const std::string &text)
{
    g_autoptr(GDateTime) time = g_date_time_new_from_iso8601(text.c_str(), NULL);
    return time ? static_cast<time_t>(g_date_time_to_unix(time)) : -1;
}

} // namespace tev_test
