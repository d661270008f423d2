// glob.h: URL patterns. A URL (or a "-T" upload name) may stand for many:
// '{a,b,c}' lists alternatives, '[1-100]', '[001-100]', '[a-z]' and
// '[0-100:10]' give ranges. glob_parse reads the pattern once and counts the
// URLs it stands for; glob_advance hands them out one at a time, the last
// glob varying fastest; glob_output_name fills "#1", "#2" ... of an output
// name template with the current values.
//
// An expansion is never laid out in memory: a range keeps its bounds and its
// current value only, so '[1-1000000000]' costs what '[1-2]' costs, and the
// count is a checked 64-bit product.
//
// Everything here is allocated with the C library; texts handed out are for
// free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Segments an expansion has room for; one fewer may be used.
inline constexpr int kGlobMaxSegments = 100;

enum GlobKind : int {
  GLOB_LIST = 1,     // alternatives; a text piece is a list of one element
  GLOB_LETTERS = 2,  // '[a-z]' with an optional step
  GLOB_NUMBERS = 3,  // '[1-100]' with an optional step and zero padding
};

struct GlobSegment {
  GlobKind kind;
  int glob_number;  // 0, 1, 2 ... for the globs the user wrote; -1 for a text piece
  // GLOB_LIST
  char **elements;  // owned texts
  int64_t num_elements;
  uint32_t current_element;
  // GLOB_LETTERS
  unsigned char letter_first, letter_last, letter_current;
  int letter_step;
  // GLOB_NUMBERS
  int64_t number_first, number_last, number_current, number_step;
  int padding;  // digits to pad to with zeros; 0 none
};

struct GlobExpansion {
  GlobSegment segments[kGlobMaxSegments];
  int num_segments;
  size_t url_len;
  char *buffer;  // url_len + 1 bytes: each URL is built here
  bool started;  // the first URL was handed out
  const char *error;     // static text of the failure, or NULL
  size_t error_position; // counted from 1; 0 when no position applies
};

// Parses `pattern`. 0 with *out the expansion and *count the number of URLs
// it stands for; on failure 3 (a bad pattern) or 27 (out of memory), *out
// NULL and *count 1. When error_stream is given, the failure is written to
// it as "vorn: (3) TEXT in URL position N:", the pattern and a caret under
// position N.
int glob_parse(GlobExpansion **out, const char *pattern, int64_t *count, FILE *error_stream);
// The first call gives the first URL, each further call the next one; after
// the last, 0 with *out NULL. 27 when out of memory.
int glob_advance(char **out, GlobExpansion *glob);
// The template with every "#N" whose glob N exists replaced by that glob's
// current value, made safe as a path. 0 with *out set; 23 when the name is
// longer than any path the system takes (as an open of it would fail: "File
// name too long"), 27 when memory runs out, 3 for any other failure of the
// sanitiser.
int glob_output_name(char **out, const char *name_template, GlobExpansion *glob);
// NULL is accepted.
void glob_free(GlobExpansion *glob);
// *count *= factor for non-negative values: 0, or 1 (count unchanged) when
// the product would not fit in 63 bits.
int glob_count_multiply(int64_t *count, int64_t factor);
