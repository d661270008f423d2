// telnet_receive.cpp: the TELNET receive state machine on arbitrary bytes.
// Fed whole, a byte at a time and split in two at a place the input picks,
// it must deliver the same data and send the same answers; it never
// delivers more than it got, every answer is a command, and the
// sub-negotiation buffer stays in bounds.
//
// Input: one byte that picks the split point, then the received bytes.
#include <algorithm>
#include <cstdint>
#include <string>

#include "protocols/telnet.h"
#include "vorn/vorn.h"

namespace {

struct Seen {
  std::string delivered;
  std::string sent;
  bool bad_send = false;
  bool operator==(const Seen &) const = default;
};

VornCode deliver(void *ctx, const char *data, size_t len) {
  static_cast<Seen *>(ctx)->delivered.append(data, len);
  return VORNE_OK;
}

VornCode send(void *ctx, const unsigned char *data, size_t len) {
  auto *seen = static_cast<Seen *>(ctx);
  if (len < 3 || data[0] != TELNET_IAC) {
    seen->bad_send = true;
  }
  seen->sent.append(reinterpret_cast<const char *>(data), len);
  return VORNE_OK;
}

// Feeds data in pieces of `step` bytes (the first one `first_cut` bytes when
// set). The client's own requests go out after the first piece with
// `negotiate_each`, else after the last: their place in the answers depends
// on where the pieces end, and so do the states they leave.
Seen run(const uint8_t *data, size_t size, size_t step, size_t first_cut, bool negotiate_each) {
  Seen seen;
  TelnetState tn;
  telnet_state_init(&tn, nullptr, TelnetIo{deliver, send, &seen});
  StringList *options = vorn_strlist_append(nullptr, "TTYPE=fuzz-term");
  options = vorn_strlist_append(options, "NEW_ENV=NAME,value");
  options = vorn_strlist_append(options, "WS=255x80");
  telnet_apply_options(&tn, "user", options);
  vorn_strlist_free_all(options);
  size_t pos = 0;
  while (pos < size) {
    size_t n = pos == 0 && first_cut ? first_cut : std::min(step, size - pos);
    n = std::min(n, size - pos);
    telnet_receive(&tn, data + pos, n);
    if (negotiate_each) {
      telnet_negotiate(&tn);
    }
    if (tn.subpointer > kTelnetSubBufferSize || tn.subend > kTelnetSubBufferSize) {
      __builtin_trap();
    }
    pos += n;
  }
  telnet_negotiate(&tn);
  telnet_state_release(&tn);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  size_t cut = data[0];
  ++data;
  size = std::min(size - 1, size_t{4096});
  Seen whole = run(data, size, size, 0, false);
  if (whole.bad_send || whole.delivered.size() > size) {
    __builtin_trap();
  }
  if (!(run(data, size, 1, 0, false) == whole) ||
      !(run(data, size, size, std::min(cut, size), false) == whole)) {
    __builtin_trap();
  }
  // As the session loop runs it: the data stays the same.
  Seen each = run(data, size, 1, 0, true);
  if (each.bad_send || each.delivered != whole.delivered) {
    __builtin_trap();
  }
  return 0;
}
