/* The characters of the XML names (with or without a prefix) in the texts
 * of filter expressions, which both the toolkit's Filter serializer
 * (libwsd) and the framework's expression parsers (libeventfw) scan.  ASCII
 * letters, '_' and every byte of a multi-byte UTF-8 character may start a
 * name; digits, '-' and '.' may continue one. */
#ifndef TEV_XML_NAME_H
#define TEV_XML_NAME_H

#include <glib.h>

static inline gboolean
xml_is_name_char(char c, gboolean first)
{
    guchar u = (guchar)c;
    if (g_ascii_isalpha(c) || c == '_' || u >= 0x80)
        return TRUE;
    return !first && (g_ascii_isdigit(c) || c == '-' || c == '.');
}

#endif
