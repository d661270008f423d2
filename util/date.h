// date.h: turns the date texts of HTTP headers, cookie attributes, cache
// files and FTP replies into seconds since the epoch (UTC).
//
// Accepted: the three HTTP forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"), zone names
// and numeric zones ("+0100"), and compact "19940101". Dates from 1970 to
// 2105 are in range. The parser reads up to the terminating NUL and never
// past it, never allocates and never changes errno.
#pragma once

#include <ctime>

#include "vorn/vorn.h"

enum DateResult {
  DATE_RESULT_INVALID = -1,  // not a date; *out is left as it was
  DATE_RESULT_OK = 0,        // *out holds the time
  DATE_RESULT_TOO_LATE = 1,  // a year after 2105; *out is (time_t)-1
  DATE_RESULT_TOO_EARLY = 2, // a year before 1970; *out is 0
};

// Parses `text` into *out. A NULL text or out is DATE_RESULT_INVALID. An OK
// time may lie slightly outside 1970..2105 when a zone offset moved it there
// (for instance just below 0 for the first hour of 1970 east of UTC).
DateResult date_parse_core(const char *text, time_t *out);

// The parsed time, or (time_t)-1 when the text is not a date or the date lies
// outside 1970..2105. A parsed time of -1 is returned as 0 so that it cannot
// be mistaken for the failure.
time_t date_parse(const char *text);

// Breaks `t` into UTC calendar fields. VORNE_BAD_FUNCTION_ARGUMENT when out
// is NULL or the time cannot be represented; *out is then unspecified.
VornCode date_to_utc_fields(time_t t, struct tm *out);

// The English three-letter names of a broken-down time's weekday (tm_wday,
// Sunday 0) and month (tm_mon, January 0); "???" out of range.
const char *date_weekday_abbrev(int tm_wday);
const char *date_month_abbrev(int tm_mon);
