// escape.cpp: percent encoding and decoding.
#include "util/escape.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "util/charclass.h"
#include "util/growbuf.h"
#include "util/memory.h"

namespace {

// The most an escaped text may grow to.
constexpr size_t kEscapeCap = 24000000;

bool policy_refuses(UnescapePolicy policy, unsigned char c) {
  switch (policy) {
    case UNESCAPE_REJECT_CONTROL:
      return c < 0x20;
    case UNESCAPE_REJECT_NUL:
      return c == 0;
    case UNESCAPE_ALLOW_ALL:
      break;
  }
  return false;
}

}  // namespace

extern "C" char *vorn_escape_text(const char *text, int length) noexcept {
  if (!text || length < 0) {
    return nullptr;
  }
  size_t len = length ? static_cast<size_t>(length) : std::strlen(text);
  GrowBuffer out;
  growbuf_init(&out, kEscapeCap);
  // Zero bytes still give storage, so an empty text becomes "", not NULL.
  if (growbuf_append(&out, "", 0) != VORNE_OK) {
    return nullptr;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    VornCode rc;
    if (char_is_url_unreserved(text[i])) {
      rc = growbuf_append(&out, &text[i], 1);
    } else {
      const char escaped[3] = {'%', kDigits[c >> 4], kDigits[c & 0x0f]};
      rc = growbuf_append(&out, escaped, sizeof(escaped));
    }
    if (rc != VORNE_OK) {
      return nullptr;  // the failed append freed the buffer
    }
  }
  return growbuf_data(&out);
}

extern "C" char *vorn_escape(TransferHandle *, const char *text, int length) noexcept {
  return vorn_escape_text(text, length);
}

VornCode percent_decode(const char *text, size_t length, char **out, size_t *out_len,
                        UnescapePolicy policy) {
  *out = nullptr;
  if (length == 0) {
    length = std::strlen(text);
  }
  if (length == SIZE_MAX) {
    return VORNE_OUT_OF_MEMORY;
  }
  char *decoded = static_cast<char *>(mem_malloc(length + 1));
  if (!decoded) {
    return VORNE_OUT_OF_MEMORY;
  }
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%' && length - i >= 3) {
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<unsigned char>(hi << 4 | lo);
        i += 2;
      }
    }
    if (policy_refuses(policy, c)) {
      mem_free(decoded);
      return VORNE_BAD_URL;
    }
    decoded[n++] = static_cast<char>(c);
  }
  decoded[n] = '\0';
  *out = decoded;
  if (out_len) {
    *out_len = n;
  }
  return VORNE_OK;
}

extern "C" char *vorn_unescape(TransferHandle *, const char *text, int length,
                               int *out_length) noexcept {
  if (!text || length < 0) {
    return nullptr;
  }
  char *decoded = nullptr;
  size_t decoded_len = 0;
  if (percent_decode(text, static_cast<size_t>(length), &decoded, &decoded_len,
                     UNESCAPE_ALLOW_ALL) != VORNE_OK) {
    return nullptr;
  }
  if (out_length) {
    if (decoded_len > static_cast<size_t>(INT_MAX)) {
      mem_free(decoded);
      return nullptr;
    }
    *out_length = static_cast<int>(decoded_len);
  }
  return decoded;
}

extern "C" char *vorn_unescape_text(const char *text, int length) noexcept {
  return vorn_unescape(nullptr, text, length, nullptr);
}
