// cookie_file_line.cpp: lines of a cookie file. A stored cookie has all
// seven fields, and writing it gives a line that reads back the same.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/memory.h"
#include "web/cookie.h"

namespace {
bool same(const char *a, const char *b) { return (!a && !b) || (a && b && !std::strcmp(a, b)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line(reinterpret_cast<const char *>(data), std::min(size, size_t{6000}));
  CookieJar *jar = cookie_jar_create_or_load(nullptr, nullptr, nullptr, false);
  jar->active = false;  // as while a file is read
  Cookie *co = cookie_parse_and_add(nullptr, jar, false, true, line.c_str(), nullptr, nullptr,
                                    true);
  if (co) {
    if (!co->name || !co->value || !co->domain || !co->path || !co->match_path || co->live ||
        co->expires < 0 || jar->count != 1) {
      __builtin_trap();
    }
    // A domain beginning with '#' would read back as a comment, one still
    // beginning with '.' would lose it.
    if (*co->domain && *co->domain != '#' && *co->domain != '.' && *co->name) {
      char *fl = cookie_file_line(co);
      CookieJar *again = cookie_jar_create_or_load(nullptr, nullptr, nullptr, false);
      Cookie *back = cookie_parse_and_add(nullptr, again, false, true, fl, nullptr, nullptr, true);
      if (!back || !same(back->name, co->name) || !same(back->value, co->value) ||
          !same(back->domain, co->domain) || !same(back->path, co->path) ||
          back->tail_match != co->tail_match || back->secure != co->secure ||
          back->expires != co->expires || back->httponly != co->httponly) {
        __builtin_trap();
      }
      cookie_jar_destroy(again);
      mem_free(fl);
    }
  }
  cookie_jar_destroy(jar);
  return 0;
}
