// statefile.cpp: expiry dates of the web-state files.
#include "web/statefile.h"

#include <ctime>

#include "util/date.h"
#include "vorn/vorn.h"

namespace {
// 9999-12-31 23:59:59 UTC.
constexpr int64_t kLastWritable = 253402300799;
}  // namespace

bool statefile_read_date(const char *text, int64_t *out) {
  time_t t = 0;
  switch (date_parse_core(text, &t)) {
    case DATE_RESULT_OK:
      *out = t > 0 ? static_cast<int64_t>(t) : 0;
      return true;
    case DATE_RESULT_TOO_LATE:
      *out = INT64_MAX;
      return true;
    case DATE_RESULT_TOO_EARLY:
      *out = 0;
      return true;
    default:
      return false;
  }
}

void statefile_format_date(int64_t t, char out[kStateDateSize]) {
  time_t when = static_cast<time_t>(t < 0 ? 0 : t > kLastWritable ? kLastWritable : t);
  struct tm tm {};
  if (date_to_utc_fields(when, &tm) != VORNE_OK) {
    tm = {};  // cannot happen within the clamped range
    tm.tm_year = 70;
    tm.tm_mday = 1;
  }
  vorn_snprintf(out, kStateDateSize, "%d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
