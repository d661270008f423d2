// codes_test.cpp: the result-code vocabulary and its texts.
#include <gtest/gtest.h>

#include <set>

#include "vorn/vorn.h"

namespace {

struct Code {
  const char *name;
  int value;
};

#define VORN_CODE_ROW(name, value) {#name, value},
const Code kTransferCodes[] = {VORN_TRANSFER_CODES(VORN_CODE_ROW)};
const Code kMultiCodes[] = {VORN_MULTI_CODES(VORN_CODE_ROW)};
const Code kShareCodes[] = {VORN_SHARE_CODES(VORN_CODE_ROW)};
const Code kUrlCodes[] = {VORN_URL_CODES(VORN_CODE_ROW)};
const Code kHeaderCodes[] = {VORN_HEADER_CODES(VORN_CODE_ROW)};

template <size_t N>
void expect_distinct(const Code (&codes)[N]) {
  std::set<int> seen;
  for (const Code &c : codes) {
    EXPECT_TRUE(seen.insert(c.value).second) << c.name << " repeats " << c.value;
  }
}

TEST(Codes, NumbersAreDistinctWithinEachFamily) {
  expect_distinct(kTransferCodes);
  expect_distinct(kMultiCodes);
  expect_distinct(kShareCodes);
  expect_distinct(kUrlCodes);
  expect_distinct(kHeaderCodes);
}

TEST(Codes, FixedNumbers) {
  // A few anchors against renumbering: the tool's exit statuses rely on them.
  EXPECT_EQ(VORNE_COULDNT_CONNECT, 7);
  EXPECT_EQ(VORNE_HTTP_RETURNED_ERROR, 22);
  EXPECT_EQ(VORNE_READ_ERROR, 26);
  EXPECT_EQ(VORNE_AGAIN, 81);
  EXPECT_EQ(VORNE_PROXY, 97);
  EXPECT_EQ(VORNM_CALL_AGAIN, -1);
  EXPECT_EQ(VORNM_UNRECOVERABLE_POLL, 12);
  EXPECT_EQ(VORNUE_LACKS_IDN, 30);
  EXPECT_EQ(VORNHE_BAD_ARGUMENT, 6);
  EXPECT_EQ(TRANSFER_HANDLE_MAGIC, 0xc0dedbadU);
  EXPECT_EQ(MULTI_HANDLE_MAGIC, 0x000bab1eU);
  EXPECT_EQ(SHARE_HANDLE_MAGIC, 0x7e117a1eU);
}

}  // namespace
