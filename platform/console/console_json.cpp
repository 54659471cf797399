/* JSON for the console's replies and stream messages, built with
 * json-glib (JsonBuilder, JsonGenerator) as the broker's payloads are.
 * The text json-glib writes is then made safe to show anywhere: "<", ">"
 * and "&" escaped, so that no text of a client reads as markup, and any
 * control character the generator left raw (it writes U+001F as it is)
 * escaped too; the few escapes it spells otherwise are spelt as the
 * console's replies always had them.  Any thread; one builder per reply or
 * message.
 */
#include <string.h>

#include "console_internal.h"

static void
member(JsonBuilder *builder, const char *name)
{
    if (name)
        json_builder_set_member_name(builder, name);
}

void
console_json_add_text(JsonBuilder *builder, const char *name, const char *text)
{
    member(builder, name);
    if (!text) {
        json_builder_add_null_value(builder);
        return;
    }
    g_autofree char *valid = g_utf8_make_valid(text, -1);
    json_builder_add_string_value(builder, valid);
}

void
console_json_add_count(JsonBuilder *builder, const char *name, guint64 value)
{
    member(builder, name);
    json_builder_add_int_value(builder, (gint64)MIN(value, (guint64)G_MAXINT64));
}

void
console_json_add_bool(JsonBuilder *builder, const char *name, gboolean value)
{
    member(builder, name);
    json_builder_add_boolean_value(builder, value);
}

char *
console_json_text(JsonBuilder *builder)
{
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, root);
    gsize length = 0;
    g_autofree char *text = json_generator_to_data(generator, &length);
    /* Outside strings the generator writes none of these bytes, nor a
     * backslash: inside one, each becomes its escape and means the same.
     * Backspace and form feed are spelt \u0008 and \u000c and DEL is left
     * as it is, as the console always wrote them. */
    GString *out = g_string_sized_new(length + 16);
    for (const guchar *c = reinterpret_cast<const guchar *>(text); *c; c++) {
        if (*c == '\\' && (c[1] == 'b' || c[1] == 'f')) {
            g_string_append(out, c[1] == 'b' ? "\\u0008" : "\\u000c");
            c++;
        } else if (*c == '\\' && strncmp(reinterpret_cast<const char *>(c + 1), "u007f", 5) == 0) {
            g_string_append_c(out, 0x7f);
            c += 5;
        } else if (*c == '\\' && c[1]) {
            g_string_append_len(out, reinterpret_cast<const char *>(c), 2);
            c++;
        } else if (*c == '<' || *c == '>' || *c == '&' || *c < 0x20) {
            g_string_append_printf(out, "\\u%04x", *c);
        } else {
            g_string_append_c(out, (char)*c);
        }
    }
    return g_string_free(out, FALSE);
}

char *
console_json_error(const char *message)
{
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    console_json_add_text(builder, "error", message);
    json_builder_end_object(builder);
    return console_json_text(builder);
}
