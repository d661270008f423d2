// sasl.h: the SASL engine IMAP, POP3 and SMTP share: the mechanism table,
// the choice of a mechanism from what the server offers and what the user
// allows, the exchange as a small state machine, and the messages of
// EXTERNAL, DIGEST-MD5, CRAM-MD5, NTLM, OAUTHBEARER, XOAUTH2, PLAIN and LOGIN.
//
// A protocol describes itself in a SaslProtocol record (the commands that
// carry the messages and its reply codes), keeps a SaslContext in its
// connection state, calls sasl_start once the server's mechanisms are known
// and sasl_continue on every reply until the progress is done.
//
// Every message that leaves here may carry a secret (a password, a token, a
// hash of one): the protocols send them with the line engine's secret send,
// so the trace never shows them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "vorn/vorn.h"

struct Connection;

// Mechanism bits, in the table's order.
enum : uint16_t {
  SASL_BIT_LOGIN = 0x001,
  SASL_BIT_PLAIN = 0x002,
  SASL_BIT_CRAM_MD5 = 0x004,
  SASL_BIT_DIGEST_MD5 = 0x008,
  SASL_BIT_GSSAPI = 0x010,
  SASL_BIT_EXTERNAL = 0x020,
  SASL_BIT_NTLM = 0x040,
  SASL_BIT_XOAUTH2 = 0x080,
  SASL_BIT_OAUTHBEARER = 0x100,
  SASL_BIT_SCRAM_SHA_1 = 0x200,
  SASL_BIT_SCRAM_SHA_256 = 0x400,
};
// Every mechanism but EXTERNAL: what "AUTH=*" and the protocols' defaults allow.
inline constexpr uint16_t kSaslAllButExternal = 0xffdf;

// SaslProtocol.flags.
enum : uint16_t {
  SASL_FLAG_BASE64 = 0x1,  // messages travel base64-encoded
};

// What a protocol gives the engine.
struct SaslProtocol {
  const char *service;  // for DIGEST-MD5 and NTLM unless VORNOPT_SERVICENAME is set
  // Sends the first command of an exchange; `initial` is the encoded initial
  // response or NULL when none goes with the command.
  VornCode (*send_auth)(TransferHandle *xfer, const char *mech, const char *initial);
  // Sends one encoded response line.
  VornCode (*continue_auth)(TransferHandle *xfer, const char *mech, const char *response);
  // Aborts the exchange.
  VornCode (*cancel_auth)(TransferHandle *xfer, const char *mech);
  // The challenge text of the last reply, NUL-terminated (it may be cut in
  // place in the receive buffer), never NULL.
  const char *(*get_message)(TransferHandle *xfer);
  size_t max_initial;     // longest name + encoded initial response with the command; 0 = any
  int continuation_code;  // the reply code that asks for the next message
  int final_code;         // the reply code of a successful end
  uint16_t default_mechs;
  uint16_t flags;  // SASL_FLAG_*
};

enum SaslState : uint8_t {
  SASL_ST_STOP = 0,
  SASL_ST_PLAIN = 1,
  SASL_ST_LOGIN = 2,
  SASL_ST_LOGIN_PASSWD = 3,
  SASL_ST_EXTERNAL = 4,
  SASL_ST_CRAMMD5 = 5,
  SASL_ST_DIGESTMD5 = 6,
  SASL_ST_DIGESTMD5_RESP = 7,
  SASL_ST_NTLM = 8,
  SASL_ST_NTLM_TYPE2 = 9,
  // 10 to 12 and 15 are reserved: never entered.
  SASL_ST_OAUTH2 = 13,
  SASL_ST_OAUTH2_RESP = 14,
  SASL_ST_CANCEL = 16,
  SASL_ST_FINAL = 17,
};

enum SaslProgress : uint8_t {
  SASL_PROGRESS_IDLE = 0,     // no usable mechanism: nothing was sent
  SASL_PROGRESS_RUNNING = 1,  // a command went out, more replies are expected
  SASL_PROGRESS_DONE = 2,     // the exchange ended; the result tells how
};

// SaslContext.flags.
enum : uint8_t {
  SASL_CTX_RESET_PREFS = 0x1,  // the first URL option replaces the preferences
  SASL_CTX_MUTUAL = 0x2,       // never set
  SASL_CTX_FORCE_IR = 0x4,     // latched by sasl_start
};

// One connection's SASL state, inside the protocol's connection state.
struct SaslContext {
  const SaslProtocol *params;
  SaslState state;
  const char *curmech;  // the table's name of the mechanism in use
  uint16_t authmechs;   // offered by the server
  uint16_t prefmech;    // allowed by the user
  uint16_t authused;    // chosen, 0 before a start
  uint8_t flags;        // SASL_CTX_*
};

// The protocol record set, nothing offered, the protocol's defaults
// preferred. An authentication choice (VORNOPT_HTTPAUTH) other than basic
// alone narrows the preference: basic gives PLAIN and LOGIN, digest
// DIGEST-MD5, NTLM NTLM, bearer OAUTHBEARER and XOAUTH2, negotiate GSSAPI.
void sasl_init(SaslContext *ctx, TransferHandle *xfer, const SaslProtocol *params);

// The mechanism named at the start of text[0, len): its bit when a table name
// is followed by the end or by a character that cannot continue a name (not
// an upper-case letter, digit, '-' or '_'); *name_len gets the name's
// length. 0 when none.
uint16_t sasl_decode_mechanism(const char *text, size_t len, size_t *name_len);

// Adds to the offered mechanisms each word of text (words separated by
// blanks, tabs, CR and LF) that names a mechanism whole.
void sasl_add_offered(SaslContext *ctx, const char *text);

// One "AUTH=" value of the URL's login options. The first one replaces the
// defaults, later ones add: "*" allows all but EXTERNAL, a mechanism name
// (whole) adds its bit. An empty or unknown value is VORNE_BAD_URL.
VornCode sasl_parse_url_auth_option(SaslContext *ctx, const char *value, size_t len);

// True when the transfer has a user name, or when EXTERNAL is offered and
// preferred.
bool sasl_can_authenticate(const SaslContext *ctx, TransferHandle *xfer);

// Picks a mechanism (EXTERNAL with an empty password, then with a user name
// DIGEST-MD5, CRAM-MD5, NTLM, OAUTHBEARER and XOAUTH2 with a bearer token,
// PLAIN, LOGIN) and sends the first command. An initial response goes with
// it when `force_ir` or VORNOPT_SASLIR asks and it fits the protocol's
// limit. No pick: VORNE_OK with SASL_PROGRESS_IDLE.
VornCode sasl_start(SaslContext *ctx, TransferHandle *xfer, bool force_ir,
                    SaslProgress *progress);

// Acts on one reply (its code as the protocol's end-of-response test made
// it). An unexpected code ends with VORNE_LOGIN_DENIED. A challenge that
// cannot be decoded cancels the mechanism over TLS (the server's answer to
// the cancel then starts the next one); without TLS it ends with
// VORNE_LOGIN_DENIED, because falling back could send the password in the
// clear to whoever garbled the challenge.
VornCode sasl_continue(SaslContext *ctx, TransferHandle *xfer, int code,
                       SaslProgress *progress);

// After an NTLM exchange: resets the connection's NTLM context.
void sasl_cleanup(Connection *conn, uint16_t authused);

// ---- Message builders (for the engine and the tests) ----

// authzid NUL user NUL password. VORNE_OUT_OF_MEMORY also for an identity or
// user above 0x3fffffff bytes or a password above 0x7ffffffd.
VornCode sasl_build_plain(const char *authzid, const char *user, const char *passwd,
                          BufferHolder *out);
// "user <32 lower-case hex digits of HMAC-MD5(password, challenge)>".
VornCode sasl_build_cram_md5(const unsigned char *challenge, size_t challenge_len,
                             const char *user, const char *passwd, BufferHolder *out);
// "n,a=user,^Ahost=H^A[port=P^A]auth=Bearer T^A^A": the port only when it
// is neither 0 nor 80.
VornCode sasl_build_oauthbearer(const char *user, const char *host, long port,
                                const char *token, BufferHolder *out);
// "user=U^Aauth=Bearer T^A^A".
VornCode sasl_build_xoauth2(const char *user, const char *token, BufferHolder *out);

// The challenge of the last reply as the protocol's record says it travels:
// with base64, an empty text or one beginning with '=' is an absent message
// (NULL pointer), anything else is decoded (VORNE_BAD_CONTENT_ENCODING when
// it is not base64). The bytes are NUL-terminated.
VornCode sasl_decode_challenge(const SaslProtocol *params, const char *text, BufferHolder *out);
// The wire form of a message: with base64 an absent message is the empty
// text, an empty one "=", anything else its base64 text. A new text for
// mem_free (VORNE_OUT_OF_MEMORY).
VornCode sasl_encode_message(const SaslProtocol *params, const BufferHolder *msg, char **out,
                             size_t *out_len);

// The text after a reply's first `skip` characters, with blanks and tabs
// cut from its start and CR, LF, blanks and tabs from its end, cut in place
// (NUL-terminated in `line`); "" when the line is no longer than `skip`.
// The protocols' get_message is this over the reply's last line.
const char *sasl_reply_text(char *line, size_t skip);
