// date_parse.cpp: the date parser on arbitrary text. Besides not crashing it
// must keep errno, give the same answer twice, keep its wrappers in step and
// give only times a zone offset can move just outside 1970..2105.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "util/date.h"
#include "vorn/vorn.h"

namespace {

// 1970-01-01 00:00:00 and 2105-12-31 23:59:60, widened by the largest zone
// offset a text can give ("-1399": 13 hours 99 minutes).
constexpr int64_t kZoneSlack = (13 * 60 + 99) * 60;
constexpr int64_t kLowest = -kZoneSlack;
constexpr int64_t kHighest = 4291747200 + kZoneSlack;
constexpr int64_t kLastInRange = 4291747199;

const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An in-range time written in the usual HTTP form parses back to itself.
bool round_trips(time_t t) {
  struct tm tm;
  if (date_to_utc_fields(t, &tm) != VORNE_OK || tm.tm_wday < 0 || tm.tm_wday > 6 ||
      tm.tm_mon < 0 || tm.tm_mon > 11) {
    return false;
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  time_t back = 0;
  return date_parse_core(text, &back) == DATE_RESULT_OK && back == t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size = std::min(size, size_t{4096});
  // Exactly the input and its NUL, so a read beyond the end is caught.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';

  errno = 4242;
  time_t t = 12345;
  const DateResult r = date_parse_core(text.get(), &t);
  if (errno != 4242) {
    __builtin_trap();
  }
  switch (r) {
    case DATE_RESULT_OK:
      if (t < kLowest || t > kHighest) {
        __builtin_trap();
      }
      break;
    case DATE_RESULT_TOO_LATE:
      if (t != -1) {
        __builtin_trap();
      }
      break;
    case DATE_RESULT_TOO_EARLY:
      if (t != 0) {
        __builtin_trap();
      }
      break;
    case DATE_RESULT_INVALID:
      if (t != 12345) {
        __builtin_trap();  // a failure wrote the output
      }
      break;
    default:
      __builtin_trap();
  }

  time_t again = 12345;
  if (date_parse_core(text.get(), &again) != r || again != t) {
    __builtin_trap();
  }
  time_t want = -1;
  if (r == DATE_RESULT_OK) {
    want = t == -1 ? 0 : t;
  }
  if (date_parse(text.get()) != want || vorn_getdate(text.get(), nullptr) != want ||
      errno != 4242) {
    __builtin_trap();
  }
  if (r == DATE_RESULT_OK && t >= 0 && t <= kLastInRange && !round_trips(t)) {
    __builtin_trap();
  }
  return 0;
}
