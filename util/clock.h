// clock.h: the library's notion of "now" and of elapsed time.
#pragma once

#include <cstdint>

#include "util/timevalue.h"

// The current wall-clock time, microseconds in 0..999999. Goes through the
// platform clock, so the test hook that moves it moves this too.
TimeValue time_now();

// newer - older in milliseconds: the seconds difference x 1000 plus the
// microsecond difference / 1000 (truncated toward zero). Saturates at
// INT64_MAX when the seconds difference is above 9223372036854774 and at
// INT64_MIN when it is at or below -9223372036854775, and never overflows
// whatever the inputs hold.
int64_t time_diff_ms(TimeValue newer, TimeValue older);

// As time_diff_ms, but a positive microsecond remainder rounds up, so a
// wait computed from it never ends before the deadline.
int64_t time_diff_ms_ceil(TimeValue newer, TimeValue older);

// newer - older in microseconds. Saturates at INT64_MAX when the seconds
// difference is above 9223372036853 and at INT64_MIN when it is at or below
// -9223372036854.
int64_t time_diff_us(TimeValue newer, TimeValue older);
