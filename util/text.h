// text.h: locale-free ASCII case handling, comparisons, hexadecimal text,
// memory duplication and error texts. Everything that returns new memory
// allocates through the hooks; the caller frees it with mem_free/vorn_free.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "vorn/vorn.h"

constexpr std::array<unsigned char, 256> text_make_case_map(char from, char to) {
  std::array<unsigned char, 256> map{};
  for (int i = 0; i < 256; ++i) {
    map[i] = static_cast<unsigned char>(i);
  }
  for (int i = 0; i < 26; ++i) {
    map[static_cast<unsigned char>(from + i)] = static_cast<unsigned char>(to + i);
  }
  return map;
}

// 'a'-'z' to 'A'-'Z' and back; every other byte, 0x80 and up included, maps
// to itself. Never depends on the C library's locale.
inline constexpr std::array<unsigned char, 256> kUpperMap = text_make_case_map('a', 'A');
inline constexpr std::array<unsigned char, 256> kLowerMap = text_make_case_map('A', 'a');

inline char char_to_upper(char c) {
  return static_cast<char>(kUpperMap[static_cast<unsigned char>(c)]);
}
inline char char_to_lower(char c) {
  return static_cast<char>(kLowerMap[static_cast<unsigned char>(c)]);
}
inline bool char_is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool char_is_blank(char c) { return c == ' ' || c == '\t'; }
// The first character of text that is not a space or TAB.
inline const char *text_skip_blanks(const char *text) {
  while (char_is_blank(*text)) {
    ++text;
  }
  return text;
}

// Copy at most n characters of source, converted; the copy stops after the
// source's NUL has been copied (so with n reached first there is no NUL).
void str_copy_upper(char *dest, const char *source, size_t n);
void str_copy_lower(char *dest, const char *source, size_t n);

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

// n bytes copied into a new block, or NULL.
void *mem_duplicate(const void *source, size_t n);
// The text up to its first NUL or n bytes, whichever is shorter, in a new
// NUL-terminated block, or NULL.
char *str_duplicate_bounded(const char *source, size_t n);
// A NUL-terminated copy of exactly the bytes of `text` (which may hold NULs),
// or NULL when the allocation fails.
char *str_duplicate_view(std::string_view text);
// Resizes block; when that fails for a non-zero size the old block is freed
// and NULL returned, so a caller never leaks it on the failure path.
void *mem_realloc_or_free(void *block, size_t size);

// The C library's text for an errno value in buf, cut before a trailing line
// end. NULL only for size 0; never changes errno.
char *system_error_text(int error_number, char *buf, size_t size);
