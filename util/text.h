// text.h: comparisons, hexadecimal text, memory duplication and error
// texts (the character classes and case maps come with util/charclass.h).
// Everything that returns new memory allocates through the hooks; the
// caller frees it with mem_free/vorn_free.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "util/charclass.h"
#include "vorn/vorn.h"

// Copy at most n characters of source, converted; the copy stops after the
// source's NUL has been copied (so with n reached first there is no NUL).
void str_copy_upper(char *dest, const char *source, size_t n);
void str_copy_lower(char *dest, const char *source, size_t n);

// Copies text into dest, cut to size - 1 characters, always NUL-terminated
// (nothing is written for size 0).
void text_copy_bounded(char *dest, size_t size, const char *text);

// Case-sensitive equality; two NULLs are equal, one NULL is not.
bool str_equal_nullsafe(const char *a, const char *b);

// True when the text holds a CR or an LF: put into a request line or a header
// line it would end that line early. NULL holds neither.
bool text_has_line_end(const char *text);

// 0 when a and b are equal, non-zero otherwise; with NULLs, 0 only when both
// are NULL. The time spent depends on the shorter length only, never on
// where the first difference lies: meant for comparing credentials.
int str_compare_constant_time(const char *a, const char *b);

// Two lower-case digits per byte while at least three bytes of output remain
// (so the NUL always fits), then a NUL. Writes nothing when out_size is 0.
void hex_encode_lower(const unsigned char *bytes, size_t num_bytes, char *out, size_t out_size);

// n bytes copied into a new block, or NULL only when memory ran out (a
// zero-byte copy still gets a block).
void *mem_duplicate(const void *source, size_t n);
// The text up to its first NUL or n bytes, whichever is shorter, in a new
// NUL-terminated block, or NULL.
char *str_duplicate_bounded(const char *source, size_t n);
// A NUL-terminated copy of exactly the bytes of `text` (which may hold NULs),
// or NULL when the allocation fails.
char *str_duplicate_view(std::string_view text);
// The parts one after another in a new NUL-terminated block, or NULL.
char *str_join(std::initializer_list<std::string_view> parts);

// A whole number in decimal, for texts built without the formatter.
struct DecimalText {
  explicit DecimalText(long long value);
  std::string_view view() const { return {digits, length}; }
  char digits[24];
  size_t length;
};

// Resizes block; when that fails for a non-zero size the old block is freed
// and NULL returned, so a caller never leaks it on the failure path.
void *mem_realloc_or_free(void *block, size_t size);

// The C library's text for an errno value in buf, cut before a trailing line
// end. NULL only for size 0; never changes errno.
char *system_error_text(int error_number, char *buf, size_t size);
