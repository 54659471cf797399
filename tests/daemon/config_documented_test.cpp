/* Every key of the daemon's table (config_keys.cpp, linked in) is
 * documented where the operator looks: an entry of its group's section in
 * the manual page wsd.conf(5) (dist/man/wsd.conf.5.in), and a line of its
 * group, set or commented out, in the demo's config/wsd.conf.  And the
 * other way round: the page's sections and entries name only groups and
 * keys the daemon knows, so a renamed or removed key leaves no stale text.
 *
 * Reads the source files only; runs no daemon. */
#include <gtest/gtest.h>

#include <glib.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"

#ifndef WSD_TEST_SOURCE_DIR
#error "WSD_TEST_SOURCE_DIR names the source tree"
#endif

namespace {

typedef std::map<std::string, std::set<std::string>> GroupKeys;

GroupKeys
table_keys()
{
    gsize n = 0;
    const wsd_config_key *rows = wsd_config_keys(&n);
    GroupKeys keys;
    for (gsize i = 0; i < n; i++)
        keys[rows[i].group].insert(rows[i].key);
    return keys;
}

std::vector<std::string>
source_lines(const char *relative)
{
    g_autofree char *path = g_build_filename(WSD_TEST_SOURCE_DIR, relative, NULL);
    g_autofree char *text = NULL;
    g_autoptr(GError) error = NULL;
    if (!g_file_get_contents(path, &text, NULL, &error)) {
        ADD_FAILURE() << error->message;
        return {};
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* The entries of wsd.conf(5): for each ".SH [Group]" section, the key names
 * on the tag lines of its ".TP" items (".I Key" or ".IR A ", " B " (reload)"). */
GroupKeys
manual_entries()
{
    GroupKeys entries;
    std::string group;
    bool tag_next = false;
    for (const std::string &line : source_lines("dist/man/wsd.conf.5.in")) {
        if (g_str_has_prefix(line.c_str(), ".SH ")) {
            std::string title = line.substr(4);
            group = title.size() > 2 && title.front() == '[' && title.back() == ']'
                        ? title.substr(1, title.size() - 2)
                        : std::string();
            if (!group.empty())
                entries[group];
            tag_next = false;
            continue;
        }
        if (line == ".TP") {
            tag_next = true;
            continue;
        }
        if (!tag_next || group.empty())
            continue;
        tag_next = false;
        std::string words = line.substr(line.find(' ') + 1);
        for (char &c : words)
            if (c == '"' || c == ',')
                c = ' ';
        std::istringstream in(words);
        for (std::string word; in >> word;)
            if (g_ascii_isupper(word[0]))
                entries[group].insert(word);
    }
    return entries;
}

/* The lines "Key=" and "#Key=" of each group of config/wsd.conf. */
GroupKeys
demo_lines()
{
    GroupKeys lines;
    std::string group;
    for (const std::string &line : source_lines("config/wsd.conf")) {
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
            continue;
        }
        size_t start = line.compare(0, 1, "#") == 0 ? 1 : 0;
        size_t equals = line.find('=');
        if (group.empty() || equals == std::string::npos || equals == start)
            continue;
        std::string key = line.substr(start, equals - start);
        bool word = true;
        for (char c : key)
            word = word && g_ascii_isalnum(c);
        if (word && g_ascii_isupper(key[0]))
            lines[group].insert(key);
    }
    return lines;
}

TEST(ConfigDocumented, EveryKeyHasAnEntryInItsGroupOfTheManualPageAndALineInTheDemoConfiguration)
{
    GroupKeys manual = manual_entries();
    GroupKeys demo = demo_lines();
    for (const auto &[group, keys] : table_keys()) {
        EXPECT_TRUE(manual.count(group)) << "wsd.conf(5) has no section [" << group << "]";
        for (const std::string &key : keys) {
            EXPECT_TRUE(manual[group].count(key)) << "wsd.conf(5) [" << group << "] has no entry " << key;
            EXPECT_TRUE(demo[group].count(key)) << "config/wsd.conf [" << group << "] has no line " << key << "=";
        }
    }
}

TEST(ConfigDocumented, TheManualPageAndTheDemoNameOnlyKeysTheDaemonKnows)
{
    GroupKeys table = table_keys();
    for (const auto &[where, documented] : {std::make_pair("wsd.conf(5)", manual_entries()),
                                            std::make_pair("config/wsd.conf", demo_lines())})
        for (const auto &[group, keys] : documented) {
            EXPECT_TRUE(table.count(group)) << where << " has a group [" << group << "] the daemon lacks";
            for (const std::string &key : keys)
                EXPECT_TRUE(table[group].count(key))
                    << where << " [" << group << "] names " << key << ", a key the daemon lacks";
        }
}

}  // namespace
