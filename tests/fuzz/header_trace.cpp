// header_trace.cpp: received header lines through the header store, and
// outgoing header bytes through the trace mask.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/getinfo.h"
#include "util/llist.h"
#include "engine/trace.h"

namespace {

bool has_line_end(const char *s) { return std::strpbrk(s, "\r\n") != nullptr; }

void check_store(std::string_view in) {
  HeaderStore store;
  header_store_init(&store);
  while (!in.empty()) {
    size_t end = in.find('\n');
    std::string_view line = in.substr(0, end == std::string_view::npos ? in.size() : end + 1);
    in.remove_prefix(line.size());
    if (header_store_push(&store, line.data(), line.size(), VORNH_HEADER, 0) != VORNE_OK ||
        !store.list.tail) {
      continue;
    }
    auto *hs = static_cast<const StoredHeader *>(store.list.tail->payload);
    size_t vlen = std::strlen(hs->value);
    if (has_line_end(hs->name) || has_line_end(hs->value) ||
        (vlen && (hs->value[0] == ' ' || hs->value[0] == '\t' || hs->value[vlen - 1] == ' ' ||
                  hs->value[vlen - 1] == '\t'))) {
      __builtin_trap();  // a stored header keeps its line end or its padding
    }
  }
  header_store_clear(&store);
}

void check_mask(std::string_view in, size_t cut) {
  std::string whole(trace_mask_bound(in.size()), '\0');
  TraceMaskState a{};
  size_t n = trace_mask_headers(&a, in.data(), in.size(), whole.data());
  if (n > whole.size()) {
    __builtin_trap();
  }
  whole.resize(n);
  std::string pieces(trace_mask_bound(in.size()), '\0');
  TraceMaskState b{};
  size_t m = trace_mask_headers(&b, in.data(), cut, pieces.data());
  m += trace_mask_headers(&b, in.data() + cut, in.size() - cut, pieces.data() + m);
  pieces.resize(m);
  // Where a send cuts the head must not change what the trace shows, and
  // the mask never joins or drops lines.
  if (pieces != whole ||
      std::count(whole.begin(), whole.end(), '\n') != std::count(in.begin(), in.end(), '\n')) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  std::string_view in(reinterpret_cast<const char *>(data) + 1, std::min<size_t>(size - 1, 4096));
  check_store(in);
  check_mask(in, in.empty() ? 0 : data[0] % (in.size() + 1));
  return 0;
}
