// imap.h: the IMAP and IMAPS handler's connection state and the pure pieces
// of the protocol the state machine in imap.cpp uses and the tests reach:
// the end-of-response test, atoms, the FETCH literal and the URL's path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocols/line_channel.h"
#include "protocols/sasl.h"
#include "vorn/vorn.h"

// Each state names what it waits for.
enum class ImapState : uint8_t {
  STOP = 0,
  GREETING,
  CAPABILITY,
  STARTTLS,
  UPGRADE_TLS,
  AUTHENTICATE,
  LOGIN,
  LIST,
  SELECT,
  FETCH,
  FETCH_FINAL,
  APPEND,
  APPEND_FINAL,
  SEARCH,
  LOGOUT,
};

// The state's name in the verbose trace.
const char *imap_state_name(ImapState state);

// Codes of the end-of-response test.
enum : int {
  IMAP_CODE_OK = 1,       // tagged OK
  IMAP_CODE_NOT_OK = 2,   // tagged anything else
  IMAP_CODE_PREAUTH = 3,  // tagged (the greeting) PREAUTH
  IMAP_CODE_UNTAGGED = '*',
  IMAP_CODE_CONTINUE = '+',
  IMAP_CODE_UNEXPECTED = -1,  // a continuation where none belongs
};

// What the user allows for logging in.
enum : uint8_t {
  IMAP_LOGIN_NONE = 0,
  IMAP_LOGIN_CLEARTEXT = 1,  // the LOGIN command
  IMAP_LOGIN_SASL = 2,
  IMAP_LOGIN_ANY = 3,
};

// ImapConnState.flags.
enum : uint8_t {
  IMAP_FLAG_PREAUTH = 0x02,        // the greeting was PREAUTH
  IMAP_FLAG_STARTTLS = 0x04,       // offered
  IMAP_FLAG_LOGINDISABLED = 0x08,  // offered
  IMAP_FLAG_SASL_IR = 0x10,        // offered
};

// The connection's protocol state (Connection.proto); the channel comes first.
struct ImapConnState {
  LineChannel channel;
  SaslContext sasl;
  GrowBuffer command;   // tag, blank and the command's format
  char *mailbox;        // selected on this connection
  char *uidvalidity;    // what SELECT reported for it
  ImapState state;
  char resptag[5];      // tag of the last command, "*" before the first
  uint8_t preftype;     // IMAP_LOGIN_*
  uint8_t cmdid;        // last command number, wrapping from 255 to 0
  uint8_t flags;        // IMAP_FLAG_*
};

// What the end-of-response test looks at.
struct ImapLineContext {
  ImapState state;
  const char *tag;     // the response tag
  const char *custom;  // the custom command's name, NULL without one
};

// Whether the line (len bytes, LF included) ends a response in this
// context; *code as the IMAP_CODE_* values say.
bool imap_classify_line(const ImapLineContext &ctx, const char *line, size_t len, int *code);

// The size of the literal that ends a FETCH line ("... {123}" followed by
// CR at the end); false when the line does not end so.
bool imap_parse_literal_size(const char *line, int64_t *size);

// The text as an IMAP string: as it stands unless it holds a blank or one of
// ( ) { % * ] \ " (or is empty); else with a backslash before every backslash
// and double quote, and (unless escape_only) in double quotes. A new text for
// mem_free. VORNE_BAD_FUNCTION_ARGUMENT when the quoted form would pass
// 2000 bytes, VORNE_OUT_OF_MEMORY.
VornCode imap_atom(const char *text, bool escape_only, char **out);

// The parts of an IMAP URL's path (all owned, NULL when absent).
struct ImapUrl {
  char *mailbox;
  char *uidvalidity;
  char *uid;
  char *mailindex;
  char *section;
  char *partial;
};
// Parses the path behind its leading '/' (percent-encoded as the URL has
// it): the mailbox, then ";NAME=value" parameters (UIDVALIDITY, UID,
// MAILINDEX, SECTION, PARTIAL, each once). Values are percent-decoded and
// may hold no control byte. VORNE_BAD_URL for anything else,
// VORNE_OUT_OF_MEMORY; on failure nothing is left allocated.
VornCode imap_parse_url_path(const char *path, ImapUrl *out);
void imap_url_free(ImapUrl *url);

// The status text of a tagged reply line for a message: printable bytes
// only (others become '?'), cut at the line end, at most size - 1 bytes.
void imap_printable_text(const char *line, char *out, size_t size);
