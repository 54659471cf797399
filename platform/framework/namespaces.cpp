/* The topic namespaces of the framework: prefix <-> URI, as topic texts
 * use them ("tns1:VideoSource/MotionAlarm").  tns1 is bound from the start;
 * the declarations file binds more.
 *
 * Called from any thread (the loader, the filter parser on the service's
 * worker threads, the matcher on the dispatch thread); one lock of its own,
 * never held while another lock is taken.  Texts handed out are interned
 * and live as long as the process, so a lookup's answer stays valid even
 * across event_framework_shutdown().
 */
#include "framework_internal.h"
#include "tev/event_namespaces.h"

static GMutex namespaces_lock;
static GHashTable *uri_by_prefix; /* interned prefix -> interned URI */
static GHashTable *prefix_by_uri; /* interned URI -> first interned prefix bound to it */

/* namespaces_lock held. */
static void
namespaces_ensure_locked(void)
{
    if (uri_by_prefix)
        return;
    uri_by_prefix = g_hash_table_new(g_str_hash, g_str_equal);
    prefix_by_uri = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(uri_by_prefix, (gpointer)g_intern_static_string("tns1"),
                        (gpointer)g_intern_static_string(TEV_NS_TNS1));
    g_hash_table_insert(prefix_by_uri, (gpointer)g_intern_static_string(TEV_NS_TNS1),
                        (gpointer)g_intern_static_string("tns1"));
}

static gboolean
prefix_is_valid(const char *prefix)
{
    if (!prefix || !*prefix || !(g_ascii_isalpha(*prefix) || *prefix == '_'))
        return FALSE;
    for (const char *p = prefix; *p; p++)
        if (!(g_ascii_isalnum(*p) || *p == '_' || *p == '-' || *p == '.'))
            return FALSE;
    return TRUE;
}

gboolean
namespaces_conflict(const char *prefix, const char *uri)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&namespaces_lock);
    namespaces_ensure_locked();
    const char *bound = static_cast<const char *>(g_hash_table_lookup(uri_by_prefix, prefix));
    return bound && g_strcmp0(bound, uri) != 0;
}

gboolean
namespaces_bind(const char *prefix, const char *uri, GError **error)
{
    if (!prefix_is_valid(prefix) || !uri || !*uri) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                    "namespace binding '%s' = '%s' is not a prefix and a URI",
                    prefix ? prefix : "", uri ? uri : "");
        return FALSE;
    }
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&namespaces_lock);
    namespaces_ensure_locked();
    const char *bound = static_cast<const char *>(g_hash_table_lookup(uri_by_prefix, prefix));
    if (bound) {
        if (g_strcmp0(bound, uri) == 0)
            return TRUE;
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_DECLARATION,
                    "prefix '%s' is bound to '%s' already, not to '%s'", prefix, bound, uri);
        return FALSE;
    }
    const char *p = g_intern_string(prefix);
    const char *u = g_intern_string(uri);
    g_hash_table_insert(uri_by_prefix, (gpointer)p, (gpointer)u);
    if (!g_hash_table_contains(prefix_by_uri, u))
        g_hash_table_insert(prefix_by_uri, (gpointer)u, (gpointer)p);
    return TRUE;
}

/* A prefix bound already keeps its URI: topics declared under it must not
 * change their meaning. */
void
event_framework_add_namespace(const char *prefix, const char *uri)
{
    g_autoptr(GError) error = NULL;
    if (!namespaces_bind(prefix, uri, &error))
        g_warning("%s", error->message);
}

const char *
event_framework_lookup_namespace(const char *prefix)
{
    if (!prefix)
        return NULL;
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&namespaces_lock);
    namespaces_ensure_locked();
    return static_cast<const char *>(g_hash_table_lookup(uri_by_prefix, prefix));
}

const char *
event_framework_lookup_prefix(const char *uri)
{
    if (!uri)
        return NULL;
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&namespaces_lock);
    namespaces_ensure_locked();
    return static_cast<const char *>(g_hash_table_lookup(prefix_by_uri, uri));
}

/* Back to tns1 alone. */
void
namespaces_reset(void)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&namespaces_lock);
    g_clear_pointer(&uri_by_prefix, g_hash_table_unref);
    g_clear_pointer(&prefix_by_uri, g_hash_table_unref);
    namespaces_ensure_locked();
}
