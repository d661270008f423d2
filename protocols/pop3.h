// pop3.h: the POP3 and POP3S handler's connection state and the pieces the
// tests reach: the end-of-response test and the body writer that finds the
// end of a multi-line answer and removes the dot-stuffing, whatever way the
// bytes are split across reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocols/line_channel.h"
#include "protocols/sasl.h"
#include "vorn/vorn.h"

// Each state names what it waits for.
enum class Pop3State : uint8_t {
  STOP = 0,
  GREETING,
  CAPA,
  STARTTLS,
  UPGRADE_TLS,
  AUTH,
  APOP,
  USER,
  PASS,
  COMMAND,
  QUIT,
};

// The state's name in the verbose trace.
const char *pop3_state_name(Pop3State state);

// Codes of the end-of-response test.
enum : int {
  POP3_CODE_OK = '+',
  POP3_CODE_ERR = '-',
  POP3_CODE_MORE = '*',  // a SASL continuation or a capability line
};

// Ways of logging in (offered and preferred).
enum : uint8_t {
  POP3_AUTH_CLEARTEXT = 1,  // USER and PASS
  POP3_AUTH_APOP = 2,
  POP3_AUTH_SASL = 4,
  POP3_AUTH_ANY = 7,
};

// Pop3ConnState.flags.
enum : uint8_t {
  POP3_FLAG_STLS = 0x2,      // offered
};

// How far the end of a multi-line answer (CR LF '.' CR LF) is matched, and
// the bytes at the start of a match that are no body: the CR LF of the
// status line begins the first possible match.
struct Pop3BodyState {
  unsigned match;
  unsigned strip;
};

// The connection's protocol state (Connection.proto); the channel comes first.
struct Pop3ConnState {
  LineChannel channel;
  Pop3State state;
  Pop3BodyState body;
  SaslContext sasl;
  char *apop_timestamp;  // "<...>" from the greeting
  uint8_t offered;       // POP3_AUTH_*
  uint8_t preferred;     // POP3_AUTH_*
  uint8_t flags;         // POP3_FLAG_*
};

// Whether the line (len bytes, LF included) ends a response in this state;
// *code as the POP3_CODE_* values say.
bool pop3_classify_line(Pop3State state, const char *line, size_t len, int *code);

// Starts a body right after the status line.
inline void pop3_body_start(Pop3BodyState *st) {
  st->match = 2;
  st->strip = 2;
}

// Takes the next len bytes of a body: hands what is message to `sink`
// (leading dots of stuffed lines removed) and stops at the end line. *ended
// when it was found; the bytes behind it are not taken. A failure of the
// sink is returned at once.
using Pop3BodySink = VornCode (*)(void *ctx, const char *data, size_t len);
VornCode pop3_body_feed(Pop3BodyState *st, const char *data, size_t len, Pop3BodySink sink,
                        void *ctx, bool *ended);

// The APOP time stamp of a greeting line (NUL-terminated, its CR kept): the
// "<...>" at its end, when it holds an at sign. A new text for mem_free, or
// NULL when there is none (or memory ran out).
char *pop3_apop_timestamp(const char *line);
