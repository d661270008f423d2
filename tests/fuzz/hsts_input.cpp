// hsts_input.cpp: Strict-Transport-Security values and HSTS cache-file
// lines. A header either teaches one entry for exactly its host or is
// refused without a change; a file line gives at most one entry whose host
// is a word of 1 to 256 characters.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/clock.h"
#include "web/hsts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  std::string text(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{5000}));
  HstsStore *store = hsts_store_create();
  if (data[0] & 1) {
    VornCode rc = hsts_apply_header(store, "fuzz.example", text.c_str());
    size_t n = list_count(&store->entries);
    if ((rc != VORNE_OK && rc != VORNE_BAD_FUNCTION_ARGUMENT) || n > 1 ||
        (rc != VORNE_OK && n != 0)) {
      __builtin_trap();
    }
    if (n) {
      auto *e = static_cast<HstsEntry *>(store->entries.head->payload);
      if (std::strcmp(e->host, "fuzz.example") || e->expires <= time_now().seconds) {
        __builtin_trap();
      }
    }
  } else {
    if (hsts_store_add_line(store, text.c_str()) != VORNE_OK || list_count(&store->entries) > 1) {
      __builtin_trap();
    }
    if (list_count(&store->entries)) {
      auto *e = static_cast<HstsEntry *>(store->entries.head->payload);
      size_t len = std::strlen(e->host);
      if (!len || len > kHstsHostMax || std::strpbrk(e->host, " \t\r\n")) {
        __builtin_trap();
      }
    }
  }
  hsts_store_destroy(&store);
  if (store) {
    __builtin_trap();
  }
  return 0;
}
