// date_test.cpp: the date parser, its public and internal wrappers, and the
// UTC breakdown.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "case_name.h"
#include "util/date.h"
#include "vorn/vorn.h"

namespace {

// A copy with nothing after its NUL, so that a read past the end shows up
// under AddressSanitizer.
std::unique_ptr<char[]> exact_copy(const char *text) {
  const size_t n = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new char[n]);
  std::memcpy(copy.get(), text, n);
  return copy;
}

struct DateCase {
  const char *text;
  DateResult want;
  time_t time;  // checked unless INVALID
};

const DateCase kDateCases[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", DATE_RESULT_OK, 784111777},
    {"Sunday, 06-Nov-94 08:49:37 GMT", DATE_RESULT_OK, 784111777},
    {"Sun Nov  6 08:49:37 1994", DATE_RESULT_OK, 784111777},
    {"sUN, 06 nOV 1994 08:49:37 gmt", DATE_RESULT_OK, 784111777},
    {"Mon, 06 Nov 1994 08:49:37 GMT", DATE_RESULT_OK, 784111777},  // weekday is not checked
    {"Sun, 06 Nov 1994 08:49:37 GMT and more", DATE_RESULT_OK, 784111777},  // six parts only
    {"06 Nov 1994 08:49:37 GMT\xff\x80", DATE_RESULT_OK, 784111777},  // high bytes are skipped
    {"06 Nov 1994 8:5:7", DATE_RESULT_OK, 784109107},  // one-digit clock fields
    {"06 Nov 1994 08:49:60 GMT", DATE_RESULT_OK, 784111800},  // leap second
    {"06 Nov 1994 08:49:61", DATE_RESULT_INVALID, 0},  // no second: 61 becomes a second year
    {"06 Nov 1994 24:00:00", DATE_RESULT_INVALID, 0},  // no hour: 24 becomes a second year
    {"Nov 1994 6", DATE_RESULT_OK, 784080000},  // year before day
    {"1 Jan 70", DATE_RESULT_OK, 3155760000},   // 0..70 are 20xx
    {"1 Jan 71", DATE_RESULT_OK, 31536000},     // 71..99 are 19xx
    // Zones.
    {"06 Nov 1994 08:49:37 +0100", DATE_RESULT_OK, 784108177},
    {"06 Nov 1994 08:49:37 -0100", DATE_RESULT_OK, 784115377},
    {"06 Nov 1994 08:49:37 +1400", DATE_RESULT_OK, 784061377},
    {"06 Nov 1994 08:49:37 +1401", DATE_RESULT_INVALID, 0},  // beyond any zone: a second year
    {"06 Nov 1994 08:49:37 0100", DATE_RESULT_INVALID, 0},   // a numeric zone needs its sign
    {"06 Nov 1994 08:49:37 PST", DATE_RESULT_OK, 784140577},
    {"06 Nov 1994 08:49:37 NZDT", DATE_RESULT_OK, 784064977},
    {"06 Nov 1994 08:49:37 Y", DATE_RESULT_OK, 784068577},
    {"06 Nov 1994 08:49:37 J", DATE_RESULT_INVALID, 0},  // the one letter that is no zone
    {"06 Nov 1994 GMT UTC", DATE_RESULT_INVALID, 0},    // second zone word
    {"06 Nov 1994 GMT +0100", DATE_RESULT_INVALID, 0},  // a set zone makes 0100 a number
    {"Jan 1 1970 00:59:59 +0100", DATE_RESULT_OK, -1},  // east of UTC before the epoch
    // Compact and ISO-like dates.
    {"19940101", DATE_RESULT_OK, 757382400},
    {"1994-01-01", DATE_RESULT_INVALID, 0},  // third plain number after year and day
    {"19941301", DATE_RESULT_INVALID, 0},
    {"19940132", DATE_RESULT_INVALID, 0},
    {"19940100", DATE_RESULT_INVALID, 0},  // day 0 names no date
    {"19940001", DATE_RESULT_INVALID, 0},  // month 0 names no date
    // Range.
    {"Feb 29 2000", DATE_RESULT_OK, 951782400},
    {"Dec 31 2105 23:59:59", DATE_RESULT_OK, 4291747199},
    {"Dec 31 2105 23:59:59 -1400", DATE_RESULT_OK, 4291797599},  // zone slack past 2105
    {"Jan 1 2106", DATE_RESULT_TOO_LATE, -1},
    {"21061231", DATE_RESULT_TOO_LATE, -1},
    {"Dec 31 1969 23:59:59", DATE_RESULT_TOO_EARLY, 0},
    {"1 Jan 2147483647", DATE_RESULT_TOO_LATE, -1},
    {"1 Jan 2147483648", DATE_RESULT_INVALID, 0},  // too large for a number
    {"1 Jan 99999999999999999999999", DATE_RESULT_INVALID, 0},
    // Words and missing fields.
    {"06 Nov 1994 Abcdefghijkl", DATE_RESULT_INVALID, 0},  // 12 letters
    {"06 Nov 1994 Foo", DATE_RESULT_INVALID, 0},
    {"06 Nov 1994 Wednesdays", DATE_RESULT_INVALID, 0},  // long names match whole words
    {"06 Nov", DATE_RESULT_INVALID, 0},
    {"Nov 1994", DATE_RESULT_INVALID, 0},
    {"06 1994", DATE_RESULT_INVALID, 0},
    {"", DATE_RESULT_INVALID, 0},
    {"  ,;-+", DATE_RESULT_INVALID, 0},
    {"08:4", DATE_RESULT_INVALID, 0},  // texts that end inside a clock
    {"08:", DATE_RESULT_INVALID, 0},
};

void PrintTo(const DateCase &c, std::ostream *os) {
  *os << testing::PrintToString(std::string(c.text));
}

class DateParseTest : public testing::TestWithParam<DateCase> {};
INSTANTIATE_TEST_SUITE_P(Table, DateParseTest, testing::ValuesIn(kDateCases),
                         case_name::Printed{});

TEST_P(DateParseTest, Parses) {
  const DateCase &c = GetParam();
  auto text = exact_copy(c.text);
  time_t t = 12345;
  ASSERT_EQ(date_parse_core(text.get(), &t), c.want) << c.text;
  if (c.want == DATE_RESULT_INVALID) {
    EXPECT_EQ(t, 12345) << "output written on failure: " << c.text;
    return;
  }
  EXPECT_EQ(t, c.time) << c.text;
}

TEST_P(DateParseTest, WrappersAgreeWithTheCore) {
  const DateCase &c = GetParam();
  auto text = exact_copy(c.text);
  time_t want = -1;
  if (c.want == DATE_RESULT_OK) {
    want = c.time == -1 ? 0 : c.time;  // -1 would read as the failure
  }
  EXPECT_EQ(date_parse(text.get()), want) << c.text;
  EXPECT_EQ(vorn_getdate(text.get(), nullptr), want) << c.text;
}

TEST(DateParse, LeavesErrnoAlone) {
  const char *texts[] = {"1 Jan 99999999999999999999999", "Sun, 06 Nov 1994 08:49:37 GMT",
                         "garbage", "Jan 1 2106"};
  for (const char *text : texts) {
    errno = 4242;
    time_t t;
    date_parse_core(text, &t);
    date_parse(text);
    vorn_getdate(text, nullptr);
    EXPECT_EQ(errno, 4242) << text;
  }
}

TEST(DateParse, NullArgumentsAreInvalid) {
  time_t t = 7;
  EXPECT_EQ(date_parse_core(nullptr, &t), DATE_RESULT_INVALID);
  EXPECT_EQ(t, 7);
  EXPECT_EQ(date_parse_core("19940101", nullptr), DATE_RESULT_INVALID);
  EXPECT_EQ(date_parse(nullptr), -1);
  EXPECT_EQ(vorn_getdate(nullptr, nullptr), -1);
}

TEST(DateToUtcFields, BreaksDownAndRefusesWhatItCannot) {
  struct tm tm{};
  ASSERT_EQ(date_to_utc_fields(784111777, &tm), VORNE_OK);
  EXPECT_EQ(tm.tm_year, 94);
  EXPECT_EQ(tm.tm_mon, 10);
  EXPECT_EQ(tm.tm_mday, 6);
  EXPECT_EQ(tm.tm_hour, 8);
  EXPECT_EQ(tm.tm_min, 49);
  EXPECT_EQ(tm.tm_sec, 37);
  EXPECT_EQ(tm.tm_wday, 0);
  EXPECT_EQ(date_to_utc_fields(784111777, nullptr), VORNE_BAD_FUNCTION_ARGUMENT);
  // Far beyond any year an int can hold.
  EXPECT_EQ(date_to_utc_fields(std::numeric_limits<time_t>::max(), &tm),
            VORNE_BAD_FUNCTION_ARGUMENT);
}

}  // namespace
