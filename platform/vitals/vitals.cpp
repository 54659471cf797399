/* The vital signs' monitor: what one poll reads and raises, and the
 * daemon's thread that polls every period (vitals.h).
 *
 * A monitor remembers what it raised last, and raises a property again only
 * when the system says otherwise: ProcessorUsage when the share over the
 * last period moved by at least the step from the value last raised;
 * LastReboot when the boot time moves (the kernel derives it from the wall
 * clock, so a clock that is set moves it); LastClockSynchronization when
 * the clock turns synchronised (and at the first poll: the time of that
 * poll if the clock is synchronised then, as the kernel keeps no earlier
 * time, 1970-01-01T00:00:00Z if it is not); Storage when the state folder
 * turns unwritable or writable again.
 *
 * The state folder is checked without writing to it (flash wears): it must
 * be a folder the daemon may write and search, on a file system mounted
 * read-write with free blocks.
 *
 * wsd_vitals_poll runs on the caller's thread; wsd_vitals_start and
 * wsd_vitals_stop on the daemon's start-up thread, the polls then on the
 * thread "vitals" (a wsd_loop_thread).
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "eventfw.h"
#include "vitals.h"
#include "wsd_loop_thread.h"

#define TOPIC_USAGE "tns1:Monitoring/ProcessorUsage"
#define TOPIC_REBOOT "tns1:Monitoring/OperatingTime/LastReboot"
#define TOPIC_CLOCK "tns1:Monitoring/OperatingTime/LastClockSynchronization"
#define TOPIC_STORAGE "tns1:Device/HardwareFailure/StorageFailure"

struct wsd_vitals {
    char *proc_stat;
    char *state_directory;
    int usage_step;
    wsd_vitals_adjtimex_fn adjtimex;
    wsd_vitals_clock_fn real_time;

    gboolean have_sample;
    wsd_cpu_sample sample;       /* the previous poll's */
    double usage_raised;         /* < 0: none raised yet */
    gint64 boot_raised;          /* 0: none raised yet */
    int clock_synchronised;      /* -1: not looked at yet */
    int storage_failed;          /* -1: not looked at yet */
    gboolean proc_stat_warned;
    GHashTable *warned;          /* topics whose raise failed, reported once */
};

static void
raise_property(wsd_vitals *vitals, const char *topic, const char *const *names, const char *const *values,
               int n)
{
    g_autoptr(GError) error = NULL;
    if (event_framework_raise(topic, names, values, n, &error))
        return;
    if (g_hash_table_add(vitals->warned, g_strdup(topic)))
        g_message("vital signs: not raising %s: %s", topic, error->message);
}

/* Returns: (transfer full) @seconds since the epoch as an xsd:dateTime. */
static char *
date_time(gint64 seconds)
{
    g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(seconds);
    return t ? g_date_time_format(t, "%Y-%m-%dT%H:%M:%SZ") : g_strdup("1970-01-01T00:00:00Z");
}

static void
raise_status(wsd_vitals *vitals, const char *topic, gint64 seconds)
{
    g_autofree char *status = date_time(seconds);
    const char *names[] = {"Status"};
    const char *values[] = {status};
    raise_property(vitals, topic, names, values, 1);
}

static void
poll_proc_stat(wsd_vitals *vitals)
{
    wsd_cpu_sample sample;
    gint64 boot_time = 0;
    g_autoptr(GError) error = NULL;
    if (!wsd_proc_stat_read(vitals->proc_stat, &sample, &boot_time, &error)) {
        if (!vitals->proc_stat_warned)
            g_warning("vital signs: %s", error->message);
        vitals->proc_stat_warned = TRUE;
        return;
    }
    if (boot_time != vitals->boot_raised) {
        raise_status(vitals, TOPIC_REBOOT, boot_time);
        vitals->boot_raised = boot_time;
    }
    double usage = vitals->have_sample ? wsd_cpu_usage_percent(&vitals->sample, &sample) : -1;
    vitals->sample = sample;
    vitals->have_sample = TRUE;
    if (usage < 0)
        return;
    if (vitals->usage_raised >= 0 && ABS(usage - vitals->usage_raised) < vitals->usage_step)
        return;
    char value[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd(value, sizeof value, "%.1f", usage);
    const char *names[] = {"Token", "Value"};
    const char *values[] = {WSD_VITALS_PROCESSOR_TOKEN, value};
    raise_property(vitals, TOPIC_USAGE, names, values, 2);
    vitals->usage_raised = usage;
}

static void
poll_clock(wsd_vitals *vitals)
{
    struct timex buffer = {};
    int state = vitals->adjtimex(&buffer);
    int synchronised = state >= 0 && state != TIME_ERROR && !(buffer.status & STA_UNSYNC);
    if (synchronised == vitals->clock_synchronised)
        return;
    gboolean first = vitals->clock_synchronised < 0;
    vitals->clock_synchronised = synchronised;
    if (synchronised)
        raise_status(vitals, TOPIC_CLOCK, vitals->real_time() / G_USEC_PER_SEC);
    else if (first)
        raise_status(vitals, TOPIC_CLOCK, 0);
}

/* Non-zero when the state folder cannot take a write; @why says why. */
static int
storage_fails(const char *folder, const char **why)
{
    struct stat st;
    struct statvfs fs;
    if (stat(folder, &st) != 0) {
        *why = g_strerror(errno);
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "not a folder";
        return 1;
    }
    if (access(folder, W_OK | X_OK) != 0) {
        *why = g_strerror(errno);
        return 1;
    }
    if (statvfs(folder, &fs) == 0) {
        if (fs.f_flag & ST_RDONLY) {
            *why = "read-only file system";
            return 1;
        }
        if (fs.f_bavail == 0) {
            *why = "no space left";
            return 1;
        }
    }
    return 0;
}

static void
poll_storage(wsd_vitals *vitals)
{
    if (!vitals->state_directory)
        return;
    const char *why = NULL;
    int failed = storage_fails(vitals->state_directory, &why);
    if (failed == vitals->storage_failed)
        return;
    if (failed)
        g_warning("vital signs: the state folder %s cannot be written: %s", vitals->state_directory, why);
    else if (vitals->storage_failed == 1)
        g_message("vital signs: the state folder %s can be written again", vitals->state_directory);
    vitals->storage_failed = failed;
    const char *names[] = {"Token", "Failed"};
    const char *values[] = {WSD_VITALS_STORAGE_TOKEN, failed ? "true" : "false"};
    raise_property(vitals, TOPIC_STORAGE, names, values, 2);
}

wsd_vitals *
wsd_vitals_new(const wsd_vitals_settings *settings)
{
    wsd_vitals *vitals = g_new0(wsd_vitals, 1);
    vitals->proc_stat = g_strdup(settings->proc_stat ? settings->proc_stat : "/proc/stat");
    vitals->state_directory = g_strdup(settings->state_directory);
    vitals->usage_step = MAX(settings->usage_step, 1);
    vitals->adjtimex = settings->adjtimex ? settings->adjtimex : adjtimex;
    vitals->real_time = settings->real_time ? settings->real_time : g_get_real_time;
    vitals->usage_raised = -1;
    vitals->clock_synchronised = -1;
    vitals->storage_failed = -1;
    vitals->warned = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    return vitals;
}

void
wsd_vitals_poll(wsd_vitals *vitals)
{
    poll_proc_stat(vitals);
    poll_clock(vitals);
    poll_storage(vitals);
}

void
wsd_vitals_free(wsd_vitals *vitals)
{
    if (!vitals)
        return;
    g_free(vitals->proc_stat);
    g_free(vitals->state_directory);
    g_hash_table_unref(vitals->warned);
    g_free(vitals);
}

/* ---- the daemon's thread ------------------------------------------------- */

static struct {
    GMutex lock;              /* guards thread and vitals */
    wsd_loop_thread *thread;  /* from start to stop */
    wsd_vitals *vitals;       /* the thread's, from start to stop */
} monitor;

static gboolean
poll_source(gpointer data)
{
    wsd_vitals_poll(static_cast<wsd_vitals *>(data));
    return G_SOURCE_CONTINUE;
}

static gboolean
poll_once(gpointer data)
{
    wsd_vitals_poll(static_cast<wsd_vitals *>(data));
    return G_SOURCE_REMOVE;
}

gboolean
wsd_vitals_start(const wsd_vitals_settings *settings, GError **error)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&monitor.lock);
    if (monitor.thread) {
        g_set_error(error, WSD_VITALS_ERROR, 0, "the vital signs run already");
        return FALSE;
    }
    int period = settings->period_seconds > 0 ? settings->period_seconds : WSD_VITALS_PERIOD_DEFAULT;
    monitor.vitals = wsd_vitals_new(settings);
    monitor.thread = wsd_loop_thread_new();
    wsd_loop_thread_post(monitor.thread, poll_once, monitor.vitals, NULL);
    wsd_loop_thread_post_later(monitor.thread, (guint)period * 1000, poll_source, monitor.vitals, NULL);
    wsd_loop_thread_start(monitor.thread, "vitals", NULL, NULL);
    return TRUE;
}

void
wsd_vitals_stop(void)
{
    wsd_loop_thread *thread;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&monitor.lock);
        if (!monitor.thread)
            return;
        thread = g_steal_pointer(&monitor.thread);
    }
    wsd_loop_thread_free(thread);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&monitor.lock);
    g_clear_pointer(&monitor.vitals, wsd_vitals_free);
}
