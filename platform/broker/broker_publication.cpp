/* What a broker receives for one event: its MQTT topic.  Called on the
 * framework's dispatch thread for each delivered event; plain string work,
 * nothing that waits.
 *
 * Topic: "PREFIX/onvif-ej/LocalTopic[/&S1[/S2...]]", LocalTopic the event's
 * topic without its tns1: prefix, S1... its Source item values in the order
 * of the declaration, with the MQTT wildcards '+' and '#' left out.
 *
 * The payload is broker_payload.cpp's.
 */
#include <string.h>

#include "broker_internal.h"

#define TAG_SOURCE "onvif-source"

char *
event_broker_topic(const char *topic_prefix, const event *event)
{
    g_autofree char *topic = wse_event_get_topic(event);
    const char *local = topic ? topic : "";
    if (g_str_has_prefix(local, "tns1:"))
        local = local + strlen("tns1:");
    GString *out = g_string_new(topic_prefix);
    g_string_append(out, "/onvif-ej/");
    g_string_append(out, local);
    gboolean first = TRUE;
    for (int i = 0; i < event_get_key_count(event); i++) {
        if (!event_has_tag_at(event, i, TAG_SOURCE))
            continue;
        g_string_append(out, first ? "/&" : "/");
        first = FALSE;
        for (const char *c = event_get_value_at(event, i); c && *c; c++)
            if (*c != '+' && *c != '#')
                g_string_append_c(out, *c);
    }
    return g_string_free(out, FALSE);
}
