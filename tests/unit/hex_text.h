// hex_text.h: bytes as lower-case hex text, for comparing digests and keys.
#pragma once

#include <cstddef>
#include <string>

namespace hex_text {

inline std::string hex(const unsigned char *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace hex_text
