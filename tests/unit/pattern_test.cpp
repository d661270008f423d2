// pattern_test.cpp: the built-in name matcher of wildcard transfers.
#include <gtest/gtest.h>

#include <string>

#include "util/pattern.h"

namespace {

// Each row becomes one test. The name ends up in the test's own name, so it has to be unique in
// the table and made of letters, digits and underscores. The pattern and text must be
// NUL-terminated, as both go to pattern_match as C strings.
struct MatchCase {
  const char *name;
  const char *pattern;
  const char *text;
  int want;
};

class PatternTest : public testing::TestWithParam<MatchCase> {};

// The star_backtracks row needs stars that stretch. In "xxaxbxxbyc" the first star takes "xx", the
// second "x", and the third has to run over a further b, taking "xxby", before the final c fits.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternTest,
    testing::Values(
        MatchCase{"star_suffix", "*.txt", "notes.txt", PATTERN_MATCH},
        MatchCase{"star_suffix_miss", "*.txt", "notes.txt.gz", PATTERN_NO_MATCH},
        MatchCase{"star_matches_empty", "a*b", "ab", PATTERN_MATCH},
        MatchCase{"star_backtracks", "*a*b*c", "xxaxbxxbyc", PATTERN_MATCH},
        // Nothing is special about a leading dot or a slash here.
        MatchCase{"star_takes_leading_dot", "*", ".hidden", PATTERN_MATCH},
        MatchCase{"question_takes_slash", "a?b", "a/b", PATTERN_MATCH},
        MatchCase{"range", "[a-c]*", "beta", PATTERN_MATCH},
        MatchCase{"range_miss", "[a-c]*", "delta", PATTERN_NO_MATCH},
        // No locale: upper case is outside a lower-case range.
        MatchCase{"range_is_bytewise", "[a-c]*", "Beta", PATTERN_NO_MATCH},
        MatchCase{"negated_bang", "[!a-c]*", "delta", PATTERN_MATCH},
        MatchCase{"negated_caret", "[^a-c]*", "alpha", PATTERN_NO_MATCH},
        MatchCase{"bracket_first_is_member", "[]x]", "]", PATTERN_MATCH},
        MatchCase{"dash_last_is_member", "[a-]", "-", PATTERN_MATCH},
        MatchCase{"class", "[[:digit:]][[:upper:]]", "7Q", PATTERN_MATCH},
        MatchCase{"class_miss", "[[:digit:]]", "x", PATTERN_NO_MATCH},
        MatchCase{"escaped_star", "a\\*", "a*", PATTERN_MATCH},
        MatchCase{"escaped_star_is_literal", "a\\*", "ab", PATTERN_NO_MATCH},
        MatchCase{"unclosed_bracket_is_literal", "[ab", "[ab", PATTERN_MATCH},
        MatchCase{"lone_backslash_matches_nothing", "a\\", "a\\", PATTERN_NO_MATCH},
        MatchCase{"percent_is_plain", "report%20*", "report%20v2.txt", PATTERN_MATCH},
        MatchCase{"high_bytes", "\xc3\xa9*", "\xc3\xa9t\xc3\xa9", PATTERN_MATCH}),
    [](const testing::TestParamInfo<MatchCase> &info) { return std::string(info.param.name); });

TEST_P(PatternTest, Matches) {
  const MatchCase &c = GetParam();
  EXPECT_EQ(pattern_match(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
}

TEST(Pattern, NullTextsFail) {
  // A null argument has a result of its own, so callers can tell a failed call from a plain
  // mismatch.
  EXPECT_EQ(pattern_match(nullptr, "a"), PATTERN_FAIL);
  EXPECT_EQ(pattern_match("a", nullptr), PATTERN_FAIL);
}

// Many stars against a long name that almost matches: answered at once.
TEST(Pattern, StarsDoNotExplode) {
  std::string pattern;
  // The pattern ends in b and the name holds only a's, so no split of the name can succeed. A
  // matcher that retried the earlier stars after each failure would try a combinatorial number of
  // splits and seem to hang.
  for (int i = 0; i < 60; ++i) {
    pattern += "*a";
  }
  pattern += "b";
  std::string name(4000, 'a');
  EXPECT_EQ(pattern_match(pattern.c_str(), name.c_str()), PATTERN_NO_MATCH);
}

}  // namespace
