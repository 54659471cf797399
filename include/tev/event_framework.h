/* The device's event framework, as the event service sees it.
 *
 * The framework owns every event declaration, the current state of every
 * property instance and the dispatch of raised events to consumers.  The
 * service opens one consumer and subscribes once per client subscription;
 * the framework calls the subscription's callbacks from a dispatch thread
 * of its own.
 *
 * Ownership is stated at every call: "transfer full" hands the object to the
 * receiver, who releases it with the matching _free; "borrowed" leaves it
 * with the giver.
 */
#ifndef TEV_EVENT_FRAMEWORK_H
#define TEV_EVENT_FRAMEWORK_H

#include <glib.h>
#include <sys/time.h>

#include "tev/export.h"

G_BEGIN_DECLS

struct soap;
struct wsnt__FilterType;

typedef struct event_consumer event_consumer;
typedef struct event event;                           /* an event or a declaration */
typedef struct event_notification event_notification; /* a withdrawn property */
typedef struct subscribe_expression subscribe_expression;
typedef struct wse_event_serializer wse_event_serializer;
typedef struct wse_notification_serializer wse_notification_serializer;
typedef struct event_query event_query;

/* Value types of an event key. */
enum {
    EVENT_TYPE_INT = 1,
    EVENT_TYPE_BOOLEAN = 2,
    EVENT_TYPE_DOUBLE = 3,
    EVENT_TYPE_STRING = 4,
};

/* Property operation codes given by the serializers. */
enum {
    EVENT_PROPERTY_INITIALIZED = 0,
    EVENT_PROPERTY_CHANGED = 1,
    EVENT_PROPERTY_DELETED = 2,
    EVENT_PROPERTY_SKIP = 3,
    EVENT_PROPERTY_NONE = 4,
};

/* @event: (transfer full), released by the callee with event_free(). */
typedef void (*event_consumer_event_cb)(event *event, void *user_data);
/* @notification: (transfer full), released with notification_free(). */
typedef void (*event_consumer_notification_cb)(event_notification *notification,
                                               void *user_data);

/* ---- consumer ---------------------------------------------------------- */

/* Returns: (transfer full) a consumer of the process's framework. */
EVENTFW_API event_consumer *event_consumer_new(const char *name);
EVENTFW_API void event_consumer_free(event_consumer *consumer);

/* Subscribes @expression (borrowed: it must outlive the subscription, that
 * is, stay valid until event_consumer_unsubscribe() returned for the id).
 * Before it returns, the current state of every matching property instance
 * is queued for delivery.  Returns an id unique within the consumer, > 0.
 * Callbacks run on the framework's dispatch thread. */
EVENTFW_API int event_consumer_subscribe_full(event_consumer *consumer,
                                  const subscribe_expression *expression,
                                  event_consumer_event_cb event_cb,
                                  event_consumer_notification_cb notification_cb,
                                  void *user_data);

/* After it returns no callback for @id runs, nor is one running (also when
 * called while the dispatch thread is inside a callback of another id).
 * Must not be called from inside a callback of the same id. @flags: 0. */
EVENTFW_API void event_consumer_unsubscribe(event_consumer *consumer, int id, int flags);

/* Delivers the current state of every property instance matching the
 * subscription again, through its event callback, asynchronously. */
EVENTFW_API void event_consumer_refresh(event_consumer *consumer, int id, int flags);

/* ---- subscribe expressions --------------------------------------------- */

/* Returns: (transfer full) an expression that matches every event. */
EVENTFW_API subscribe_expression *subscribe_expression_new(void);
EVENTFW_API void subscribe_expression_free(subscribe_expression *expression);
/* Returns: (transfer full) the terms of @expression as its Filter wrote
 * them, on one line ("topic(tns1:VideoSource//.) and content(...)"); ""
 * for an expression that matches everything.  For views of the live state. */
EVENTFW_API char *subscribe_expression_to_text(const subscribe_expression *expression);

/* Parses a WS-BaseNotification Filter of a request (@filter may be NULL:
 * match everything).  Non-zero: *@out_expression is a new expression
 * (transfer full).  Zero: the filter was refused and the matching SOAP
 * sender fault, with its WS-BaseNotification detail, is set in @soap. */
EVENTFW_API int wsevent_filters_parse(struct soap *soap, struct wsnt__FilterType *filter,
                          subscribe_expression **out_expression);

/* ---- events -------------------------------------------------------------- */

/* Returns: (transfer full) an independent copy. */
EVENTFW_API event *event_copy(const event *event);
EVENTFW_API void event_free(event *event);

EVENTFW_API void event_get_timestamp(struct timeval *out_time, const event *event);
EVENTFW_API int event_get_key_count(const event *event);
/* Texts are borrowed from the event; NULL for an index out of range. */
EVENTFW_API const char *event_get_key_at(const event *event, int index);
EVENTFW_API const char *event_get_value_at(const event *event, int index);
EVENTFW_API int event_get_type_at(const event *event, int index);
EVENTFW_API const char *event_get_complex_type_name_at(const event *event, int index);
EVENTFW_API int event_has_tag_at(const event *event, int index, const char *tag);
/* Returns: (transfer full) a GList of newly allocated tag strings. */
EVENTFW_API GList *event_get_tags_at(const event *event, int index);
/* Non-zero when the declaration (or the event raised on it) is a property. */
EVENTFW_API int event_is_property(const event *declaration);

/* ---- withdrawn declarations ------------------------------------------- */

/* Returns: (transfer none) the withdrawn declaration, carrying the Source and
 * Key values of the property instance that disappeared. */
EVENTFW_API const event *notification_get_declaration(const event_notification *notification);
/* Returns: (transfer full) an event made from @declaration, stamped now. */
EVENTFW_API event *event_declaration_generate_event(const event *declaration);
EVENTFW_API void notification_free(event_notification *notification);

/* ---- topic tree ---------------------------------------------------------- */

typedef struct event_topic_node {
    char *prefix;                 /* namespace prefix, may be NULL or "" */
    char *name;                   /* local name */
    struct event *declaration;    /* NULL on grouping nodes */
} event_topic_node;

/* @owner: what the caller lists declarations for (the service's table);
 * the framework lists every declaration of the process. */
EVENTFW_API event_query *event_query_new(void *owner);
/* Returns: (transfer full) a GNode tree whose root stands for the whole set
 * and whose nodes hold event_topic_node data; free it with
 * event_query_free_topic_tree(). */
EVENTFW_API GNode *event_query_get_declaration_type_tree(event_query *query);
EVENTFW_API void event_query_free(event_query *query);
EVENTFW_API void event_query_free_topic_tree(GNode *tree);

/* ---- property serializers (one per subscription, not thread-safe) ------ */

EVENTFW_API wse_event_serializer *wse_event_serializer_new(void);
EVENTFW_API void wse_event_serializer_free(wse_event_serializer *serializer);
/* EVENT_PROPERTY_INITIALIZED on the first sight of a property instance,
 * _CHANGED for a new value, _SKIP for the same value again, _NONE for an
 * event that is no property. */
EVENTFW_API int wse_event_serializer_handle_property(wse_event_serializer *serializer,
                                         const event *event);
EVENTFW_API void wse_event_serializer_remove_from_list(wse_event_serializer *serializer,
                                           const event *event);
EVENTFW_API void wse_event_serializer_reset_properties(wse_event_serializer *serializer);

EVENTFW_API wse_notification_serializer *wse_notification_serializer_new(void);
EVENTFW_API void wse_notification_serializer_free(wse_notification_serializer *serializer);
/* EVENT_PROPERTY_DELETED when the withdrawn instance is to be reported, once;
 * EVENT_PROPERTY_SKIP otherwise. */
EVENTFW_API int wse_notification_serializer_handle_property(wse_notification_serializer *serializer,
                                                const event_notification *notification);

/* Returns: (transfer full) the device's producer reference, or NULL. */
EVENTFW_API char *wse_event_get_producer_reference(void);
/* Returns: (transfer full) the topic as clients match it,
 * e.g. "tns1:RuleEngine/CellMotionDetector/Motion". */
EVENTFW_API char *wse_event_get_topic(const event *event);

G_END_DECLS

#endif
