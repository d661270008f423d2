// http_response.h: parsing the response head (status line, header lines,
// their limits and the actions of the headers the library understands) and
// the check that runs before the first body byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/vorn.h"

struct Connection;
struct HttpTransfer;

// Limits on received header bytes: per response and per transfer.
inline constexpr size_t kHttpResponseHeadersMax = 307200;
inline constexpr size_t kHttpTransferHeadersMax = 20 * kHttpResponseHeadersMax;

// A status line that parsed: version 10 or 11 (20 or 30 for the refused
// HTTP/2 and HTTP/3 forms) and the three-digit code.
struct HttpStatusLine {
  unsigned version;
  unsigned code;
};

// How a protocol that speaks HTTP's message format differs in its answers
// (HttpTransfer.dialect; NULL is HTTP itself, with its versions and the
// VORNOPT_HTTP200ALIASES).
struct HttpDialect {
  // What a status line starts with; the first bytes of an answer must match
  // it (ASCII case ignored) for the answer to have a head at all.
  std::string_view status_prefix;
  // Parses a status line that starts with the prefix (blanks before it
  // skipped). A failure is the answer's result, with no message of its own.
  VornCode (*parse_status)(std::string_view line, HttpStatusLine *out);
  // Takes every header line no row of HTTP's acts on (NUL-terminated, its
  // continuation lines joined, its line end optional). NULL: left alone.
  VornCode (*header)(TransferHandle *xfer, const char *line);
  // True when the answer whose head just ended has no body beyond it. NULL:
  // HTTP's rules alone.
  bool (*ends_at_head)(const TransferHandle *xfer);
  // A body without a length ends where the connection closes (so the
  // connection is not kept after it).
  bool close_ends_body;
};

// Takes three digits followed by white space (the line end counts) from
// the start of *in: the status code. False when they are not there.
bool http_take_status_code(std::string_view *in, unsigned *code);

// Results of http_check_status_prefix.
enum : int { STATUS_PREFIX_UNDECIDED = 0, STATUS_PREFIX_YES = 1, STATUS_PREFIX_NO = 2 };

// Takes the bytes of one received block while headers are expected.
// *consumed is how many of them belong to the head (all of them unless the
// head ended inside the block); the rest is body for the caller. Once the
// head ended, xfer->req.header_expected is false.
VornCode http_parse_response_headers(TransferHandle *xfer, Connection *conn, const char *buf,
                                     size_t len, size_t *consumed);
// Once, before the first body byte is delivered: a redirect to follow, a
// resume the server ignored, an unmet time condition. *done: nothing more
// is to be read.
VornCode http_check_body_start(TransferHandle *xfer, Connection *conn, bool *done);
// Whether the first bytes of a response can start a status line (or an
// accepted alias), as the request record's dialect says.
int http_check_status_prefix(TransferHandle *xfer, const char *text, size_t len);
// Parses an HTTP status line. VORNE_OK with *out filled; otherwise the code
// and, through *message, the text to report (a static text, NULL when the
// line is simply not an "HTTP/" status line and the alias rules decide).
VornCode http_parse_status_line(std::string_view line, HttpStatusLine *out,
                                const char **message);
// Checks the value of a Content-Length header (the text after the colon, up
// to the line's LF) the way the body's framing needs it: decimal numbers,
// separated by commas with optional blanks around each, that all name the
// same length, which must also be the length of any earlier Content-Length
// of this response. OFFSET_PARSE_OK with *out the length; OFFSET_PARSE_OVERFLOW
// for a length too large to count (*out 0); OFFSET_PARSE_INVALID for
// anything else: junk, inner blanks, no number, or two different lengths.
// A value that is not invalid is remembered in `http` for the next one.
int http_content_length_parse(HttpTransfer *http, const char *value, vorn_off_t *out);
// Joins the raw lines of one header in place: its first line and the
// continuation lines after it, each ending in LF or CR LF. Each line end
// with the blanks around it becomes one space, so a folded value reads as
// the server meant it ("5" folded onto "0" is "5 0", not 5), and the text
// ends in a NUL instead of a line end. Returns the text's length, which is
// less than len.
size_t http_header_unfold(char *raw, size_t len);
// Acts on one header line (NUL-terminated, its line end optional) whose name
// is one the library knows, compared whole and without regard to case; any
// other line goes to the dialect's header hook when it has one and is
// otherwise left alone (VORNE_OK), as is every line of a transfer without
// an HTTP request record.
VornCode http_handle_header(TransferHandle *xfer, Connection *conn, const char *line);
// Records the code and version of the status line just parsed.
void http_handle_status_line(TransferHandle *xfer, Connection *conn, unsigned version,
                             unsigned code);
// Turns a known size into the download limit; "Maximum file size exceeded".
VornCode http_apply_response_size(TransferHandle *xfer);
// Counts one header line against the two limits ("Too large response
// headers: %zu > %u", VORNE_RECV_ERROR).
VornCode http_count_header_bytes(TransferHandle *xfer, size_t len, bool is_connect);
