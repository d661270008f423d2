// base64_decode.cpp: fuzzes strict base64 decoding and checks the length it
// promises and that encoding the result gives the text back (up to the
// unused low bits of the last letter); also round-trips the raw input
// through both encoders.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/base64.h"
#include "vorn/vorn.h"

namespace {

void check_decode(const std::string &text) {
  unsigned char *bytes = reinterpret_cast<unsigned char *>(0x1);
  size_t bytes_len = 99;
  if (base64_decode(text.c_str(), &bytes, &bytes_len) != VORNE_OK) {
    if (bytes != nullptr || bytes_len != 0) {
      __builtin_trap();  // a failure leaves nothing behind
    }
    return;
  }
  size_t len = text.size();
  size_t pad = (len > 0 && text[len - 1] == '=') + (len > 1 && text[len - 2] == '=');
  if (len == 0 || len % 4 != 0 || bytes_len != len / 4 * 3 - pad || bytes[bytes_len] != 0) {
    __builtin_trap();
  }
  char *again = nullptr;
  size_t again_len = 0;
  if (base64_encode(reinterpret_cast<char *>(bytes), bytes_len, &again, &again_len) != VORNE_OK ||
      again_len != len) {
    __builtin_trap();
  }
  // Every letter but the last data letter must come back as it was; that one
  // may differ only in bits no byte carries.
  size_t last = len - pad - 1;
  for (size_t i = 0; i < len; ++i) {
    if (i != last && again[i] != text[i]) {
      __builtin_trap();
    }
  }
  unsigned char *twice = nullptr;
  size_t twice_len = 0;
  if (base64_decode(again, &twice, &twice_len) != VORNE_OK || twice_len != bytes_len ||
      std::memcmp(twice, bytes, bytes_len) != 0) {
    __builtin_trap();
  }
  vorn_free(twice);
  vorn_free(again);
  vorn_free(bytes);
}

void check_encode(const std::string &raw) {
  if (raw.empty()) {
    return;  // length 0 would mean strlen
  }
  char *text = nullptr;
  size_t text_len = 0;
  if (base64_encode(raw.data(), raw.size(), &text, &text_len) != VORNE_OK ||
      text_len != (raw.size() + 2) / 3 * 4 || text[text_len] != '\0') {
    __builtin_trap();
  }
  unsigned char *bytes = nullptr;
  size_t bytes_len = 0;
  if (base64_decode(text, &bytes, &bytes_len) != VORNE_OK || bytes_len != raw.size() ||
      std::memcmp(bytes, raw.data(), raw.size()) != 0) {
    __builtin_trap();
  }
  vorn_free(bytes);
  vorn_free(text);

  if (base64_url_encode(raw.data(), raw.size(), &text, &text_len) != VORNE_OK ||
      text_len != (raw.size() * 4 + 2) / 3 || std::strpbrk(text, "+/=") != nullptr) {
    __builtin_trap();  // URL-safe: no pad, no standard-only letters
  }
  vorn_free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), std::min(size, size_t{4096}));
  check_decode(std::string(in.c_str()));  // the decoder reads up to the first NUL
  check_encode(in);
  return 0;
}
