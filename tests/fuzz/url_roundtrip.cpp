// url_roundtrip.cpp: parses a URL, rebuilds it and parses the rebuilt text
// again, which must give the same parts; a reference after the first line
// break is resolved against the parsed URL and must round-trip as well.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "vorn/vorn.h"

namespace {

const unsigned kFlagSets[] = {
    0,
    VORNU_GUESS_SCHEME,
    VORNU_DEFAULT_SCHEME,
    VORNU_NON_SUPPORT_SCHEME,
    VORNU_PATH_AS_IS | VORNU_NON_SUPPORT_SCHEME,
    VORNU_ALLOW_SPACE | VORNU_GUESS_SCHEME,
    VORNU_ALLOW_SPACE | VORNU_URLENCODE | VORNU_NON_SUPPORT_SCHEME,
    VORNU_NO_AUTHORITY | VORNU_NON_SUPPORT_SCHEME,
};

const VornUPart kParts[] = {VORNUPART_SCHEME, VORNUPART_USER,  VORNUPART_PASSWORD,
                            VORNUPART_OPTIONS, VORNUPART_HOST, VORNUPART_ZONEID,
                            VORNUPART_PORT,   VORNUPART_PATH,  VORNUPART_QUERY,
                            VORNUPART_FRAGMENT};

std::string part_of(const UrlHandle *u, VornUPart part) {
  char *text = nullptr;
  VornUcode rc = vorn_url_get(u, part, &text, 0);
  std::string out(1, rc == VORNUE_OK ? '=' : '#');
  out.append(rc == VORNUE_OK ? text : std::to_string(rc).c_str());
  if ((rc == VORNUE_OK) != (text != nullptr)) {
    __builtin_trap();  // a text only with success
  }
  vorn_free(text);
  return out;
}

bool is_file(const UrlHandle *u) { return part_of(u, VORNUPART_SCHEME) == "=file"; }

void check_round_trip(const UrlHandle *u, unsigned flags) {
  char *rebuilt = nullptr;
  if (vorn_url_get(u, VORNUPART_URL, &rebuilt, 0) != VORNUE_OK) {
    __builtin_trap();  // every parsed URL can be written out
  }
  for (const char *p = rebuilt; *p; ++p) {
    if (*p == '\r' || *p == '\n') {
      __builtin_trap();  // no line break ever comes out of a URL
    }
  }
  UrlHandle *again = vorn_url_new();
  // The scheme may have been guessed without a handler behind it.
  if (!again || vorn_url_set(again, VORNUPART_URL, rebuilt, flags | VORNU_NON_SUPPORT_SCHEME) !=
                    VORNUE_OK) {
    __builtin_trap();  // the rebuilt URL parses again
  }
  bool file = is_file(u);
  for (VornUPart part : kParts) {
    if (file && part == VORNUPART_QUERY) {
      continue;  // a file URL is written without its query
    }
    if (part_of(u, part) != part_of(again, part)) {
      __builtin_trap();  // ... to the same parts
    }
  }
  char *twice = nullptr;
  if (vorn_url_get(again, VORNUPART_URL, &twice, 0) != VORNUE_OK ||
      std::strcmp(twice, rebuilt) != 0) {
    __builtin_trap();  // rebuilding is stable
  }
  vorn_free(twice);
  vorn_free(rebuilt);
  vorn_url_free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  unsigned flags = kFlagSets[data[0] % (sizeof(kFlagSets) / sizeof(kFlagSets[0]))];
  std::string in(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{4096}));
  in = in.substr(0, in.find('\0'));
  size_t nl = in.find('\n');
  std::string base = in.substr(0, nl);
  std::string ref = nl == std::string::npos ? "" : in.substr(nl + 1);

  UrlHandle *u = vorn_url_new();
  if (!u) {
    return 0;
  }
  if (vorn_url_set(u, VORNUPART_URL, base.c_str(), flags) == VORNUE_OK) {
    check_round_trip(u, flags);
    if (!ref.empty()) {
      char *before = nullptr;
      vorn_url_get(u, VORNUPART_URL, &before, 0);
      if (vorn_url_set(u, VORNUPART_URL, ref.c_str(), flags) == VORNUE_OK) {
        check_round_trip(u, flags);
      } else {
        char *after = nullptr;
        vorn_url_get(u, VORNUPART_URL, &after, 0);
        if (!before || !after || std::strcmp(before, after) != 0) {
          __builtin_trap();  // a failed set leaves the handle as it was
        }
        vorn_free(after);
      }
      vorn_free(before);
    }
  } else {
    UrlHandle *empty = vorn_url_new();
    for (VornUPart part : kParts) {
      if (empty && part_of(u, part) != part_of(empty, part)) {
        __builtin_trap();  // a failed parse stores nothing
      }
    }
    vorn_url_free(empty);
  }
  vorn_url_free(u);
  return 0;
}
