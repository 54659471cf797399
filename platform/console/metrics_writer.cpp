/* The Prometheus text format writer (metrics_writer.h).  Counters keep the
 * family name for their samples as the format's 0.0.4 version has it
 * (a family "x_total" of type counter, samples "x_total").  Values are
 * written exactly for integers up to 2^53, in shortest round-trip form
 * otherwise; +Inf, -Inf and NaN as the format spells them.
 */
#include <math.h>

#include "metrics_writer.h"

void
metrics_writer_init(metrics_writer *writer)
{
    writer->out = g_string_new(NULL);
    writer->family = NULL;
    writer->type = METRICS_GAUGE;
}

char *
metrics_writer_finish(metrics_writer *writer)
{
    return g_string_free(g_steal_pointer(&writer->out), FALSE);
}

/* HELP text: backslash and line feed escaped. */
static void
append_help(GString *out, const char *text)
{
    for (const char *c = text; *c; c++) {
        if (*c == '\\')
            g_string_append(out, "\\\\");
        else if (*c == '\n')
            g_string_append(out, "\\n");
        else
            g_string_append_c(out, *c);
    }
}

/* A label value: backslash, double quote and line feed escaped; bytes
 * that are not UTF-8 replaced. */
static void
append_label_value(GString *out, const char *text)
{
    g_autofree char *valid = g_utf8_make_valid(text ? text : "", -1);
    for (const char *c = valid; *c; c++) {
        if (*c == '\\')
            g_string_append(out, "\\\\");
        else if (*c == '"')
            g_string_append(out, "\\\"");
        else if (*c == '\n')
            g_string_append(out, "\\n");
        else
            g_string_append_c(out, *c);
    }
}

static void
append_number(GString *out, double value)
{
    if (isnan(value))
        g_string_append(out, "NaN");
    else if (isinf(value))
        g_string_append(out, value > 0 ? "+Inf" : "-Inf");
    else if (value == floor(value) && fabs(value) < 9007199254740992.0)
        g_string_append_printf(out, "%.0f", value);
    else {
        char text[G_ASCII_DTOSTR_BUF_SIZE];
        g_string_append(out, g_ascii_dtostr(text, sizeof text, value));
    }
}

void
metrics_family(metrics_writer *writer, const char *name, metrics_type type, const char *help)
{
    writer->family = name;
    writer->type = type;
    g_string_append_printf(writer->out, "# HELP %s ", name);
    append_help(writer->out, help);
    g_string_append_printf(writer->out, "\n# TYPE %s %s\n", name, type == METRICS_COUNTER ? "counter" : "gauge");
}

void
metrics_sample(metrics_writer *writer, const char *const *label_names, const char *const *label_values,
               int n_labels, double value)
{
    g_return_if_fail(writer->family != NULL);
    g_string_append(writer->out, writer->family);
    if (n_labels > 0) {
        g_string_append_c(writer->out, '{');
        for (int i = 0; i < n_labels; i++) {
            g_string_append_printf(writer->out, "%s%s=\"", i ? "," : "", label_names[i]);
            append_label_value(writer->out, label_values[i]);
            g_string_append_c(writer->out, '"');
        }
        g_string_append_c(writer->out, '}');
    }
    g_string_append_c(writer->out, ' ');
    append_number(writer->out, value);
    g_string_append_c(writer->out, '\n');
}

void
metrics_value(metrics_writer *writer, double value)
{
    metrics_sample(writer, NULL, NULL, 0, value);
}
