// gopher_test.cpp: the selector a gopher:// URL's path and query give.
#include "protocols/gopher.h"

#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "util/memory.h"

namespace {

// Gives gopher_selector a path with an optional query and checks the selector or the refusal, once
// from a table and once with allocations failing. The output pointer starts as NULL and has to
// stay so on an error, so the tests can release it on both outcomes.
struct SelectorCase {
  const char *name;
  const char *path;
  const char *query;  // NULL: the URL has none
  VornCode want;
  std::string selector;
};

// The slash and type character are dropped, the query is joined with "?", and the escapes are
// decoded: "/7/find" with "a%20b" gives "/find?a b". A decoded NUL, CR or LF is refused, since a
// line end would cut the request short; a tab is kept.
const SelectorCase kSelectors[] = {
    {"Root", "/", nullptr, VORNE_OK, ""},
    {"TypeOnly", "/1", nullptr, VORNE_OK, ""},
    {"TypeDropped", "/0/docs/readme%20first.txt", nullptr, VORNE_OK, "/docs/readme first.txt"},
    {"QueryAppendedAndDecoded", "/7/find", "a%20b", VORNE_OK, "/find?a b"},
    {"SearchTabKept", "/7/search%09vorn", nullptr, VORNE_OK, "/search\tvorn"},
    {"EncodedNul", "/0/a%00b", nullptr, VORNE_BAD_URL, ""},
    {"EncodedCr", "/0/a%0db", nullptr, VORNE_BAD_URL, ""},
    {"EncodedLfInQuery", "/7/x", "a%0Ab", VORNE_BAD_URL, ""},
};

class GopherSelectorTest : public testing::TestWithParam<SelectorCase> {};
INSTANTIATE_TEST_SUITE_P(Table, GopherSelectorTest, testing::ValuesIn(kSelectors),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(GopherSelectorTest, Builds) {
  const SelectorCase &c = GetParam();
  char *out = nullptr;
  size_t len = 99;
  ASSERT_EQ(gopher_selector(c.path, c.query, &out, &len), c.want);
  if (c.want == VORNE_OK) {
    ASSERT_NE(out, nullptr);
    // Compared by the returned length, not by a terminating NUL.
    EXPECT_EQ(std::string(out, len), c.selector);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  mem_free(out);
}

TEST(GopherSelector, LeaksNothingWhenMemoryRunsOut) {
  long points = alloc_test::sweep([] {
    char *out = nullptr;
    size_t len = 0;
    VornCode rc = gopher_selector("/1/a%20b", "q", &out, &len);
    mem_free(out);
    return static_cast<int>(rc);
  });
  EXPECT_GT(points, 1);
}

}  // namespace
