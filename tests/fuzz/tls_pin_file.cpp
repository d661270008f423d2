// tls_pin_file.cpp: the content test of a pinned-key file. Input: the first
// byte gives the key length (1 to 64), the key follows, then the file.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tls/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 16384) {
    return 0;
  }
  size_t key_len = data[0] % 64 + 1;
  if (size < 1 + key_len) {
    return 0;
  }
  const unsigned char *key = data + 1;
  const char *file = reinterpret_cast<const char *>(data + 1 + key_len);
  size_t file_len = size - 1 - key_len;
  bool match = tls_pin_data_matches(file, file_len, key, key_len);
  std::string_view text(file, file_len);
  if (match && file_len == key_len && std::memcmp(file, key, key_len) != 0) {
    __builtin_trap();
  }
  // A longer file matches only through a PEM public-key block.
  if (match && file_len != key_len && text.find("-----BEGIN PUBLIC KEY-----") == text.npos) {
    __builtin_trap();
  }
  return 0;
}
