// tool_disposition_name.cpp: fuzzes the file name taken from a
// Content-disposition header line and checks what the tool relies on before
// it creates the file: a name, when there is one, is a single non-empty path
// element of at most 255 bytes, never "." or "..", without separators,
// control bytes or the characters no file name may hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/callbacks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line = "Content-disposition: ";
  line.append(reinterpret_cast<const char *>(data), std::min(size, size_t{2048}));
  char *name = content_disposition_file_name(line.data(), line.size());
  if (!name) {
    return 0;
  }
  size_t len = std::strlen(name);
  bool bad = len == 0 || len > 255 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || std::strchr("/\\:|<>\"?*", c)) {
      bad = true;
    }
  }
  std::free(name);
  if (bad) {
    __builtin_trap();  // a name that could leave its directory or upset the file system
  }
  return 0;
}
