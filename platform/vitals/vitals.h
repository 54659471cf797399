/* The device's vital signs: a producer of the event framework that raises,
 * from the running system,
 *   tns1:Monitoring/ProcessorUsage          the processors' busy share over
 *                                           the last period, in percent,
 *                                           when it moved by the step;
 *   tns1:Monitoring/OperatingTime/LastReboot  the boot time (/proc/stat);
 *   tns1:Monitoring/OperatingTime/LastClockSynchronization
 *                                           when the kernel's clock last
 *                                           became synchronised (adjtimex),
 *                                           1970-01-01T00:00:00Z when never;
 *   tns1:Device/HardwareFailure/StorageFailure
 *                                           whether the state folder cannot
 *                                           be written.
 * All four are properties; their topics must be declared (the installed
 * and the demo declarations do), a topic that is not is skipped with one
 * message.
 *
 * The daemon starts it after the event framework (wsd_vitals_start) and
 * stops it with the other event sources; it polls on a thread and GLib
 * main context of its own, once at start and then every period.  Tests
 * make a monitor of their own with a fake /proc/stat and clock and poll it
 * themselves.
 */
#ifndef WSD_VITALS_H
#define WSD_VITALS_H

#include <sys/timex.h>

#include <glib.h>

G_BEGIN_DECLS

#define WSD_VITALS_ERROR (wsd_vitals_error_quark())
GQuark wsd_vitals_error_quark(void);

/* ---- /proc/stat (proc_stat.cpp) ------------------------------------------- */

typedef struct {
    guint64 busy;   /* clock ticks spent on anything but idle and I/O wait */
    guint64 total;  /* clock ticks in all */
} wsd_cpu_sample;

/* Reads the processors' counters (the "cpu" line) and the boot time (the
 * "btime" line, seconds since the epoch) from @path, a /proc/stat.  FALSE
 * with @error when the file cannot be read or lacks either line. */
gboolean wsd_proc_stat_read(const char *path, wsd_cpu_sample *sample, gint64 *boot_time, GError **error);
/* The busy share between two samples, in percent (0 to 100); -1 when no
 * tick passed between them or the counters went back. */
double wsd_cpu_usage_percent(const wsd_cpu_sample *before, const wsd_cpu_sample *after);

/* ---- the monitor (vitals.cpp) --------------------------------------------- */

/* The kernel's clock state: as adjtimex(2). */
typedef int (*wsd_vitals_adjtimex_fn)(struct timex *buffer);
/* The wall clock, in microseconds since the epoch: as g_get_real_time(). */
typedef gint64 (*wsd_vitals_clock_fn)(void);

typedef struct {
    const char *proc_stat;            /* NULL: /proc/stat */
    const char *state_directory;      /* the folder checked for writing; NULL: none checked */
    int usage_step;                   /* percentage points ProcessorUsage must move to be raised again */
    int period_seconds;               /* between two polls (the usage's averaging period); 0: 5 */
    wsd_vitals_adjtimex_fn adjtimex;  /* NULL: the kernel's */
    wsd_vitals_clock_fn real_time;    /* NULL: g_get_real_time */
} wsd_vitals_settings;

#define WSD_VITALS_PERIOD_DEFAULT 5
#define WSD_VITALS_PROCESSOR_TOKEN "Processor_1"
#define WSD_VITALS_STORAGE_TOKEN "StateStorage"

typedef struct wsd_vitals wsd_vitals;

/* Returns: (transfer full) a monitor that has raised nothing yet.
 * @settings and its texts are copied. */
wsd_vitals *wsd_vitals_new(const wsd_vitals_settings *settings);
/* One round: reads the system and raises whatever changed since the last
 * round (everything, the first time; ProcessorUsage from the second, as it
 * needs two samples).  One thread at a time. */
void wsd_vitals_poll(wsd_vitals *vitals);
void wsd_vitals_free(wsd_vitals *vitals);

/* The daemon's monitor, on a thread of its own; polls at once.  FALSE
 * with @error when one runs already. */
gboolean wsd_vitals_start(const wsd_vitals_settings *settings, GError **error);
/* Stops the thread; the properties keep their last states. */
void wsd_vitals_stop(void);

G_END_DECLS

#endif
