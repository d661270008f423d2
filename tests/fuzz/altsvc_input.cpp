// altsvc_input.cpp: Alt-Svc values and alt-svc cache-file lines. Every entry
// they give has known ids, hosts of 1 to 511 characters and, from a header,
// a real port; a header never touches another origin's entries.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "web/altsvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  std::string text(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{5000}));
  AltSvcStore *store = altsvc_store_create();
  bool header = data[0] & 1;
  if (header) {
    altsvc_store_add_line(store,
                          "h1 other.example 443 h1 keep.example 1 \"20300101 00:00:00\" 0 0");
    if (altsvc_apply_header(nullptr, store, text.c_str(), ALTSVC_H1, "fuzz.example", 443) !=
        VORNE_OK) {
      __builtin_trap();
    }
  } else {
    altsvc_store_add_line(store, text.c_str());
  }
  bool kept = !header;
  for (ListElement *el = store->entries.head; el; el = el->next) {
    auto *e = static_cast<AltSvcEntry *>(el->payload);
    size_t sl = std::strlen(e->source_host);
    size_t dl = std::strlen(e->dest_host);
    if (!*altsvc_alpn_text(e->source_alpn) || !*altsvc_alpn_text(e->dest_alpn) || !sl ||
        sl > 512 || !dl || dl > 512) {
      __builtin_trap();
    }
    if (header && !std::strcmp(e->source_host, "other.example")) {
      kept = true;
      continue;
    }
    if (header && (std::strcmp(e->source_host, "fuzz.example") || e->source_port != 443 ||
                   !e->dest_port || dl >= 511)) {
      __builtin_trap();
    }
  }
  if (!kept) {
    __builtin_trap();  // another origin's entry went
  }
  altsvc_store_destroy(&store);
  return 0;
}
