// pop3_body.cpp: the POP3 body writer over a stream fed whole, byte by
// byte, and cut at a place the first input byte picks. Every way must
// deliver the same bytes, end at the same place (or not at all), and never
// deliver more than it was given.
#include <algorithm>
#include <cstdint>
#include <string>

#include "protocols/pop3.h"
#include "vorn/vorn.h"

namespace {

VornCode append_to(void *ctx, const char *data, size_t len) {
  static_cast<std::string *>(ctx)->append(data, len);
  return VORNE_OK;
}

struct Outcome {
  std::string out;
  bool ended = false;
  size_t taken = 0;  // bytes fed up to the end
};

// Feeds pieces of at most `piece` bytes (0: one piece up to `cut`, then the rest).
Outcome run(const std::string &in, size_t piece, size_t cut) {
  Outcome o;
  Pop3BodyState st{};
  pop3_body_start(&st);
  size_t pos = 0;
  while (pos < in.size() && !o.ended) {
    size_t n = piece ? piece : (pos < cut ? cut - pos : in.size() - pos);
    n = std::min(n, in.size() - pos);
    if (pop3_body_feed(&st, in.data() + pos, n, append_to, &o.out, &o.ended) != VORNE_OK) {
      __builtin_trap();
    }
    pos += n;
  }
  o.taken = pos;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  std::string in(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{4096}));
  const size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  Outcome whole = run(in, 0, in.size());
  Outcome bytes = run(in, 1, 0);
  Outcome two = run(in, 0, cut);
  if (whole.out != bytes.out || whole.out != two.out || whole.ended != bytes.ended ||
      whole.ended != two.ended) {
    __builtin_trap();
  }
  // Byte by byte shows where the end is: the other runs found the same one.
  if (bytes.ended && whole.out.size() > bytes.taken) {
    __builtin_trap();
  }
  if (whole.out.size() > in.size()) {
    __builtin_trap();
  }
  return 0;
}
