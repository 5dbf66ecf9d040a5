// The ignore list's wildcard matcher: bytes compare exactly, sets hold single bytes, groups try
// each alternative once as the shortest prefix, and an incomplete construct is plain text.
#include <gtest/gtest.h>

#include <string>

#include "service/WildcardMatch.h"

namespace {

using VurUrar::matchWildcard;

struct Case {
  const char* pattern;
  const char* name;
  bool matches;
};

// One CJK character: three bytes of UTF-8.
const char kHan[] = "\xe4\xb8\xad";

const Case kCases[] = {
    {"*.tmp", "a.tmp", true},
    {"*.tmp", ".tmp", true},
    {"*.tmp", "a.TMP", false},
    {"*.tmp", "a.tmp.bak", false},
    {"?", "a", true},
    {"?", kHan, false},
    {"???", kHan, true},
    {"[ab]*", "apple", true},
    {"[ab]*", "banana", true},
    {"[!ab]*", "cherry", true},
    {"[!ab]*", "apple", false},
    {"[]]x", "]x", true},
    {"[!]]x", "ax", true},
    {"[!]]x", "]x", false},
    {"[a-c]", "-", true},
    {"[a-c]", "a", true},
    {"[a-c]", "c", true},
    {"[a-c]", "b", false},
    {"[abc", "[abc", true},
    {"[abc", "a", false},
    {"a(", "a(", true},
    {"a|b", "a|b", true},
    {"a|b", "a", false},
    {"\\*", "*", true},
    {"\\*", "x", false},
    {"a\\", "a", true},
    {"*.(tmp|bak)", "x.tmp", true},
    {"*.(tmp|bak)", "x.bak", true},
    {"*.(tmp|bak)", "x.doc", false},
    {"(a|)b", "ab", true},
    {"(a|)b", "b", true},
    {"(a*)c", "abc", false},
    {"a*c", "abc", true},
    {"(*)", "", true},
    {"(*)", "a", false},
    {"(*b)", "aab", true},
    {"(*b)", "abab", false},
    {"", "", true},
    {"", "a", false},
    {"([)])x", ")x", true},
    {"(a(b|c)|d)e", "ace", true},
    {"(a(b|c)|d)e", "de", true},
};

TEST(WildcardMatch, EveryPatternOfTheTableGivesItsAnswer) {
  for (const Case& c : kCases)
    EXPECT_EQ(c.matches, matchWildcard(c.name, c.pattern))
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
}

TEST(WildcardMatch, LongNamesAgainstManyStarsEndWithoutFailing) {
  const std::string name(200, 'a');
  EXPECT_TRUE(matchWildcard(name, "*a*a*a"));
  EXPECT_FALSE(matchWildcard(name, "*a*a*b"));
}

}  // namespace
