// pattern.h: the built-in shell-style name matcher of wildcard transfers.
// "*" matches any run of bytes, "?" any one byte, "[...]" one byte of a set
// (ranges "a-z", the ASCII classes "[:alpha:]" and friends, "!" or "^" to
// negate, "]" first to include it), and "\" takes the next byte as it is.
// A "[" without its closing "]" is an ordinary byte. Bytes compare as they
// are: no locale, no case folding; "/" and a leading "." are ordinary too.
// Time is bounded by pattern length times name length.
#pragma once

enum : int {
  PATTERN_MATCH = 0,
  PATTERN_NO_MATCH = 1,
  PATTERN_FAIL = 2,  // a NULL pattern or name
};

int pattern_match(const char *pattern, const char *name);
