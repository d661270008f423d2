// proxy_filters.h: the filters that the SETUP filter puts below itself for
// proxies and the PROXY header: SOCKS (net/cf_socks.cpp), HAProxy
// (net/cf_haproxy.cpp) and the HTTP CONNECT tunnel, which speaks HTTP and so
// lives in web/ (web/cf_http_proxy.h); web/ defines the tunnel's record
// here, the one way the SETUP filter reaches it. The filters' contexts are
// declared here so that tests can watch their state machines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/cfilter.h"
#include "url/proxy.h"
#include "util/growbuf.h"
#include "vorn/vorn.h"

struct DnsEntry;

// Each creates its filter and inserts it right after `at`.
// VORNE_OUT_OF_MEMORY leaves nothing allocated.
VornCode socks_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
VornCode haproxy_filter_insert_after(ConnFilter *at, TransferHandle *xfer);

// A proxy tunnel whose filters live above the network layer.
struct ProxyTunnelType {
  // Creates the tunnel's first filter and inserts it right after `at`;
  // VORNE_OUT_OF_MEMORY leaves nothing allocated.
  VornCode (*insert_after)(ConnFilter *at, TransferHandle *xfer);
};

// The CONNECT tunnel through an HTTP proxy (defined in web/cf_http_proxy.cpp).
extern const ProxyTunnelType kHttpProxyTunnel;

// The start of a proxy filter's connect: true when the filter has work of
// its own to do now (it is not connected, everything below it is).
// Otherwise the caller returns *rc, with *done set.
inline bool proxy_filter_lower_connected(ConnFilter *cf, TransferHandle *xfer, bool blocking,
                                         bool *done, VornCode *rc) {
  *done = cf->connected;
  *rc = VORNE_OK;
  if (cf->connected) {
    return false;
  }
  bool below = false;
  *rc = filter_connect(cf->next, xfer, blocking, &below);
  return *rc == VORNE_OK && below;
}

// A proxy filter's get_host: the proxy while the filter is connecting to it
// (proxy NULL without a connection), the peer below once it is connected.
inline void proxy_filter_get_host(ConnFilter *cf, TransferHandle *xfer, const ProxyInfo *proxy,
                                  const char **host, const char **display_host, int *port) {
  if (cf->connected || !proxy) {
    filter_default_get_host(cf, xfer, host, display_host, port);
    return;
  }
  *host = proxy->host.name;
  *display_host = proxy->host.dispname;
  *port = proxy->port;
}

extern const FilterType kSocksFilterType;    // "SOCKS-PROXYY"
extern const FilterType kHaproxyFilterType;  // "HAPROXY"

// ---- SOCKS ----

// The handshake steps of both protocol versions (3, 5 and 13 unused).
enum class SocksState : uint8_t {
  NONE = 0,            // the destination is not taken yet
  BEGIN = 1,           // SOCKS4: request head; SOCKS5: greeting
  GREETING_OUT = 2,    // SOCKS5 greeting being sent
  FIRST_REPLY_IN = 4,  // SOCKS4 reply / SOCKS5 method reply
  AUTH_BUILD = 6,      // SOCKS5 user/password request
  AUTH_OUT = 7,
  AUTH_REPLY_IN = 8,
  REQUEST_BUILD = 9,  // user id and name / resolve or build by name
  RESOLVE_WAIT = 10,
  RESOLVE_DONE = 11,
  REQUEST_BY_NAME = 12,
  REQUEST_OUT = 14,
  REQUEST_REPLY_IN = 15,  // SOCKS5 reply up to its address type and length
  REPLY_TAIL_IN = 16,     // the rest of the SOCKS5 reply
  DONE = 17,
};

// Room for the largest request or reply: a SOCKS4a request with a user id
// and a host name of 255 bytes each, or a SOCKS5 one of 262 bytes.
inline constexpr size_t kSocksBufferSize = 8 + 256 + 256;

struct SocksContext {
  SocksState state;
  size_t outstanding;  // bytes still to send or receive in this step
  size_t cursor;       // offset in buf of the next byte sent or received
  size_t length;       // bytes of the request built, or of the reply expected
  const char *host;    // borrowed from the connection
  int port;
  const char *user;      // borrowed; NULL when none
  const char *password;  // borrowed; NULL when none
  DnsEntry *dns;         // the destination's entry while it is looked at
  unsigned char buf[kSocksBufferSize];
};

// ---- HAProxy ----

enum HaproxyState : uint8_t {
  HAPROXY_ST_INIT = 0,  // line not made yet
  HAPROXY_ST_SEND = 1,  // line being sent
  HAPROXY_ST_DONE = 2,  // line sent
};

struct HaproxyContext {
  HaproxyState state;
  GrowBuffer line;  // the part of the line still to send
};
