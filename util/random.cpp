// random.cpp: random data, from the registered source or the kernel.
#include "util/random.h"

#include "util/text.h"
#include "platform/platform.h"

RandomSource g_random_source = nullptr;

VornCode random_word(TransferHandle *handle, uint32_t *out) {
  unsigned char bytes[4];
  if (g_random_source) {
    VornCode rc = g_random_source(handle, bytes, sizeof(bytes));
    if (rc != VORNE_NOT_BUILT_IN) {
      if (rc == VORNE_OK) {
        *out = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
      }
      return rc;
    }
  }
  // The kernel's generator rather than a clock-seeded one: these values end
  // up in nonces and temporary file names, where guessable is unsafe.
  uint32_t word;
  if (plat_random_bytes(&word, sizeof(word)) != 0) {
    return VORNE_FAILED_INIT;
  }
  *out = word;
  return VORNE_OK;
}

VornCode random_bytes(TransferHandle *handle, unsigned char *buf, size_t len) {
  if (len == 0) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  while (len > 0) {
    uint32_t word;
    VornCode rc = random_word(handle, &word);
    if (rc != VORNE_OK) {
      return rc;
    }
    for (int i = 0; i < 4 && len > 0; ++i, --len) {
      *buf++ = static_cast<unsigned char>(word >> (8 * i));
    }
  }
  return VORNE_OK;
}

VornCode random_hex(TransferHandle *handle, char *buf, size_t size) {
  if (size % 2 == 0 || size >= 256) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  unsigned char bytes[127];
  size_t num_bytes = (size - 1) / 2;
  VornCode rc = random_bytes(handle, bytes, num_bytes);
  if (rc != VORNE_OK) {
    return rc;
  }
  hex_encode_lower(bytes, num_bytes, buf, size);
  return VORNE_OK;
}

VornCode random_alnum(TransferHandle *handle, char *buf, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr uint32_t kLetters = sizeof(kAlphabet) - 1;
  // 0xfffffffc is a multiple of 62: words below it hit every letter equally
  // often, the four above are drawn again.
  constexpr uint32_t kLimit = 0xfffffffcU;
  static_assert(kLimit % kLetters == 0);
  if (size < 1) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  for (size_t i = 0; i + 1 < size; ++i) {
    uint32_t word;
    do {
      VornCode rc = random_word(handle, &word);
      if (rc != VORNE_OK) {
        return rc;
      }
    } while (word >= kLimit);
    buf[i] = kAlphabet[word % kLetters];
  }
  buf[size - 1] = '\0';
  return VORNE_OK;
}
