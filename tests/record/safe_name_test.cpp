/*
 * Runs a table of names through pl::Recorder::safeName and compares the exact bytes. Letters of
 * any script, digits, '-' and '_' stay, any other character in the table becomes one '_', as does
 * each byte of malformed UTF-8, an empty name becomes "member", and long names are cut between
 * characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "Recorder.h"

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct NameCase {
    std::string name, expected;
};

TEST(SafeName, KeepsLettersOfAnyScriptAndReplacesTheRest) {
    const NameCase cases[] = {
        {"张三", "张三"},
        {"Ünïcødé-name_1", "Ünïcødé-name_1"},
        {"Привет мир", "Привет_мир"},
        {"a/b..c", "a_b__c"},
        {"..", "__"},
        {"back\\slash", "back_slash"},
        {"日本語。テスト", "日本語_テスト"},   // CJK full stop
        {"“引号”", "_引号_"},                  // general punctuation
        {"x😀y", "x_y"},                       // one emoji, one '_'
        {"tab\there\n\x7f", "tab_here__"},
        {"a\u00a0b", "a_b"},                   // no-break space
        {"\xff\xfe", "__"},                    // not UTF-8
        {"\xc0\xaf", "__"},                    // an overlong '/'
        {"\xe5\xbc", "__"},                    // cut short
        {"", "member"},
        {repeat("a", 60), repeat("a", 48)},
        {repeat("张", 20), repeat("张", 16)},           // 48 bytes exactly
        {"a" + repeat("张", 20), "a" + repeat("张", 15)},  // a 49th byte would split one
    };
    for (const NameCase& c : cases) {
        const std::string got = pl::Recorder::safeName(c.name);
        EXPECT_EQ(got, c.expected) << "name: " << c.name;
        // The limit counts bytes: "a" and 15 three-byte characters make 46, and a 16th would make
        // 49.
        EXPECT_LE(got.size(), 48u);
    }
}

}  // namespace
