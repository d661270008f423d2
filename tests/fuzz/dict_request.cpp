// dict_request.cpp: the DICT request built from a decoded URL path. The
// path holds no control bytes (decoding refuses them), so whatever it says
// the request is exactly the CLIENT line, one command line and QUIT; an
// escaped word keeps every byte of the word.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocols/dict.h"
#include "util/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path(reinterpret_cast<const char *>(data), std::min(size, size_t{4096}));
  std::replace_if(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '_');
  char *request = nullptr;
  if (dict_build_request(path.c_str(), &request) != VORNE_OK) {
    return 0;  // only a word too long to escape
  }
  std::string r(request);
  mem_free(request);
  size_t line_ends = 0;
  for (size_t at = r.find("\r\n"); at != std::string::npos; at = r.find("\r\n", at + 2)) {
    ++line_ends;
  }
  if (line_ends != 3 || r.rfind("CLIENT libvorn 8.5.0\r\n", 0) != 0 ||
      r.size() < 8 || r.compare(r.size() - 8, 8, "\r\nQUIT\r\n") != 0 ||
      r.find('\r') != r.find("\r\n")) {
    __builtin_trap();
  }
  char *escaped = dict_word_escape(path.c_str());
  if (escaped) {
    std::string e(escaped);
    mem_free(escaped);
    std::string unescaped;
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i] == '\\') {
        ++i;
        if (i == e.size()) {
          __builtin_trap();  // a backslash is always followed by its byte
        }
      }
      unescaped.push_back(e[i]);
    }
    if (unescaped != path) {
      __builtin_trap();
    }
  }
  return 0;
}
