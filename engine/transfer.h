// transfer.h: TransferHandle, one transfer (the "easy" handle): its option
// block, request state, progress, received headers, writer stack, timers and
// its place in a multi handle. Created and freed by easy.cpp; every other
// part of the library works on it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "net/cfilter.h"
#include "engine/creader.h"
#include "engine/cwriter.h"
#include "engine/getinfo.h"
#include "util/growbuf.h"
#include "util/hash.h"
#include "util/llist.h"
#include "engine/options.h"
#include "engine/progress.h"
#include "util/splay.h"
#include "util/timevalue.h"
#include "engine/trace.h"
#include "tls/tls.h"
#include "vorn/vorn.h"

struct AltSvcStore;
struct ConnCache;
struct Connection;
struct CookieJar;
struct DigestState;
struct DohState;
struct HstsStore;
struct ProtocolHandler;
struct WildcardState;


// The states of a transfer in a multi handle, changed only by multi_set_state.
enum class TransferState : uint8_t {
  XFER_SETUP = 0,                   // pre-transfer checks and set-up
  XFER_WAIT_CONNECTION = 1,         // parked until a connection slot frees
  XFER_CONNECT = 2,                 // find or create a connection
  XFER_RESOLVE = 3,                 // name resolution in progress
  XFER_CONNECT_WAIT = 4,            // the filter chain is connecting
  XFER_TUNNEL = 5,                  // nothing leads here
  XFER_PROTOCOL_CONNECT = 6,        // upload rewind, protocol connect
  XFER_PROTOCOL_CONNECT_WAIT = 7,   // multi-step protocol connect
  XFER_REQUEST = 8,                 // send the request
  XFER_REQUEST_WAIT = 9,            // multi-step request
  XFER_REQUEST_MORE = 10,           // second request phase
  XFER_REQUEST_SENT = 11,           // decide whether data moves
  XFER_TRANSFER = 12,               // move data
  XFER_RATE_WAIT = 13,              // paused by a speed limit
  XFER_FINISH = 14,                 // done step
  XFER_COMPLETE = 15,               // result fixed, message queued
  XFER_REPORTED = 16,               // nothing more until removed
};
inline constexpr int kTransferStateCount = 17;

// Timer ids; at most one pending timer per id and transfer.
enum TimerId : int {
  TIMER_EXPECT_100 = 0,
  TIMER_CONNECT_TIMEOUT = 2,
  TIMER_FIRST_FAMILY_ATTEMPT = 3,
  TIMER_SECOND_FAMILY_ATTEMPT = 4,
  TIMER_HAPPY_EYEBALLS = 6,
  TIMER_RUN_NOW = 8,
  TIMER_SPEED_CHECK = 9,
  TIMER_TOTAL_TIMEOUT = 10,
  TIMER_RATE_LIMIT = 11,
  TIMER_ACCEPT_WAIT = 13,   // a peer's connection to a listening socket
  TIMER_CONNECT_RACE = 14,  // the next start in a race of connection kinds (nothing arms it yet)
};
inline constexpr int kTimerIdCount = 15;

struct TimerEntry {
  ListElement node;  // in TimerBlock.pending, sorted by expiry
  TimeValue time;
  int id;
};

struct TimerBlock {
  TimeValue expire;  // earliest expiry, the key in the multi's tree; zero = none
  SplayNode node;    // the transfer's node in the multi's timer tree
  LinkedList pending;  // TimerEntry, earliest first
  TimerEntry entries[kTimerIdCount];
};

// RequestState.keepon.
enum : unsigned {
  KEEP_RECV = 0x01,
  KEEP_SEND = 0x02,
  KEEP_RECV_HOLD = 0x04,
  KEEP_SEND_HOLD = 0x08,
  KEEP_RECV_PAUSE = 0x10,
  KEEP_SEND_PAUSE = 0x20,
};
inline constexpr unsigned KEEP_RECV_BITS = KEEP_RECV | KEEP_RECV_HOLD | KEEP_RECV_PAUSE;
inline constexpr unsigned KEEP_SEND_BITS = KEEP_SEND | KEEP_SEND_HOLD | KEEP_SEND_PAUSE;

// Kinds of DNS cache a transfer uses.
enum : int { DNS_CACHE_NONE = 0, DNS_CACHE_MULTI = 1, DNS_CACHE_SHARED = 2, DNS_CACHE_PRIVATE = 3 };

// Follow kinds of transfer_follow.
enum FollowKind : int {
  FOLLOW_KIND_NONE = 0,
  FOLLOW_KIND_RECORD_ONLY = 1,  // record the target without following
  FOLLOW_KIND_RETRY = 2,        // the same URL on a new connection
  FOLLOW_KIND_REDIRECT = 3,
};

// The state of the current request. The transfer loop, the writers and the
// protocols own its parts; close, reset and connection set-up release it.
struct RequestState {
  unsigned keepon;        // KEEP_*
  int64_t size;           // expected body size, -1 unknown
  int64_t maxdownload;    // -1 unknown
  int64_t bytecount;      // body bytes received
  int64_t headerbytecount;
  int64_t writebytecount;  // body bytes sent
  int64_t body_writes;     // body writes done by the download writer
  int64_t infilesize;      // upload size of the request, -1 unknown
  int64_t resume_from;
  char *range;           // range text (owned when XFER_FLAG_RANGE_ALLOC)
  char *location;        // last Location header seen
  char *newurl;          // URL to follow
  char *retry_url;       // URL of a retry on a fresh connection
  void *proto;           // the protocol's per-transfer record
  // The handler whose data phase this is (transfer_setup_io): its rules
  // apply to a URL it asks to follow.
  const ProtocolHandler *handler;
  DohState *doh;         // DNS-over-HTTPS sub-transfers
  vorn_read_callback fread_func;  // read callback in use (copied at XFER_CONNECT)
  void *fread_in;
  // Credentials of the request (pointers into the option strings).
  const char *user;
  const char *passwd;
  const char *proxyuser;
  const char *proxypasswd;
  int select_again;      // readiness to use on the next round (VORN_CSELECT_*)
  char *upload_fromhere;
  size_t upload_present;
  size_t pending_header;  // header bytes at the start of what the readers give next
  int retry_count;        // retries on fresh connections for this operation
  long requests;          // requests sent
  long follows;           // redirects followed
  uint8_t method;         // RequestKind of this request
  bool upload;            // the request kind is an upload
  // A head comes before the body (transfer_setup_io's want_header, until
  // the receive hook has taken it): the loop's size limits and bulk reads
  // are for the body only.
  bool header_expected;
  bool download_done;
  bool ignore_body;
  bool no_body;
  bool upload_chunky;     // the protocol sends the body in chunks
  bool upload_done;
  bool rewind_read;       // rewind the upload before the next request
  bool prev_pending;      // the transfer came off the pending list
  bool first_request;
  bool ascii;
  bool list_only;
  bool refused_stream;
  bool retrying;
  bool bulk;             // the body proved large: it is read kBulkReadSize at a time
};

// TransferHandle.flags.
enum : uint32_t {
  XFER_FLAG_INTERNAL = 1u << 0,       // cache closer or sub-transfer: never leaves a multi on close
  XFER_FLAG_COOKIE_ENGINE = 1u << 1,  // cookies are on
  XFER_FLAG_RANGE_ALLOC = 1u << 2,    // req.range is ours
  XFER_FLAG_RANGE_IN_USE = 1u << 3,
  XFER_FLAG_DONE = 1u << 4,           // the done step ran
  XFER_FLAG_URL_ALLOC = 1u << 5,      // url is ours
  XFER_FLAG_REFERER_ALLOC = 1u << 6,  // referer is ours
  XFER_FLAG_FOLLOWING = 1u << 7,      // this request follows a redirect
  XFER_FLAG_PORT_FORBIDDEN = 1u << 8, // VORNOPT_PORT no longer applies
  XFER_FLAG_SIGPIPE_SAVED = 1u << 9,  // pre_guard holds a saved action
  XFER_FLAG_RESOLVE_WILDCARD = 1u << 31,  // the resolve list has a "*" entry for every other host
};

// What the authentication code keeps per direction between requests.
struct AuthPick {
  uint32_t want;    // VORNAUTH_* allowed
  uint32_t picked;  // the scheme chosen
  uint32_t avail;   // offered by the peer
  bool done;
  bool multipass;
  bool iestyle;
};

// The parts of the URL in use, as connection set-up read them (owned texts
// for vorn_free; NULL when absent).
struct UrlParts {
  char *scheme;
  char *host;
  char *port;
  char *path;   // percent-encoded
  char *query;
};

// Request-header texts the library composes, owned by the handle.
enum : int { REQHDR_USERAGENT = 0 };
inline constexpr int kRequestHeaderSlots = 14;

// Header buffer cap of received header lines being assembled.
inline constexpr size_t kHeaderBufferCap = 102400;

// The SIGPIPE disposition a guard saved, and whether it changed it.
struct SignalGuard {
  struct sigaction saved;
  bool active;   // the guard changed the action and puts it back
  bool counted;  // the guard holds its thread's mark that SIGPIPE is ignored
};

struct TransferHandle {
  uint32_t magic;  // TRANSFER_HANDLE_MAGIC while alive
  int64_t id;      // -1 until a multi handle gives one

  // ---- Multi-interface block ----
  Connection *conn;
  ListElement conn_node;  // in conn->transfers
  TransferState mstate;
  VornCode result;
  VornMsg msg;             // the completion message
  ListElement msg_node;    // in the multi's message list
  ListElement list_node;   // in the multi's pending or completed list
  TransferHandle *next;    // run list
  TransferHandle *prev;
  HashTable *dns_cache;
  int dns_cache_kind;      // DNS_CACHE_*
  MultiHandle *multi;
  MultiHandle *multi_easy;  // private multi of vorn_easy_perform
  ShareHandle *share;
  ConnCache *conn_cache;    // the cache in use: the share's or the multi's
  PollSet last_poll;        // sockets last told to the socket hash
  // What a wait of the multi found the data-phase sockets ready for
  // (VORN_CSELECT_IN/OUT, or 0 for neither), good for the next perform pass
  // only: the pass number it belongs to, 0 for none.
  uint64_t ready_pass;
  int ready_bits;
  unsigned wait_first;  // where the transfer's sockets sat in the last wait's records
  unsigned wait_count;
  // Set by the library's own sub-transfers: called instead of queuing a
  // completion message.
  void (*internal_done)(TransferHandle *xfer, VornCode result);

  // ---- Request ----
  RequestState req;
  ClientWriterState writers;
  ClientReaderState readers;

  // ---- Options ----
  OptionBlock set;

  // ---- Web-state stores (owned, or the share's) ----
  CookieJar *cookies;
  HstsStore *hsts;
  AltSvcStore *altsvc;
  // MIME bodies (web/mime.h), NULL until used: the part that holds the
  // VORNOPT_MIMEPOST tree, and the one made from VORNOPT_FORMPOST_LIST.
  MimePart *mime_post;
  MimePart *form_mime;

  ProgressState progress;
  int64_t last_conn_id;  // -1 none
  int64_t prev_conn_id;  // connection of the previous transfer, -1 none

  GrowBuffer header_buf;  // cap kHeaderBufferCap
  char *recv_buffer;      // recv_buffer_size + 1 bytes, on first use
  // Bytes a read may put into recv_buffer: VORNOPT_BUFFERSIZE as it was when
  // the buffer was made (the option may change afterwards, the buffer not).
  size_t recv_buffer_size;
  char *upload_buffer;    // upload_buffer_size bytes, on first use
  size_t upload_buffer_size;  // VORNOPT_UPLOAD_BUFFERSIZE when the buffer was made

  AuthPick auth_host;
  AuthPick auth_proxy;
  DigestState *digest;
  DigestState *proxy_digest;

  TimerBlock timers;

  // ---- Current request's texts and lists ----
  char *url;      // the URL in use (XFER_FLAG_URL_ALLOC when ours)
  char *referer;  // (XFER_FLAG_REFERER_ALLOC when ours)
  UrlHandle *uh;  // the parsed URL in use (ours)
  UrlParts up;
  StringList *resolve;       // resolve list still to apply (the caller's)
  StringList *cookie_files;  // cookie files to load (owned copies)
  StringList *hsts_files;    // HSTS files to load (owned copies)
  char *request_headers[kRequestHeaderSlots];
  // The protocol's state across the requests of one operation (HTTP's first
  // host and versions seen): plain data its protocol makes on first use,
  // freed with mem_free when the handle closes.
  void *op_state;
  InfoBlock info;
  HeaderStore header_store;  // received headers
  TraceState trace;
  // The handle's own TLS session cache (when no share holds sessions).
  TlsSessionEntry *tls_sessions;
  size_t num_tls_sessions;
  WildcardState *wildcard;
  SignalGuard pre_guard;     // SIGPIPE saved by the pre-transfer step
  uint32_t flags;            // XFER_FLAG_*
};

// True when the pointer is a live transfer handle.
inline bool transfer_is_good(const TransferHandle *xfer) {
  return xfer && xfer->magic == TRANSFER_HANDLE_MAGIC;
}

// ---- Life cycle (easy.cpp) ----

// A new handle with every default. VORNE_OUT_OF_MEMORY leaves nothing.
VornCode transfer_handle_create(TransferHandle **out);
// Closes and frees *handle and clears it. NULL or *handle NULL: nothing.
void transfer_handle_close(TransferHandle **handle);
// Frees the request's follow URL, Location text, sub-transfers, writers and
// paused data.
void request_state_release(TransferHandle *xfer);
// Frees the URL in use when the library allocated it.
void request_url_free(TransferHandle *xfer);
// Builds the range text of the next request from VORNOPT_RESUME_FROM or
// VORNOPT_RANGE. VORNE_OUT_OF_MEMORY when it cannot be made.
VornCode request_build_range(TransferHandle *xfer);
// Parses the request's range text into its resume offset and download
// limit (VORNE_RANGE_ERROR for a text that is not a range).
VornCode transfer_parse_range(TransferHandle *xfer);

// SIGPIPE guard of the public calls: unless VORNOPT_NOSIGNAL is on, SIGPIPE
// is ignored from enter to leave. A guard entered while an outer one of the
// same thread already keeps SIGPIPE ignored does nothing, and costs no
// system call. `scoped`: the guard is left before the call that entered it
// returns, so guards inside it may rely on it; the pre-transfer step's guard,
// which lasts from one call to another, is not.
void signal_guard_enter(TransferHandle *xfer, SignalGuard *saved, bool scoped = true);
void signal_guard_leave(SignalGuard *saved);
