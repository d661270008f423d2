// dict_test.cpp: the request a dict:// path turns into, and the escaping of
// its word.
#include "protocols/dict.h"

#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "util/memory.h"

namespace {

struct RequestCase {
  const char *name;
  const char *path;     // decoded URL path
  const char *command;  // the line between CLIENT and QUIT
};

const RequestCase kRequests[] = {
    {"DefineDefaults", "/d:hello", "DEFINE ! hello"},
    {"DefineLongForm", "/DEFINE:hello:wn", "DEFINE wn hello"},
    {"LookupThirdColonCuts", "/lookup:word:db:ignored", "DEFINE db word"},
    {"MatchEscapesTheWord", "/m:hello world:wn:prefix", "MATCH wn prefix hello\\ world"},
    {"MatchAllDefaults", "/m:", "MATCH ! . default"},
    {"MatchEmptyFieldsDefault", "/match:::", "MATCH ! . default"},
    {"FindFourthColonCuts", "/Find:w:db:exact:rest", "MATCH db exact w"},
    {"Verbatim", "/SHOW:DB", "SHOW DB"},
    {"VerbatimNotEscaped", "/show:info:\"x y\"", "show info \"x y\""},
    {"PrefixNeedsItsColon", "/define", "define"},
    {"EmptyPath", "/", ""},
};

class DictRequestTest : public testing::TestWithParam<RequestCase> {};
INSTANTIATE_TEST_SUITE_P(Table, DictRequestTest, testing::ValuesIn(kRequests),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(DictRequestTest, FramesTheCommand) {
  const RequestCase &c = GetParam();
  char *request = nullptr;
  ASSERT_EQ(dict_build_request(c.path, &request), VORNE_OK);
  EXPECT_EQ(std::string(request),
            std::string("CLIENT libvorn 8.5.0\r\n") + c.command + "\r\nQUIT\r\n");
  mem_free(request);
}

TEST(DictWordEscape, BackslashesSeparatorsQuotesAndHighBytes) {
  char *out = dict_word_escape("a b\t'\"\\\x7f\x80z");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), "a\\ b\\\t\\'\\\"\\\\\\\x7f\\\x80z");
  mem_free(out);
}

TEST(DictWordEscape, RefusesAWordThatGrowsPastTheCap) {
  std::string fits(4999, ' ');  // 9998 bytes escaped, and the NUL
  char *out = dict_word_escape(fits.c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out).size(), 9998u);
  mem_free(out);
  std::string too_long(5000, ' ');
  EXPECT_EQ(dict_word_escape(too_long.c_str()), nullptr);
}

TEST(DictRequest, LeaksNothingWhenMemoryRunsOut) {
  for (const char *path : {"/m:a b:db:s", "/SHOW:DB"}) {
    long points = alloc_test::sweep([path] {
      char *request = nullptr;
      VornCode rc = dict_build_request(path, &request);
      mem_free(request);
      return static_cast<int>(rc);
    });
    EXPECT_GT(points, 1) << path;
  }
}

}  // namespace
