// gopher_selector.cpp: the selector taken from a gopher:// URL's path and
// query. Whatever they hold, an accepted selector never holds a NUL, CR or
// LF (it must stay one line) and is no longer than the encoded text.
//
// Input: the path, then optionally a 0xff byte and the query.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocols/gopher.h"
#include "util/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), std::min(size, size_t{4096}));
  in.erase(std::remove(in.begin(), in.end(), '\0'), in.end());  // C texts
  size_t split = in.find('\xff');
  std::string path = in.substr(0, split);
  std::string query = split == std::string::npos ? "" : in.substr(split + 1);
  char *out = nullptr;
  size_t len = 0;
  VornCode rc = gopher_selector(path.c_str(), split == std::string::npos ? nullptr : query.c_str(),
                                &out, &len);
  if (rc != VORNE_OK) {
    if (out || (rc != VORNE_BAD_URL && rc != VORNE_OUT_OF_MEMORY)) {
      __builtin_trap();
    }
    return 0;
  }
  if (!out || std::strlen(out) != len || std::memchr(out, '\r', len) ||
      std::memchr(out, '\n', len) || len > path.size() + query.size() + 1) {
    __builtin_trap();
  }
  mem_free(out);
  return 0;
}
