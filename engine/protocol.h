// protocol.h: the record that describes one URL scheme, and the scheme table
// that finds it. The engine reaches protocol code only through these records
// (and the few seam headers that tests/check_includes.py lists): what a
// protocol does with received bytes is its receive hook, what it does to
// outgoing bytes is a stage of the upload reader stack (engine/creader.h), and
// the rules that differ per protocol are flags or slots here, never a check
// of the scheme in the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/handlers.h"  // the protocol bits: VORNPROTO_*
#include "platform/platform.h"
#include "vorn/vorn.h"

struct TransferHandle;
struct Connection;
struct DnsEntry;

// Handler flags.
enum : uint32_t {
  PROTO_FLAG_TLS = 0x1,                 // TLS from the start
  PROTO_FLAG_DUAL = 0x2,                // a second (data) connection; errors keep the control one
  PROTO_FLAG_CLOSE_ACTION = 0x4,        // says goodbye on disconnect
  PROTO_FLAG_NO_SPLIT_HOLD = 0x8,       // tested by socket action; no record sets it
  PROTO_FLAG_NO_NETWORK = 0x10,         // no filter chain, no proxy
  PROTO_FLAG_NEEDS_PASSWORD = 0x20,     // always logs in: set-up supplies a missing login
  PROTO_FLAG_NO_QUERY = 0x40,           // the URL query is not part of the request
  PROTO_FLAG_CREDS_PER_REQUEST = 0x80,  // reuse without comparing credentials
  PROTO_FLAG_ALPN = 0x100,              // application protocol negotiated with ALPN
  PROTO_FLAG_URL_OPTIONS = 0x400,       // login may carry ";options"
  PROTO_FLAG_PROXY_AS_HTTP = 0x800,     // through a plain HTTP proxy the transfer is HTTP
  PROTO_FLAG_WILDCARD = 0x1000,         // wildcard transfers supported
  PROTO_FLAG_CTRL_IN_CREDS = 0x2000,    // decoded credentials may hold control bytes
  PROTO_FLAG_NO_TUNNEL = 0x4000,        // cannot go through a CONNECT tunnel
};

// Handler traits: where the engine's own rules differ per protocol. Kept
// apart from the flags, whose bits are the scheme table's.
enum : uint32_t {
  PROTO_TRAIT_HEADER_STORE = 0x1,   // received headers go to the header store
  PROTO_TRAIT_CONN_AUTH = 0x4,      // connection-bound authentication (NTLM) may apply
  PROTO_TRAIT_RETRY_UPLOAD = 0x8,   // an upload on a dead reused connection is retried
  PROTO_TRAIT_RETRY_NO_BODY = 0x10, // ... and so is a request that expects no body
  PROTO_TRAIT_RETRY_REWIND = 0x20,  // a retried request that sent upload bytes rewinds first
  PROTO_TRAIT_NO_HOST = 0x40,       // a URL without a host is accepted
  // The per-transfer record starts with HTTP's request record and the
  // per-connection one with HTTP's connection state: HTTP's request,
  // response and authentication code work on them (web/http.h).
  PROTO_TRAIT_HTTP_RECORDS = 0x80,
};

// Modes of the connection-check operation.
enum : int { CONNCHECK_DEAD = 1, CONNCHECK_KEEPALIVE = 2 };
// Result bit of the connection-check operation.
enum : unsigned { CONNRESULT_DEAD = 1 };

// A poll-set operation answers a bitmap over the sockets it stores in
// `socks` (up to 5): bit i = socks[i] readable, bit 16 + i = writable.
#define PROTO_POLL_READ(i) (1u << (i))
#define PROTO_POLL_WRITE(i) (1u << (16 + (i)))

// One block of received bytes for a receive hook.
struct RecvBlock {
  const char *data;  // what the readwrite hook left of the block
  size_t len;
  bool empty;     // the stream ended before any body: an empty body
  bool stop;      // set by the hook: no more reads this round
  bool finished;  // set by the hook: the round ends and the transfer is done
};

// What a protocol's reuse rule learns beyond the two connections, and what
// it may answer besides yes or no.
struct ReuseCheck {
  bool can_multiplex;  // the cached connection may carry transfers side by side
  bool wait;  // set with a "no": wait for a connection that multiplexes instead
};

// When the transfer loop asks ProtocolHandler.body_waits.
enum : int {
  BODY_STEP_SETUP = 0,   // the data phase starts with a sending side; true: the wait starts now
  BODY_STEP_TOP_UP = 1,  // an unsent rest would get body bytes behind it; true: not yet
  BODY_STEP_FILL = 2,    // the buffer is empty and body bytes come next; true: the wait starts now
  BODY_STEP_IDLE = 3,    // a round moved nothing: a wait may end by its time (true: still waiting)
};

// What the answer that asked for a follow changes of the next request.
struct FollowChange {
  uint8_t method;     // the request kind: the current one in, the next one's out
  bool same_request;  // the same request once more (authentication): a port set by option applies
};

// Slots that are nullptr mean "nothing to do" (or the default the comment
// names), and the engine skips them; a record lists only what it does.
struct ProtocolHandler {
  const char *scheme;  // upper-case scheme name
  // Allocates the per-transfer protocol record; runs before reuse is considered.
  VornCode (*setup_connection)(TransferHandle *xfer, Connection *conn) = nullptr;
  // Starts the request; *done tells the request phase is complete.
  VornCode (*do_request)(TransferHandle *xfer, bool *done) = nullptr;
  // Finishes a transfer.
  VornCode (*done)(TransferHandle *xfer, VornCode status, bool premature) = nullptr;
  // Second request phase; *completion 1 goes on, -1 back to doing, 0 later.
  VornCode (*do_more)(TransferHandle *xfer, int *completion) = nullptr;
  // Protocol connect once the filter chain is up.
  VornCode (*connect)(TransferHandle *xfer, bool *done) = nullptr;
  // Continues a multi-step protocol connect.
  VornCode (*connecting)(TransferHandle *xfer, bool *done) = nullptr;
  // Continues a multi-step request.
  VornCode (*doing)(TransferHandle *xfer, bool *done) = nullptr;
  // Socket wishes while protocol-connecting, doing, in do-more, transferring.
  unsigned (*connecting_pollset)(TransferHandle *xfer, Connection *conn,
                                 plat_socket_t *socks) = nullptr;
  unsigned (*doing_pollset)(TransferHandle *xfer, Connection *conn,
                            plat_socket_t *socks) = nullptr;
  unsigned (*domore_pollset)(TransferHandle *xfer, Connection *conn,
                             plat_socket_t *socks) = nullptr;
  unsigned (*perform_pollset)(TransferHandle *xfer, Connection *conn,
                              plat_socket_t *socks) = nullptr;
  // Protocol goodbye (Connection.proto is released by its own proto_free).
  VornCode (*disconnect)(TransferHandle *xfer, Connection *conn, bool dead) = nullptr;
  // Hook on received bytes beyond the body.
  VornCode (*readwrite)(TransferHandle *xfer, Connection *conn, const char *buf, size_t len,
                        size_t *consumed, bool *stop_reading) = nullptr;
  // Connection check (CONNCHECK_*); answers CONNRESULT_* bits.
  unsigned (*connection_check)(TransferHandle *xfer, Connection *conn, int mode) = nullptr;
  // Called when a transfer is attached to a connection.
  void (*attach)(TransferHandle *xfer, Connection *conn) = nullptr;
  // Takes the received bytes the readwrite hook left: parses a head,
  // decodes the body's framing and hands the body to the writer stack. A
  // failure ends the transfer. Default: transfer_receive_body (every byte
  // is body).
  VornCode (*receive)(TransferHandle *xfer, Connection *conn, RecvBlock *block) = nullptr;
  // True while the request's head is still being sent through the transfer
  // loop: both directions use one socket and the body waits behind it.
  // Default: never.
  bool (*request_head_pending)(TransferHandle *xfer) = nullptr;
  // ---- The transfer loop's hooks: the rules of a request and its answer ----
  // Whether the request's body waits for the peer's go-ahead (such as a
  // 100-continue answer, or the time-out of VORNOPT_EXPECT100TIMEOUT). Asked
  // at each BodyStep until the first body byte is sent; while the body
  // waits the loop's sending bit is off, and the protocol sets it again
  // when the body may go. Default: the body never waits.
  bool (*body_waits)(TransferHandle *xfer, int step) = nullptr;
  // Once the data phase is over: the protocol's own reason why what arrived
  // is cut short (a head without its end, framing left open), reported with
  // its message; VORNE_OK for none. The engine's size check comes after it.
  // Default: none.
  VornCode (*check_data_end)(TransferHandle *xfer) = nullptr;
  // The URL to follow that the protocol set (req.newurl) is about to be
  // used: what its answer changes of the next request. Default: nothing.
  void (*follow_change)(TransferHandle *xfer, FollowChange *next) = nullptr;
  // False when the request must not be sent again on a fresh connection
  // after a reused one died before answering. Default: it may.
  bool (*may_retry)(TransferHandle *xfer) = nullptr;
  // The protocol's own rules for reusing `cached` in place of `fresh`, on
  // top of the engine's (route, origin, TLS, credentials); a "no" with
  // check->wait set parks the transfer instead. Default: none.
  bool (*reuse_match)(TransferHandle *xfer, const Connection *fresh, const Connection *cached,
                      ReuseCheck *check) = nullptr;
  // True when the request may share its connection with other transfers at
  // once (HTTP: HTTP/2 or later asked for). Default: never.
  bool (*multiplex_wanted)(TransferHandle *xfer) = nullptr;
  // May put the protocol's own filter at the head of a new connection's
  // empty chain of that socket index (HTTPS: the HTTPS-CONNECT filter, when
  // ALPN is wanted); a chain it leaves empty gets the SETUP filter. Default:
  // the SETUP filter.
  VornCode (*chain_head)(TransferHandle *xfer, Connection *conn, int sockindex,
                         DnsEntry *remote) = nullptr;
  int default_port = 0;
  uint32_t protocol = 0;  // the scheme's VORNPROTO_* bit
  uint32_t family = 0;    // the plain sibling's bit for a TLS scheme, else its own
  uint32_t flags = 0;     // PROTO_FLAG_*
  uint32_t traits = 0;    // PROTO_TRAIT_*
};

// The record whose scheme equals the first n characters of text (ASCII case
// ignored) and has exactly n characters; NULL when there is none.
const ProtocolHandler *scheme_lookup_n(const char *text, size_t n);
const ProtocolHandler *scheme_lookup(const char *text);

// Maps a URL-API code to the transfer result a refused URL gives.
VornCode url_result_to_transfer_result(VornUcode code);

// The protocol-family bits of a handler.
inline uint32_t handler_family_of(const ProtocolHandler *h) { return h ? h->family : 0; }
