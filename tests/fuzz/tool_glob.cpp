// tool_glob.cpp: fuzzes the URL pattern parser and checks what a parse
// promises: a count of at least one, no URL longer than the pattern, as many
// URLs as counted (when that is few), an output name within its cap, and a
// failure that counts one and points inside the pattern.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), std::min(size, size_t{4096}));
  // The first line is the pattern, the rest an output-name template.
  size_t nl = input.find('\n');
  std::string pattern = input.substr(0, nl);
  std::string name_template = nl == std::string::npos ? "#1" : input.substr(nl + 1);
  pattern.resize(std::strlen(pattern.c_str()));
  name_template.resize(std::strlen(name_template.c_str()));

  char *messages = nullptr;
  size_t messages_len = 0;
  FILE *errors = open_memstream(&messages, &messages_len);
  GlobExpansion *glob = nullptr;
  int64_t count = 0;
  int r = glob_parse(&glob, pattern.c_str(), &count, errors);
  std::fclose(errors);
  if (r != 0) {
    if ((r != 3 && r != 27) || glob || count != 1) {
      __builtin_trap();
    }
    // "... in URL position N:" names a byte of the pattern.
    const char *at = std::strstr(messages, " in URL position ");
    if (at && std::strtoull(at + 17, nullptr, 10) - 1 >= pattern.size()) {
      __builtin_trap();
    }
    std::free(messages);
    return 0;
  }
  std::free(messages);
  if (!glob || count < 1) {
    __builtin_trap();
  }
  int64_t handed = 0;
  for (; handed < 64; ++handed) {
    char *url = nullptr;
    if (glob_advance(&url, glob) != 0) {
      __builtin_trap();
    }
    if (!url) {
      break;
    }
    if (std::strlen(url) > pattern.size()) {
      __builtin_trap();
    }
    char *name = nullptr;
    int nr = glob_output_name(&name, name_template.c_str(), glob);
    if ((nr == 0) != (name != nullptr) || (name && std::strlen(name) >= 10240)) {
      __builtin_trap();
    }
    std::free(name);
    std::free(url);
  }
  if (handed < 64 && handed != count) {
    __builtin_trap();  // the walk ended early or the count is wrong
  }
  glob_free(glob);
  return 0;
}
