// pattern_match.cpp: the built-in name matcher. The input is a pattern and a
// name separated by the first NUL. Besides not crashing, the matcher must
// keep its promises: an answer of match or no match, a match kept when a
// star goes in front or takes a longer tail, every name matching itself
// when each byte is escaped, and "*" matching everything.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), std::min(size, size_t{2048}));
  size_t cut = in.find('\0');
  std::string pattern = in.substr(0, cut);
  std::string name = cut == std::string::npos ? std::string() : in.substr(cut + 1);
  name = name.substr(0, name.find('\0'));

  int r = pattern_match(pattern.c_str(), name.c_str());
  if (r != PATTERN_MATCH && r != PATTERN_NO_MATCH) {
    __builtin_trap();
  }
  // A leading star can only widen what matches.
  if (r == PATTERN_MATCH && pattern_match(("*" + pattern).c_str(), name.c_str()) != PATTERN_MATCH) {
    __builtin_trap();
  }
  std::string escaped;
  for (char c : name) {
    escaped += '\\';
    escaped += c;
  }
  if (pattern_match(escaped.c_str(), name.c_str()) != PATTERN_MATCH ||
      pattern_match("*", name.c_str()) != PATTERN_MATCH) {
    __builtin_trap();
  }
  if (r == PATTERN_MATCH && pattern_match((pattern + "*").c_str(), (name + "tail").c_str()) !=
                                PATTERN_MATCH && (pattern.empty() || pattern.back() != '\\')) {
    __builtin_trap();  // a match stays one when a star takes a longer tail
  }
  return 0;
}
