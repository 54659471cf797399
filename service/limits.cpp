/* The two limits of the service, read from the framework's key file at
 * every use so that an edited file takes effect at the next call.
 *
 * The file is "/etc/sysconfig/tarn-framework.conf" unless the environment
 * names another in TEV_LIMITS_FILE (the daemon sets it from its
 * configuration; tests point it at a temporary file).  The log lines name
 * the file in use.
 *
 * Every use looks at the file (one stat) and parses it again only when its
 * identity changed: device, inode, size, modification and change time to
 * the nanosecond.  File times advance in clock ticks, so a same-size edit
 * made within the tick of the previous parse would keep the identity; a
 * parse made less than TEV_LIMITS_SETTLE_NS after the file last changed
 * (TEV_LIMITS_SETTLE_COARSE_NS on a file system that keeps whole seconds)
 * is therefore not trusted, and the next use parses again.  A file that
 * cannot be loaded is never cached: every use tries it again and logs the
 * failure, as a missing file always did.
 *
 * Called from the framework's dispatch thread (the intake) and from the
 * host's worker threads and front loops (the operations); limits_lock
 * guards the cache, is taken alone and is never held over the stat.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <glib.h>

#include "tev/service.h"

#define TEV_LIMITS_FILE_DEFAULT "/etc/sysconfig/tarn-framework.conf"
#define TEV_LIMITS_GROUP "Onvif"
#define TEV_LIMIT_DEFAULT 64
/* File times come from the kernel's coarse clock, which advances once per
 * tick (10 ms at most): a change this long after the parse is sure to show
 * in the times. */
#define TEV_LIMITS_SETTLE_NS (G_GINT64_CONSTANT(100000000))
/* File systems that keep whole seconds (or two, as FAT does). */
#define TEV_LIMITS_SETTLE_COARSE_NS (G_GINT64_CONSTANT(3000000000))
/* How much of a bad value the warning quotes. */
#define TEV_LIMITS_QUOTED_MAX 64

const char *
tev_limits_file(void)
{
    const char *path = g_getenv("TEV_LIMITS_FILE");
    return path && *path ? path : TEV_LIMITS_FILE_DEFAULT;
}

typedef enum {
    TEV_LIMIT_MESSAGE_QUEUE,
    TEV_LIMIT_SUBSCRIPTIONS,
    TEV_LIMIT_COUNT
} tev_limit_kind;

static const struct {
    const char *key;
    const char *what; /* names the limit in the log lines */
} limit_keys[TEV_LIMIT_COUNT] = {
    {"EventMessagesQueueLimit", "message queue"},
    {"EventSubscriptionsLimit", "subscriptions"},
};

/* What one parse of the file gave for one key. */
typedef struct {
    int value;          /* the value in force */
    char *read_error;   /* (owned) NULL when the key was read */
    char *warning;      /* (owned) NULL unless the value itself is unusable */
    gboolean reported;  /* read_error and warning logged for this identity */
} tev_limit_entry;

typedef struct {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
} tev_file_identity;

/* limits_lock guards everything below. */
static GMutex limits_lock;
static char *cached_path;           /* (owned) NULL: nothing cached */
static tev_file_identity cached_identity;
static gboolean cached_trusted;     /* parsed after the file had settled */
static tev_limit_entry cached[TEV_LIMIT_COUNT];

static gboolean
timespec_equal(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

static gboolean
identity_equal(const tev_file_identity *a, const tev_file_identity *b)
{
    return a->dev == b->dev && a->ino == b->ino && a->size == b->size &&
           timespec_equal(&a->mtime, &b->mtime) && timespec_equal(&a->ctime, &b->ctime);
}

static gint64
timespec_ns(const struct timespec *t)
{
    return (gint64)t->tv_sec * 1000000000 + t->tv_nsec;
}

/* Whether the file's last change is far enough behind now that a later
 * change is sure to give it a new identity. */
static gboolean
identity_settled(const tev_file_identity *identity)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    gint64 changed = MAX(timespec_ns(&identity->mtime), timespec_ns(&identity->ctime));
    gboolean coarse = identity->mtime.tv_nsec == 0 && identity->ctime.tv_nsec == 0;
    return timespec_ns(&now) - changed >= (coarse ? TEV_LIMITS_SETTLE_COARSE_NS : TEV_LIMITS_SETTLE_NS);
}

static void
limit_entry_clear(tev_limit_entry *entry)
{
    g_clear_pointer(&entry->read_error, g_free);
    g_clear_pointer(&entry->warning, g_free);
    entry->value = TEV_LIMIT_DEFAULT;
    entry->reported = FALSE;
}

static void
cache_clear_locked(void)
{
    g_clear_pointer(&cached_path, g_free);
    cached_trusted = FALSE;
    for (tev_limit_entry &entry : cached)
        limit_entry_clear(&entry);
}

/* The daemon unloads the plug-in at its stop: the cache goes with it
 * rather than stay behind as memory nothing points at. */
__attribute__((destructor)) static void
cache_release(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&limits_lock);
    cache_clear_locked();
}

/* Returns: (transfer full) @text cut to a bounded length with its control
 * characters escaped, for a log line. */
static char *
quoted_value(const char *text)
{
    g_autofree char *cut = g_utf8_make_valid(text, MIN(strlen(text), (size_t)TEV_LIMITS_QUOTED_MAX));
    g_autofree char *escaped = g_strescape(cut, NULL);
    return strlen(text) > TEV_LIMITS_QUOTED_MAX ? g_strconcat(escaped, "...", NULL)
                                                : g_steal_pointer(&escaped);
}

/* Reads one key of a loaded file into @entry. */
static void
limit_entry_read(tev_limit_entry *entry, GKeyFile *key_file, const char *path, tev_limit_kind kind)
{
    const char *key = limit_keys[kind].key;
    GError *error = NULL;
    int value = g_key_file_get_integer(key_file, TEV_LIMITS_GROUP, key, &error);
    entry->reported = FALSE;
    if (error) {
        entry->value = TEV_LIMIT_DEFAULT;
        entry->read_error = g_strdup(error->message);
        /* A value that is there but is no integer in range (a typo, a
         * number too large): say which value is in force instead. */
        if (g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE)) {
            g_autofree char *raw = g_key_file_get_value(key_file, TEV_LIMITS_GROUP, key, NULL);
            g_autofree char *quoted = quoted_value(raw ? raw : "");
            entry->warning = g_strdup_printf("%s: %s value \"%s\" is not a usable number, using %d",
                                             path, key, quoted, entry->value);
        }
        g_error_free(error);
        return;
    }
    entry->value = value;
    if (value < 0)
        entry->warning = g_strdup_printf("%s: %s is negative (%d), using %d", path, key, value, value);
}

/* Limits lock held.  Logs what a parse found wrong with @entry, once for
 * each identity of the file. */
static void
limit_entry_report_locked(tev_limit_entry *entry, tev_limit_kind kind)
{
    if (entry->reported)
        return;
    entry->reported = TRUE;
    if (entry->read_error)
        g_info("%sFailed to read %s limit, use default: %s", "",
              limit_keys[kind].what, entry->read_error);
    if (entry->warning)
        g_message("%s", entry->warning);
}

/* Limits lock held.  Parses @path, whose identity before the load was
 * @identity, into the cache; FALSE when it could not be loaded, with the
 * failure logged and nothing cached. */
static gboolean
cache_load_locked(const char *path, const tev_file_identity *identity, tev_limit_kind kind)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    GError *error = NULL;
    if (!g_key_file_load_from_file(key_file, path, G_KEY_FILE_NONE, &error)) {
        cache_clear_locked();
        g_info("%sFailed to load %s, use default %s limit: %s", "", path,
              limit_keys[kind].what, error->message);
        g_error_free(error);
        return FALSE;
    }

    /* A parse of an unchanged file (one that had not settled) reports only
     * what changed since the last report. */
    gboolean same_file = cached_path && g_strcmp0(cached_path, path) == 0 &&
                         identity_equal(&cached_identity, identity);
    for (int k = 0; k < TEV_LIMIT_COUNT; k++) {
        tev_limit_entry parsed = {TEV_LIMIT_DEFAULT, NULL, NULL, FALSE};
        limit_entry_read(&parsed, key_file, path, static_cast<tev_limit_kind>(k));
        if (same_file && cached[k].reported && parsed.value == cached[k].value &&
            g_strcmp0(parsed.read_error, cached[k].read_error) == 0 &&
            g_strcmp0(parsed.warning, cached[k].warning) == 0)
            parsed.reported = TRUE;
        limit_entry_clear(&cached[k]);
        cached[k] = parsed;
    }
    if (!cached_path || strcmp(cached_path, path) != 0) {
        g_free(cached_path);
        cached_path = g_strdup(path);
    }
    cached_identity = *identity;
    cached_trusted = identity_settled(identity);
    return TRUE;
}

/* One read with nothing cached, for a file that cannot be looked at; it
 * touches nothing shared and takes no lock. */
static int
tev_read_limit_uncached(const char *path, tev_limit_kind kind)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    GError *error = NULL;
    if (!g_key_file_load_from_file(key_file, path, G_KEY_FILE_NONE, &error)) {
        g_info("%sFailed to load %s, use default %s limit: %s", "", path,
              limit_keys[kind].what, error->message);
        g_error_free(error);
        return TEV_LIMIT_DEFAULT;
    }
    tev_limit_entry entry = {TEV_LIMIT_DEFAULT, NULL, NULL, FALSE};
    limit_entry_read(&entry, key_file, path, kind);
    limit_entry_report_locked(&entry, kind);
    int value = entry.value;
    limit_entry_clear(&entry);
    return value;
}

static int
tev_read_limit(tev_limit_kind kind)
{
    const char *path = tev_limits_file();
    /* The file is looked at outside the lock: every request of every
     * thread asks for a limit, and a lock held over a system call would
     * queue them behind each other. */
    struct stat st;
    if (stat(path, &st) != 0) {
        /* Missing (or its folder unreadable): nothing to cache; the load
         * reports the failure in its own words. */
        int missing = errno;
        {
            g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&limits_lock);
            cache_clear_locked();
        }
        /* A file that is not there would fail to open for the same
         * reason, which the log gives as the load does. */
        if (missing == ENOENT || missing == ENOTDIR) {
            g_info("%sFailed to load %s, use default %s limit: %s", "", path, limit_keys[kind].what,
                   g_strerror(missing));
            return TEV_LIMIT_DEFAULT;
        }
        return tev_read_limit_uncached(path, kind);
    }
    tev_file_identity identity = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&limits_lock);
    gboolean fresh = cached_path && cached_trusted && strcmp(cached_path, path) == 0 &&
                     identity_equal(&cached_identity, &identity);
    if (!fresh && !cache_load_locked(path, &identity, kind))
        return TEV_LIMIT_DEFAULT;
    limit_entry_report_locked(&cached[kind], kind);
    return cached[kind].value;
}

int
tev_get_message_queue_limit(void)
{
    return tev_read_limit(TEV_LIMIT_MESSAGE_QUEUE);
}

int
tev_get_subscriptions_limit(void)
{
    return tev_read_limit(TEV_LIMIT_SUBSCRIPTIONS);
}
