/* xsd:duration texts to whole seconds, for subscription lifetimes and the
 * PullMessages time-out.
 *
 * Called by the event service's operations on the daemon's worker threads;
 * pure, no state.
 *
 * Accepted: an optional leading '-', 'P', then any of nY nM nD in this
 * order, then optionally 'T' followed by any of nH nM n[.f]S in this order;
 * at least one component, and a 'T' only with a time component after it.
 * n is one or more ASCII digits; only seconds take a fraction.  White space
 * is not trimmed: callers that allow it strip it first.
 *
 * Results:
 *   0  stored: the seconds, negative for a leading '-'; a fraction of a
 *      second is dropped (PT1.9S gives 1, -PT1.9S gives -1);
 *  -1  not a duration (NULL, empty, any text outside the grammar);
 *  -2  a duration whose seconds do not fit a signed 32-bit value;
 *  -3  a duration with a non-zero year or month component, whose length in
 *      seconds depends on the calendar (P0Y0M1D is accepted as one day);
 *      this wins over -2 (P1000000Y is -3).
 * The out value is written only for 0.
 */
#include <stdint.h>

#include "wsd.h"

/* Reads one run of digits; FALSE when there is none.  Values beyond what
 * any 32-bit duration can hold saturate, so that they end as -2, not as
 * wrapped numbers. */
static gboolean
read_number(const char **p, uint64_t *out)
{
    const char *s = *p;
    uint64_t value = 0;
    if (!g_ascii_isdigit(*s))
        return FALSE;
    for (; g_ascii_isdigit(*s); s++) {
        if (value < UINT64_C(1) << 40)
            value = value * 10 + (uint64_t)(*s - '0');
    }
    *p = s;
    *out = value;
    return TRUE;
}

int
wsd_parse_xsd_duration(const char *text, int *out_seconds)
{
    if (!text)
        return -1;
    const char *p = text;
    gboolean negative = FALSE;
    if (*p == '-') {
        negative = TRUE;
        p++;
    }
    if (*p++ != 'P')
        return -1;

    /* Designators in the order they must appear; index 3 is 'T'. */
    static const char designators[] = {'Y', 'M', 'D', 'H', 'M', 'S'};
    static const uint64_t unit_seconds[] = {0, 0, 86400, 3600, 60, 1};
    uint64_t total = 0;
    gboolean any = FALSE, calendar = FALSE, in_time = FALSE, time_any = FALSE;
    size_t next = 0;   /* the first designator still allowed */

    while (*p) {
        if (*p == 'T') {
            if (in_time)
                return -1;
            in_time = TRUE;
            next = next < 3 ? 3 : next;
            p++;
            continue;
        }
        uint64_t value;
        if (!read_number(&p, &value))
            return -1;
        gboolean fraction = FALSE;
        if (*p == '.') {
            p++;
            uint64_t ignored;
            if (!read_number(&p, &ignored))
                return -1;
            fraction = TRUE;
        }
        size_t i = in_time ? (next < 3 ? 3 : next) : next;
        size_t end = in_time ? 6 : 3;
        while (i < end && designators[i] != *p)
            i++;
        if (i == end || (fraction && i != 5))
            return -1;
        p++;
        next = i + 1;
        any = TRUE;
        if (in_time)
            time_any = TRUE;
        if (i < 2) {
            if (value != 0)
                calendar = TRUE;
        } else {
            total += value * unit_seconds[i];
            if (total > UINT64_C(1) << 40)
                total = UINT64_C(1) << 40;
        }
    }
    if (!any || (in_time && !time_any))
        return -1;
    if (calendar)
        return -3;
    if (negative ? total > (uint64_t)INT32_MAX + 1 : total > (uint64_t)INT32_MAX)
        return -2;
    *out_seconds = negative ? (int)-(int64_t)total : (int)total;
    return 0;
}
