/* Bounds on the shape of a request's XML that gSOAP leaves open.
 *
 * gSOAP checks each new attribute of an element against the ones before
 * it, and each namespace declaration against the declarations in scope:
 * both cost the square of their number, so a request of a few hundred
 * kilobytes made of one element with tens of thousands of attributes, or
 * as many xmlns declarations, keeps a worker busy for seconds.  The front
 * counts both in one pass over the body before the request reaches a
 * worker; the pass only tracks tags, quotes, comments and CDATA, and
 * leaves every judgement of well-formedness to gSOAP.
 *
 * Called on the front loops' threads.
 */
#include <string.h>

#include "xml_bounds.h"

static gboolean
starts_with(const guint8 *p, const guint8 *end, const char *text)
{
    size_t n = strlen(text);
    return (size_t)(end - p) >= n && memcmp(p, text, n) == 0;
}

/* Skips to just past @terminator, or to @end. */
static const guint8 *
skip_past(const guint8 *p, const guint8 *end, const char *terminator)
{
    size_t n = strlen(terminator);
    for (; p + n <= end; p++)
        if (memcmp(p, terminator, n) == 0)
            return p + n;
    return end;
}

const char *
wsd_xml_bounds_check(const guint8 *data, gsize length)
{
    const guint8 *p = data, *end = data + length;
    int declarations = 0;
    while (p < end) {
        const guint8 *lt = static_cast<const guint8 *>(memchr(p, '<', end - p));
        if (!lt)
            break;
        p = lt + 1;
        if (starts_with(p, end, "!--")) {
            p = skip_past(p + 3, end, "-->");
            continue;
        }
        if (starts_with(p, end, "![CDATA[")) {
            p = skip_past(p + 8, end, "]]>");
            continue;
        }
        if (p < end && (*p == '?' || *p == '!' || *p == '/')) {
            p = skip_past(p, end, ">");
            continue;
        }
        /* A start tag: its attributes are the '=' outside quoted values. */
        int attributes = 0;
        while (p < end && *p != '>') {
            if (*p == '"' || *p == '\'') {
                const guint8 *close = static_cast<const guint8 *>(memchr(p + 1, *p, end - p - 1));
                p = close ? close + 1 : end;
                continue;
            }
            if (*p == '=') {
                if (++attributes > WSD_MAX_XML_ATTRIBUTES)
                    return "too many attributes on one element";
                /* Is the name before it xmlns or xmlns:prefix? */
                const guint8 *name = p;
                while (name > lt && (name[-1] == ' ' || name[-1] == '\t' || name[-1] == '\r' ||
                                     name[-1] == '\n'))
                    name--;
                const guint8 *name_end = name;
                while (name > lt + 1 && !strchr(" \t\r\n", name[-1]))
                    name--;
                size_t n = name_end - name;
                if ((n == 5 && memcmp(name, "xmlns", 5) == 0) || (n > 6 && memcmp(name, "xmlns:", 6) == 0))
                    if (++declarations > WSD_MAX_XML_NAMESPACES)
                        return "too many namespace declarations";
            }
            p++;
        }
    }
    return NULL;
}
