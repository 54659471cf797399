/* payload_print: prints the JSON payload the broker publishes for one event
 * made from its arguments, for test_payload_json.py, which parses it with
 * Python's JSON parser.  Arguments: TOPIC, then GROUP KIND NAME VALUE
 * repeated (GROUP source, key or data; KIND simple or element). */
#include <stdio.h>
#include <string.h>

#include "broker_internal.h"
#include "eventfw.h"

int
main(int argc, char **argv)
{
    if (argc < 2 || (argc - 2) % 4 != 0) {
        fprintf(stderr, "usage: payload_print TOPIC [GROUP KIND NAME VALUE]...\n");
        return 2;
    }
    event *e = event_new(argv[1]);
    for (int i = 2; i + 3 < argc; i += 4) {
        g_autofree char *group = g_strconcat("onvif-", argv[i], NULL);
        gboolean element = strcmp(argv[i + 1], "element") == 0;
        const char *tags[] = {group, element ? "onvif-element" : NULL, NULL};
        event_add_key(e, argv[i + 2], argv[i + 3], EVENT_TYPE_STRING, element ? "tt:Polygon" : "xsd:string",
                      tags);
    }
    g_autofree char *payload = event_broker_payload(e);
    fputs(payload, stdout);
    event_free(e);
    return 0;
}
