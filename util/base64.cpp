// base64.cpp: base64 encoding and strict decoding.
#include "util/base64.h"

#include <cstring>

#include "util/memory.h"

// Turns bytes into base64 text and back. The encoders share one loop, which takes its letters and
// its pad from the alphabet string it is given; decoding accepts the standard alphabet alone and
// maps letters back by character range. Encoding and decoding both clear their outputs first and
// set them again only on success, so a failed call leaves the caller nothing to free.
const char kBase64Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
// The literal ends after 64 letters, so index 64 reads its terminating NUL, which the encoder
// takes as "no pad".
const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

namespace {

// The value of a standard letter, or -1 (the pad included).
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

}  // namespace

VornCode base64_encode_with(const char *alphabet, const char *data, size_t length, char **out,
                            size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  // An empty buffer can't be told from an unmeasured string, so data must be NUL-terminated
  // whenever length is 0.
  if (length == 0) {
    length = std::strlen(data);
  }
  // The cap keeps the size below from wrapping even where size_t has 32 bits: 0x3fffffff bytes
  // need 1431655765.
  if (length > 0x3fffffff) {
    return VORNE_OUT_OF_MEMORY;
  }
  char pad = alphabet[64];
  char *text = static_cast<char *>(mem_malloc((length + 2) / 3 * 4 + 1));
  if (!text) {
    return VORNE_OUT_OF_MEMORY;
  }
  const auto *in = reinterpret_cast<const unsigned char *>(data);
  char *p = text;
  for (; length >= 3; length -= 3, in += 3) {
    unsigned long group =
        static_cast<unsigned long>(in[0]) << 16 | static_cast<unsigned long>(in[1]) << 8 | in[2];
    *p++ = alphabet[(group >> 18) & 0x3f];
    *p++ = alphabet[(group >> 12) & 0x3f];
    *p++ = alphabet[(group >> 6) & 0x3f];
    *p++ = alphabet[group & 0x3f];
  }
  // One or two bytes remain and the missing bits are zero: a lone 'A' (0x41) gives group 0x410000,
  // letter values 16 and 16, so "QQ==", or "QQ" without a pad.
  if (length > 0) {
    unsigned long group = static_cast<unsigned long>(in[0]) << 16;
    if (length == 2) {
      group |= static_cast<unsigned long>(in[1]) << 8;
    }
    *p++ = alphabet[(group >> 18) & 0x3f];
    *p++ = alphabet[(group >> 12) & 0x3f];
    if (length == 2) {
      *p++ = alphabet[(group >> 6) & 0x3f];
    } else if (pad) {
      *p++ = pad;
    }
    if (pad) {
      *p++ = pad;
    }
  }
  *p = '\0';
  *out = text;
  *out_len = static_cast<size_t>(p - text);
  return VORNE_OK;
}

VornCode base64_encode(const char *data, size_t length, char **out, size_t *out_len) {
  return base64_encode_with(kBase64Standard, data, length, out, out_len);
}

VornCode base64_url_encode(const char *data, size_t length, char **out, size_t *out_len) {
  return base64_encode_with(kBase64Url, data, length, out, out_len);
}

VornCode base64_decode(const char *text, unsigned char **out, size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  size_t length = std::strlen(text);
  if (length == 0 || length % 4 != 0) {
    return VORNE_BAD_CONTENT_ENCODING;
  }
  size_t padding = 0;
  // Counts every trailing '=', so "====" gives 4 and is refused just below.
  while (padding < length && text[length - 1 - padding] == '=') {
    ++padding;
  }
  if (padding > 2) {
    return VORNE_BAD_CONTENT_ENCODING;
  }
  // "QUI=" gives 4 / 4 * 3 - 1 = 2 bytes.
  size_t size = length / 4 * 3 - padding;
  auto *bytes = static_cast<unsigned char *>(mem_malloc(size + 1));
  if (!bytes) {
    return VORNE_OUT_OF_MEMORY;
  }
  // Letters before the pad; a '=' among them is refused like any stranger.
  size_t num_letters = length - padding;
  unsigned char *p = bytes;
  unsigned long group = 0;
  for (size_t i = 0; i < num_letters; ++i) {
    int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) {
      mem_free(bytes);
      return VORNE_BAD_CONTENT_ENCODING;
    }
    group = group << 6 | static_cast<unsigned long>(v);
    if (i % 4 == 3) {
      *p++ = static_cast<unsigned char>(group >> 16);
      *p++ = static_cast<unsigned char>(group >> 8);
      *p++ = static_cast<unsigned char>(group);
      group = 0;
    }
  }
  // Two leftover letters carry 12 bits and the low 4 are dropped: "QQ==" leaves group 1040, and
  // 1040 >> 4 is 65, 'A'. Three letters carry 18 bits and drop 2.
  if (padding == 2) {
    *p++ = static_cast<unsigned char>(group >> 4);
  } else if (padding == 1) {
    *p++ = static_cast<unsigned char>(group >> 10);
    *p++ = static_cast<unsigned char>(group >> 2);
  }
  *p = '\0';
  *out = bytes;
  *out_len = size;
  return VORNE_OK;
}
