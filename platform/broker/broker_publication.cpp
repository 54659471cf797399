/* What a broker receives for one event: its MQTT topic.  Called on the
 * framework's dispatch thread for each delivered event; plain string work,
 * nothing that waits.
 *
 * Topic: "PREFIX/onvif-ej/LocalTopic[/&S1[/S2...]]", LocalTopic the event's
 * topic without its tns1: prefix (other prefixes stay where the framework
 * writes them: Device/HardwareFailure/acme:LensFailure), S1... its Source
 * item values in the order GetEventProperties lists the Source items, with
 * the MQTT wildcards '+' and '#' left out.
 *
 * The payload is broker_payload.cpp's.
 */
#include <string.h>

#include "broker_internal.h"

#define TAG_SOURCE "onvif-source"
#define TAG_ELEMENT "onvif-element"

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
    int n = event_get_key_count(event);
    g_autofree int *order = g_new(int, MAX(n, 1));
    int sources = event_broker_source_order(event, order);
    for (int j = 0; j < sources; j++) {
        g_string_append(out, first ? "/&" : "/");
        first = FALSE;
        for (const char *c = event_get_value_at(event, order[j]); c && *c; c++)
            if (*c != '+' && *c != '#')
                g_string_append_c(out, *c);
    }
    return g_string_free(out, FALSE);
}

/* GetEventProperties lists a topic's Source items simple ones first, then
 * element ones, each kind from the last declared to the first (the event
 * service builds its lists by linking each description in front). */
int
event_broker_source_order(const event *event, int *out_indices)
{
    int count = 0;
    for (int pass = 0; pass < 2; pass++) {
        gboolean want_element = pass == 1;
        for (int i = event_get_key_count(event) - 1; i >= 0; i--) {
            if (!event_has_tag_at(event, i, TAG_SOURCE))
                continue;
            if ((event_has_tag_at(event, i, TAG_ELEMENT) != 0) != want_element)
                continue;
            out_indices[count++] = i;
        }
    }
    return count;
}
