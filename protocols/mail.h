// mail.h: what IMAP, POP3 and SMTP share beyond the line engine and SASL:
// the STARTTLS upgrade, the custom command, the "AUTH=" login options, the
// reuse rule and the MIME upload set-up.
#pragma once

#include <cstddef>

#include "protocols/line_channel.h"
#include "vorn/vorn.h"

struct Connection;
struct ProtocolHandler;

// One step of the TLS handshake after the server agreed to STARTTLS (or
// STLS). Once it is done (*done), the connection runs on `tls_handler` and
// counts as upgraded.
VornCode mail_upgrade_tls(TransferHandle *xfer, LineChannel *ch, const ProtocolHandler *tls_handler,
                          bool *done);

// VORNOPT_CUSTOMREQUEST percent-decoded, in *out (NULL when none is set).
// Control bytes are refused (VORNE_BAD_URL): a line break would start a
// command of its own.
VornCode mail_custom_request(TransferHandle *xfer, char **out);

// The next ';'-separated item of the login options at *cursor, which must
// be "AUTH=" (any case) and a value: 1 with value and len set, 0 at the end,
// -1 for any other item.
int mail_next_auth_option(const char **cursor, const char **value, size_t *len);

// False when the transfer requires TLS (VORNOPT_USE_SSL above "try") and the
// cached connection runs without it.
bool mail_reuse_allowed(TransferHandle *xfer, const Connection *cached);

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
