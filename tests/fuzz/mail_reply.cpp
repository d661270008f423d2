// mail_reply.cpp: SMTP and POP3 replies through the line engine's reply
// reader with each protocol's end-of-response rule (in a state the first
// input byte picks), whole and in pieces of a size the second byte picks:
// the replies end at the same lines with the same codes while no line is
// long enough to be cut, and the codes are ones the handlers know. Each
// reply line also goes through what the handlers read from it: the APOP
// time stamp (a "<...@...>" the line holds; it is only hashed, never sent)
// and the offered SASL mechanisms. The stream is also dot-stuffed as an
// SMTP body, whole and cut in two: the same bytes either way, within the
// promised length, and taking one '.' after every CR LF '.' gives the body
// back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "line_feed.h"
#include "protocols/pop3.h"
#include "protocols/sasl.h"
#include "protocols/smtp.h"
#include "util/memory.h"

namespace {

constexpr long kBuffer = 1024;
constexpr uint16_t kAllMechanisms = 0x7ff;

bool g_pop3 = false;
SmtpState g_smtp = SmtpState::EHLO;
Pop3State g_pop = Pop3State::GREETING;

bool end_test(TransferHandle *, Connection *, const char *line, size_t len, int *code) {
  return g_pop3 ? pop3_classify_line(g_pop, line, len, code)
                : smtp_classify_line(g_smtp, line, len, code);
}

void check_line(int code, const char *line, size_t len) {
  if (len >= static_cast<size_t>(kBuffer)) {
    __builtin_trap();
  }
  if (g_pop3 ? (code != POP3_CODE_OK && code != POP3_CODE_ERR && code != POP3_CODE_MORE)
             : (code < 0 || code > 999)) {
    __builtin_trap();
  }
  if (char *stamp = pop3_apop_timestamp(line)) {
    size_t n = std::strlen(stamp);
    if (n < 3 || stamp[0] != '<' || stamp[n - 1] != '>' || !std::strchr(stamp, '@') ||
        !std::strstr(line, stamp)) {
      __builtin_trap();
    }
    mem_free(stamp);
  }
  SaslContext ctx{};
  sasl_add_offered(&ctx, line);
  if (ctx.authmechs & ~kAllMechanisms) {
    __builtin_trap();
  }
}

std::string stuff(const std::string &in, size_t cut) {
  std::string out;
  SmtpStuffState st{};
  smtp_stuff_start(&st);
  for (auto [from, to] : {std::pair{size_t{0}, cut}, std::pair{cut, in.size()}}) {
    const size_t len = to - from;
    std::string block(len + (len + 2) / 3, '\0');
    size_t n = smtp_dot_stuff(&st, in.data() + from, len, block.data());
    if (n > block.size()) {
      __builtin_trap();
    }
    out.append(block.data(), n);
  }
  return out;
}

void check_stuffing(const std::string &in, size_t cut) {
  const std::string whole = stuff(in, in.size());
  if (stuff(in, cut) != whole) {
    __builtin_trap();  // where the body is cut must not matter
  }
  // The body starts as if behind a line end.
  const std::string sent = "\r\n" + whole;
  std::string back;
  for (size_t i = 0; i < sent.size(); ++i) {
    back += sent[i];
    if (i >= 2 && sent.compare(i - 2, 3, "\r\n.") == 0) {
      if (i + 1 >= sent.size() || sent[i + 1] != '.') {
        __builtin_trap();  // a line starting with a dot went out unstuffed
      }
      ++i;
    }
  }
  if (back != "\r\n" + in) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  static const SmtpState kSmtp[] = {SmtpState::GREETING, SmtpState::EHLO, SmtpState::HELO,
                                    SmtpState::AUTH,     SmtpState::COMMAND, SmtpState::RCPT,
                                    SmtpState::DATA,     SmtpState::POSTDATA};
  static const Pop3State kPop3[] = {Pop3State::GREETING, Pop3State::CAPA, Pop3State::AUTH,
                                    Pop3State::APOP,     Pop3State::USER, Pop3State::COMMAND,
                                    Pop3State::QUIT,     Pop3State::STARTTLS};
  g_pop3 = data[0] & 1;
  g_smtp = kSmtp[(data[0] >> 1) % 8];
  g_pop = kPop3[(data[0] >> 1) % 8];
  const size_t piece = 1 + data[1] % 31;
  std::string stream(reinterpret_cast<const char *>(data + 2), std::min(size - 2, size_t{8192}));
  linefeed::read_whole_and_split(stream, piece, kBuffer, end_test, check_line);
  check_stuffing(stream, stream.empty() ? 0 : data[1] % (stream.size() + 1));
  return 0;
}
