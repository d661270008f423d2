// mail.h: what IMAP, POP3 and SMTP share beyond the line engine and SASL:
// driving the state machine (connect, steps, blocking runs, the goodbye),
// the request set-up, the STARTTLS upgrade, the custom command, the "AUTH="
// login options, the reuse rule and the MIME upload set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocols/line_channel.h"
#include "vorn/vorn.h"

struct Connection;
struct ProtocolHandler;
struct ReuseCheck;

// What the shared drivers need of one mail protocol. Its connection state
// (Connection.proto) begins with its LineChannel.
struct MailProtocol {
  size_t state_size;              // of the connection state
  void (*free_state)(void *state);
  LineStepFunction step;          // the channel's step: mostly mail_step_replies
  LineEndTestFunction end_of_response;
  // Acts on a complete reply in the current state.
  VornCode (*on_reply)(TransferHandle *xfer, int code);
  // One step of the TLS handshake after STARTTLS (or STLS): the state set,
  // then mail_upgrade_tls.
  VornCode (*upgrade_tls)(TransferHandle *xfer);
  const ProtocolHandler *tls_handler;  // what the connection runs on after it
  // Asks for the capabilities (they may differ under TLS).
  VornCode (*send_capabilities)(TransferHandle *xfer);
  // Logs in on the connection as it runs (after the handshake, or without
  // TLS when TLS was only tried).
  VornCode (*authenticate)(TransferHandle *xfer);
  // Whether the state is the handshake's, and whether it is the stop state.
  bool (*upgrading)(const Connection *conn);
  bool (*stopped)(const Connection *conn);
  // Sends the goodbye (LOGOUT, QUIT) and enters the state waiting for it.
  VornCode (*send_goodbye)(TransferHandle *xfer);
};

// Connect's common part: keeps the connection open, makes its connection
// state (zeroed) unless it has one and readies the channel for the
// greeting. The state in *state; VORNE_OUT_OF_MEMORY.
VornCode mail_connect_state(TransferHandle *xfer, const MailProtocol *proto, void **state);
// A fresh zeroed per-transfer record of that size in xfer->req.proto; the
// connection counts as not upgraded yet.
VornCode mail_setup_request(TransferHandle *xfer, Connection *conn, size_t size);
// A request's start: sizes and counters unknown or zero, no data phase
// unless a reply sets one up. What the request moves by default.
LineTransferKind mail_start_request(TransferHandle *xfer);

// The channel's step: the handshake in its state, else the rest of a
// command, else replies read and acted on while more of them are cached
// and the state is not the stop state.
VornCode mail_step_replies(TransferHandle *xfer, Connection *conn, const MailProtocol *proto);
// One non-blocking step of the connecting or doing phase; *done in the stop
// state.
VornCode mail_step(TransferHandle *xfer, const MailProtocol *proto, bool *done);
// Blocking steps until the stop state (completion replies, the goodbye).
VornCode mail_run_blocking(TransferHandle *xfer, const MailProtocol *proto, bool disconnecting);
// The disconnect operation after the protocol's own checks: SASL clean-up,
// then (unless the connection is dead) the goodbye, whose answer does not
// matter. Always VORNE_OK.
VornCode mail_disconnect(TransferHandle *xfer, Connection *conn, bool dead, uint16_t sasl_used,
                         const MailProtocol *proto);

// One step of the TLS handshake after the server agreed to STARTTLS (or
// STLS), the protocol in its handshake state. Once it is done, the
// connection runs on the protocol's TLS handler, counts as upgraded and
// asks for the capabilities again.
VornCode mail_upgrade_tls(TransferHandle *xfer, const MailProtocol *proto);

// The answer to STARTTLS (or STLS), `agreed` when the server said yes: the
// handshake then; a login without TLS when TLS was only tried; else
// `refusal` reported and VORNE_USE_TLS_FAILED. Bytes behind the answer came
// in the clear: VORNE_BAD_SERVER_REPLY.
VornCode mail_starttls_reply(TransferHandle *xfer, const MailProtocol *proto, bool agreed,
                             const char *refusal);

// VORNOPT_CUSTOMREQUEST percent-decoded, in *out (NULL when none is set).
// Control bytes are refused (VORNE_BAD_URL): a line break would start a
// command of its own.
VornCode mail_custom_request(TransferHandle *xfer, char **out);

// The next ';'-separated item of the login options at *cursor, which must
// be "AUTH=" (any case) and a value: 1 with value and len set, 0 at the end,
// -1 for any other item.
int mail_next_auth_option(const char **cursor, const char **value, size_t *len);

// The handlers' reuse test: false when the transfer requires TLS
// (VORNOPT_USE_SSL above "try") and the cached connection runs without it.
bool mail_reuse_match(TransferHandle *xfer, const Connection *fresh, const Connection *cached,
                      ReuseCheck *check);

// SASL glue of protocols whose connection state begins with its channel:
// "AUTH mech [initial]" (POP3, SMTP), a response line and the cancel "*".
// What follows the mechanism name never shows in the trace.
VornCode mail_sasl_auth_command(TransferHandle *xfer, const char *mech, const char *initial);
VornCode mail_sasl_continue(TransferHandle *xfer, const char *mech, const char *response);
VornCode mail_sasl_cancel(TransferHandle *xfer, const char *mech);

// The reply's last line (at the receive buffer's start, its CR kept) as
// body data with its LF put back: what a listing or a command answers.
VornCode mail_write_reply_line(TransferHandle *xfer);

// A warning the user must see although nothing failed: in the trace with
// VORNOPT_VERBOSE, else as "Warning: " and the text on the error stream,
// unless the progress meter is off too (the tool's --silent).
void mail_warn(TransferHandle *xfer, const char *text);

// With a MIME tree (VORNOPT_MIMEPOST), makes it the upload: sent whole as a
// mail message, the custom headers attached, its size the upload size.
// Nothing to do without one.
VornCode mail_prepare_mime_upload(TransferHandle *xfer);
