// glob.cpp: parsing URL patterns and stepping through their URLs.
#include "tool/glob.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tool/filenames.h"
#include "tool/toolbuf.h"
#include "util/charclass.h"
#include "vorn/vorn.h"

namespace {

constexpr int kBadPattern = 3;    // VORNE_URL_MALFORMAT
constexpr int kNameTooLong = 23;  // VORNE_WRITE_ERROR
constexpr int kNoMemory = 27;     // VORNE_OUT_OF_MEMORY

// A bracket whose ']' lies further away than this is never taken as text.
constexpr size_t kBracketTextMax = 127;
constexpr size_t kOutputNameCap = 10240;

struct Parser {
  GlobExpansion *glob;
  const char *url;
  size_t len;
  size_t pos;  // the next byte to read
  int next_glob_number;
  int64_t count;
};

int fail(Parser *p, const char *text, size_t position, int code = kBadPattern) {
  p->glob->error = text;
  p->glob->error_position = position;
  return code;
}

GlobSegment *segment_add(Parser *p) {
  GlobSegment *seg = &p->glob->segments[p->glob->num_segments++];
  *seg = GlobSegment{};
  return seg;
}

// Appends a copy of the buffer's text (empty when nothing was appended) to
// the list's elements.
bool element_push(GlobSegment *seg, ToolBuffer *text) {
  char *copy = text->data ? toolbuf_take(text) : strdup("");
  if (!copy) {
    return false;
  }
  auto *grown = static_cast<char **>(
      std::realloc(seg->elements, sizeof(char *) * static_cast<size_t>(seg->num_elements + 1)));
  if (!grown) {
    std::free(copy);
    return false;
  }
  seg->elements = grown;
  seg->elements[seg->num_elements++] = copy;
  return true;
}

// A '[' at `at` that the URL API accepts as the start of a URL when handed
// the bracketed text (an IPv6 address), or "[]": *end is set to its ']'.
bool bracket_is_text(const Parser *p, size_t at, size_t *end) {
  const char *close = static_cast<const char *>(
      std::memchr(p->url + at, ']', std::min(p->len - at, kBracketTextMax)));
  if (!close) {
    return false;
  }
  size_t e = static_cast<size_t>(close - p->url);
  if (e == at + 1) {
    *end = e;
    return true;
  }
  char inner[kBracketTextMax + 1];
  std::memcpy(inner, p->url + at, e - at + 1);
  inner[e - at + 1] = '\0';
  UrlHandle *u = vorn_url_new();
  if (!u) {
    return false;
  }
  bool ok = vorn_url_set(u, VORNUPART_URL, inner, VORNU_GUESS_SCHEME) == VORNUE_OK;
  vorn_url_free(u);
  if (ok) {
    *end = e;
  }
  return ok;
}

// Plain text up to the next glob. An empty piece makes no segment.
int text_piece(Parser *p) {
  ToolBuffer text;
  toolbuf_init(&text, p->len + 1);
  while (p->pos < p->len) {
    char c = p->url[p->pos];
    if (c == '{') {
      break;
    }
    size_t end = 0;
    if (c == '[') {
      if (!bracket_is_text(p, p->pos, &end)) {
        break;
      }
      if (!toolbuf_append(&text, p->url + p->pos, end - p->pos + 1)) {
        return fail(p, "out of memory", 0, kNoMemory);
      }
      p->pos = end + 1;
      continue;
    }
    if (c == '}' || c == ']') {
      toolbuf_reset(&text);
      return fail(p, "unmatched close brace/bracket", p->pos + 1);
    }
    if (c == '\\' && p->pos + 1 < p->len && std::strchr("{}[]", p->url[p->pos + 1])) {
      ++p->pos;
      c = p->url[p->pos];
    }
    if (!toolbuf_append(&text, &c, 1)) {
      return fail(p, "out of memory", 0, kNoMemory);
    }
    ++p->pos;
  }
  if (text.len == 0) {
    toolbuf_reset(&text);
    return 0;
  }
  GlobSegment *seg = segment_add(p);
  seg->kind = GLOB_LIST;
  seg->glob_number = -1;
  bool ok = element_push(seg, &text);
  toolbuf_reset(&text);
  return ok ? 0 : fail(p, "out of memory", 0, kNoMemory);
}

// '{' ... '}': alternatives separated by ','.
int list_glob(Parser *p) {
  size_t open = p->pos + 1;
  ++p->pos;
  GlobSegment *seg = segment_add(p);
  seg->kind = GLOB_LIST;
  seg->glob_number = p->next_glob_number++;
  ToolBuffer text;
  toolbuf_init(&text, p->len + 1);
  for (;;) {
    if (p->pos >= p->len) {
      toolbuf_reset(&text);
      return fail(p, "unmatched brace", open);
    }
    char c = p->url[p->pos];
    if (c == '\\' && p->pos + 1 < p->len) {
      c = p->url[++p->pos];
    } else if (c == '[' || c == '{') {
      toolbuf_reset(&text);
      return fail(p, "nested brace", p->pos + 1);
    } else if (c == ']') {
      toolbuf_reset(&text);
      return fail(p, "unexpected close bracket", p->pos + 1);
    } else if (c == ',' || c == '}') {
      if (c == '}' && seg->num_elements == 0 && text.len == 0) {
        return fail(p, "empty string within braces", p->pos + 1);
      }
      bool pushed = element_push(seg, &text);
      toolbuf_reset(&text);
      if (!pushed) {
        return fail(p, "out of memory", 0, kNoMemory);
      }
      ++p->pos;
      if (c == '}') {
        break;
      }
      continue;
    }
    if (!toolbuf_append(&text, &c, 1)) {
      return fail(p, "out of memory", 0, kNoMemory);
    }
    ++p->pos;
  }
  if (glob_count_multiply(&p->count, seg->num_elements) != 0) {
    return fail(p, "range overflow", open);
  }
  return 0;
}

// Decimal digits at *at, at most 32 bits. Moves *at past them.
bool number_take(const Parser *p, size_t *at, uint64_t *out, size_t *num_digits) {
  size_t i = *at;
  uint64_t v = 0;
  while (i < p->len && char_is_digit(p->url[i])) {
    v = v * 10 + static_cast<uint64_t>(p->url[i] - '0');
    if (v > 0xffffffffu) {
      return false;  // the range limit is 32 bits whatever `long` is here
    }
    ++i;
  }
  if (i == *at) {
    return false;
  }
  *num_digits = i - *at;
  *at = i;
  *out = v;
  return true;
}

// An optional ":step" and the closing ']'. *at ends after the ']'.
bool range_end(const Parser *p, size_t *at, uint64_t *step) {
  size_t i = *at;
  *step = 1;
  if (i < p->len && p->url[i] == ':') {
    ++i;
    size_t digits = 0;
    if (!number_take(p, &i, step, &digits)) {
      return false;
    }
  }
  if (i >= p->len || p->url[i] != ']') {
    return false;
  }
  *at = i + 1;
  return true;
}

// '[' ... ']': a letter or a number range.
int range_glob(Parser *p) {
  size_t open = p->pos + 1;
  size_t i = p->pos + 1;
  char first_byte = i < p->len ? p->url[i] : '\0';
  GlobSegment *seg = segment_add(p);
  seg->glob_number = p->next_glob_number++;
  int64_t steps = 0;
  if (char_is_alpha(first_byte)) {
    seg->kind = GLOB_LETTERS;
    uint64_t step = 0;
    bool ok = i + 2 < p->len && p->url[i + 1] == '-' && char_is_alpha(p->url[i + 2]);
    if (ok) {
      i += 3;
      ok = range_end(p, &i, &step);
    }
    unsigned char a = static_cast<unsigned char>(first_byte);
    unsigned char b = ok ? static_cast<unsigned char>(p->url[p->pos + 3]) : 0;
    ok = ok && step > 0 &&
         ((a == b && step == 1) || (a < b && b - a <= 25 && static_cast<uint64_t>(b - a) >= step));
    if (!ok) {
      return fail(p, "bad range", open);
    }
    seg->letter_first = seg->letter_current = a;
    seg->letter_last = b;
    seg->letter_step = static_cast<int>(step);
    steps = (b - a) / seg->letter_step + 1;
  } else if (char_is_digit(first_byte)) {
    seg->kind = GLOB_NUMBERS;
    uint64_t first = 0, last = 0, step = 0;
    size_t digits = 0, last_digits = 0;
    bool ok = number_take(p, &i, &first, &digits) && i < p->len && p->url[i] == '-';
    if (ok) {
      ++i;
      while (i < p->len && char_is_blank(p->url[i])) {
        ++i;
      }
      ok = number_take(p, &i, &last, &last_digits) && range_end(p, &i, &step);
    }
    ok = ok && step != 0 && ((first == last && step == 1) || (first < last && last - first >= step));
    if (!ok) {
      return fail(p, "bad range", open);
    }
    seg->number_first = seg->number_current = static_cast<int64_t>(first);
    seg->number_last = static_cast<int64_t>(last);
    seg->number_step = static_cast<int64_t>(step);
    seg->padding = first_byte == '0' ? static_cast<int>(digits) : 0;
    steps = static_cast<int64_t>((last - first) / step + 1);
  } else {
    return fail(p, "bad range specification", open);
  }
  p->pos = i;
  if (glob_count_multiply(&p->count, steps) != 0) {
    return fail(p, "range overflow", open);
  }
  return 0;
}

int parse(Parser *p) {
  while (p->pos < p->len) {
    size_t start = p->pos;
    int before = p->glob->num_segments;
    char c = p->url[p->pos];
    size_t bracket_end = 0;
    int r = 0;
    if (c == '{') {
      r = list_glob(p);
    } else if (c == '[' && !bracket_is_text(p, p->pos, &bracket_end)) {
      r = range_glob(p);
    } else {
      r = text_piece(p);
    }
    if (r != 0) {
      return r;
    }
    if (p->glob->num_segments >= kGlobMaxSegments) {
      return fail(p, "too many globs", start + 1);
    }
    if (p->glob->num_segments == before && p->pos == start) {
      break;  // nothing consumed; cannot happen, but never loop on it
    }
  }
  return 0;
}

// The current value of a segment, formatted into `out` (at least 24 bytes).
const char *segment_value(const GlobSegment *seg, char *out, size_t out_size) {
  switch (seg->kind) {
    case GLOB_LIST:
      return seg->elements[seg->current_element];
    case GLOB_LETTERS:
      out[0] = static_cast<char>(seg->letter_current);
      out[1] = '\0';
      return out;
    case GLOB_NUMBERS:
      std::snprintf(out, out_size, "%0*lld", seg->padding,
                    static_cast<long long>(seg->number_current));
      return out;
  }
  return "";
}

// Moves the segment to its next value; true when it wrapped around.
bool segment_step(GlobSegment *seg) {
  switch (seg->kind) {
    case GLOB_LIST:
      if (++seg->current_element >= seg->num_elements) {
        seg->current_element = 0;
        return true;
      }
      return false;
    case GLOB_LETTERS: {
      int next = seg->letter_current + seg->letter_step;
      if (next > seg->letter_last) {
        seg->letter_current = seg->letter_first;
        return true;
      }
      seg->letter_current = static_cast<unsigned char>(next);
      return false;
    }
    case GLOB_NUMBERS:
      seg->number_current += seg->number_step;
      if (seg->number_current > seg->number_last) {
        seg->number_current = seg->number_first;
        return true;
      }
      return false;
  }
  return true;
}

}  // namespace

int glob_count_multiply(int64_t *count, int64_t factor) {
  if (*count < 0 || factor < 0) {
    return 1;
  }
  if (factor != 0 && *count > INT64_MAX / factor) {
    return 1;
  }
  *count *= factor;
  return 0;
}

int glob_parse(GlobExpansion **out, const char *pattern, int64_t *count, FILE *error_stream) {
  *out = nullptr;
  *count = 1;
  auto *glob = static_cast<GlobExpansion *>(std::calloc(1, sizeof(GlobExpansion)));
  size_t len = std::strlen(pattern);
  char *buffer = glob ? static_cast<char *>(std::malloc(len + 1)) : nullptr;
  if (!buffer) {
    std::free(glob);
    if (error_stream) {
      std::fprintf(error_stream, "vorn: (%d) %s\n", kNoMemory, "out of memory");
    }
    return kNoMemory;
  }
  glob->buffer = buffer;
  glob->url_len = len;
  Parser p{glob, pattern, len, 0, 0, 1};
  int r = parse(&p);
  if (r != 0) {
    if (error_stream && glob->error) {
      if (glob->error_position) {
        std::fprintf(error_stream, "vorn: (%d) %s in URL position %zu:\n%s\n%*s^\n", r,
                     glob->error, glob->error_position, pattern,
                     static_cast<int>(glob->error_position - 1), "");
      } else {
        std::fprintf(error_stream, "vorn: (%d) %s\n", r, glob->error);
      }
    }
    glob_free(glob);
    return r;
  }
  *count = p.count;
  *out = glob;
  return 0;
}

int glob_advance(char **out, GlobExpansion *glob) {
  *out = nullptr;
  if (glob->started) {
    bool carry = true;
    for (int i = glob->num_segments - 1; i >= 0 && carry; --i) {
      carry = segment_step(&glob->segments[i]);
    }
    if (carry) {
      return 0;  // every combination was handed out
    }
  }
  glob->started = true;
  size_t used = 0;
  size_t room = glob->url_len + 1;
  for (int i = 0; i < glob->num_segments; ++i) {
    char number[32];
    const char *value = segment_value(&glob->segments[i], number, sizeof number);
    size_t n = std::strlen(value);
    // No value is longer than the pattern text it came from.
    if (n >= room - used) {
      return kNoMemory;
    }
    std::memcpy(glob->buffer + used, value, n);
    used += n;
  }
  glob->buffer[used] = '\0';
  *out = strdup(glob->buffer);
  return *out ? 0 : kNoMemory;
}

int glob_output_name(char **out, const char *name_template, GlobExpansion *glob) {
  *out = nullptr;
  ToolBuffer buf;
  toolbuf_init(&buf, kOutputNameCap);
  size_t wanted = 0;  // the length the name grows to, whether it fits or not
  auto append = [&](const char *bytes, size_t n) {
    wanted += n;
    return toolbuf_append(&buf, bytes, n);
  };
  bool ok = append("", 0);
  for (const char *p = name_template; ok && *p;) {
    if (*p == '#' && char_is_digit(p[1])) {
      const char *digits = p + 1;
      const char *end = digits;
      uint64_t n = 0;
      while (char_is_digit(*end)) {
        n = n < 1000000 ? n * 10 + static_cast<uint64_t>(*end - '0') : n;
        ++end;
      }
      const GlobSegment *seg = nullptr;
      for (int i = 0; n >= 1 && i < glob->num_segments; ++i) {
        if (static_cast<uint64_t>(glob->segments[i].glob_number) + 1 == n &&
            glob->segments[i].glob_number >= 0) {
          seg = &glob->segments[i];
          break;
        }
      }
      if (seg) {
        char number[32];
        const char *value = segment_value(seg, number, sizeof number);
        ok = append(value, std::strlen(value));
      } else {
        ok = append(p, static_cast<size_t>(end - p));
      }
      p = end;
      continue;
    }
    ok = append(p, 1);
    ++p;
  }
  if (!ok) {
    // More than any path the system takes: a name that could never be
    // opened, which is no fault of the pattern.
    return wanted >= kOutputNameCap ? kNameTooLong : kNoMemory;
  }
  char *safe = nullptr;
  int r = sanitize_file_name(&safe, buf.data, SANITIZE_PATH);
  toolbuf_reset(&buf);
  if (r != SANITIZE_OK) {
    // In path mode a name is only ever invalid for being longer than the
    // system takes.
    return r == SANITIZE_OUT_OF_MEMORY  ? kNoMemory
           : r == SANITIZE_INVALID_PATH ? kNameTooLong
                                        : kBadPattern;
  }
  *out = safe;
  return 0;
}

void glob_free(GlobExpansion *glob) {
  if (!glob) {
    return;
  }
  for (int i = 0; i < glob->num_segments; ++i) {
    GlobSegment *seg = &glob->segments[i];
    for (int64_t e = 0; e < seg->num_elements; ++e) {
      std::free(seg->elements[e]);
    }
    std::free(seg->elements);
  }
  std::free(glob->buffer);
  std::free(glob);
}
