// tool_glob_test.cpp: URL patterns: what they stand for, in which order,
// how bad ones are reported, and "#N" in output names.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/glob.h"

namespace {

// Parses the pattern and hands out every URL (at most `limit`).
struct Expanded {
  int result = 0;
  int64_t count = 0;
  std::vector<std::string> urls;
};

Expanded expand(const char *pattern, size_t limit = 100) {
  Expanded e;
  GlobExpansion *g = nullptr;
  e.result = glob_parse(&g, pattern, &e.count, nullptr);
  if (e.result != 0) {
    EXPECT_EQ(g, nullptr);
    return e;
  }
  for (size_t i = 0; i < limit; ++i) {
    char *url = nullptr;
    EXPECT_EQ(glob_advance(&url, g), 0);
    if (!url) {
      break;
    }
    e.urls.push_back(url);
    std::free(url);
  }
  glob_free(g);
  return e;
}

struct ExpandCase {
  const char *name;
  const char *pattern;
  std::vector<std::string> urls;
};

const ExpandCase kExpandCases[] = {
    {"List", "http://h/{one,two}", {"http://h/one", "http://h/two"}},
    {"LastGlobVariesFastest", "{a,b}[1-3]", {"a1", "a2", "a3", "b1", "b2", "b3"}},
    {"NumberStep", "[1-10:3]", {"1", "4", "7", "10"}},
    {"StepThatMissesTheEnd", "[1-10:4]", {"1", "5", "9"}},
    {"ZeroPadding", "f[008-010]", {"f008", "f009", "f010"}},
    {"SingleDigitPadding", "[0-2]", {"0", "1", "2"}},
    {"BlanksBeforeTheLastNumber", "[1-\t 2]", {"1", "2"}},
    {"OneNumber", "[5-5]", {"5"}},
    {"LetterStep", "[a-e:2]", {"a", "c", "e"}},
    {"OneLetter", "[q-q]", {"q"}},
    {"EmptyElements", "x{,y}", {"x", "xy"}},
    {"EscapedCommaInAList", "{a\\,b,c}", {"a,b", "c"}},
    {"EscapedBracesAreText", "h/\\{a\\}\\[1\\]", {"h/{a}[1]"}},
    {"Ipv6LiteralStaysOneUrl", "http://[::1]:8080/", {"http://[::1]:8080/"}},
    {"Ipv6LiteralBesideAGlob", "http://[::1]/{a,b}", {"http://[::1]/a", "http://[::1]/b"}},
    {"EmptyBracketsAreText", "http://h/[]", {"http://h/[]"}},
    {"NoGlob", "http://h/plain", {"http://h/plain"}},
};

class GlobExpandTest : public testing::TestWithParam<ExpandCase> {};
INSTANTIATE_TEST_SUITE_P(Table, GlobExpandTest, testing::ValuesIn(kExpandCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(GlobExpandTest, GivesEveryUrlInOrder) {
  const ExpandCase &c = GetParam();
  Expanded e = expand(c.pattern);
  ASSERT_EQ(e.result, 0) << c.pattern;
  EXPECT_EQ(e.count, static_cast<int64_t>(c.urls.size()));
  EXPECT_EQ(e.urls, c.urls);
}

struct ErrorCase {
  const char *name;
  const char *pattern;
  const char *message;  // what the error stream shows
};

const ErrorCase kErrorCases[] = {
    {"RangeBackwards", "[10-1]", "vorn: (3) bad range in URL position 1:\n[10-1]\n^\n"},
    {"LetterStepZero", "x[a-z:0]", "vorn: (3) bad range in URL position 2:\nx[a-z:0]\n ^\n"},
    {"LettersOfTwoCases", "[a-Z]", "vorn: (3) bad range in URL position 1:\n[a-Z]\n^\n"},
    {"StepLargerThanTheRange", "[1-3:5]", "vorn: (3) bad range in URL position 1:\n[1-3:5]\n^\n"},
    // 32 bits on every platform, although strtoul would read more here.
    {"NumberAbove32Bits", "[1-4294967296]",
     "vorn: (3) bad range in URL position 1:\n[1-4294967296]\n^\n"},
    {"NoClosingBracket", "[1-2", "vorn: (3) bad range in URL position 1:\n[1-2\n^\n"},
    {"NeitherLetterNorDigit", "h[*]", "vorn: (3) bad range specification in URL position 2:\nh[*]\n ^\n"},
    {"UnmatchedBrace", "http://h/{a,b",
     "vorn: (3) unmatched brace in URL position 10:\nhttp://h/{a,b\n         ^\n"},
    {"StrayCloseBrace", "ab}", "vorn: (3) unmatched close brace/bracket in URL position 3:\nab}\n  ^\n"},
    {"StrayCloseBracket", "a]", "vorn: (3) unmatched close brace/bracket in URL position 2:\na]\n ^\n"},
    {"EmptyBraces", "a{}", "vorn: (3) empty string within braces in URL position 3:\na{}\n  ^\n"},
    {"NestedBrace", "{a,{b}}", "vorn: (3) nested brace in URL position 4:\n{a,{b}}\n   ^\n"},
    {"BracketInsideBraces", "{a]}", "vorn: (3) unexpected close bracket in URL position 3:\n{a]}\n  ^\n"},
    {"CountOverflow", "[0-4294967295]{a,b}[0-4294967295]",
     "vorn: (3) range overflow in URL position 20:\n[0-4294967295]{a,b}[0-4294967295]\n"
     "                   ^\n"},
};

class GlobErrorTest : public testing::TestWithParam<ErrorCase> {};
INSTANTIATE_TEST_SUITE_P(Table, GlobErrorTest, testing::ValuesIn(kErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

std::string parse_errors(const char *pattern, int *result, int64_t *count) {
  FILE *f = std::tmpfile();
  GlobExpansion *g = reinterpret_cast<GlobExpansion *>(1);
  *result = glob_parse(&g, pattern, count, f);
  EXPECT_EQ(g, nullptr);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    text += static_cast<char>(c);
  }
  std::fclose(f);
  return text;
}

TEST_P(GlobErrorTest, FailsWithTheCaretUnderThePlace) {
  const ErrorCase &c = GetParam();
  int result = 0;
  int64_t count = 0;
  EXPECT_EQ(parse_errors(c.pattern, &result, &count), c.message);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(count, 1);
  // Without a stream the failure is the same, silently.
  Expanded quiet = expand(c.pattern);
  EXPECT_EQ(quiet.result, 3);
  EXPECT_EQ(quiet.count, 1);
}

std::string repeated(const char *piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) {
    s += piece;
  }
  return s;
}

TEST(Glob, NinetyNineSegmentsParseAndTheHundredthIsTooMany) {
  Expanded ok = expand(repeated("[1-1]", 99).c_str());
  EXPECT_EQ(ok.result, 0);
  EXPECT_EQ(ok.urls, std::vector<std::string>{repeated("1", 99)});
  // Text pieces count too: 50 globs and 50 texts make 100.
  int result = 0;
  int64_t count = 0;
  std::string err = parse_errors(repeated("x{a}", 50).c_str(), &result, &count);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(err.rfind("vorn: (3) too many globs in URL position 198:\n", 0), 0u) << err;
}

TEST(Glob, AHugeRangeIsCountedNotLaidOut) {
  Expanded e = expand("f[1-4294967295]x[1-2]", 3);
  ASSERT_EQ(e.result, 0);
  EXPECT_EQ(e.count, 4294967295LL * 2);
  EXPECT_EQ(e.urls, (std::vector<std::string>{"f1x1", "f1x2", "f2x1"}));
}

TEST(Glob, CountMultiplyRefusesOverflow) {
  int64_t count = INT64_MAX / 2;
  EXPECT_EQ(glob_count_multiply(&count, 2), 0);
  EXPECT_EQ(glob_count_multiply(&count, 2), 1);
  EXPECT_EQ(count, INT64_MAX / 2 * 2);  // unchanged by the failure
  count = 5;
  EXPECT_EQ(glob_count_multiply(&count, 0), 0);
  EXPECT_EQ(count, 0);
}

struct NameCase {
  const char *name;
  const char *pattern;
  const char *name_template;
  std::vector<std::string> names;  // one per URL
};

const NameCase kNameCases[] = {
    {"ListAndRange", "http://h/{a,b}[1-2]", "file_#1_#2.txt",
     {"file_a_1.txt", "file_a_2.txt", "file_b_1.txt", "file_b_2.txt"}},
    // The number counts the globs, not the text pieces between them.
    {"EveryGlobOfAPatternWithoutText", "{a,b}[1-2]", "#2#1", {"1a", "2a", "1b", "2b"}},
    {"ZeroAndAboveTheCountStayAsWritten", "h/[1-2]", "#0-#1-#2-#10", {"#0-1-#2-#10", "#0-2-#2-#10"}},
    {"PaddingIsKept", "h/[08-10:2]", "n#1", {"n08", "n10"}},
    {"LetterRange", "h/[x-y]", "#1.txt", {"x.txt", "y.txt"}},
    {"HashWithoutDigits", "h/{a}", "#x##1", {"#x#a"}},
    {"DirectoriesStayAsPath", "h/{a,b}", "dir/#1", {"dir/a", "dir/b"}},
};

class GlobNameTest : public testing::TestWithParam<NameCase> {};
INSTANTIATE_TEST_SUITE_P(Table, GlobNameTest, testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(GlobNameTest, FillsTheTemplateFromTheCurrentUrl) {
  const NameCase &c = GetParam();
  GlobExpansion *g = nullptr;
  int64_t count = 0;
  ASSERT_EQ(glob_parse(&g, c.pattern, &count, nullptr), 0);
  std::vector<std::string> names;
  for (char *url = nullptr; glob_advance(&url, g) == 0 && url; url = nullptr) {
    std::free(url);
    char *name = nullptr;
    EXPECT_EQ(glob_output_name(&name, c.name_template, g), 0);
    names.push_back(name ? name : "(null)");
    std::free(name);
  }
  glob_free(g);
  EXPECT_EQ(names, c.names);
}

TEST(Glob, AnOutputNameTooLongForAnyFileFailsAsAWriteError) {
  GlobExpansion *g = nullptr;
  int64_t count = 0;
  ASSERT_EQ(glob_parse(&g, "h/{a}", &count, nullptr), 0);
  char *url = nullptr;
  ASSERT_EQ(glob_advance(&url, g), 0);
  std::free(url);
  // Longer than the short-name rules' old buffer, with directories: a path
  // the system takes.
  std::string deep;
  for (int i = 0; i < 60; ++i) {
    deep += "directory/";
  }
  deep += "#1";
  char *name = nullptr;
  ASSERT_EQ(glob_output_name(&name, deep.c_str(), g), 0);
  EXPECT_EQ(std::strlen(name), 601u);
  std::free(name);
  for (size_t len : {size_t{PATH_MAX}, size_t{5000}, size_t{10240}, size_t{20000}}) {
    name = nullptr;
    EXPECT_EQ(glob_output_name(&name, std::string(len, 'n').c_str(), g), 23) << len;
    EXPECT_EQ(name, nullptr);
  }
  glob_free(g);
}

}  // namespace
