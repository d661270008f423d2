// rtsp_header.cpp: the values an RTSP client takes from a server's Transport
// and Session headers. Interleaved channels lie in 0..255 and come from an
// "interleaved=" the value holds; the session ID, which goes back in every
// later request, lies inside the value and holds no white space, ';' or
// line break.
#include <cstdint>
#include <cstring>
#include <string>

#include "protocols/rtsp.h"
#include "vorn/vorn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size < 4096 ? size : 4096);
  const char *v = value.c_str();
  const size_t len = std::strlen(v);
  unsigned start = 999;
  unsigned end = 999;
  if (rtsp_transport_channels(v, &start, &end)) {
    bool named = false;
    for (size_t i = 0; i + 12 <= len && !named; ++i) {
      named = vorn_strcase_equal_n(v + i, "interleaved=", 12);
    }
    if (start > 255 || end > 255 || !named) {
      __builtin_trap();
    }
  }
  size_t id_len = 0;
  const char *id = rtsp_session_id(v, &id_len);
  if (id < v || id + id_len > v + len) {
    __builtin_trap();
  }
  for (size_t i = 0; i < id_len; ++i) {
    if (std::strchr(" \t\r\n\v\f;", id[i])) {
      __builtin_trap();
    }
  }
  return 0;
}
