// The ignore list's wildcard matcher: bytes compare exactly, sets hold single bytes, groups try
// each alternative once as the shortest prefix, and an incomplete construct is plain text.
#include <gtest/gtest.h>

#include <string>

#include "service/WildcardMatch.h"

namespace {

using VurUrar::matchWildcard;

// The pattern comes before the name here, while matchWildcard takes the name first. Both are
// strings, so a swapped call would still compile.
struct Case {
  const char* pattern;
  const char* name;
  bool matches;
};

// One CJK character: three bytes of UTF-8.
const char kHan[] = "\xe4\xb8\xad";

// A set has no ranges: "[a-c]" holds a, - and c, so b fails. A "]" straight after "[" or "[!" is a
// member, which leaves "[!]" unclosed and therefore plain text. A backslash is an ordinary byte
// inside a set, and at the end of a pattern it matches nothing. In "(a*)c" the group settles for
// "a", so c meets b and "abc" fails, while in "a*c" the star can still grow.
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
    // Stars, groups, escapes and incomplete constructs together.
    {"*a*a*b", "aaaab", true},
    {"*a*a*b", "aaaa", false},
    {"(*|a)x", "ax", true},
    {"(ab|a)c", "abc", true},
    {"*(a|b)*", "xxbxx", true},
    {"*(a*|b)c", "xac", true},
    {"**", "", true},
    {"?*?", "ab", true},
    {"?*?", "a", false},
    {"*\\*", "a*", true},
    {"*\\*", "a", false},
    {"[\\]]", "\\]", true},
    {"[\\]]", "]", false},
    {"(a\\|b)", "a|b", true},
    {"(a\\)b)", "a)b", true},
    {"x(|y)z", "xz", true},
    {"x(|y)z", "xyz", true},
    {"(*a)(*b)", "xaab", true},
    {"*.(tmp|bak)", "x.tmp.bak", true},
    {"a*(b|c)", "abxc", true},
    {"a*(b|c)", "abxd", false},
    {"(a*)*", "abc", true},
    {"*(a*)", "abc", false},
    {"[!]", "!", false},
    {"[!]x", "[!]x", true},
    {"\\", "\\", false},
    {"(()", "(()", false},
    {"(|)", "", true},
    {"(|)", "|", false},
    {"((a)", "((a)", false},
    {"*(a|b", "x(a|b", true},
    {"*[ab", "x[ab", true},
    {"([ab)|c)x", "cx", false},
};

// EXPECT lets the remaining rows run after one fails. The message prints pattern and name because
// every row reports the same source line.
TEST(WildcardMatch, EveryPatternOfTheTableGivesItsAnswer) {
  for (const Case& c : kCases)
    EXPECT_EQ(c.matches, matchWildcard(c.name, c.pattern))
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
}

// Patterns that make a backtracking matcher try every way of spreading the name over the stars
// (or over the alternatives): the work stays within a bound in the two lengths.
TEST(WildcardMatch, ManyStarsAndGroupsTakeWorkBoundedByNameTimesPattern) {
  // Both names are 40 bytes long, so the rows differ in their bound only through the pattern's
  // length.
  const std::string as(40, 'a');
  std::string ab;
  for (int i = 0; i < 20; ++i) ab += "ab";
  const struct {
    std::string pattern;
    // Refers to one of the two strings above, which must outlive the array.
    const std::string& name;
    bool matches;
  } cases[] = {
      {"*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a", as, true},
      {"*?*?*?*?*?*b", as, false},
      {"*[ab]*[ab]*[ab]*[ab]*c", ab, false},
      {"*(a|b)*(a|b)*(a|b)*(a|b)*c", ab, false},
      {"(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)(a|a)b", as,
       false},
      {"*ab*ab*ab*ab*abc", ab, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.matches, matchWildcard(c.name, c.pattern)) << c.pattern;
    // For the first row, 40 bytes of name and 12 of pattern give 4 * 41 * 13 = 2132 steps.
    // Counting steps instead of time keeps the test independent of the machine's speed.
    const size_t bound = 4 * (c.name.size() + 1) * (c.pattern.size() + 1);
    EXPECT_LE(VurUrar::wildcardMatchSteps(c.name, c.pattern), bound) << c.pattern;
  }
}

// Only the answers are checked here, not the step count. The name holds no b, so a pattern ending
// in b must fail however the stars share out the bytes; adding one b at the end makes such a
// pattern match.
TEST(WildcardMatch, LongNamesAgainstManyStarsEndWithoutFailing) {
  const std::string name(255, 'a');
  EXPECT_TRUE(matchWildcard(name, "*a*a*a"));
  EXPECT_FALSE(matchWildcard(name, "*a*a*b"));
  EXPECT_FALSE(matchWildcard(name, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(matchWildcard(name + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
