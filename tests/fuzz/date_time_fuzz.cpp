/* libFuzzer target: the host's xsd:dateTime parser on arbitrary text.
 * Called by libFuzzer on its own thread, one input at a time.  The input
 * is copied into a NUL-terminated buffer (the parser takes C strings). */
#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "wsd.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_autofree char *text = g_strndup(reinterpret_cast<const char *>(data), size);
    time_t when = 0;
    (void)wsd_parse_xsd_date_time(text, &when);
    return 0;
}
