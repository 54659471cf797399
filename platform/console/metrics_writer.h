/* A writer of the Prometheus text exposition format (version 0.0.4): one
 * family at a time, its HELP and TYPE lines, then its samples with their
 * labels, values escaped as the format says.  Used by metrics.cpp on the
 * thread that serves /metrics; one writer per reply.
 */
#ifndef WSD_CONSOLE_METRICS_WRITER_H
#define WSD_CONSOLE_METRICS_WRITER_H

#include <glib.h>

typedef enum {
    METRICS_COUNTER,
    METRICS_GAUGE,
} metrics_type;

typedef struct metrics_writer {
    GString *out;                /* owned */
    const char *family;          /* (transfer none) the family being written */
    metrics_type type;
} metrics_writer;

/* The content type of the exposition. */
#define METRICS_CONTENT_TYPE "text/plain; version=0.0.4; charset=utf-8"

void metrics_writer_init(metrics_writer *writer);
/* Returns: (transfer full) the text written; the writer is done. */
char *metrics_writer_finish(metrics_writer *writer);
/* Starts a family: @name (a valid metric name, static), @help (static). */
void metrics_family(metrics_writer *writer, const char *name, metrics_type type, const char *help);
/* One sample of the current family, with @n_labels label pairs
 * (names static and valid, values any UTF-8 text). */
void metrics_sample(metrics_writer *writer, const char *const *label_names, const char *const *label_values,
                    int n_labels, double value);
/* The same for an unlabelled sample. */
void metrics_value(metrics_writer *writer, double value);

#endif
