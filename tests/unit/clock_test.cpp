// clock_test.cpp: the current time and saturating time differences.
#include <gtest/gtest.h>

#include <limits>

#include "case_name.h"
#include "util/clock.h"
#include "platform/platform.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct DiffCase {
  TimeValue newer;
  TimeValue older;
  int64_t ms;
  int64_t ms_ceil;
  int64_t us;
};

const DiffCase kDiffCases[] = {
    {{5, 999}, {5, 0}, 0, 1, 999},  // a remainder rounds up only in the ceil form
    {{5, 1500}, {5, 0}, 1, 2, 1500},
    {{5, 0}, {5, 1}, 0, 0, -1},
    // The microsecond part rounds on its own, so a borrowed second can make
    // the ceil form one above an exact difference: never below it.
    {{6, 0}, {5, 500000}, 500, 501, 500000},
    {{5, 0}, {7, 250000}, -2250, -2249, -2250000},
    // Largest seconds differences that still scale, and the first that saturate.
    {{9223372036854774, 999999}, {0, 0}, 9223372036854774999, 9223372036854775000, kMax},
    {{9223372036854775, 0}, {0, 0}, kMax, kMax, kMax},
    {{-9223372036854774, 0}, {0, 999999}, -9223372036854774999, -9223372036854774999, kMin},
    {{-9223372036854775, 0}, {0, 0}, kMin, kMin, kMin},
    {{9223372036853, 999999}, {0, 0}, 9223372036853999, 9223372036854000, 9223372036853999999},
    {{9223372036854, 0}, {0, 0}, 9223372036854000, 9223372036854000, kMax},
    {{-9223372036853, 0}, {0, 999999}, -9223372036853999, -9223372036853999,
     -9223372036853999999},
    {{-9223372036854, 0}, {0, 0}, -9223372036854000, -9223372036854000, kMin},
    // Seconds whose difference overflows 64 bits, and microseconds far out
    // of their usual range, still saturate instead of wrapping.
    {{kMax, 0}, {kMin, 0}, kMax, kMax, kMax},
    {{kMin, 0}, {kMax, 0}, kMin, kMin, kMin},
    {{9223372036854774, INT32_MAX}, {0, INT32_MIN}, kMax, kMax, kMax},
    {{-9223372036854774, INT32_MIN}, {0, INT32_MAX}, kMin, kMin, kMin},
};

void PrintTo(const DiffCase &c, std::ostream *os) {
  *os << "{" << c.newer.seconds << "," << c.newer.microseconds << "} - {" << c.older.seconds
      << "," << c.older.microseconds << "}";
}

class TimeDiffTest : public testing::TestWithParam<DiffCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TimeDiffTest, testing::ValuesIn(kDiffCases),
                         case_name::Printed{});

TEST_P(TimeDiffTest, Saturates) {
  const DiffCase &c = GetParam();
  EXPECT_EQ(time_diff_ms(c.newer, c.older), c.ms);
  EXPECT_EQ(time_diff_ms_ceil(c.newer, c.older), c.ms_ceil);
  EXPECT_EQ(time_diff_us(c.newer, c.older), c.us);
}

class TimeNowTest : public testing::Test {
 protected:
  void TearDown() override { plat_clock_reset(); }
};

TEST_F(TimeNowTest, FollowsTheTestClock) {
  const TimeValue before = time_now();
  EXPECT_GE(before.microseconds, 0);
  EXPECT_LE(before.microseconds, 999999);
  plat_clock_advance_ms(3600 * 1000);
  const TimeValue after = time_now();
  const int64_t moved = time_diff_ms(after, before);
  EXPECT_GE(moved, 3600 * 1000);
  EXPECT_LT(moved, 3600 * 1000 + 60 * 1000);  // generous for a slow machine
  EXPECT_GE(after.microseconds, 0);
  EXPECT_LE(after.microseconds, 999999);
}

}  // namespace
