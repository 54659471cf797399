/* What the console's files share: JSON texts, the live state as JSON, the
 * stream registry and the metrics text.
 */
#ifndef WSD_CONSOLE_INTERNAL_H
#define WSD_CONSOLE_INTERNAL_H

#include <glib.h>
#include <json-glib/json-glib.h>
#include "console.h"
#include "eventfw.h"

G_BEGIN_DECLS

/* ---- JSON (console_json.cpp) ---------------------------------------------- */

/* Adds to @builder the member @name (NULL: the next value of an array)
 * with the string @text (NULL: null; text that is not UTF-8 made valid),
 * a count, or a boolean. */
void console_json_add_text(JsonBuilder *builder, const char *name, const char *text);
void console_json_add_count(JsonBuilder *builder, const char *name, guint64 value);
void console_json_add_bool(JsonBuilder *builder, const char *name, gboolean value);
/* Returns: (transfer full) the JSON text of @builder's value, markup
 * characters and control characters escaped. */
char *console_json_text(JsonBuilder *builder);
/* Returns: (transfer full) {"error": @message}. */
char *console_json_error(const char *message);

/* ---- the page files (console_http.cpp) ------------------------------------ */

/* Registers (@on) or unregisters the compiled-in page files. */
void console_files_register(gboolean on);

/* ---- the live state (console_state.cpp) ---------------------------------- */

/* Returns: (transfer full) each part of the state as a JSON value:
 * subscriptions (array), brokers (array), discovery (object), front
 * (object), topics (the declarations, array). */
char *console_state_subscriptions(void);
char *console_state_brokers(void);
char *console_state_discovery(void);
char *console_state_front(void);
char *console_state_topics(void);
/* Returns: (transfer full) one event as the stream sends it:
 * {"time", "topic", "source", "key", "data", "operation"}. */
char *console_state_event(const event *event, const char *operation);

/* ---- streams (console_streams.cpp) ----------------------------------------- */

/* The live settings, as started. */
const wsd_console_settings *console_settings(void);
/* Returns: (transfer full) a wsd_stream for a client, with its first
 * messages (every part of the state, the rate history) queued, or NULL
 * with @status and @reason (static) set: 503 at MaxStreams, 400 for a
 * filter that does not parse (@error_text then says why, transfer full). */
gpointer console_stream_open(const char *filter, int *status, const char **reason, char **error_text);
/* Streams open now. */
guint console_stream_count(void);

/* ---- the metrics (metrics.cpp) ----------------------------------------------- */

/* Returns: (transfer full) the exposition, text format 0.0.4. */
char *console_metrics_text(void);
/* Looks at the subscriptions, so that the totals keep what ended ones
 * counted (the console's thread, every second). */
void console_metrics_observe(void);

G_END_DECLS

#endif
