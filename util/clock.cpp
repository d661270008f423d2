// clock.cpp: current time and saturating time differences.
#include "util/clock.h"

#include <limits>

#include "platform/platform.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Seconds differences beyond these cannot be scaled without overflow.
constexpr int64_t kMsSecondsAbove = 9223372036854774;
constexpr int64_t kMsSecondsAtOrBelow = -9223372036854775;
constexpr int64_t kUsSecondsAbove = 9223372036853;
constexpr int64_t kUsSecondsAtOrBelow = -9223372036854;

// The seconds difference, saturated when the subtraction itself would
// overflow (seconds far apart at both ends of the range).
int64_t seconds_diff(TimeValue newer, TimeValue older) {
  int64_t diff;
  if (__builtin_sub_overflow(newer.seconds, older.seconds, &diff)) {
    return newer.seconds > older.seconds ? kMax : kMin;
  }
  return diff;
}

// scaled + part, clamped: microsecond fields outside 0..999999 can push a
// sum near the threshold past the 64-bit range.
int64_t add_saturating(int64_t scaled, int64_t part) {
  int64_t sum;
  if (__builtin_add_overflow(scaled, part, &sum)) {
    return part > 0 ? kMax : kMin;
  }
  return sum;
}

int64_t diff_ms(TimeValue newer, TimeValue older, bool round_up) {
  const int64_t secs = seconds_diff(newer, older);
  if (secs > kMsSecondsAbove) {
    return kMax;
  }
  if (secs <= kMsSecondsAtOrBelow) {
    return kMin;
  }
  const int64_t us = int64_t{newer.microseconds} - int64_t{older.microseconds};
  const int64_t part = round_up ? (us + 999) / 1000 : us / 1000;
  return add_saturating(secs * 1000, part);
}

}  // namespace

TimeValue time_now() {
  const PlatTime now = plat_time_now();
  return TimeValue{now.seconds, now.microseconds};
}

int64_t time_diff_ms(TimeValue newer, TimeValue older) { return diff_ms(newer, older, false); }

int64_t time_diff_ms_ceil(TimeValue newer, TimeValue older) { return diff_ms(newer, older, true); }

int64_t time_diff_us(TimeValue newer, TimeValue older) {
  const int64_t secs = seconds_diff(newer, older);
  if (secs > kUsSecondsAbove) {
    return kMax;
  }
  if (secs <= kUsSecondsAtOrBelow) {
    return kMin;
  }
  const int64_t us = int64_t{newer.microseconds} - int64_t{older.microseconds};
  return add_saturating(secs * 1000000, us);
}
