// percent_decode.cpp: fuzzes percent decoding under every policy and checks
// what a decode promises: bounded length, a NUL after the bytes, no byte the
// policy refuses, and that escaping the result decodes back to it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/escape.h"
#include "vorn/vorn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A NUL-terminated copy: length 0 would mean strlen.
  std::string in(reinterpret_cast<const char *>(data), std::min(size, size_t{4096}));
  if (in.empty()) {
    return 0;
  }
  char *all = nullptr;
  size_t all_len = 0;
  if (percent_decode(in.c_str(), in.size(), &all, &all_len, UNESCAPE_ALLOW_ALL) != VORNE_OK ||
      all_len > in.size() || all_len < (in.size() + 2) / 3 || all[all_len] != '\0') {
    __builtin_trap();  // allowing everything cannot fail, and each byte eats 1 or 3
  }
  bool has_nul = std::memchr(all, 0, all_len) != nullptr;
  bool has_control =
      std::any_of(all, all + all_len, [](char c) { return static_cast<unsigned char>(c) < 0x20; });

  const struct {
    UnescapePolicy policy;
    bool refused;
  } kPolicies[] = {{UNESCAPE_REJECT_CONTROL, has_control}, {UNESCAPE_REJECT_NUL, has_nul}};
  for (const auto &p : kPolicies) {
    char *out = reinterpret_cast<char *>(0x1);
    size_t out_len = 0;
    VornCode rc = percent_decode(in.c_str(), in.size(), &out, &out_len, p.policy);
    if (p.refused) {
      if (rc != VORNE_BAD_URL || out != nullptr) {
        __builtin_trap();  // a refused byte got through
      }
      continue;
    }
    if (rc != VORNE_OK || out_len != all_len || std::memcmp(out, all, all_len) != 0) {
      __builtin_trap();  // policies only refuse, they never decode differently
    }
    vorn_free(out);
  }

  if (all_len > 0) {
    char *escaped = vorn_escape_text(all, static_cast<int>(all_len));
    int again_len = -1;
    char *again = escaped ? vorn_unescape(nullptr, escaped, 0, &again_len) : nullptr;
    if (!again || static_cast<size_t>(again_len) != all_len ||
        std::memcmp(again, all, all_len) != 0) {
      __builtin_trap();  // escaping and decoding must round-trip
    }
    vorn_free(again);
    vorn_free(escaped);
  }
  vorn_free(all);
  return 0;
}
