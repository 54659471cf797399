/* Raising an event: the values given by name are checked against the
 * topic's declaration and put into an event that carries the declaration's
 * keys in the declaration's order.  A raise that does not fit changes
 * nothing.  Values are kept as text in their canonical form for the
 * declared type (booleans "true"/"false", integers in decimal), so that a
 * property raised as "1" and then as "true" is the same value.
 *
 * Called from any thread (control socket, simulator, tests); the checks,
 * the state update and the queueing for the dispatch thread run under the
 * framework lock, so a declaration cannot change in between.
 */
#include <errno.h>
#include <math.h>
#include <string.h>

#include "framework_internal.h"

/* Returns: (transfer full) the canonical text, or NULL when @value is not
 * of @type. */
static char *
canonical_value(int type, const char *value)
{
    switch (type) {
    case EVENT_TYPE_INT: {
        gint64 number;
        if (!g_ascii_string_to_signed(value, 10, G_MININT32, G_MAXINT32, &number, NULL))
            return NULL;
        return g_strdup_printf("%" G_GINT64_FORMAT, number);
    }
    case EVENT_TYPE_BOOLEAN:
        if (strcmp(value, "true") == 0 || strcmp(value, "1") == 0)
            return g_strdup("true");
        if (strcmp(value, "false") == 0 || strcmp(value, "0") == 0)
            return g_strdup("false");
        return NULL;
    case EVENT_TYPE_DOUBLE: {
        if (strcmp(value, "INF") == 0 || strcmp(value, "-INF") == 0 || strcmp(value, "NaN") == 0)
            return g_strdup(value);
        /* The decimal and exponent forms only: strtod's hexadecimal,
         * "inf" and "nan" spellings are no XML doubles. */
        if (!*value || strspn(value, "0123456789+-.eE") != strlen(value))
            return NULL;
        char *end = NULL;
        errno = 0;
        double number = g_ascii_strtod(value, &end);
        if (end == value || *end != '\0' || errno == ERANGE || !isfinite(number))
            return NULL;
        return g_strdup(value);
    }
    case EVENT_TYPE_STRING:
        return g_utf8_validate(value, -1, NULL) ? g_strdup(value) : NULL;
    default:
        return NULL;
    }
}

static const char *
type_name(int type)
{
    switch (type) {
    case EVENT_TYPE_INT:
        return "an integer";
    case EVENT_TYPE_BOOLEAN:
        return "a boolean (true or false)";
    case EVENT_TYPE_DOUBLE:
        return "a number";
    default:
        return "a text";
    }
}

/* Returns: (transfer full) the event, or NULL with @error set. */
static event *
build_event(const event *declaration, const char *const *names, const char *const *values, int n,
            GError **error)
{
    const char *topic = declaration->topic;
    int count = event_get_key_count(declaration);
    g_autofree char **given = g_new0(char *, count + 1); /* canonical values, by key index */
    auto free_given = [&]() {
        for (int i = 0; i < count; i++)
            g_free(given[i]);
    };

    for (int j = 0; j < n; j++) {
        const char *name = names ? names[j] : NULL;
        const char *value = values ? values[j] : NULL;
        int index = -1;
        for (int i = 0; name && i < count; i++)
            if (strcmp(event_get_key_at(declaration, i), name) == 0)
                index = i;
        if (index < 0) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS,
                        "topic '%s' has no item '%s'", topic, name ? name : "");
            free_given();
            return NULL;
        }
        if (given[index]) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS,
                        "item '%s' is given twice", name);
            free_given();
            return NULL;
        }
        int type = event_get_type_at(declaration, index);
        given[index] = value ? canonical_value(type, value) : NULL;
        if (!given[index]) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS,
                        "value '%s' of item '%s' is not %s", value ? value : "", name, type_name(type));
            free_given();
            return NULL;
        }
    }

    /* Source and Key items name the instance; a property's Data items are
     * its state: all of those must be there.  Other Data items may be
     * left out and are then absent from the event. */
    for (int i = 0; i < count; i++) {
        if (given[i])
            continue;
        gboolean required = event_key_is_identity(declaration, i)
                            || (event_is_property(declaration) && event_key_is_data(declaration, i));
        if (required) {
            g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_INVALID_ITEMS,
                        "item '%s' of topic '%s' is missing", event_get_key_at(declaration, i), topic);
            free_given();
            return NULL;
        }
    }

    event *e = event_new(topic);
    event_set_is_property(e, event_is_property(declaration));
    for (int i = 0; i < count; i++) {
        if (!given[i])
            continue;
        const event_key *k = static_cast<const event_key *>(g_ptr_array_index(declaration->keys, i));
        event_add_key(e, k->name, given[i], k->type, k->complex_type_name, k->tags);
    }
    free_given();
    return e;
}

/* Events the framework took since the process started. */
static guint64 raised_count;

guint64
event_framework_raised_count(void)
{
    return __atomic_load_n(&raised_count, __ATOMIC_RELAXED);
}

gboolean
event_framework_raise(const char *topic, const char *const *names, const char *const *values, int n,
                      GError **error)
{
    g_return_val_if_fail(n >= 0, FALSE);
    framework_ensure_started();
    g_autofree char *canonical = topic_normalize(topic, NULL, NULL);

    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&framework.lock);
    declaration_entry *entry = declarations_lookup_locked(canonical);
    if (!entry) {
        g_set_error(error, EVENT_FRAMEWORK_ERROR, EVENT_FRAMEWORK_ERROR_NOT_DECLARED,
                    "topic '%s' is not declared", topic ? topic : "");
        return FALSE;
    }
    event *e = build_event(entry->declaration, names, values, n, error);
    if (!e)
        return FALSE;
    /* Stamped here, under the lock, so that the times of one topic's
     * events follow the order in which they reach the subscriptions. */
    event_stamp_now(e);
    /* From here on shared, not copied: the property state, the dispatch
     * queue and every subscription's queue hold references to it. */
    event_seal(e);
    if (event_is_property(e))
        property_state_update_locked(entry, e);
    dispatch_queue_event_locked(e);
    __atomic_add_fetch(&raised_count, 1, __ATOMIC_RELAXED);
    return TRUE;
}
