// smtp.h: the SMTP and SMTPS handler's pieces the tests reach: the
// end-of-response test, the address split, and the dot-stuffing of a mail
// body, which the handler runs as a stage of the upload reader stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

// Each state names what it waits for.
enum class SmtpState : uint8_t {
  STOP = 0,
  GREETING,
  EHLO,
  HELO,
  STARTTLS,
  UPGRADE_TLS,
  AUTH,
  COMMAND,
  MAIL,
  RCPT,
  DATA,
  POSTDATA,
  QUIT,
};

// The state's name in the verbose trace.
const char *smtp_state_name(SmtpState state);

// The handler's own code for a continuation line ("250-...") of EHLO and
// command replies; a server's reply of 1 becomes 0.
inline constexpr int kSmtpCodeContinued = 1;

// Whether the line (len bytes, LF included) ends a response in this state;
// *code is the three-digit reply code (or kSmtpCodeContinued).
bool smtp_classify_line(SmtpState state, const char *line, size_t len, int *code);

// Where the stuffing of a body stands across blocks.
struct SmtpStuffState {
  unsigned match;     // bytes of CR LF '.' matched so far
  bool ends_in_crlf;  // the body so far ends with CR LF
};

// A body starts as if behind a line end, so a leading '.' is doubled too.
inline void smtp_stuff_start(SmtpStuffState *st) {
  st->match = 2;
  st->ends_in_crlf = true;
}

// Doubles the '.' at the start of every line of in[0, len), writing to out
// and answering the length written (at most len + (len + 2) / 3). out may
// overlap in when it starts at least (len + 2) / 3 bytes before it: the
// writes never pass the input not yet read. Nothing is held back: a line
// end at the end of one block and a '.' at the start of the next still get
// stuffed.
size_t smtp_dot_stuff(SmtpStuffState *st, const char *in, size_t len, char *out);

// An address as "local@host" parts, without surrounding '<' and '>'.
struct SmtpAddress {
  char *local;  // owned
  char *host;   // into the same block, NULL without '@'
};
VornCode smtp_parse_address(const char *text, SmtpAddress *out);
void smtp_address_free(SmtpAddress *addr);
