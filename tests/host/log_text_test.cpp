/* Peer-supplied text in log lines: what is escaped, where it is cut, and
 * that the result is always one line of bounded length. */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "wsd.h"

namespace {

struct LogTextCase {
    const char *name;
    std::string text;
    size_t max_length;
    std::string expected;
};

const LogTextCase log_text_cases[] = {
    {"plain", "http://127.0.0.1:8080/consumer", 0, "http://127.0.0.1:8080/consumer"},
    {"empty", "", 0, ""},
    {"line feed forges no line", "alice\nwsd-Message: forged", 0, "alice\\nwsd-Message: forged"},
    {"request line injection", "http://h/c\r\nX-Injected: 1", 0, "http://h/c\\r\\nX-Injected: 1"},
    {"tab", "a\tb", 0, "a\\tb"},
    {"backslash stays readable", "a\\nb", 0, "a\\\\nb"},
    {"escape and delete", "a\x1b[2Jb\x7f", 0, "a\\x1b[2Jb\\x7f"},
    {"non-UTF-8 byte", "a\xff" "b", 0, "a\\xffb"},
    {"truncated UTF-8 sequence", "a\xc3", 0, "a\\xc3"},
    {"UTF-8 kept", "cam\xc3\xa9ra \xe6\x97\xa5", 0, "cam\xc3\xa9ra \xe6\x97\xa5"},
    {"C1 control", "a\xc2\x85" "b", 0, "a\\u0085b"},
    {"line separator", "a\xe2\x80\xa8" "b", 0, "a\\u2028b"},
    {"cut", "abcdefghij", 4, "abcd...(10 bytes in all)"},
    {"exactly the bound", "abcd", 4, "abcd"},
    {"an escape is not split", "abc\n", 4, "abc...(4 bytes in all)"},
    {"a character is not split", "ab\xc3\xa9", 3, "ab...(4 bytes in all)"},
};

class LogText : public testing::TestWithParam<LogTextCase> {};

TEST_P(LogText, EscapesAndBounds)
{
    const LogTextCase &c = GetParam();
    g_autofree char *out = wsd_log_text(c.text.c_str(), c.max_length);
    EXPECT_EQ(std::string(out), c.expected);
    EXPECT_TRUE(g_utf8_validate(out, -1, NULL));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogText, testing::ValuesIn(log_text_cases),
                         [](const testing::TestParamInfo<LogTextCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; p++)
                                 name += g_ascii_isalnum(*p) ? *p : '_';
                             return name;
                         });

TEST(LogTextBound, AMegabyteOfHostileTextStaysOneShortLine)
{
    /* Every byte expands when escaped: the bound is on what is written. */
    std::string hostile;
    for (int i = 0; i < 1000000; i++)
        hostile += static_cast<char>(i % 2 ? '\n' : '\x01');
    g_autofree char *out = wsd_log_text(hostile.c_str(), 0);
    EXPECT_LE(strlen(out), static_cast<size_t>(WSD_LOG_TEXT_MAX) + 32);
    EXPECT_EQ(strchr(out, '\n'), nullptr);
    EXPECT_NE(strstr(out, "...(1000000 bytes in all)"), nullptr);
}

TEST(LogTextBound, NoTextIsSaidSo)
{
    g_autofree char *out = wsd_log_text(NULL, 0);
    EXPECT_STREQ(out, "(none)");
}

} // namespace
