/* xsd:dateTime texts to UTC seconds: zones, fractions, texts without zone,
 * impossible dates and times beyond 32-bit seconds. */
#include <gtest/gtest.h>

#include "wsd.h"

namespace {

/* 2026-12-22T16:00:00Z */
constexpr time_t base = 1797955200;

struct DateTimeCase {
    const char *text;
    int result;
    time_t time;   /* when result is 0 */
};

const DateTimeCase date_time_cases[] = {
    {"2026-12-22T16:00:00Z", 0, base},
    {"2026-12-22T17:00:00+01:00", 0, base},
    {"2026-12-22T10:30:00-05:30", 0, base},
    {"2026-12-22T16:00:00+00:00", 0, base},
    {"2026-12-22T16:00:00-00:00", 0, base},
    {"2026-12-23T06:00:00+14:00", 0, base},
    {"2026-12-22T04:00:00-12:00", 0, base},
    {"2026-12-22T16:00:00", 0, base},               /* no zone: UTC */
    {"2026-12-22T16:00:00.123Z", 0, base},
    {"2026-12-22T16:00:00.999999999+00:00", 0, base},
    {"2026-12-22T16:00:00.5", 0, base},
    {"2026-12-22T15:59:59.999Z", 0, base - 1},
    {"2026-12-21T24:00:00Z", 0, base - 16 * 3600},  /* end of the 21st */
    {"2026-12-21T24:00:00.000Z", 0, base - 16 * 3600},
    {"2024-02-29T00:00:00Z", 0, 1709164800},
    {"1970-01-01T00:00:00Z", 0, 0},
    {"1970-01-01T01:00:00+01:00", 0, 0},
    {"1969-12-31T23:59:59Z", 0, -1},
    {"2038-01-19T03:14:07Z", 0, 2147483647},
    {"1901-12-13T20:45:52Z", 0, -2147483647 - 1},
    {"2038-01-19T03:14:08Z", -2, 0},
    {"1901-12-13T20:45:51Z", -2, 0},
    {"2038-01-19T04:14:08+01:00", -2, 0},
    {"9999-12-31T23:59:59Z", -2, 0},
    {"2026-12-22T16:00:00+0100", -1, 0},
    {"2026-12-22T16:00:00+01", -1, 0},
    {"2026-12-22T16:00:00+15:00", -1, 0},
    {"2026-12-22T16:00:00+14:30", -1, 0},
    {"2026-12-22T16:00:00+01:60", -1, 0},
    {"2026-12-22T16:00:00z", -1, 0},
    {"2026-12-22T16:00:00ZZ", -1, 0},
    {"2026-12-22T16:00:00.Z", -1, 0},
    {"2026-12-22T16:00Z", -1, 0},
    {"2026-12-22 16:00:00Z", -1, 0},
    {"2026-12-22t16:00:00Z", -1, 0},
    {"2026-12-22", -1, 0},
    {"2026-13-01T00:00:00Z", -1, 0},
    {"2026-00-01T00:00:00Z", -1, 0},
    {"2026-02-29T00:00:00Z", -1, 0},
    {"2026-04-31T00:00:00Z", -1, 0},
    {"2026-12-00T00:00:00Z", -1, 0},
    {"2026-12-22T25:00:00Z", -1, 0},
    {"2026-12-22T24:00:01Z", -1, 0},
    {"2026-12-22T24:00:00.5Z", -1, 0},
    {"2026-12-22T16:60:00Z", -1, 0},
    {"2026-12-22T16:00:60Z", -1, 0},
    {"0000-01-01T00:00:00Z", -1, 0},
    {"-2026-12-22T16:00:00Z", -1, 0},
    {"12026-12-22T16:00:00Z", -1, 0},
    {"26-12-22T16:00:00Z", -1, 0},
    {" 2026-12-22T16:00:00Z", -1, 0},
    {"2026-12-22T16:00:00Z ", -1, 0},
    {"PT60S", -1, 0},
    {"", -1, 0},
};

TEST(DateTime, TableOfTexts)
{
    for (const auto &c : date_time_cases) {
        time_t t = 42;
        EXPECT_EQ(wsd_parse_xsd_date_time(c.text, &t), c.result) << c.text;
        EXPECT_EQ(t, c.result == 0 ? c.time : 42) << c.text;
    }
}

TEST(DateTime, TextWithoutZoneIsUtcWhateverTheLocalZone)
{
    const char *saved = g_getenv("TZ");
    g_autofree char *saved_copy = g_strdup(saved);
    g_setenv("TZ", "America/St_Johns", TRUE);
    tzset();
    time_t t = 0;
    EXPECT_EQ(wsd_parse_xsd_date_time("2026-12-22T16:00:00", &t), 0);
    EXPECT_EQ(t, base);
    if (saved_copy)
        g_setenv("TZ", saved_copy, TRUE);
    else
        g_unsetenv("TZ");
    tzset();
}

TEST(DateTime, NullIsRefused)
{
    time_t t = 42;
    EXPECT_NE(wsd_parse_xsd_date_time(NULL, &t), 0);
    EXPECT_EQ(t, 42);
}

}  // namespace
