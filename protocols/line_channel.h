// line_channel.h: the command/response engine of the line protocols (FTP,
// IMAP, POP3, SMTP). The client sends one command line at a time; the server
// answers with one or more lines, and the protocol's end-of-response test
// tells which line ends an answer.
//
// How a protocol uses it:
// - Its per-connection state (Connection.proto) begins with a LineChannel,
//   so that line_channel_poll_set can find the channel from the connection.
// - Connect: conn_mark_close(conn, CONN_KEEP); set response_time_limit_ms
//   (kLineResponseTimeLimitMs), `step` and `end_of_response`; call
//   line_channel_setup and line_channel_start_response, put the protocol in
//   its "waiting for the greeting" state and run one non-blocking
//   line_channel_run.
// - Connecting and doing operations: line_channel_run(xfer, ch, false,
//   false); the phase is done when the protocol's state is its stop state.
// - Blocking runs (the goodbye, completion replies): repeat
//   line_channel_run(xfer, ch, true, disconnecting) while the protocol is
//   not in its stop state and the result is VORNE_OK.
// - `step` first calls line_channel_flush while bytes of a command are
//   left to send (and returns); otherwise line_channel_read_response, and it
//   acts on the reply when the code is non-zero. The reply's last line is
//   then NUL-terminated at the start of the transfer's receive buffer (its
//   CR kept, its LF removed): parse reply texts from there.
// - STARTTLS (or FTP's AUTH): line_channel_upgrade_tls once the server
//   agreed; the protocol switches its handler itself where it must.
// - Disconnect: free the protocol's own state, then line_channel_free.
//
// Commands never carry CR, LF or NUL of their own: line_channel_send refuses
// a formatted command that holds one ("command line holds a CR, LF or NUL
// byte", VORNE_BAD_FUNCTION_ARGUMENT) before anything is sent, whatever the
// text came from (user names, paths, quote commands, mail addresses).
//
// The engine owns no receive buffer: lines are split in place in the
// transfer's receive buffer (VORNOPT_BUFFERSIZE bytes); only bytes that must
// survive a restart of that buffer are copied into the cache. An overlong
// line without a line end keeps only its first kLineKeptHeadLen bytes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "util/growbuf.h"
#include "util/timevalue.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

struct Connection;

// Every protocol waits this long for one response unless
// VORNOPT_SERVER_RESPONSE_TIMEOUT says otherwise.
inline constexpr int64_t kLineResponseTimeLimitMs = 120000;
// The longest command line, CR LF included.
inline constexpr size_t kLineSendCap = 65536;
// What an overlong line keeps of its start.
inline constexpr size_t kLineKeptHeadLen = 40;
// A blocking step waits at most this long at a time, so that progress
// callbacks and the low-speed check keep running.
inline constexpr int64_t kLineBlockingWaitMs = 1000;
// One read round takes at most about this much from the socket, so that a
// server that never stops talking cannot keep the time limits from being
// checked.
inline constexpr size_t kLineRoundBytes = 65536;
// The most one reply may bring before its last line: past it the reply is
// refused ("Too large server response: %zu > %zu", VORNE_BAD_SERVER_REPLY).
inline constexpr size_t kLineReplyCap = 1048576;

// What a request of a line protocol moves (kept in each protocol's
// per-transfer record). Done operations skip their end-of-transfer checks
// unless the kind is body.
enum LineTransferKind : uint8_t {
  LINE_TRANSFER_BODY = 0,  // data is transferred
  LINE_TRANSFER_INFO = 1,  // only information (sizes, headers) is wanted
  LINE_TRANSFER_NONE = 2,  // nothing is to be transferred
};

// The protocol's step function, called when the socket is ready.
using LineStepFunction = VornCode (*)(TransferHandle *xfer, Connection *conn);
// Whether this line (len bytes, LF included) ends the response; sets *code.
using LineEndTestFunction = bool (*)(TransferHandle *xfer, Connection *conn, const char *line,
                                     size_t len, int *code);

struct LineChannel {
  char *cache;        // bytes beyond the last response, or a kept line head; owned
  size_t cache_size;  // bytes in cache
  size_t bytes_read;  // bytes of the current response in the receive buffer
  size_t line_start;  // offset of the line being assembled in the receive buffer
  size_t reply_bytes;  // bytes received since the last reply ended (dropped ones too)
  size_t round_bytes;  // bytes received from the socket in this read round
  bool response_pending;  // a command went out or a wait started; cleared by a read
  size_t send_left;   // unsent bytes of the pending command (0 = none pending)
  size_t send_size;   // full length of the pending command
  TimeValue response_timer;       // when the last command went out completely
  int64_t response_time_limit_ms;  // how long one response may take
  GrowBuffer send_buffer;          // the formatted command with its CR LF
  LineStepFunction step;
  LineEndTestFunction end_of_response;
};

// Gives the send buffer its cap. Called once by the protocol's connect.
void line_channel_setup(LineChannel *ch);
// Frees the send buffer and the cache. Always VORNE_OK.
VornCode line_channel_free(LineChannel *ch);
// A fresh response: nothing read, response pending, response timer = now.
void line_channel_start_response(TransferHandle *xfer, LineChannel *ch);

// Formats one command (the library's printf language), appends CR LF and
// sends it on socket 0. The bytes that went out are traced as
// VORN_DEBUG_HEADER_OUT; a rest the socket did not take is kept and sent by
// line_channel_flush. Failures: VORNE_SEND_ERROR without a connection,
// VORNE_BAD_FUNCTION_ARGUMENT for a command holding CR, LF or NUL,
// VORNE_OUT_OF_MEMORY when formatting fails (or passes kLineSendCap), or
// the send's code; after any failure nothing is pending.
VornCode line_channel_send(TransferHandle *xfer, LineChannel *ch, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same for a command whose tail is a secret (PASS, ACCT, LOGIN, SASL
// answers): the trace shows only its first shown_len bytes and masks the
// rest of the line; the peer gets the whole command.
VornCode line_channel_send_secret(TransferHandle *xfer, LineChannel *ch, size_t shown_len,
                                  const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// shown_len SIZE_MAX traces the whole command.
VornCode line_channel_vsend(TransferHandle *xfer, LineChannel *ch, size_t shown_len,
                            const char *format, va_list args);
// Sends more of the pending command; VORNE_OK or the send's code.
VornCode line_channel_flush(TransferHandle *xfer, LineChannel *ch);
inline bool line_channel_sending(const LineChannel *ch) { return ch->send_left > 0; }
// A completion code: the command did what it asked.
inline bool line_code_is_2xx(int code) { return code >= 200 && code < 300; }

// Reads and splits lines from the socket of that index until a response
// ends, the receive buffer is full, nothing more is there or the read round
// took kLineRoundBytes (VORNE_OK with *code 0). When a response ended, *code
// is its code and *size its byte count. Every line is traced
// (VORN_DEBUG_HEADER_IN) and handed to the header callback (WRITE_KIND_INFO)
// as it comes. Bytes beyond the end of a response are kept for the next
// call. Failures: VORNE_RECV_ERROR when the connection closed ("response
// reading failed (errno: %d)"), VORNE_BAD_SERVER_REPLY when kept bytes do not
// fit the buffer or a reply passes kLineReplyCap, VORNE_OUT_OF_MEMORY, or the
// receive's or a writer's code.
VornCode line_channel_read_response(TransferHandle *xfer, int sockindex, LineChannel *ch,
                                    int *code, size_t *size);
// Starts a read round: line_channel_run does at each step, and so must any
// loop of its own around line_channel_read_response, once per time check.
inline void line_channel_new_round(LineChannel *ch) { ch->round_bytes = 0; }
// True when the last read round stopped for its size, not for want of data.
inline bool line_channel_round_full(const LineChannel *ch) {
  return ch->round_bytes >= kLineRoundBytes;
}
// True when nothing is left to send and the cache holds unread bytes.
bool line_channel_has_cached(const LineChannel *ch);
// Milliseconds left for the current response (0 or less: expired):
// VORNOPT_SERVER_RESPONSE_TIMEOUT or the channel's limit, and VORNOPT_MAXTIME
// counted from the connection's connect start (while disconnecting, from the
// response timer: a silent server cannot keep a goodbye past the total time).
int64_t line_channel_time_left(TransferHandle *xfer, const LineChannel *ch, bool disconnecting);
// One step: time check ("server response timeout",
// VORNE_OPERATION_TIMEDOUT), then a wait for the control socket (none when
// not blocking; at most kLineBlockingWaitMs when blocking, with a progress
// update and the low-speed check after it), then the protocol's step in a
// new read round when the socket (or buffered data) is ready. A round that
// stopped for its size asks the multi to run the transfer again at once
// (the data may wait in a filter, not on the socket). A failed wait is
// "select/poll error", VORNE_OUT_OF_MEMORY.
VornCode line_channel_run(TransferHandle *xfer, LineChannel *ch, bool block, bool disconnecting);
// The connecting and doing poll set of every line protocol: socket 0,
// writable while a command is being sent, else readable. The connection's
// protocol state must begin with the LineChannel.
unsigned line_channel_poll_set(TransferHandle *xfer, Connection *conn, plat_socket_t *socks);

// Starts TLS on socket 0 of a connected connection after the server agreed
// (STARTTLS, AUTH TLS): an "SSL" filter goes on top unless the chain has one,
// then the chain connects (blocking, or one step with *done telling whether
// the handshake finished). Bytes the server sent after its agreement would
// be read as if they came under TLS: with any in the cache, or buffered below
// the chain, the upgrade is refused with VORNE_BAD_SERVER_REPLY. Filter
// failures give VORNE_USE_TLS_FAILED or the handshake's code.
VornCode line_channel_upgrade_tls(TransferHandle *xfer, LineChannel *ch, bool blocking,
                                  bool *done);
