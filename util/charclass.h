// charclass.h: locale-free ASCII character classes, case maps and hex digit
// values, the one set the library and the tool share. Header-only and free
// of the library's own functions, so the tool (which links only the public
// interface) may include it. Bytes from 0x80 up belong to no class.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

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

constexpr char char_to_upper(char c) {
  return static_cast<char>(kUpperMap[static_cast<unsigned char>(c)]);
}
constexpr char char_to_lower(char c) {
  return static_cast<char>(kLowerMap[static_cast<unsigned char>(c)]);
}

constexpr bool char_is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool char_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool char_is_alnum(char c) { return char_is_alpha(c) || char_is_digit(c); }
constexpr bool char_is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool char_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
// The C0 controls and DEL.
constexpr bool char_is_cntrl(char c) {
  return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
}
// Space and tab: what separates words on one line.
constexpr bool char_is_blank(char c) { return c == ' ' || c == '\t'; }
// Space, tab, LF, VT, FF and CR: the C locale's white space.
constexpr bool char_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The characters of an HTTP token (a method, a header name): letters,
// digits and "!#$%&'*+-.^_`|~".
constexpr bool char_is_token(char c) {
  if (char_is_alnum(c)) {
    return true;
  }
  for (char t : std::string_view("!#$%&'*+-.^_`|~")) {
    if (c == t) {
      return true;
    }
  }
  return false;
}
// A whole text of token characters, at least one (an HTTP method).
constexpr bool text_is_token(const char *text) {
  if (!*text) {
    return false;
  }
  for (const char *p = text; *p; ++p) {
    if (!char_is_token(*p)) {
      return false;
    }
  }
  return true;
}
// Letters, digits and "-._~": what a URL never needs to escape.
constexpr bool char_is_url_unreserved(char c) {
  return char_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// 0 to 15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}
constexpr bool char_is_xdigit(char c) { return hex_digit_value(c) >= 0; }

// Equal without regard to ASCII case: the same length, and every byte the
// same once folded (NUL bytes included).
constexpr bool text_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (char_to_lower(a[i]) != char_to_lower(b[i])) {
      return false;
    }
  }
  return true;
}
constexpr bool text_starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text_equal_nocase(text.substr(0, prefix.size()), prefix);
}

// The first character of text that is not a space or TAB.
inline const char *text_skip_blanks(const char *text) {
  while (char_is_blank(*text)) {
    ++text;
  }
  return text;
}
inline char *text_skip_blanks(char *text) {
  while (char_is_blank(*text)) {
    ++text;
  }
  return text;
}
