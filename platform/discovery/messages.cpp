/* Reading a discovery datagram and writing the answers.
 *
 * A datagram is read with GLib's markup parser, which refuses anything
 * that is not well-formed XML and knows no entities or DTDs; namespaces are
 * tracked here, so that elements are matched by URI and local name as the
 * sender bound them.  Only what the responder needs is kept: the Action
 * and MessageID, and the Probe's Types and Scopes or the Resolve's
 * address.  Texts that come from the sender go back only escaped.
 *
 * Called on the responder's thread.
 */
#include <string.h>

#include "discovery_internal.h"

#define NS_SOAP12 "http://www.w3.org/2003/05/soap-envelope"
#define NS_SOAP11 "http://schemas.xmlsoap.org/soap/envelope/"

/* ---- reading -------------------------------------------------------------- */

typedef struct {
    GPtrArray *bindings;   /* per open element: GHashTable* prefix -> uri, or NULL */
    GPtrArray *path;       /* per open element: "uri|local" (owned) */
    GString *text;         /* text of the innermost element */
    wsdisc_message *message;
    GHashTable *types_scope; /* the bindings in force at Types, for its QNames */
} reader;

static const char *
lookup(reader *r, const char *prefix)
{
    for (guint i = r->bindings->len; i-- > 0;) {
        GHashTable *b = static_cast<GHashTable *>(r->bindings->pdata[i]);
        const char *uri = b ? static_cast<const char *>(g_hash_table_lookup(b, prefix)) : NULL;
        if (uri)
            return uri;
    }
    return NULL;
}

/* (transfer full) "uri|local" for @qname as bound at the innermost element. */
static char *
expand(reader *r, const char *qname)
{
    const char *colon = strchr(qname, ':');
    g_autofree char *prefix = colon ? g_strndup(qname, (gsize)(colon - qname)) : g_strdup("");
    const char *uri = lookup(r, prefix);
    return g_strdup_printf("%s|%s", uri ? uri : "", colon ? colon + 1 : qname);
}

static gboolean
at(reader *r, const char *const *expected, guint depth)
{
    if (r->path->len != depth)
        return FALSE;
    for (guint i = 0; i < depth; i++)
        if (expected[i] && strcmp(static_cast<const char *>(r->path->pdata[i]), expected[i]) != 0)
            return FALSE;
    return TRUE;
}

static void
start_element(GMarkupParseContext *context, const char *name, const char **attribute_names,
              const char **attribute_values, gpointer data, GError **error)
{
    reader *r = static_cast<reader *>(data);
    if (r->path->len >= 32) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "nested too deep");
        return;
    }
    GHashTable *bindings = NULL;
    for (int i = 0; attribute_names[i]; i++) {
        const char *a = attribute_names[i];
        if (strcmp(a, "xmlns") == 0 || g_str_has_prefix(a, "xmlns:")) {
            if (!bindings)
                bindings = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
            g_hash_table_replace(bindings, g_strdup(a[5] ? a + 6 : ""), g_strdup(attribute_values[i]));
        }
    }
    g_ptr_array_add(r->bindings, bindings);
    g_ptr_array_add(r->path, expand(r, name));
    g_string_truncate(r->text, 0);

    static const char *const scopes[] = {NULL, NULL, WSDISC_NS_D "|Probe", WSDISC_NS_D "|Scopes"};
    if (at(r, scopes, 4))
        for (int i = 0; attribute_names[i]; i++)
            if (strcmp(attribute_names[i], "MatchBy") == 0) {
                g_free(r->message->match_by);
                r->message->match_by = g_strdup(attribute_values[i]);
            }
}

/* Splits a list of QNames (Types) into "uri|local" words. */
static void
keep_types(reader *r, const char *text)
{
    g_auto(GStrv) words = g_strsplit_set(text, " \t\r\n", -1);
    for (char **w = words; *w; w++)
        if (**w)
            g_ptr_array_add(r->message->types, expand(r, *w));
}

static void
end_element(GMarkupParseContext *context, const char *name, gpointer data, GError **error)
{
    reader *r = static_cast<reader *>(data);
    wsdisc_message *m = r->message;
    const char *text = r->text->str;
    static const char *const action[] = {NULL, NULL, WSDISC_NS_A "|Action"};
    static const char *const message_id[] = {NULL, NULL, WSDISC_NS_A "|MessageID"};
    static const char *const body_child[] = {NULL, NULL, NULL};
    static const char *const types[] = {NULL, NULL, WSDISC_NS_D "|Probe", WSDISC_NS_D "|Types"};
    static const char *const scopes[] = {NULL, NULL, WSDISC_NS_D "|Probe", WSDISC_NS_D "|Scopes"};
    static const char *const address[] = {NULL, NULL, WSDISC_NS_D "|Resolve", WSDISC_NS_A "|EndpointReference",
                                          WSDISC_NS_A "|Address"};
    const char *top = r->path->len ? static_cast<const char *>(r->path->pdata[0]) : "";
    gboolean envelope = strcmp(top, NS_SOAP12 "|Envelope") == 0 || strcmp(top, NS_SOAP11 "|Envelope") == 0;
    const char *second = r->path->len > 1 ? static_cast<const char *>(r->path->pdata[1]) : "";
    gboolean in_header = g_str_has_suffix(second, "|Header");
    gboolean in_body = g_str_has_suffix(second, "|Body");

    if (envelope && in_header && at(r, action, 3)) {
        g_free(m->action);
        m->action = g_strstrip(g_strdup(text));
    } else if (envelope && in_header && at(r, message_id, 3)) {
        g_free(m->message_id);
        m->message_id = g_strstrip(g_strdup(text));
    } else if (envelope && in_body && at(r, types, 4)) {
        keep_types(r, text);
    } else if (envelope && in_body && at(r, scopes, 4)) {
        g_auto(GStrv) words = g_strsplit_set(text, " \t\r\n", -1);
        for (char **w = words; *w; w++)
            if (**w)
                g_ptr_array_add(m->scopes, g_strdup(*w));
    } else if (envelope && in_body && at(r, address, 5)) {
        g_free(m->resolve_address);
        m->resolve_address = g_strstrip(g_strdup(text));
    } else if (envelope && in_body && at(r, body_child, 3)) {
        const char *element = static_cast<const char *>(r->path->pdata[2]);
        if (strcmp(element, WSDISC_NS_D "|Probe") == 0)
            m->kind = WSDISC_PROBE;
        else if (strcmp(element, WSDISC_NS_D "|Resolve") == 0)
            m->kind = WSDISC_RESOLVE;
        else
            m->kind = WSDISC_OTHER;
    }
    if (r->path->len == 1)
        m->is_envelope = envelope;

    GHashTable *b = static_cast<GHashTable *>(g_ptr_array_steal_index(r->bindings, r->bindings->len - 1));
    if (b)
        g_hash_table_unref(b);
    g_free(g_ptr_array_steal_index(r->path, r->path->len - 1));
    g_string_truncate(r->text, 0);
}

static void
text(GMarkupParseContext *context, const char *text, gsize length, gpointer data, GError **error)
{
    reader *r = static_cast<reader *>(data);
    if (r->text->len + length > 8192) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "text too long");
        return;
    }
    g_string_append_len(r->text, text, (gssize)length);
}

void
wsdisc_message_free(wsdisc_message *message)
{
    if (!message)
        return;
    g_free(message->action);
    g_free(message->message_id);
    g_free(message->match_by);
    g_free(message->resolve_address);
    g_ptr_array_unref(message->types);
    g_ptr_array_unref(message->scopes);
    g_free(message);
}

wsdisc_message *
wsdisc_message_parse(const char *data, gsize length)
{
    wsdisc_message *message = g_new0(wsdisc_message, 1);
    message->types = g_ptr_array_new_with_free_func(g_free);
    message->scopes = g_ptr_array_new_with_free_func(g_free);
    reader r = {};
    r.bindings = g_ptr_array_new();
    r.path = g_ptr_array_new_with_free_func(g_free);
    r.text = g_string_new(NULL);
    r.message = message;

    /* An XML declaration is not markup GLib reads: skip it. */
    const char *start = data;
    if (length >= 5 && strncmp(start, "<?xml", 5) == 0) {
        const char *end = g_strstr_len(start, (gssize)length, "?>");
        if (end) {
            length -= (gsize)(end + 2 - start);
            start = end + 2;
        }
    }
    static const GMarkupParser parser = {start_element, end_element, text, NULL, NULL};
    GMarkupParseContext *context = g_markup_parse_context_new(&parser, (GMarkupParseFlags)0, &r, NULL);
    gboolean ok = g_markup_parse_context_parse(context, start, (gssize)length, NULL) &&
                  g_markup_parse_context_end_parse(context, NULL);
    g_markup_parse_context_free(context);
    for (guint i = 0; i < r.bindings->len; i++)
        if (r.bindings->pdata[i])
            g_hash_table_unref(static_cast<GHashTable *>(r.bindings->pdata[i]));
    g_ptr_array_unref(r.bindings);
    g_ptr_array_unref(r.path);
    g_string_free(r.text, TRUE);
    if (!ok || !message->is_envelope || !message->action) {
        wsdisc_message_free(message);
        return NULL;
    }
    return message;
}

/* ---- matching ---------------------------------------------------------------- */

gboolean
wsdisc_types_match(const wsdisc_message *probe)
{
    for (guint i = 0; i < probe->types->len; i++) {
        const char *t = static_cast<const char *>(probe->types->pdata[i]);
        if (strcmp(t, WSDISC_NS_DN "|NetworkVideoTransmitter") != 0 && strcmp(t, WSDISC_NS_TDS "|Device") != 0)
            return FALSE;
    }
    return TRUE;
}

/* RFC 3986 matching (the default): the probe's scope is the device's, or
 * a leading part of it that ends at a "/". */
static gboolean
scope_matches(const char *wanted, const char *ours, const char *match_by)
{
    if (match_by && strcmp(match_by, WSDISC_NS_D "/strcmp0") == 0)
        return strcmp(wanted, ours) == 0;
    if (match_by && strcmp(match_by, WSDISC_NS_D "/rfc3986") != 0)
        return FALSE; /* a rule we do not know matches nothing */
    size_t n = strlen(wanted);
    while (n > 0 && wanted[n - 1] == '/')
        n--;
    return strncmp(wanted, ours, n) == 0 && (ours[n] == '\0' || ours[n] == '/');
}

gboolean
wsdisc_scopes_match(const wsdisc_message *probe, char **scopes)
{
    for (guint i = 0; i < probe->scopes->len; i++) {
        const char *wanted = static_cast<const char *>(probe->scopes->pdata[i]);
        gboolean found = FALSE;
        for (char **s = scopes; s && *s && !found; s++)
            found = scope_matches(wanted, *s, probe->match_by);
        if (!found)
            return FALSE;
    }
    return TRUE;
}

/* ---- writing --------------------------------------------------------------- */

#define ENVELOPE_START                                                                              \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"                                                   \
    "<s:Envelope xmlns:s=\"" NS_SOAP12 "\" xmlns:a=\"" WSDISC_NS_A "\" xmlns:d=\"" WSDISC_NS_D "\"" \
    " xmlns:dn=\"" WSDISC_NS_DN "\" xmlns:tds=\"" WSDISC_NS_TDS "\">"

static char *
new_message_id(void)
{
    g_autofree char *uuid = g_uuid_string_random();
    return g_strconcat("urn:uuid:", uuid, NULL);
}

/* The device's part of Hello, ProbeMatch and ResolveMatch. */
static void
append_device(GString *out, const wsdisc_device *device, const char *xaddrs)
{
    g_autofree char *endpoint = g_markup_escape_text(device->endpoint, -1);
    g_autofree char *joined = device->scopes ? g_strjoinv(" ", device->scopes) : g_strdup("");
    g_autofree char *scopes = g_markup_escape_text(joined, -1);
    g_string_append_printf(out,
                           "<a:EndpointReference><a:Address>%s</a:Address></a:EndpointReference>"
                           "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"
                           "<d:Scopes>%s</d:Scopes>",
                           endpoint, scopes);
    if (xaddrs) {
        g_autofree char *escaped = g_markup_escape_text(xaddrs, -1);
        g_string_append_printf(out, "<d:XAddrs>%s</d:XAddrs>", escaped);
    }
    g_string_append_printf(out, "<d:MetadataVersion>%u</d:MetadataVersion>", device->metadata_version);
}

static void
append_header(GString *out, const wsdisc_device *device, const char *action, const char *to,
              const char *relates_to, guint message_number)
{
    g_autofree char *id = new_message_id();
    g_string_append_printf(out, "<s:Header><a:MessageID>%s</a:MessageID>", id);
    if (relates_to) {
        g_autofree char *escaped = g_markup_escape_text(relates_to, -1);
        g_string_append_printf(out, "<a:RelatesTo>%s</a:RelatesTo>", escaped);
    }
    g_string_append_printf(out,
                           "<a:To>%s</a:To><a:Action>%s</a:Action>"
                           "<d:AppSequence InstanceId=\"%u\" MessageNumber=\"%u\"/></s:Header>",
                           to, action, device->instance_id, message_number);
}

char *
wsdisc_write_matches(const wsdisc_device *device, gboolean probe, const char *relates_to,
                     const char *xaddrs, guint message_number)
{
    GString *out = g_string_new(ENVELOPE_START);
    append_header(out, device, probe ? WSDISC_NS_D "/ProbeMatches" : WSDISC_NS_D "/ResolveMatches",
                  WSDISC_NS_A "/role/anonymous", relates_to, message_number);
    g_string_append(out, probe ? "<s:Body><d:ProbeMatches><d:ProbeMatch>"
                               : "<s:Body><d:ResolveMatches><d:ResolveMatch>");
    append_device(out, device, xaddrs);
    g_string_append(out, probe ? "</d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>"
                               : "</d:ResolveMatch></d:ResolveMatches></s:Body></s:Envelope>");
    return g_string_free(out, FALSE);
}

char *
wsdisc_write_hello(const wsdisc_device *device, const char *xaddrs, guint message_number)
{
    GString *out = g_string_new(ENVELOPE_START);
    append_header(out, device, WSDISC_NS_D "/Hello", WSDISC_TO_MULTICAST, NULL, message_number);
    g_string_append(out, "<s:Body><d:Hello>");
    append_device(out, device, xaddrs);
    g_string_append(out, "</d:Hello></s:Body></s:Envelope>");
    return g_string_free(out, FALSE);
}

char *
wsdisc_write_bye(const wsdisc_device *device, guint message_number)
{
    GString *out = g_string_new(ENVELOPE_START);
    append_header(out, device, WSDISC_NS_D "/Bye", WSDISC_TO_MULTICAST, NULL, message_number);
    g_autofree char *endpoint = g_markup_escape_text(device->endpoint, -1);
    g_string_append_printf(out,
                           "<s:Body><d:Bye><a:EndpointReference><a:Address>%s</a:Address>"
                           "</a:EndpointReference></d:Bye></s:Body></s:Envelope>",
                           endpoint);
    return g_string_free(out, FALSE);
}
