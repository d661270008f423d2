// statefile.h: what the cookie, HSTS and alt-svc files share: reading an
// expiry date and writing one.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for "YYYYMMDD HH:MM:SS" and its NUL.
inline constexpr size_t kStateDateSize = 18;

// Reads a date text as an expiry. True for a date: *out is its time, the
// latest time (INT64_MAX) for a date past the parser's range, 0 for one
// before 1970. False for a text that is not a date (*out untouched).
bool statefile_read_date(const char *text, int64_t *out);

// Writes t as "YYYYMMDD HH:MM:SS" (UTC). Times past the end of year 9999,
// which the parser reads back as the latest time anyway, are written as its
// last second, so that every expiry can be saved.
void statefile_format_date(int64_t t, char out[kStateDateSize]);
