/* Writes an exposition with the shapes the writer must get right (label
 * values with quotes, backslashes, line feeds, UTF-8 and bytes that are
 * not UTF-8; counters and gauges; large integers, fractions, NaN and the
 * infinities; an empty family) for tests/e2e/test_metrics.py, which
 * parses it with the Prometheus project's parser.
 */
#include <math.h>
#include <stdio.h>

#include "metrics_writer.h"

int
main(void)
{
    metrics_writer w;
    metrics_writer_init(&w);
    static const char *const names[] = {"operation", "code"};
    metrics_family(&w, "test_requests_total", METRICS_COUNTER, "Requests, with a \\ and a\nline feed.");
    const char *odd[] = {"quote \" back \\ feed \n end", "200"};
    metrics_sample(&w, names, odd, 2, 3);
    const char *utf8[] = {"Größe ✓", "404"};
    metrics_sample(&w, names, utf8, 2, 9007199254740993.0);
    const char *broken[] = {"bad \xff byte", "500"};
    metrics_sample(&w, names, broken, 2, 1);
    metrics_family(&w, "test_empty_total", METRICS_COUNTER, "No samples.");
    metrics_family(&w, "test_gauge", METRICS_GAUGE, "Values.");
    static const char *const which[] = {"which"};
    const char *values[][1] = {{"fraction"}, {"nan"}, {"inf"}, {"-inf"}, {"big"}, {"negative"}};
    double numbers[] = {0.1, NAN, INFINITY, -INFINITY, 12345678901.0, -2.5};
    for (int i = 0; i < 6; i++)
        metrics_sample(&w, which, values[i], 1, numbers[i]);
    metrics_family(&w, "test_plain", METRICS_GAUGE, "No labels.");
    metrics_value(&w, 42);
    char *text = metrics_writer_finish(&w);
    fputs(text, stdout);
    g_free(text);
    return 0;
}
