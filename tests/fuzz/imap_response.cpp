// imap_response.cpp: the line engine's reply reader with IMAP's
// end-of-response rule (in a state the first input byte picks), over a
// transport that hands out the stream whole or in pieces of a size the
// second byte picks. Whatever the pieces, the replies must end at the same
// lines with the same codes and header lines while no line is long enough to
// be cut; a FETCH line whose literal parses ends in "{digits}" and CR; and
// the stream read as an IMAP URL path either fails or gives parts without
// control bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "line_feed.h"
#include "protocols/imap.h"

namespace {

constexpr long kBuffer = 1024;

ImapLineContext g_ctx{ImapState::FETCH, "A001", nullptr};

bool end_test(TransferHandle *, Connection *, const char *line, size_t len, int *code) {
  return imap_classify_line(g_ctx, line, len, code);
}

void check_reply(int code, const char *line, size_t len) {
  if (len >= static_cast<size_t>(kBuffer)) {
    __builtin_trap();
  }
  int64_t literal = -1;
  if (code == IMAP_CODE_UNTAGGED && imap_parse_literal_size(line, &literal) &&
      (literal < 0 || len < 4 || line[len - 1] != '\r' || line[len - 2] != '}' ||
       !std::strrchr(line, '{'))) {
    __builtin_trap();
  }
}

void check_url(const std::string &text) {
  ImapUrl u{};
  if (imap_parse_url_path(text.c_str(), &u) == VORNE_OK) {
    for (const char *part : {u.mailbox, u.uid, u.mailindex, u.section, u.partial, u.uidvalidity}) {
      for (const char *p = part; p && *p; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20) {
          __builtin_trap();  // a line break could end a command early
        }
      }
    }
  } else if (u.mailbox || u.uid) {
    __builtin_trap();  // a failure leaves nothing behind
  }
  imap_url_free(&u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  static const ImapState kStates[] = {ImapState::GREETING, ImapState::CAPABILITY,
                                      ImapState::AUTHENTICATE, ImapState::LIST,
                                      ImapState::SELECT, ImapState::FETCH,
                                      ImapState::SEARCH, ImapState::APPEND};
  g_ctx.state = kStates[data[0] % (sizeof(kStates) / sizeof(kStates[0]))];
  g_ctx.custom = (data[0] & 0x80) ? "STORE" : nullptr;
  const size_t piece = 1 + data[1] % 31;
  std::string stream(reinterpret_cast<const char *>(data + 2), std::min(size - 2, size_t{8192}));
  linefeed::read_whole_and_split(stream, piece, kBuffer, end_test, check_reply);
  check_url(stream.substr(0, stream.find('\0')));
  return 0;
}
