/* The two figures the vital signs read from /proc/stat: the processors'
 * tick counters and the boot time.  Called on the vital signs' thread (and
 * by the tests); reads one small file, nothing else.
 *
 * The "cpu" line sums every processor: user nice system idle iowait irq
 * softirq steal [guest guest_nice].  Guest time is already counted in user
 * and nice, so it is left out of the total; idle and iowait are the time
 * the processors had nothing to run.
 */
#include <stdlib.h>
#include <string.h>

#include "vitals.h"

G_DEFINE_QUARK(wsd-vitals-error-quark, wsd_vitals_error)

static gboolean
parse_cpu_line(const char *line, wsd_cpu_sample *sample)
{
    guint64 field[8] = {};
    const char *p = line + strlen("cpu");
    int n = 0;
    for (; n < 8; n++) {
        while (*p == ' ')
            p++;
        if (!g_ascii_isdigit(*p))
            break;
        char *end = NULL;
        field[n] = g_ascii_strtoull(p, &end, 10);
        p = end;
    }
    if (n < 4)
        return FALSE;
    guint64 total = 0;
    for (int i = 0; i < 8; i++)
        total += field[i];
    sample->total = total;
    sample->busy = total - field[3] - field[4];
    return TRUE;
}

gboolean
wsd_proc_stat_read(const char *path, wsd_cpu_sample *sample, gint64 *boot_time, GError **error)
{
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path, &text, NULL, error))
        return FALSE;
    gboolean have_cpu = FALSE, have_boot = FALSE;
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (char **line = lines; *line; line++) {
        if (g_str_has_prefix(*line, "cpu ")) {
            have_cpu = parse_cpu_line(*line, sample);
        } else if (g_str_has_prefix(*line, "btime ")) {
            char *end = NULL;
            gint64 seconds = g_ascii_strtoll(*line + strlen("btime "), &end, 10);
            have_boot = end != *line + strlen("btime ") && seconds > 0;
            *boot_time = seconds;
        }
    }
    if (!have_cpu || !have_boot) {
        g_set_error(error, WSD_VITALS_ERROR, 0, "%s: no %s line", path, have_cpu ? "btime" : "cpu");
        return FALSE;
    }
    return TRUE;
}

double
wsd_cpu_usage_percent(const wsd_cpu_sample *before, const wsd_cpu_sample *after)
{
    if (after->total <= before->total || after->busy < before->busy)
        return -1;
    double busy = (double)(after->busy - before->busy);
    double total = (double)(after->total - before->total);
    return MIN(100.0, 100.0 * busy / total);
}
