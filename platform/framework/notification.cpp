/* Notifications of withdrawn property instances, and the events made from
 * declarations (the Deleted messages).
 *
 * A withdrawal makes one notification per property instance; every
 * subscription that had been given that instance receives its own copy,
 * on the dispatch thread.  The copies share a serial, so that a
 * subscription's notification serializer reports each instance once.
 */
#include "framework_internal.h"

event_notification *
notification_new(event *declaration, guint64 serial)
{
    event_notification *notification = g_new0(event_notification, 1);
    /* Shared by the copies handed to each subscription. */
    event_seal(declaration);
    notification->declaration = declaration;
    notification->instance_key = event_instance_key(declaration);
    notification->serial = serial;
    return notification;
}

event_notification *
notification_copy(const event_notification *source)
{
    event_notification *notification = g_new0(event_notification, 1);
    notification->declaration = event_copy(source->declaration);
    notification->instance_key = g_strdup(source->instance_key);
    notification->serial = source->serial;
    return notification;
}

void
notification_free(event_notification *notification)
{
    if (!notification)
        return;
    g_clear_pointer(&notification->declaration, event_free);
    g_clear_pointer(&notification->instance_key, g_free);
    g_free(notification);
}

const event *
notification_get_declaration(const event_notification *notification)
{
    return notification ? notification->declaration : NULL;
}

/* The event keeps the declaration's keys that carry a value (the Source
 * and Key items of a withdrawn instance) and drops the others: an event
 * has no key without a value. */
event *
event_declaration_generate_event(const event *declaration)
{
    if (!declaration)
        return NULL;
    event *e = event_new(declaration->topic);
    e->is_property = declaration->is_property;
    for (guint i = 0; i < declaration->keys->len; i++) {
        const event_key *k = static_cast<const event_key *>(g_ptr_array_index(declaration->keys, i));
        if (k->value)
            event_add_key(e, k->name, k->value, k->type, k->complex_type_name, k->tags);
    }
    event_stamp_now(e);
    /* Read-only from here: the receiver queues it by reference. */
    event_seal(e);
    return e;
}
