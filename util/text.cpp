// text.cpp: case handling, comparisons, hexadecimal text, duplication,
// the environment copy and the error texts.
#include "util/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/memory.h"
#include "platform/platform.h"

namespace {

void copy_mapped(const std::array<unsigned char, 256> &map, char *dest, const char *source,
                 size_t n) {
  for (size_t i = 0; i < n; ++i) {
    dest[i] = static_cast<char>(map[static_cast<unsigned char>(source[i])]);
    if (source[i] == '\0') {
      return;
    }
  }
}

}  // namespace

extern "C" int vorn_strcase_equal(const char *a, const char *b) noexcept {
  if (!a || !b) {
    return a == b;
  }
  for (;; ++a, ++b) {
    if (char_to_upper(*a) != char_to_upper(*b)) {
      return 0;
    }
    if (*a == '\0') {
      return 1;
    }
  }
}

extern "C" int vorn_strcase_equal_n(const char *a, const char *b, size_t n) noexcept {
  if (!a || !b) {
    // Two NULLs only agree when something was to be compared.
    return a == b && n != 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (char_to_upper(a[i]) != char_to_upper(b[i])) {
      return 0;
    }
    if (a[i] == '\0') {
      break;
    }
  }
  return 1;
}

void str_copy_upper(char *dest, const char *source, size_t n) {
  copy_mapped(kUpperMap, dest, source, n);
}

void str_copy_lower(char *dest, const char *source, size_t n) {
  copy_mapped(kLowerMap, dest, source, n);
}

bool str_equal_nullsafe(const char *a, const char *b) {
  if (!a || !b) {
    return a == b;
  }
  return std::strcmp(a, b) == 0;
}

bool text_has_line_end(const char *text) { return text && std::strpbrk(text, "\r\n"); }

int str_compare_constant_time(const char *a, const char *b) {
  if (!a || !b) {
    return a != b;
  }
  // No early exit on a difference: only the end of the shorter text stops
  // the loop, and its NUL pair is compared too.
  unsigned diff = 0;
  for (size_t i = 0;; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    diff |= static_cast<unsigned>(ca ^ cb);
    if (ca == 0 || cb == 0) {
      break;
    }
  }
  return diff != 0;
}

void hex_encode_lower(const unsigned char *bytes, size_t num_bytes, char *out, size_t out_size) {
  static const char kDigits[] = "0123456789abcdef";
  if (out_size == 0) {
    return;
  }
  size_t pos = 0;
  for (size_t i = 0; i < num_bytes && out_size - pos >= 3; ++i) {
    out[pos++] = kDigits[bytes[i] >> 4];
    out[pos++] = kDigits[bytes[i] & 0x0f];
  }
  out[pos] = '\0';
}

void *mem_duplicate(const void *source, size_t n) {
  // A zero-byte copy still gets a block, so NULL always means failure.
  void *copy = mem_malloc(n ? n : 1);
  if (copy && n) {
    std::memcpy(copy, source, n);
  }
  return copy;
}

char *str_duplicate_bounded(const char *source, size_t n) {
  if (!source) {
    return nullptr;
  }
  size_t len = strnlen(source, n);
  char *copy = static_cast<char *>(mem_malloc(len + 1));
  if (!copy) {
    return nullptr;
  }
  std::memcpy(copy, source, len);
  copy[len] = '\0';
  return copy;
}

char *str_duplicate_view(std::string_view text) {
  char *copy = static_cast<char *>(mem_malloc(text.size() + 1));
  if (!copy) {
    return nullptr;
  }
  if (!text.empty()) {
    std::memcpy(copy, text.data(), text.size());
  }
  copy[text.size()] = '\0';
  return copy;
}

void *mem_realloc_or_free(void *block, size_t size) {
  void *grown = mem_realloc(block, size);
  if (!grown && size) {
    mem_free(block);
  }
  return grown;
}

extern "C" char *vorn_getenv(const char *name) noexcept {
  if (!name) {
    return nullptr;
  }
  const char *value = std::getenv(name);
  if (!value || !*value) {
    return nullptr;
  }
  return mem_strdup(value);
}

extern "C" const char *vorn_easy_strerror(VornCode code) noexcept {
  return code == VORNE_OK ? "No error" : "Error";
}

extern "C" const char *vorn_multi_strerror(VornMCode code) noexcept {
  return code == VORNM_OK ? "No error" : "Error";
}

extern "C" const char *vorn_share_strerror(VornSHcode code) noexcept {
  return code == VORNSHE_OK ? "No error" : "Error";
}

extern "C" const char *vorn_url_strerror(VornUcode code) noexcept {
  return code == VORNUE_OK ? "No error" : "Error";
}

char *system_error_text(int error_number, char *buf, size_t size) {
  if (size == 0) {
    return nullptr;
  }
  int saved_errno = errno;
  std::memset(buf, 0, size);
  if (plat_strerror(error_number, buf, size) != 0 && buf[0] == '\0') {
    vorn_snprintf(buf, size, "Unknown error %d", error_number);
  }
  buf[size - 1] = '\0';
  // Some C libraries end their texts with a line end; callers embed the text
  // in their own messages.
  const char *nl = std::strrchr(buf, '\n');
  if (nl && nl - buf >= 2) {
    buf[nl - buf] = '\0';
  }
  const char *cr = std::strrchr(buf, '\r');
  if (cr && cr - buf >= 1) {
    buf[cr - buf] = '\0';
  }
  errno = saved_errno;
  return buf;
}
