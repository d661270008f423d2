// trace.h: the two functions that carry every diagnostic of the library:
// debug_output hands trace data to the debug callback or the error stream,
// error_report formats a failure message for the caller's error buffer and
// the trace. Secrets in outgoing data are masked here, once, so that every
// protocol gets the same treatment in verbose output and debug callbacks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

// Where the outgoing header stream stands, so that a secret is found even
// when a send cuts a header line into pieces.
inline constexpr size_t kMaskWordMax = 20;  // longer first words are no scheme name
struct TraceMaskState {
  uint8_t phase;       // internal; 0 = at the start of a line
  uint8_t matched;     // bytes of the header name matched so far
  uint8_t candidates;  // names still possible
  uint8_t word_len;
  char word[kMaskWordMax];  // first word of the value, held until it ends
};

// Per-transfer trace state (TransferHandle.trace).
struct TraceState {
  bool error_written;   // the error buffer holds this transfer's first message
  TraceMaskState mask;  // outgoing header stream
};

// What replaces a secret in the trace.
inline constexpr char kTraceMask[] = "[redacted]";
// error_report's message buffer; the caller's error buffer must hold as much.
inline constexpr size_t kErrorBufferSize = 256;

// Nothing unless VORNOPT_VERBOSE is on. With a debug callback it gets
// (kind, data, len) with the multi's in-callback mark set; without one the
// text and header kinds go to the VORNOPT_STDERR stream behind "* ", "< " or
// "> " and the data kinds are dropped. In outgoing headers the value of every
// Authorization and Proxy-Authorization line is masked after its scheme word.
void debug_output(TransferHandle *xfer, VornInfoType kind, const char *data, size_t len);

// The same for a line whose tail is a secret (a PASS or LOGIN argument): the
// first public_len bytes are shown, the rest up to the line end is masked and
// the line end (CR LF or LF) is kept.
void debug_output_secret(TransferHandle *xfer, VornInfoType kind, const char *data, size_t len,
                         size_t public_len);

// A protocol state machine moved: "MACHINE state FROM to TO" as
// VORN_DEBUG_TEXT. Nothing when VORNOPT_VERBOSE is off or the state stays.
void debug_state_change(TransferHandle *xfer, const char *machine, const char *from,
                        const char *to);

// The name of a state from a table of names in the order of its enum; "?"
// for a value beyond the table.
template <typename State, size_t N>
const char *trace_state_name(const char *const (&names)[N], State state) {
  const auto i = static_cast<size_t>(state);
  return i < N ? names[i] : "?";
}

// Formats a failure message (at most 255 characters, cut beyond) and, when
// the transfer has an error buffer and no message of this transfer stands
// there yet, copies it there; then traces it with a newline as
// VORN_DEBUG_TEXT. Does nothing when VORNOPT_VERBOSE is off and no error
// buffer is set. Never fails.
void error_report(TransferHandle *xfer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void error_report_v(TransferHandle *xfer, const char *format, va_list args);

// A warning about something the transfer goes on without (a state file read
// only in part, a server that refused an extension): with VORNOPT_VERBOSE on
// it joins the trace; otherwise "Warning: TEXT" goes to the VORNOPT_STDERR
// stream, unless the progress meter is off, which is how a caller keeps the
// library quiet. Never touches the error buffer.
void warning_report(TransferHandle *xfer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Lets the next error_report write the error buffer again (start of a
// transfer, a new connect attempt).
void error_report_rearm(TransferHandle *xfer);

// Part of global initialisation; nothing to set up. Always 0.
int trace_global_init();

// The masking on its own, for tests and for callers with their own output.
// Writes the shown form of one piece of the outgoing header stream into out
// (which must hold trace_mask_bound(len) bytes) and answers its length. The
// value of every Authorization and Proxy-Authorization line is replaced by
// kTraceMask after its scheme word; a value without a scheme word is masked
// whole. A line end inside the value ends the mask.
size_t trace_mask_headers(TraceMaskState *state, const char *data, size_t len, char *out);
inline size_t trace_mask_bound(size_t len) {
  return 2 * len + kMaskWordMax + 2 * sizeof(kTraceMask);
}
