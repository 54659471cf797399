/* JSON text for the console's replies and stream messages: strings escaped
 * as RFC 8259 says (and "<", ">" and "&" escaped too, so that no text of a
 * client reads as markup anywhere), member names.  Any thread.
 */
#include "console_internal.h"

void
console_json_string(GString *out, const char *text)
{
    if (!text) {
        g_string_append(out, "null");
        return;
    }
    g_autofree char *valid = g_utf8_make_valid(text, -1);
    g_string_append_c(out, '"');
    for (const guchar *c = reinterpret_cast<const guchar *>(valid); *c; c++) {
        switch (*c) {
        case '"':
            g_string_append(out, "\\\"");
            break;
        case '\\':
            g_string_append(out, "\\\\");
            break;
        case '\n':
            g_string_append(out, "\\n");
            break;
        case '\r':
            g_string_append(out, "\\r");
            break;
        case '\t':
            g_string_append(out, "\\t");
            break;
        case '<':
        case '>':
        case '&':
            g_string_append_printf(out, "\\u%04x", *c);
            break;
        default:
            if (*c < 0x20)
                g_string_append_printf(out, "\\u%04x", *c);
            else
                g_string_append_c(out, (char)*c);
        }
    }
    g_string_append_c(out, '"');
}

void
console_json_member(GString *out, const char *name, gboolean *first)
{
    if (!*first)
        g_string_append_c(out, ',');
    *first = FALSE;
    console_json_string(out, name);
    g_string_append_c(out, ':');
}

void
console_json_text(GString *out, const char *name, const char *text, gboolean *first)
{
    console_json_member(out, name, first);
    console_json_string(out, text);
}
