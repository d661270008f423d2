// timevalue.h: a wall-clock time in seconds and microseconds.
#pragma once

#include <cstdint>

struct TimeValue {
  int64_t seconds;
  int32_t microseconds;
};
