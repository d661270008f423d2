// pattern.cpp: the built-in name matcher. One pass over the name with the
// position after the last "*" kept for backtracking: a later mismatch lets
// that star take one more byte, so no pattern makes it exponential.
#include "util/pattern.h"

#include <cstddef>
#include <string_view>

#include "util/charclass.h"

namespace {

constexpr size_t kClassNameMax = 6;  // "xdigit"

bool is_graph(char c) { return c > 0x20 && c < 0x7f; }

bool class_has(std::string_view name, unsigned char byte) {
  struct Class {
    const char *name;
    bool (*test)(char);
  };
  static constexpr Class kClasses[] = {
      {"alnum", char_is_alnum},
      {"alpha", char_is_alpha},
      {"blank", char_is_blank},
      {"cntrl", char_is_cntrl},
      {"digit", char_is_digit},
      {"graph", is_graph},
      {"lower", char_is_lower},
      {"print", [](char c) { return c == ' ' || is_graph(c); }},
      {"punct", [](char c) { return is_graph(c) && !char_is_alnum(c); }},
      {"space", char_is_space},
      {"upper", char_is_upper},
      {"xdigit", char_is_xdigit},
  };
  for (const Class &k : kClasses) {
    if (name == k.name) {
      return k.test(static_cast<char>(byte));
    }
  }
  return false;
}

// Matches c against the set that starts after the "[" at *p. On a complete
// set *p moves past its "]" and the answer is whether c is in it; a set
// without its "]" leaves *p alone and answers -1 (the "[" is a plain byte).
int match_set(const char **p, unsigned char c) {
  const char *s = *p;
  bool negate = false;
  if (*s == '!' || *s == '^') {
    negate = true;
    ++s;
  }
  bool found = false;
  bool first = true;
  for (;;) {
    if (*s == '\0') {
      return -1;
    }
    if (*s == ']' && !first) {
      ++s;
      break;
    }
    first = false;
    if (s[0] == '[' && s[1] == ':') {
      // Class names are short: look no further than the longest one.
      const char *end = nullptr;
      for (const char *q = s + 2; *q && q < s + 2 + kClassNameMax + 1; ++q) {
        if (q[0] == ':' && q[1] == ']') {
          end = q;
          break;
        }
      }
      if (end) {
        if (class_has(std::string_view(s + 2, static_cast<size_t>(end - (s + 2))), c)) {
          found = true;
        }
        s = end + 2;
        continue;
      }
    }
    unsigned char lo = static_cast<unsigned char>(*s);
    if (lo == '\\' && s[1] != '\0') {
      ++s;
      lo = static_cast<unsigned char>(*s);
    }
    ++s;
    unsigned char hi = lo;
    if (s[0] == '-' && s[1] != ']' && s[1] != '\0') {
      ++s;
      hi = static_cast<unsigned char>(*s);
      if (hi == '\\' && s[1] != '\0') {
        ++s;
        hi = static_cast<unsigned char>(*s);
      }
      ++s;
    }
    if (c >= lo && c <= hi) {
      found = true;
    }
  }
  *p = s;
  return found != negate ? 1 : 0;
}

}  // namespace

int pattern_match(const char *pattern, const char *name) {
  if (!pattern || !name) {
    return PATTERN_FAIL;
  }
  const char *p = pattern;
  const char *n = name;
  const char *star_p = nullptr;  // pattern just after the last "*"
  const char *star_n = nullptr;  // where that star's run ends so far
  for (;;) {
    if (*p == '*') {
      while (*p == '*') {
        ++p;
      }
      star_p = p;
      star_n = n;
      continue;
    }
    if (*n == '\0') {
      if (*p == '\0') {
        return PATTERN_MATCH;
      }
      return PATTERN_NO_MATCH;  // pattern left over, and stars cannot shrink the name
    }
    const unsigned char c = static_cast<unsigned char>(*n);
    bool step = false;
    const char *next = p;
    if (*p == '?') {
      step = true;
      ++next;
    } else if (*p == '[') {
      ++next;
      int r = match_set(&next, c);
      if (r < 0) {
        next = p + 1;
        step = c == '[';
      } else {
        step = r == 1;
      }
    } else if (*p == '\\') {
      // A lone "\" at the end escapes nothing and matches nothing.
      step = p[1] != '\0' && static_cast<unsigned char>(p[1]) == c;
      next = p + 2;
    } else if (*p != '\0') {
      step = static_cast<unsigned char>(*p) == c;
      ++next;
    }
    if (step) {
      p = next;
      ++n;
      continue;
    }
    if (!star_p) {
      return PATTERN_NO_MATCH;
    }
    // Let the last star take one more byte and try again from there.
    p = star_p;
    n = ++star_n;
  }
}
