// protocol.h: the record that describes one URL scheme, and the scheme table
// that finds it. The engine reaches protocol code only through these records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "vorn/vorn.h"

struct TransferHandle;
struct Connection;

// Protocol bits (public values, also used by the protocol masks).
#define VORNPROTO_HTTP 0x1
#define VORNPROTO_HTTPS 0x2
#define VORNPROTO_FTP 0x4
#define VORNPROTO_FTPS 0x8
#define VORNPROTO_TELNET 0x40
#define VORNPROTO_DICT 0x200
#define VORNPROTO_FILE 0x400
#define VORNPROTO_TFTP 0x800
#define VORNPROTO_IMAP 0x1000
#define VORNPROTO_IMAPS 0x2000
#define VORNPROTO_POP3 0x4000
#define VORNPROTO_POP3S 0x8000
#define VORNPROTO_SMTP 0x10000
#define VORNPROTO_SMTPS 0x20000
#define VORNPROTO_RTSP 0x40000
#define VORNPROTO_GOPHER 0x2000000
#define VORNPROTO_SMB 0x4000000
#define VORNPROTO_SMBS 0x8000000
#define VORNPROTO_MQTT 0x10000000
#define VORNPROTO_GOPHERS 0x20000000

// Handler flags.
enum : uint32_t {
  PROTO_FLAG_TLS = 0x1,                 // TLS from the start
  PROTO_FLAG_DUAL = 0x2,                // a second (data) connection; errors keep the control one
  PROTO_FLAG_CLOSE_ACTION = 0x4,        // says goodbye on disconnect
  PROTO_FLAG_NO_SPLIT_HOLD = 0x8,       // tested by socket action; no record sets it
  PROTO_FLAG_NO_NETWORK = 0x10,         // no filter chain, no proxy
  PROTO_FLAG_NEEDS_PASSWORD = 0x20,     // always sends user and password (anonymous without user)
  PROTO_FLAG_NO_QUERY = 0x40,           // the URL query is not part of the request
  PROTO_FLAG_CREDS_PER_REQUEST = 0x80,  // reuse without comparing credentials
  PROTO_FLAG_ALPN = 0x100,              // application protocol negotiated with ALPN
  PROTO_FLAG_URL_OPTIONS = 0x400,       // login may carry ";options"
  PROTO_FLAG_PROXY_AS_HTTP = 0x800,     // through a plain HTTP proxy the transfer is HTTP
  PROTO_FLAG_WILDCARD = 0x1000,         // wildcard transfers supported
  PROTO_FLAG_CTRL_IN_CREDS = 0x2000,    // decoded credentials may hold control bytes
  PROTO_FLAG_NO_TUNNEL = 0x4000,        // cannot go through a CONNECT tunnel
};

// Modes of the connection-check operation.
enum : int { CONNCHECK_DEAD = 1, CONNCHECK_KEEPALIVE = 2 };
// Result bit of the connection-check operation.
enum : unsigned { CONNRESULT_DEAD = 1 };

// A poll-set operation answers a bitmap over the sockets it stores in
// `socks` (up to 5): bit i = socks[i] readable, bit 16 + i = writable.
#define PROTO_POLL_READ(i) (1u << (i))
#define PROTO_POLL_WRITE(i) (1u << (16 + (i)))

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
  // Protocol goodbye; frees the connection's protocol state.
  VornCode (*disconnect)(TransferHandle *xfer, Connection *conn, bool dead) = nullptr;
  // Hook on received bytes beyond the body.
  VornCode (*readwrite)(TransferHandle *xfer, Connection *conn, const char *buf, size_t len,
                        size_t *consumed, bool *stop_reading) = nullptr;
  // Connection check (CONNCHECK_*); answers CONNRESULT_* bits.
  unsigned (*connection_check)(TransferHandle *xfer, Connection *conn, int mode) = nullptr;
  // Called when a transfer is attached to a connection.
  void (*attach)(TransferHandle *xfer, Connection *conn) = nullptr;
  int default_port = 0;
  uint32_t protocol = 0;  // the scheme's VORNPROTO_* bit
  uint32_t family = 0;    // the plain sibling's bit for a TLS scheme, else its own
  uint32_t flags = 0;     // PROTO_FLAG_*
};

// The record whose scheme equals the first n characters of text (ASCII case
// ignored) and has exactly n characters; NULL when there is none.
const ProtocolHandler *scheme_lookup_n(const char *text, size_t n);
const ProtocolHandler *scheme_lookup(const char *text);

// Maps a URL-API code to the transfer result a refused URL gives.
VornCode url_result_to_transfer_result(VornUcode code);

// The protocol-family bits of a handler.
inline uint32_t handler_family_of(const ProtocolHandler *h) { return h ? h->family : 0; }
