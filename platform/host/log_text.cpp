/* Peer-supplied text made fit for one log line.
 *
 * Addresses, user names, topics and header names come from clients and
 * consumers.  Written into the log as they are, a line feed in them forges a
 * separate log line and a megabyte of them is a megabyte of log per line.
 * wsd_log_text() escapes what could change the shape of a line and cuts the
 * rest to a bound.  Pure, no state: callable from any thread.
 */
#include <string.h>

#include "wsd.h"

/* Appends the escaped form of the character at @p (@length bytes, or a
 * single byte that is not valid UTF-8 when @valid is FALSE) to @out. */
static void
append_piece(GString *out, const char *p, gsize length, gboolean valid)
{
    if (!valid) {
        g_string_append_printf(out, "\\x%02x", (guchar)*p);
        return;
    }
    gunichar c = g_utf8_get_char(p);
    switch (c) {
    case '\n':
        g_string_append(out, "\\n");
        return;
    case '\r':
        g_string_append(out, "\\r");
        return;
    case '\t':
        g_string_append(out, "\\t");
        return;
    case '\\':
        g_string_append(out, "\\\\");
        return;
    default:
        break;
    }
    /* C0, DEL, C1, and the two Unicode line and paragraph separators that
     * journal readers and terminals may also break lines at. */
    if (c < 0x20 || c == 0x7f)
        g_string_append_printf(out, "\\x%02x", (guint)c);
    else if ((c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029)
        g_string_append_printf(out, "\\u%04x", (guint)c);
    else
        g_string_append_len(out, p, (gssize)length);
}

char *
wsd_log_text(const char *text, size_t max_length)
{
    if (!text)
        return g_strdup("(none)");
    if (max_length == 0)
        max_length = WSD_LOG_TEXT_MAX;

    gsize total = strlen(text);
    GString *out = g_string_sized_new(MIN(total, max_length) + 32);
    const char *p = text;
    const char *end = text + total;
    while (p < end) {
        const char *next = g_utf8_find_next_char(p, end);
        if (!next)
            next = end;
        /* One character, or one byte where the UTF-8 is broken. */
        gboolean valid = g_utf8_validate(p, next - p, NULL) && g_utf8_get_char(p) != 0;
        if (!valid)
            next = p + 1;
        gsize before = out->len;
        append_piece(out, p, (gsize)(next - p), valid);
        if (out->len > max_length) {
            g_string_truncate(out, before);
            break;
        }
        p = next;
    }
    if (p < end)
        g_string_append_printf(out, "...(%" G_GSIZE_FORMAT " bytes in all)", total);
    return g_string_free(out, FALSE);
}
