// set_cookie.cpp: Set-Cookie values from a peer. Whatever is stored keeps
// the jar's promises (a name, a value, the size limits, no control bytes,
// the prefix rules, a domain that covers the host), and its cookie-file
// line reads back as the same cookie.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/memory.h"
#include "web/cookie.h"

namespace {

bool has_control(const char *s) {
  for (; *s; ++s) {
    auto c = static_cast<unsigned char>(*s);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return true;
    }
  }
  return false;
}

bool same(const char *a, const char *b) { return (!a && !b) || (a && b && !std::strcmp(a, b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  static const char *const kHosts[] = {"www.example.com", "127.0.0.1", "localhost", "a.b"};
  const char *host = kHosts[data[0] & 3];
  bool secure = (data[0] & 4) != 0;
  std::string line(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{6000}));
  CookieJar *jar = cookie_jar_create_or_load(nullptr, nullptr, nullptr, false);
  Cookie *co = cookie_parse_and_add(nullptr, jar, true, false, line.c_str(), host, "/d/p?q",
                                    secure);
  if (co) {
    size_t n = std::strlen(co->name);
    size_t v = std::strlen(co->value);
    if (!n || n >= 4095 || v >= 4095 || n + v > kCookieNameValueMax || has_control(co->name) ||
        has_control(co->value) || std::strchr(co->value, '\t')) {
      __builtin_trap();
    }
    if ((co->secure && !secure) || ((co->prefix & COOKIE_PREFIX_SECURE) && !co->secure) ||
        ((co->prefix & COOKIE_PREFIX_HOST) && (co->tail_match || std::strcmp(co->path, "/")))) {
      __builtin_trap();
    }
    size_t dl = co->domain ? std::strlen(co->domain) : 0;
    size_t hl = std::strlen(host);
    if (!co->domain || dl > hl || strcasecmp(host + hl - dl, co->domain) ||
        (dl < hl && host[hl - dl - 1] != '.')) {
      __builtin_trap();  // only the host or a parent of it
    }
    if (jar->count != 1 || (co->path && !co->match_path)) {
      __builtin_trap();
    }
    // The file line reads back, unless the path would not survive as a
    // field of its own (empty, or one of the flag words).
    bool path_ok = !co->path || (*co->path && std::strcmp(co->path, "TRUE") &&
                                 std::strcmp(co->path, "FALSE"));
    if (path_ok) {
      char *fl = cookie_file_line(co);
      CookieJar *again = cookie_jar_create_or_load(nullptr, nullptr, nullptr, false);
      Cookie *back = cookie_parse_and_add(nullptr, again, false, true, fl, nullptr, nullptr, true);
      if (!back || !same(back->name, co->name) || !same(back->value, co->value) ||
          !same(back->domain, co->domain) || back->tail_match != co->tail_match ||
          back->secure != co->secure || back->expires != co->expires ||
          back->httponly != co->httponly || (co->path && !same(back->path, co->path))) {
        __builtin_trap();
      }
      cookie_jar_destroy(again);
      mem_free(fl);
    }
  } else if (jar->count != 0) {
    __builtin_trap();
  }
  cookie_jar_destroy(jar);
  return 0;
}
