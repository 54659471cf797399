/* The demo device's scenario: events raised on a schedule, so that a
 * client sees something happen without anybody raising by hand.
 *
 * At start the properties get their first states (no motion, input off);
 * then every period the scenario takes one step: over ten steps motion starts
 * and stops (tns1:RuleEngine/CellMotionDetector/Motion and
 * tns1:VideoSource/MotionAlarm together), the digital input toggles,
 * once the camera is tampered with (tnsorlan:Device/Tamper), and a media
 * profile and a configuration change (tns1:Media/ProfileChanged,
 * tns1:Media/ConfigurationChanged).  Processor usage is the device's own,
 * raised by its vital signs (platform/vitals).  A topic that is not declared is skipped, with
 * one message the first time.
 *
 * The daemon calls event_simulator_start() and event_simulator_stop() on
 * its main thread; the steps run on a thread of their own with a GLib main
 * context of their own (a wsd_loop_thread), not on the daemon's default
 * context.
 */
#include "eventfw.h"
#include "wsd_loop_thread.h"

typedef struct {
    GMutex lock; /* guards the fields below */
    wsd_loop_thread *thread; /* from start to stop */
    GHashTable *warned; /* topics reported missing once (owned keys) */
    guint step;         /* scenario thread only */
} simulator_state;

static simulator_state simulator;

static void
raise_or_note(const char *topic, const char *const *names, const char *const *values, int n)
{
    g_autoptr(GError) error = NULL;
    if (event_framework_raise(topic, names, values, n, &error))
        return;
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&simulator.lock);
    if (g_hash_table_add(simulator.warned, g_strdup(topic)))
        g_info("simulator: not raising on %s: %s", topic, error->message);
}

static void
raise_motion(gboolean on)
{
    const char *state = on ? "true" : "false";
    const char *cell_names[] = {"VideoSourceConfigurationToken", "VideoAnalyticsConfigurationToken", "Rule",
                                "IsMotion"};
    const char *cell_values[] = {"VideoSourceConfig_1", "VideoAnalyticsConfig_1", "MyMotionDetectorRule", state};
    raise_or_note("tns1:RuleEngine/CellMotionDetector/Motion", cell_names, cell_values, 4);
    const char *alarm_names[] = {"Source", "State"};
    const char *alarm_values[] = {"VideoSource_1", state};
    raise_or_note("tns1:VideoSource/MotionAlarm", alarm_names, alarm_values, 2);
}

static void
raise_digital_input(gboolean on)
{
    const char *names[] = {"InputToken", "LogicalState"};
    const char *values[] = {"DigitalInput_1", on ? "true" : "false"};
    raise_or_note("tns1:Device/Trigger/DigitalInput", names, values, 2);
}

static void
raise_tamper(void)
{
    const char *names[] = {"Source", "Reason"};
    const char *values[] = {"VideoSource_1", "housing opened"};
    raise_or_note("tnsorlan:Device/Tamper", names, values, 2);
}

static void
raise_profile_changed(void)
{
    const char *names[] = {"Token"};
    const char *values[] = {"Profile_1"};
    raise_or_note("tns1:Media/ProfileChanged", names, values, 1);
}

static void
raise_configuration_changed(void)
{
    const char *names[] = {"Token", "Type"};
    const char *values[] = {"VideoEncoder_1", "VideoEncoder"};
    raise_or_note("tns1:Media/ConfigurationChanged", names, values, 2);
}

static gboolean
simulator_step(gpointer data)
{
    guint step = simulator.step++ % 10;
    switch (step) {
    case 0:
        raise_motion(TRUE);
        break;
    case 2:
        raise_motion(FALSE);
        break;
    case 7:
        raise_tamper();
        break;
    case 1:
        raise_digital_input(TRUE);
        break;
    case 6:
        raise_digital_input(FALSE);
        break;
    case 4:
        raise_profile_changed();
        break;
    case 8:
        raise_configuration_changed();
        break;
    default:
        break;
    }
    return G_SOURCE_CONTINUE;
}

/* The properties' first states, at once. */
static gboolean
simulator_first_states(gpointer data)
{
    raise_motion(FALSE);
    raise_digital_input(FALSE);
    return G_SOURCE_REMOVE;
}

gboolean
event_simulator_start(int period_seconds, GError **error)
{
    if (period_seconds < 1) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS,
                    "simulator period %d: it must be at least one second", period_seconds);
        return FALSE;
    }
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&simulator.lock);
    if (simulator.thread) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS,
                    "the simulator runs already");
        return FALSE;
    }
    simulator.thread = wsd_loop_thread_new();
    simulator.warned = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    simulator.step = 0;
    wsd_loop_thread_post(simulator.thread, simulator_first_states, NULL, NULL);
    GSource *timer = g_timeout_source_new_seconds(static_cast<guint>(period_seconds));
    g_source_set_callback(timer, simulator_step, NULL, NULL);
    wsd_loop_thread_attach(simulator.thread, timer);
    g_source_unref(timer);
    wsd_loop_thread_start(simulator.thread, "event-simulator", NULL, NULL);
    return TRUE;
}

void
event_simulator_stop(void)
{
    wsd_loop_thread *thread;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&simulator.lock);
        if (!simulator.thread)
            return;
        thread = g_steal_pointer(&simulator.thread);
    }
    wsd_loop_thread_free(thread);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&simulator.lock);
    g_clear_pointer(&simulator.warned, g_hash_table_unref);
}
