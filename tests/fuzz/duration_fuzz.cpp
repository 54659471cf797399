/* libFuzzer target: the host's xsd:duration parser on arbitrary text.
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
    int seconds = 0x5eed;
    int result = wsd_parse_xsd_duration(text, &seconds);
    /* The documented results, and the out value is written only for 0. */
    if (result != 0 && result != -1 && result != -2 && result != -3)
        __builtin_trap();
    if (result != 0 && seconds != 0x5eed)
        __builtin_trap();
    return 0;
}
