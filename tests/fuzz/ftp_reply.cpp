// ftp_reply.cpp: the line engine's reply reader with FTP's end-of-reply
// rule, over a transport that hands out the stream whole or in pieces of a
// size the first input byte picks. Whatever the pieces, the replies must
// end at the same lines with the same codes and every line must reach the
// header callback once, as long as no line is long enough to be cut; and
// any input ends in a result, with the last line inside the buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "line_feed.h"
#include "protocols/ftp.h"

namespace {

constexpr long kBuffer = 1024;

struct Outcome {
  std::vector<std::pair<int, std::string>> replies;
  VornCode rc = VORNE_OK;
  std::string lines;  // what the header callback got
};

Outcome read_all(const std::string &stream, size_t piece) {
  Outcome out;
  out.rc = linefeed::read_replies(stream, piece, kBuffer, ftp_end_of_response, &out.lines,
                                  [&](int code, const char *line) {
                                    const size_t len = std::strlen(line);
                                    if (code < 0 || code > 999 ||
                                        len >= static_cast<size_t>(kBuffer)) {
                                      __builtin_trap();
                                    }
                                    out.replies.emplace_back(code, std::string(line, len));
                                  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const size_t piece = 1 + data[0] % 31;
  std::string stream(reinterpret_cast<const char *>(data + 1), std::min(size - 1, size_t{8192}));
  Outcome whole = read_all(stream, 0);
  Outcome split = read_all(stream, piece);
  if (whole.rc == VORNE_OK || split.rc == VORNE_OK) {
    __builtin_trap();  // a closed stream always ends in an error
  }
  if (linefeed::longest_line(stream) < static_cast<size_t>(kBuffer) / 4 &&
      (whole.replies != split.replies || whole.rc != split.rc || whole.lines != split.lines)) {
    __builtin_trap();
  }
  return 0;
}
