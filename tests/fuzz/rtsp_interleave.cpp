// rtsp_interleave.cpp: the interleaved RTP reader on whatever a server
// sends. Every packet it delivers is whole ('$', a marked channel, a length
// that matches) and made of bytes it was given; it never takes more than
// it got; outside a body it stops only before a status line; for RECEIVE
// the same stream in pieces gives the same packets as in one block.
//
// Input: one byte for the piece size, one byte of flags (bit 0 in a body,
// bit 1 RECEIVE), one byte that marks channels 0..7, then the stream.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/rtsp.h"

namespace {

struct Out {
  std::vector<std::string> packets;
  size_t held = 0;
  static VornCode packet(void *ctx, const char *data, size_t len) {
    static_cast<Out *>(ctx)->packets.emplace_back(data, len);
    return VORNE_OK;
  }
  static VornCode body(void *ctx, const char *, size_t len) {
    static_cast<Out *>(ctx)->held += len;
    return VORNE_OK;
  }
  static void state_changed(void *, RtpState from, RtpState to) {
    if (from == to) {
      __builtin_trap();
    }
  }
};

Out run(const uint8_t *data, size_t size, size_t piece, bool in_body, bool receive,
        uint8_t marks) {
  Out out;
  RtspReader r;
  rtsp_reader_init(&r);
  for (unsigned c = 0; c < 8; ++c) {
    if (marks & (1u << c)) {
      rtsp_reader_mark(&r, c, c);
    }
  }
  RtspReaderIo io{Out::packet, Out::body, Out::state_changed, &out};
  const char *p = reinterpret_cast<const char *>(data);
  for (size_t pos = 0; pos < size;) {
    size_t n = std::min(piece, size - pos);
    size_t used = 0;
    if (rtsp_reader_take(&r, p + pos, n, in_body, receive, io, &used) != VORNE_OK || used > n) {
      __builtin_trap();
    }
    if (used < n) {
      char next = p[pos + used];
      // Outside a body only a status line (or RECEIVE never) stops it.
      if (!in_body && (receive || !r.in_header || (next != 'R' && next != 'r'))) {
        __builtin_trap();
      }
      break;  // the rest belongs to the parser or the body
    }
    pos += n;
  }
  for (const std::string &pk : out.packets) {
    auto ch = static_cast<unsigned char>(pk[1]);
    if (pk.size() < 4 || pk[0] != '$' || !rtsp_reader_marked(&r, ch) ||
        static_cast<size_t>(static_cast<unsigned char>(pk[2]) << 8 |
                            static_cast<unsigned char>(pk[3])) + 4 != pk.size()) {
      __builtin_trap();
    }
  }
  rtsp_reader_release(&r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) {
    return 0;
  }
  const size_t piece = 1 + data[0] % 97;
  const bool in_body = data[1] & 1;
  const bool receive = data[1] & 2;
  const uint8_t marks = data[2];
  data += 3;
  size = std::min(size - 3, size_t{200000});
  Out whole = run(data, size, size ? size : 1, in_body, receive, marks);
  Out cut = run(data, size, piece, in_body, receive, marks);
  size_t total = 0;
  for (const std::string &pk : whole.packets) {
    total += pk.size();
  }
  if (total > size) {
    __builtin_trap();
  }
  if (receive && !in_body && whole.packets != cut.packets) {
    __builtin_trap();
  }
  return 0;
}
