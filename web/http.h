// http.h: the HTTP part of a transfer (HttpTransfer), the HTTP and HTTPS
// protocol handlers' own operations, and the small header routines that the
// request writer, the response parser, authentication and the proxy tunnel
// share. Request building is in http_request.h, response parsing in
// http_response.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/protocol.h"
#include "util/growbuf.h"
#include "platform/platform.h"
#include "util/timevalue.h"
#include "vorn/vorn.h"
#include "web/chunked.h"

struct Connection;
struct HttpDialect;

// HttpTransfer.send_phase.
enum : uint8_t {
  HTTP_SEND_NOTHING = 0,  // nothing sent yet
  HTTP_SEND_HEAD = 1,     // the request head is being sent
  HTTP_SEND_BODY = 2,     // the head is out; the body (if any) follows
};

// Where a request's body stands against a 100-continue.
enum class Expect100 : uint8_t {
  SEND_DATA = 0,        // no wait: the body goes out
  AWAITING = 1,         // the head is out; the body waits for a 100 or the timer
  SENDING_REQUEST = 2,  // the head is still going out; the wait starts after it
  FAILED = 3,           // an error answer came first: the body never goes out
};

// The HTTP part of one request, in the transfer's protocol-record slot
// (xfer->req.proto). Made zeroed by the do operation (http_transfer_ensure); the done
// operation frees it. It owns only `pending_request`, which done frees, so
// a plain free of the record is right at any other point.
struct HttpTransfer {
  int64_t body_size;   // the body's size as the request gives it; -1 unknown
  // The in-memory body that the transfer loop sends, or &body_size while the
  // body comes from the read callback; NULL when the loop sends no body.
  const char *body;
  uint8_t send_phase;       // HTTP_SEND_*
  // The unsent rest of the request buffer; the "http-head" reader stage
  // hands it to the transfer loop before any body.
  GrowBuffer pending_request;
  Expect100 exp100;
  TimeValue start100;       // when the wait for the 100 began
  // How the answers differ from HTTP's, for a protocol that speaks HTTP's
  // message format (http_response.h); NULL for HTTP itself.
  const HttpDialect *dialect;

  // ---- The response being parsed ----
  int64_t header_bytes;     // header bytes of this response
  int64_t deduct_bytes;     // header bytes of 1xx responses, not counted as an answer
  int64_t document_time;    // from Last-Modified, 0 none
  unsigned header_lines;    // lines of this response so far (0: next is the status line)
  // Bytes at the start of the header buffer that hold the raw lines of a
  // header not yet acted on: its value is complete only once a line that
  // does not continue it arrives. 0 when none.
  size_t fold_len;
  unsigned version;         // of this response: 10 or 11 (0 none yet)
  bool expect_sent;         // the request carried "Expect: 100-continue"
  bool chunked;             // the answer's body is chunked
  bool bad_header;          // the bytes in the header buffer are HTTP/0.9 body
  bool bodyless;            // 1xx, 204, 304: no body
  bool content_range;       // the server answered the resume range asked for
  bool ignore_length;       // Content-Length is not to be trusted
  bool location_taken;      // a Location header of this response was taken
  uint8_t cookies_taken;    // Set-Cookie lines stored from this request's responses
  bool length_seen;         // this response had a Content-Length before
  vorn_off_t length_value;  // that earlier value; -1 when it was too large to count
};

// Slots of xfer->request_headers that HTTP fills: complete lines ending in
// CR LF (REQHDR_COOKIE_HOST is a bare host name), owned by the handle.
// REQHDR_USERAGENT (slot 0) is made by the pre-transfer step.
enum : int {
  REQHDR_HOST = 1,
  REQHDR_AUTHORIZATION = 2,        // made by authentication, dropped after each request
  REQHDR_PROXY_AUTHORIZATION = 3,  // likewise
  REQHDR_RANGE = 4,                // "Range:" or "Content-Range:"
  REQHDR_TE = 5,                   // "Connection: ...TE" and "TE: gzip"
  REQHDR_ACCEPT_ENCODING = 6,
  REQHDR_REFERER = 7,
  REQHDR_COOKIE_HOST = 8,          // host name from a user Host header
  REQHDR_RTSP_TRANSPORT = 9,       // RTSP's "Transport:" line
};

// Longest host name kept for the credentials check. A longer first host is
// not recorded, and then credentials never follow a redirect.
inline constexpr unsigned kHttpFirstHostMax = 255;

// What HTTP keeps across the requests of one operation (redirects, a request
// repeated after a 417), in the handle's per-operation slot (op_state).
// Plain data without owned pointers: zero-filled is the right start.
struct HttpOpState {
  // Where the operation's first request went; credentials and user-set
  // Authorization and Cookie headers go only there after a redirect.
  char first_host[kHttpFirstHostMax + 1];
  bool first_host_known;
  int first_remote_port;
  uint32_t first_protocol;  // VORNPROTO_* bit of the first request's handler
  uint8_t lowest_version;   // lowest response version seen: 10, 11; 0 none yet
  bool expect_disabled;     // a 417 answered "Expect: 100-continue"
  bool auth_problem;        // the peer refused the credentials that were sent
};

// The HTTP request record of the transfer, or NULL when it has none (a
// protocol without HTTP's records, or the done operation already ran).
HttpTransfer *http_transfer_of(TransferHandle *xfer);
// The transfer's HTTP state across the requests of one operation, made
// zero-filled on first use and kept until the handle closes. NULL only when
// memory runs out (readers then take the zero state).
HttpOpState *http_op_state(TransferHandle *xfer);

// What HTTP keeps per connection (Connection.proto; the record of a
// protocol with PROTO_TRAIT_HTTP_RECORDS starts with one).
struct HttpConnState {
  ChunkDecoder chunk;  // chunked transfer decoding of the responses
};
// The connection's HTTP state, made on first use. NULL when memory runs out
// (or the connection's protocol state is another protocol's).
HttpConnState *http_conn_state(Connection *conn);

// Makes the transfer's HttpTransfer unless it has one. VORNE_OUT_OF_MEMORY.
VornCode http_transfer_ensure(TransferHandle *xfer);

// ---- Handler operations (kHttpHandler, kHttpsHandler) ----

// Prepares the transfer's HTTP state and keeps the connection open after the
// transfer; the HttpTransfer itself is made by the do operation, once the
// connection exists. VORNE_OUT_OF_MEMORY; VORNE_NOT_BUILT_IN for "HTTP/3 only".
VornCode http_prepare_connection(TransferHandle *xfer, Connection *conn);
// Drives the connection's filter chain 0 without blocking.
VornCode http_protocol_connect(TransferHandle *xfer, bool *done);
// Socket 0, writable.
unsigned http_poll_doing(TransferHandle *xfer, Connection *conn, plat_socket_t *socks);
// Ends the request: frees the unsent request and the record. With status
// VORNE_OK and nothing at all received: "Empty reply from server",
// VORNE_GOT_NOTHING, the connection closed. Any other status is returned.
VornCode http_protocol_done(TransferHandle *xfer, VornCode status, bool premature);
// The receive hook: while a head is expected the response parser takes the
// bytes; the body then passes the body-start check once and goes to the
// writer stack, through the chunked decoder when the response is chunked.
// A transfer without an HTTP record gets the engine's receive.
VornCode http_receive(TransferHandle *xfer, Connection *conn, RecvBlock *block);
// True while the request head is partly unsent (the "http-head" reader
// stage still holds the rest of it).
bool http_request_head_pending(TransferHandle *xfer);
// The body_waits hook: a request that carried "Expect: 100-continue" holds
// its body once the head is out, until a 100 answer (or an error answer)
// comes or VORNOPT_EXPECT100TIMEOUT passes (TIMER_EXPECT_100).
bool http_body_waits(TransferHandle *xfer, int step);
// The check_data_end hook: header lines without the line that ends them
// ("transfer closed before the response header was complete") or a chunked
// body without its last chunk ("transfer closed with outstanding read data
// remaining"), both VORNE_PARTIAL_FILE.
VornCode http_check_data_end(TransferHandle *xfer);
// The follow_change hook: after a 301 or 302 the POST kinds become GET
// unless VORNOPT_POSTREDIR keeps them; after a 303 everything but GET (and a
// POST that VORNOPT_POSTREDIR keeps) does. A 401 or 407 asks for the same
// request again.
void http_follow_change(TransferHandle *xfer, FollowChange *next);
// HTTP's reuse rule: a connection that speaks HTTP/2 or HTTP/3 only carries
// a transfer that asks for that version; with HTTP/2 prior knowledge over
// plain text, one whose version is still unknown is passed over (waited for
// with VORNOPT_PIPEWAIT) when it might multiplex.
bool http_reuse_match(TransferHandle *xfer, const Connection *fresh, const Connection *cached,
                      ReuseCheck *check);
// A transfer that asks for HTTP/2 or later may share its connection.
bool http_multiplex_wanted(TransferHandle *xfer);
// There is no HTTP/3: always VORNE_NOT_BUILT_IN.
VornCode http3_check_support(TransferHandle *xfer, Connection *conn);

// ---- Shared by the request, the response and the tunnel ----

// False when the transfer or the connection last got an HTTP/1.0 answer, or
// HTTP/1.0 is asked for.
bool http_use_1_1_or_later(TransferHandle *xfer, const Connection *conn);
// The value after the first ':' of a header line: leading white space
// skipped, ending before the first CR (else LF, else the end), trailing
// white space removed. A new text (mem_free), or NULL without a ':' or when
// memory runs out.
char *http_header_value_copy(const char *line);
// True when `line` starts with header_name (ASCII case ignored) and the rest
// of the line, up to CR, LF or the end, contains `token` (case ignored)
// anywhere. The matching is loose on purpose: "Connection: Keep-Alive,
// Upgrade" and "Transfer-Encoding: gzip, chunked" must both be seen.
bool http_compare_header(const char *line, const char *header_name, size_t name_len,
                         const char *token, size_t token_len);
// The same loose match on a value alone (from just after the colon to CR,
// LF or the end), for a caller that has matched the name already.
bool http_value_contains(const char *value, std::string_view token);
// Like custom_header_find, but in VORNOPT_PROXYHEADER when the connection
// goes through a proxy and VORNOPT_PROXYHEADER_SEPARATE is on.
const char *http_find_proxy_header(TransferHandle *xfer, const Connection *conn,
                                   const char *name, size_t name_len);
// The connection goes through an HTTP proxy without a CONNECT tunnel, so
// requests carry absolute URLs.
bool http_conn_is_plain_proxy(const Connection *conn);
