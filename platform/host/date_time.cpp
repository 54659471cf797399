/* xsd:dateTime texts to UTC seconds since the epoch, for absolute
 * termination times (and the Created time of WS-Security tokens).
 *
 * Called on the daemon's worker threads; pure, no state.
 *
 * Accepted: YYYY-MM-DDThh:mm:ss, then an optional fraction of a second
 * ('.' and one or more digits, dropped), then an optional zone: 'Z', or
 * '+hh:mm' / '-hh:mm' up to 14:00.  A text without zone is taken as UTC.
 * Years 0001 to 9999; 24:00:00 (with no fraction other than zeros) is the
 * end of that day.  White space is not trimmed.
 *
 * Results: 0 stored; -1 not a dateTime (syntax, or a day, hour, minute or
 * second that does not exist, such as 02-30 or :60); -2 a time outside
 * signed 32-bit seconds since the epoch.  The out value is written only
 * for 0.
 */
#include <stdint.h>

#include "wsd.h"

/* Exactly @n digits into @out. */
static gboolean
read_digits(const char **p, int n, int *out)
{
    int value = 0;
    for (int i = 0; i < n; i++) {
        char c = (*p)[i];
        if (!g_ascii_isdigit(c))
            return FALSE;
        value = value * 10 + (c - '0');
    }
    *p += n;
    *out = value;
    return TRUE;
}

static gboolean
expect(const char **p, char c)
{
    if (**p != c)
        return FALSE;
    (*p)++;
    return TRUE;
}

int
wsd_parse_xsd_date_time(const char *text, time_t *out_time)
{
    if (!text)
        return -1;
    const char *p = text;
    int year, month, day, hour, minute, second;
    if (!read_digits(&p, 4, &year) || g_ascii_isdigit(*p) || !expect(&p, '-') ||
        !read_digits(&p, 2, &month) || !expect(&p, '-') || !read_digits(&p, 2, &day) ||
        !expect(&p, 'T') || !read_digits(&p, 2, &hour) || !expect(&p, ':') ||
        !read_digits(&p, 2, &minute) || !expect(&p, ':') || !read_digits(&p, 2, &second))
        return -1;

    gboolean fraction_nonzero = FALSE;
    if (*p == '.') {
        p++;
        if (!g_ascii_isdigit(*p))
            return -1;
        for (; g_ascii_isdigit(*p); p++)
            fraction_nonzero |= *p != '0';
    }

    int offset_seconds = 0;
    if (*p == 'Z') {
        p++;
    } else if (*p == '+' || *p == '-') {
        int sign = *p++ == '-' ? -1 : 1;
        int zone_hours, zone_minutes;
        if (!read_digits(&p, 2, &zone_hours) || !expect(&p, ':') ||
            !read_digits(&p, 2, &zone_minutes))
            return -1;
        if (zone_minutes > 59 || zone_hours > 14 || (zone_hours == 14 && zone_minutes != 0))
            return -1;
        offset_seconds = sign * (zone_hours * 3600 + zone_minutes * 60);
    }
    if (*p)
        return -1;

    gboolean end_of_day = hour == 24;
    if (end_of_day) {
        if (minute != 0 || second != 0 || fraction_nonzero)
            return -1;
        hour = 0;
    }
    if (year < 1 || minute > 59 || second > 59)
        return -1;
    /* GDateTime checks the month, the day of that month and the hour. */
    g_autoptr(GDateTime) utc = g_date_time_new_utc(year, month, day, hour, minute, second);
    if (!utc)
        return -1;
    int64_t seconds = g_date_time_to_unix(utc) - offset_seconds + (end_of_day ? 86400 : 0);
    if (seconds < INT32_MIN || seconds > INT32_MAX)
        return -2;
    *out_time = (time_t)seconds;
    return 0;
}
