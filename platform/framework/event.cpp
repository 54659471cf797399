/* Events and declarations: a topic, a property flag, a timestamp and keys
 * in a fixed order, each with its value as text, value type, complex type
 * name and tags.
 *
 * Called from every thread.  An event being built belongs to one owner;
 * a sealed event is read-only and shared, its reference count atomic, so
 * nothing here takes a lock.  Writing to a sealed event is refused.
 */
#include <string.h>

#include "framework_internal.h"

static void
event_key_free(gpointer data)
{
    event_key *key = static_cast<event_key *>(data);
    g_free(key->name);
    g_free(key->value);
    g_free(key->complex_type_name);
    g_strfreev(key->tags);
    g_free(key);
}

static event_key *
event_key_at(const event *event, int index)
{
    if (!event || index < 0 || static_cast<guint>(index) >= event->keys->len)
        return NULL;
    return static_cast<event_key *>(g_ptr_array_index(event->keys, index));
}

/* Returns: (transfer full) an event with no keys, not a property, time 0. */
event *
event_new(const char *topic)
{
    event *e = g_new0(event, 1);
    e->refcount = 1;
    e->topic = g_strdup(topic);
    e->keys = g_ptr_array_new_with_free_func(event_key_free);
    return e;
}

/* Drops one reference; the last one frees the event. */
void
event_free(event *event)
{
    if (!event || !g_atomic_int_dec_and_test(&event->refcount))
        return;
    g_clear_pointer(&event->topic, g_free);
    g_clear_pointer(&event->keys, g_ptr_array_unref);
    g_clear_pointer(&event->instance_key, g_ref_string_release);
    g_clear_pointer(&event->data_signature, g_ref_string_release);
    g_free(event);
}

/* Writers check this first: a sealed event may be read by other threads. */
static gboolean
event_writable(const event *event)
{
    g_return_val_if_fail(event != NULL, FALSE);
    g_return_val_if_fail(!event->sealed, FALSE);
    return TRUE;
}

/* Appends a key; every text is copied. */
void
event_add_key(event *event, const char *key, const char *value, int type,
              const char *complex_type_name, const char *const *tags)
{
    g_return_if_fail(key != NULL);
    if (!event_writable(event))
        return;
    event_key *k = g_new0(event_key, 1);
    k->name = g_strdup(key);
    k->value = g_strdup(value);
    k->type = type;
    k->complex_type_name = g_strdup(complex_type_name);
    k->tags = tags ? g_strdupv(const_cast<char **>(tags)) : g_new0(char *, 1);
    g_ptr_array_add(event->keys, k);
}

/* Returns: (transfer full) a new reference to a sealed event, or a deep
 * copy of one still being built (which its owner may go on changing). */
event *
event_copy(const event *source)
{
    if (!source)
        return NULL;
    if (source->sealed) {
        event *shared = const_cast<event *>(source);
        g_atomic_int_inc(&shared->refcount);
        return shared;
    }
    event *e = event_new(source->topic);
    e->is_property = source->is_property;
    e->timestamp = source->timestamp;
    for (guint i = 0; i < source->keys->len; i++) {
        const event_key *k = static_cast<const event_key *>(g_ptr_array_index(source->keys, i));
        event_add_key(e, k->name, k->value, k->type, k->complex_type_name, k->tags);
    }
    return e;
}

void
event_set_is_property(event *event, gboolean is_property)
{
    if (!event_writable(event))
        return;
    event->is_property = is_property ? TRUE : FALSE;
}

int
event_is_property(const event *declaration)
{
    return declaration && declaration->is_property;
}

void
event_set_timestamp(event *event, const struct timeval *time)
{
    g_return_if_fail(time != NULL);
    if (!event_writable(event))
        return;
    event->timestamp = *time;
}

void
event_stamp_now(event *event)
{
    if (!event_writable(event))
        return;
    gint64 now = g_get_real_time();
    event->timestamp.tv_sec = static_cast<time_t>(now / G_USEC_PER_SEC);
    event->timestamp.tv_usec = static_cast<suseconds_t>(now % G_USEC_PER_SEC);
}

void
event_get_timestamp(struct timeval *out_time, const event *event)
{
    g_return_if_fail(out_time != NULL);
    if (!event) {
        out_time->tv_sec = 0;
        out_time->tv_usec = 0;
        return;
    }
    *out_time = event->timestamp;
}

const char *
event_get_topic_text(const event *event)
{
    return event ? event->topic : NULL;
}

void
event_set_topic(event *event, const char *topic)
{
    if (!event_writable(event))
        return;
    char *old = event->topic;
    event->topic = g_strdup(topic);
    g_free(old);
}

int
event_get_key_count(const event *event)
{
    return event ? static_cast<int>(event->keys->len) : 0;
}

const char *
event_get_key_at(const event *event, int index)
{
    event_key *k = event_key_at(event, index);
    return k ? k->name : NULL;
}

const char *
event_get_value_at(const event *event, int index)
{
    event_key *k = event_key_at(event, index);
    return k ? k->value : NULL;
}

void
event_set_value_at(event *event, int index, const char *value)
{
    if (!event_writable(event))
        return;
    event_key *k = event_key_at(event, index);
    if (!k)
        return;
    char *old = k->value;
    k->value = g_strdup(value);
    g_free(old);
}

int
event_get_type_at(const event *event, int index)
{
    event_key *k = event_key_at(event, index);
    return k ? k->type : 0;
}

const char *
event_get_complex_type_name_at(const event *event, int index)
{
    event_key *k = event_key_at(event, index);
    return k ? k->complex_type_name : NULL;
}

int
event_has_tag_at(const event *event, int index, const char *tag)
{
    event_key *k = event_key_at(event, index);
    return k && tag && g_strv_contains(k->tags, tag);
}

GList *
event_get_tags_at(const event *event, int index)
{
    event_key *k = event_key_at(event, index);
    if (!k)
        return NULL;
    GList *tags = NULL;
    for (char **t = k->tags; *t; t++)
        tags = g_list_prepend(tags, g_strdup(*t));
    return g_list_reverse(tags);
}

gboolean
event_key_is_identity(const event *event, int index)
{
    return event_has_tag_at(event, index, "onvif-source") || event_has_tag_at(event, index, "onvif-key");
}

gboolean
event_key_is_data(const event *event, int index)
{
    return event_has_tag_at(event, index, "onvif-data");
}

/* Each part goes in with its length, so no value can fake a separator. */
static void
append_part(GString *out, const char *text)
{
    if (!text) {
        g_string_append(out, "-;");
        return;
    }
    g_string_append_printf(out, "%zu:%s;", strlen(text), text);
}

static char *
compute_instance_key(const event *event)
{
    GString *out = g_string_new(NULL);
    append_part(out, event->topic);
    for (guint i = 0; i < event->keys->len; i++) {
        if (!event_key_is_identity(event, static_cast<int>(i)))
            continue;
        const event_key *k = static_cast<const event_key *>(g_ptr_array_index(event->keys, i));
        append_part(out, k->name);
        append_part(out, k->value);
    }
    return g_string_free(out, FALSE);
}

static char *
compute_data_signature(const event *event)
{
    GString *out = g_string_new(NULL);
    for (guint i = 0; i < event->keys->len; i++) {
        if (!event_key_is_data(event, static_cast<int>(i)))
            continue;
        const event_key *k = static_cast<const event_key *>(g_ptr_array_index(event->keys, i));
        append_part(out, k->name);
        append_part(out, k->value);
    }
    return g_string_free(out, FALSE);
}

gboolean
event_same_shape(const event *a, const event *b)
{
    if (g_strcmp0(a->topic, b->topic) != 0 || a->is_property != b->is_property
        || a->keys->len != b->keys->len)
        return FALSE;
    for (guint i = 0; i < a->keys->len; i++) {
        const event_key *ka = static_cast<const event_key *>(g_ptr_array_index(a->keys, i));
        const event_key *kb = static_cast<const event_key *>(g_ptr_array_index(b->keys, i));
        if (g_strcmp0(ka->name, kb->name) != 0 || ka->type != kb->type
            || g_strcmp0(ka->complex_type_name, kb->complex_type_name) != 0
            || !g_strv_equal(ka->tags, kb->tags))
            return FALSE;
    }
    return TRUE;
}

char *
event_instance_key(const event *event)
{
    return event->instance_key ? g_strdup(event->instance_key) : compute_instance_key(event);
}

char *
event_data_signature(const event *event)
{
    return event->data_signature ? g_strdup(event->data_signature) : compute_data_signature(event);
}

char *
event_ref_instance_key(const event *event)
{
    if (event->instance_key)
        return g_ref_string_acquire(event->instance_key);
    g_autofree char *key = compute_instance_key(event);
    return g_ref_string_new(key);
}

char *
event_ref_data_signature(const event *event)
{
    if (event->data_signature)
        return g_ref_string_acquire(event->data_signature);
    g_autofree char *signature = compute_data_signature(event);
    return g_ref_string_new(signature);
}

void
event_seal(event *event)
{
    g_return_if_fail(event != NULL);
    if (event->sealed)
        return;
    g_autofree char *key = compute_instance_key(event);
    g_autofree char *signature = compute_data_signature(event);
    event->instance_key = g_ref_string_new(key);
    event->data_signature = g_ref_string_new(signature);
    event->sealed = TRUE;
}
