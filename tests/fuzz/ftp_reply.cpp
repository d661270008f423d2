// ftp_reply.cpp: the line engine's reply reader with FTP's end-of-reply
// rule, over a transport that hands out the stream whole or in pieces of a
// size the first input byte picks. Whatever the pieces, the replies must
// end at the same lines with the same codes and every line must reach the
// header callback once, as long as no line is long enough to be cut; and
// any input ends in a result, with the last line inside the buffer.
#include <algorithm>
#include <cstdint>
#include <string>

#include "line_feed.h"
#include "protocols/ftp.h"

namespace {

constexpr long kBuffer = 1024;

void check_reply(int code, const char *, size_t len) {
  if (code < 0 || code > 999 || len >= static_cast<size_t>(kBuffer)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const size_t piece = 1 + data[0] % 31;
  std::string stream(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{8192}));
  linefeed::read_whole_and_split(stream, piece, kBuffer, ftp_end_of_response, check_reply);
  return 0;
}
