// telnet.h: the TELNET option negotiation and receive state machine. The
// handler record is kTelnetHandler (engine/handlers.h); its do operation
// runs the whole session over this state. The state machine itself talks to
// the world only through TelnetIo, so tests and the fuzz target drive it
// without a connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

// Wire bytes.
enum : unsigned char {
  TELNET_SE = 240,
  TELNET_SB = 250,
  TELNET_WILL = 251,
  TELNET_WONT = 252,
  TELNET_DO = 253,
  TELNET_DONT = 254,
  TELNET_IAC = 255,
};

// Option codes.
enum : unsigned char {
  TELOPT_BINARY = 0,
  TELOPT_ECHO = 1,
  TELOPT_SGA = 3,
  TELOPT_TTYPE = 24,
  TELOPT_NAWS = 31,
  TELOPT_XDISPLOC = 35,
  TELOPT_NEW_ENVIRON = 39,
};
// Options the client asks for on its own: 0 to this bound, exclusive.
inline constexpr unsigned kTelnetNegotiatedOptions = 40;

// Sub-option qualifiers.
enum : unsigned char { TELQUAL_IS = 0, TELQUAL_SEND = 1, NEW_ENV_VAR = 0, NEW_ENV_VALUE = 1 };

// The queue method's states of one side of one option.
enum TelnetQState : uint8_t { TELNET_NO = 0, TELNET_YES = 1, TELNET_WANTYES = 2, TELNET_WANTNO = 3 };
enum TelnetQueue : uint8_t { TELNET_EMPTY = 0, TELNET_OPPOSITE = 1 };

enum class TelnetRecvState : uint8_t { DATA, IAC, WILL, WONT, DO, DONT, CR, SB, SB_IAC };

inline constexpr size_t kTelnetSubBufferSize = 512;
inline constexpr size_t kTelnetEnvironReplySize = 2048;

struct TelnetIo {
  // Session data for the client (the writer stack in the handler).
  VornCode (*deliver)(void *ctx, const char *data, size_t len);
  // Bytes for the peer, already escaped.
  VornCode (*send)(void *ctx, const unsigned char *data, size_t len);
  void *ctx;
};

struct TelnetState {
  bool please_negotiate;    // the server sent a WILL, WONT, DO or DONT
  bool already_negotiated;  // the client's own requests went out
  TelnetQState us[256];     // client side of each option
  TelnetQueue usq[256];
  bool us_preferred[256];   // options the client wants on its side
  TelnetQState him[256];    // server side of each option
  TelnetQueue himq[256];
  bool him_preferred[256];  // options the client wants the server to enable
  bool subnegotiation[256];  // sub-option sent right after enabling
  char subopt_ttype[32];
  char subopt_xdisploc[128];
  uint16_t subopt_wsx;
  uint16_t subopt_wsy;
  TelnetRecvState telrcv_state;
  StringList *telnet_vars;  // "name" or "name,value", sent for NEW-ENVIRON
  unsigned char subbuffer[kTelnetSubBufferSize];
  size_t subpointer;  // write position in subbuffer
  size_t subend;      // bytes of the last sub-negotiation received
  TransferHandle *xfer;  // for messages; may be NULL
  TelnetIo io;
};

// The start values: the client prefers BINARY and SGA on its side, BINARY,
// ECHO and SGA on the server's, and sends its window size when asked.
void telnet_state_init(TelnetState *tn, TransferHandle *xfer, const TelnetIo &io);
// Frees the variable list.
void telnet_state_release(TelnetState *tn);

// Applies the user name (sent as USER in NEW-ENVIRON) and the "NAME=value"
// options TTYPE, XDISPLOC, NEW_ENV, WS ("80x25") and BINARY ("0" turns it
// off). Results: VORNE_OPTION_SYNTAX ("Syntax error in telnet option: %s"),
// VORNE_UNKNOWN_OPTION ("Unknown telnet option %s"), VORNE_BAD_FUNCTION_ARGUMENT
// for a non-ASCII user name, VORNE_OUT_OF_MEMORY; a value with a non-ASCII
// byte is skipped. The first failure stops and frees the variable list.
VornCode telnet_apply_options(TelnetState *tn, const char *user, const StringList *options);

// Takes received bytes: data goes to io.deliver, commands drive the option
// negotiation, sub-negotiations get their replies through io.send. Only a
// failure of io.deliver is returned; failed sends are reported and left to
// the connection to show.
VornCode telnet_receive(TelnetState *tn, const unsigned char *data, size_t len);
// Sends the client's own requests once, after the server negotiated first.
void telnet_negotiate(TelnetState *tn);
// Sends session data with every 255 byte doubled; io.send's failure.
VornCode telnet_send_data(TelnetState *tn, const char *data, size_t len);
