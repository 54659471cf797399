/* xsd:duration texts: what is stored, what is no duration (-1), what does
 * not fit 32-bit seconds (-2) and what has a calendar length (-3). */
#include <gtest/gtest.h>

#include "wsd.h"

namespace {

struct DurationCase {
    const char *text;
    int result;
    int seconds;   /* when result is 0 */
};

const DurationCase duration_cases[] = {
    {"PT60S", 0, 60},
    {"PT1M", 0, 60},
    {"PT1H", 0, 3600},
    {"P1D", 0, 86400},
    {"P1DT1H1M1S", 0, 90061},
    {"PT0S", 0, 0},
    {"P0D", 0, 0},
    {"PT1.9S", 0, 1},
    {"PT0.5S", 0, 0},
    {"PT10.000S", 0, 10},
    {"-PT5S", 0, -5},
    {"-PT1.9S", 0, -1},
    {"-P1D", 0, -86400},
    {"P0Y0M1D", 0, 86400},
    {"P0Y0M0DT0H0M60S", 0, 60},
    {"PT90M", 0, 5400},
    {"PT100000S", 0, 100000},
    {"PT2147483647S", 0, 2147483647},
    {"-PT2147483648S", 0, -2147483647 - 1},
    {"PT2147483648S", -2, 0},
    {"-PT2147483649S", -2, 0},
    {"P24856D", -2, 0},          /* 2147558400 s */
    {"PT99999999999999999999999S", -2, 0},
    {"P1Y", -3, 0},
    {"P1M", -3, 0},
    {"P1Y2M3DT4H", -3, 0},
    {"-P2M", -3, 0},
    {"P1000000Y", -3, 0},
    {"", -1, 0},
    {"P", -1, 0},
    {"PT", -1, 0},
    {"-P", -1, 0},
    {"P1DT", -1, 0},
    {"T60S", -1, 0},
    {"60", -1, 0},
    {"P60S", -1, 0},             /* seconds need the T */
    {"PT60", -1, 0},
    {"PT1H1H", -1, 0},
    {"PT1S1M", -1, 0},           /* out of order */
    {"P1D1Y", -1, 0},
    {"PT1.5M", -1, 0},           /* only seconds take a fraction */
    {"PT.5S", -1, 0},
    {"PT5.S", -1, 0},
    {"PT-5S", -1, 0},
    {"+PT5S", -1, 0},
    {"pt5s", -1, 0},
    {" PT5S", -1, 0},            /* white space is the caller's */
    {"PT5S ", -1, 0},
    {"PT5S\n", -1, 0},
    {"PTT5S", -1, 0},
    {"2026-12-22T16:00:00Z", -1, 0},
};

TEST(Duration, TableOfTexts)
{
    for (const auto &c : duration_cases) {
        int seconds = 12345;
        EXPECT_EQ(wsd_parse_xsd_duration(c.text, &seconds), c.result) << c.text;
        EXPECT_EQ(seconds, c.result == 0 ? c.seconds : 12345)
            << c.text << ": the out value is written for stored durations only";
    }
}

TEST(Duration, NullIsNoDuration)
{
    int seconds = 7;
    EXPECT_EQ(wsd_parse_xsd_duration(NULL, &seconds), -1);
    EXPECT_EQ(seconds, 7);
}

}  // namespace
