// cf_http_proxy.h: the HTTP proxy tunnel's filters, "HTTP-PROXY" and the
// "H1-PROXY" filter it puts below itself, the state of the latter and the
// CONNECT request it sends. The SETUP filter puts the tunnel in through its
// record, kHttpProxyTunnel (net/proxy_filters.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/cfilter.h"
#include "util/growbuf.h"
#include "vorn/vorn.h"
#include "web/chunked.h"

struct HttpRequest;

// Each creates its filter and inserts it right after `at`.
// VORNE_OUT_OF_MEMORY leaves nothing allocated.
VornCode http_proxy_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
// The protocol filter of the tunnel, put below HTTP-PROXY by its connect.
VornCode h1_tunnel_filter_insert_after(ConnFilter *at, TransferHandle *xfer);

extern const FilterType kHttpProxyFilterType;  // "HTTP-PROXY"
extern const FilterType kH1TunnelFilterType;   // "H1-PROXY"

enum ConnectTunnelState : uint8_t {
  CONNECT_STATE_INIT = 0,         // nothing sent
  CONNECT_STATE_SEND = 1,         // the CONNECT request is being sent
  CONNECT_STATE_RECEIVE = 2,      // the answer is being read
  CONNECT_STATE_RESPONSE = 3,     // a complete answer is in
  CONNECT_STATE_ESTABLISHED = 4,  // 2xx received
  CONNECT_STATE_FAILED = 5,       // the filter must be closed and connected anew
};

enum ConnectReadMode : uint8_t {
  CONNECT_READ_DONE = 0,
  CONNECT_READ_HEADERS = 1,
  CONNECT_READ_SKIP = 2,  // skipping the body of a 407
};

// One answer line at most, and the composed request at most.
inline constexpr size_t kConnectLineCap = 16384;
inline constexpr size_t kConnectRequestCap = 1048576;

struct ConnectTunnel {
  ChunkDecoder chunk;         // skips a chunked 407 body
  // The answer line being collected, after the raw lines of the header
  // before it (kept_len bytes): a header is acted on once the next line
  // shows that it does not go on.
  GrowBuffer receive_buffer;
  size_t kept_len;
  GrowBuffer request_buffer;  // the composed CONNECT request
  size_t bytes_sent;          // of request_buffer
  unsigned lines_received;    // of this answer
  int64_t skip_length;        // body bytes of a 407 still to skip; -1 no length given
  ConnectReadMode read_mode;
  ConnectTunnelState state;
  bool chunked;       // the 407 body is chunked
  bool proxy_closes;  // the proxy closes the connection after this answer
  bool auth_sent;     // the request carried a Proxy-Authorization line
};

// The CONNECT request for the filter's tunnel target: Host (HTTP/1),
// Proxy-Authorization, User-Agent, Proxy-Connection (HTTP/1) and the
// user's headers for the proxy. On failure *out is NULL.
VornCode http_proxy_make_connect_request(HttpRequest **out, ConnFilter *cf,
                                         TransferHandle *xfer, int major_version);
