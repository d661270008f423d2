// connect.h: the Connection record (one connection to a host, with its two
// filter chains) and the entry points that set connections up, check them
// and take them down. The state machine reaches them only through here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/cfilter.h"
#include "util/hash.h"
#include "util/llist.h"
#include "url/proxy.h"
#include "net/resolve.h"
#include "util/timevalue.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

struct ConnBundle;
struct DnsEntry;
struct NtlmState;
struct ProtocolHandler;
struct TlsConnConfig;

// Close marks of conn_mark_close.
enum ConnCloseMode : int {
  CONN_KEEP = 0,
  CONN_CLOSE = 1,
  CONN_CLOSE_UNLESS_MULTIPLEX = 2,
};

// Connection.flags.
enum : uint32_t {
  CONN_FLAG_HTTP_PROXY = 1u << 0,        // an HTTP proxy is in use
  CONN_FLAG_SOCKS_PROXY = 1u << 1,       // a SOCKS proxy is in use
  CONN_FLAG_PROXY_USER = 1u << 2,        // proxy credentials given
  CONN_FLAG_TUNNEL_PROXY = 1u << 3,      // tunnel through the HTTP proxy
  CONN_FLAG_PROXY_CONNECT_CLOSED = 1u << 4,
  CONN_FLAG_PROXY = 1u << 5,             // some proxy is set
  CONN_FLAG_CLOSE = 1u << 6,             // close after use (conn_mark_close)
  CONN_FLAG_REUSE = 1u << 7,             // reused from the cache
  CONN_FLAG_ALTUSED = 1u << 8,           // connect-to from alt-svc
  CONN_FLAG_CONN_TO_HOST = 1u << 9,
  CONN_FLAG_CONN_TO_PORT = 1u << 10,
  CONN_FLAG_IPV6_IP = 1u << 11,          // the host is an IPv6 literal
  CONN_FLAG_DO_MORE = 1u << 12,          // the handler wants a do-more phase
  CONN_FLAG_PROTOCONNSTART = 1u << 13,   // protocol connect started
  CONN_FLAG_PROTOCONNECTED = 1u << 14,   // protocol connect done
  // CONN_FLAG_PROTOCOL_1 to _4: bits the connection's protocol keeps for
  // itself; the engine neither sets nor reads them.
  CONN_FLAG_PROTOCOL_1 = 1u << 15,
  CONN_FLAG_PROTOCOL_2 = 1u << 16,
  CONN_FLAG_NETRC = 1u << 17,            // credentials from netrc
  CONN_FLAG_MULTIPLEX = 1u << 18,
  CONN_FLAG_ALPN_WANTED = 1u << 19,
  CONN_FLAG_TLS_UPGRADED = 1u << 20,     // STARTTLS switched it to TLS
  CONN_FLAG_RETRY = 1u << 21,            // being retried on a new connection
  CONN_FLAG_AUTHNEG = 1u << 22,          // the request is an authentication probe without body
  CONN_FLAG_PROTOCOL_3 = 1u << 23,
  CONN_FLAG_PROTOCOL_4 = 1u << 24,
};

enum : uint8_t { TRANSPORT_TCP = 3, TRANSPORT_UDP = 4, TRANSPORT_UNIX = 5 };

// Connection.handshake: where a connection-bound authentication handshake
// (NTLM) stands. Authentication sets it; reuse and the done step read it.
enum : uint8_t {
  CONN_HANDSHAKE_HOST = 0x1,   // begun with the host: only its credentials may use the connection
  CONN_HANDSHAKE_PROXY = 0x2,  // the same toward the proxy
  CONN_HANDSHAKE_KEEP = 0x4,   // half-way: its last message needs this connection, so it stays
                               // open whatever VORNOPT_FORBID_REUSE says
};

// The socket address a connection connected to.
struct SocketAddr {
  int family;
  int socktype;
  int protocol;
  unsigned addrlen;  // at most 132
  unsigned char addr[132];
};

struct Connection {
  ListElement bundle_node;  // in ConnBundle.conn_list
  vorn_closesocket_callback close_callback;
  void *close_callback_data;
  int64_t id;  // -1 until the cache assigns one
  DnsEntry *dns_entry;
  DnsEntry *dns_pending;  // entry of a pending resolution
  SocketAddr socket_addr;
  HostName host;
  char *resolve_name;  // owned copy of the name handed to the resolver
  HostName connect_to_host;
  ProxyInfo socks_proxy;
  ProxyInfo http_proxy;
  char primary_ip[46];
  // Credentials (owned texts).
  char *user;
  char *passwd;
  char *options;  // login options
  char *sasl_authzid;
  char *oauth_bearer;
  TimeValue connect_start;  // connect start, first the creation time
  TimeValue created;
  TimeValue last_used;  // creation, then each hand-back to the cache
  plat_socket_t sockets[2];  // 0 primary, 1 secondary; -1 none
  ConnRecvFunction recv_fn[2];
  ConnSendFunction send_fn[2];
  ConnFilter *filters[2];  // chain heads per socket index
  TlsConnConfig *tls_config;
  TlsConnConfig *proxy_tls_config;
  uint32_t flags;  // CONN_FLAG_*
  const ProtocolHandler *handler;
  const ProtocolHandler *given_handler;  // the URL's, before a proxy changed it
  TimeValue keepalive;  // creation, then each time the chain connects
  plat_socket_t sock_read;   // the sockets the transfer loop uses
  plat_socket_t sock_write;
  uint8_t cselect_bits;  // readiness told by a socket action (VORN_CSELECT_*)
  LinkedList transfers;  // attached TransferHandles (their conn_node)
  vorn_seek_callback seek_func;
  void *seek_client;
  NtlmState *ntlm;
  NtlmState *proxy_ntlm;
  uint8_t handshake;  // CONN_HANDSHAKE_*
  // Frees what authentication keeps on the connection (set by it); conn_free
  // calls it.
  void (*auth_free)(Connection *conn);
  // What a protocol keeps per connection (HTTP: the decoder of chunked
  // responses). Made by the protocol on first use; conn_free hands it to
  // proto_free, whichever path frees the connection.
  void *proto;
  void (*proto_free)(void *proto);
  ConnBundle *bundle;
  char *local_interface;
  uint16_t local_port;
  uint16_t local_port_range;
  int port;         // connected to (the proxy's when one is used); -1 at creation
  int remote_port;  // the origin's; -1 at creation
  uint8_t alpn;
  uint8_t proxy_alpn;
  uint8_t transport;   // TRANSPORT_*
  uint8_t ip_version;  // 0 any, 1 IPv4, 2 IPv6
  uint8_t http_version;  // 10, 11, 20, 30 once known
  uint8_t connect_only;
  uint8_t gss_delegation;
  int conn_to_port;  // the connect-to port (CONN_FLAG_CONN_TO_PORT); -1 none
  // The peer of the secondary socket (an FTP data connection), for the
  // filters that connect it through a proxy; owned.
  char *secondary_host;
  int secondary_port;
};

// ---- Set-up and take-down ----

// Turns the transfer's URL and options into a connection and attaches the
// transfer to it. *resolving: name resolution still pending; *connected:
// nothing more is needed to connect. VORNE_NO_CONNECTION_AVAILABLE asks the
// caller to park the transfer; any other failure leaves no connection.
VornCode conn_find_or_create(TransferHandle *xfer, bool *resolving, bool *connected);
// In XFER_RESOLVE: looks the pending name up. While it is not known yet,
// VORNE_OK with *resolved false. Once known, the set-up is finished (the
// resolved step), *resolved is true and *connected as for
// conn_find_or_create. A failure is final (the caller takes the connection
// down).
VornCode conn_resolve_poll(TransferHandle *xfer, bool *resolved, bool *connected);
// After a pending resolution: the connection takes the new entry and the
// connect starts. *connected as for conn_find_or_create.
VornCode conn_resolved(TransferHandle *xfer, bool *connected);
// Stamps the name-lookup time and, for a new network connection, gives
// socket index 0 its filter chain (SETUP over the connection's DNS entry).
// *done only for a handler without network.
VornCode conn_start_connect(TransferHandle *xfer, bool *done);
// Resolves the name the connection goes to (the proxy's, the connect-to
// host or the host). A reused connection needs nothing. *pending while the
// answer is not known. Failures are reported here.
VornCode conn_resolve(TransferHandle *xfer, Connection *conn, bool *pending);
// Login options, then credentials from netrc (VORNOPT_NETRC). Credentials
// found there stay with the transfer and the connection; they are never
// written into the URL.
VornCode conn_apply_netrc(TransferHandle *xfer, Connection *conn);
// The first VORNOPT_CONNECT_TO entry that applies sets the connect-to host
// and port.
VornCode conn_apply_connect_to(TransferHandle *xfer, Connection *conn, const StringList *list);
// Readies the transfer for a request on the connection: receive buffer,
// cleared do-more flag, fresh request counters, no writers or readers,
// speed check and byte counts reset.
VornCode request_prepare(TransferHandle *xfer, Connection *conn);
// Closes and frees the connection unless transfers remain on it (dead
// overrides that). The transfer is attached for the duration.
void conn_disconnect(TransferHandle *xfer, Connection *conn, bool dead);
// Frees the record and everything it owns. NULL is fine.
void conn_free(TransferHandle *xfer, Connection *conn);

// Gives back the connection's use of its DNS entry (and of a pending one).
void dns_entry_release(TransferHandle *xfer, Connection *conn);

// ---- Test hooks ----
// Unit tests stand in for the scheme table and the socket filters: while
// hooks are set, a URL whose scheme equals handler->scheme (ASCII case
// ignored) gets that handler, and `transport` (when set) pushes the filters
// of chain 0 of every new connection instead of the real ones; its failure
// ends the set-up. With `resolved` set, a new connection first waits in
// name resolution until it answers true. Names are not resolved while a
// transport hook is set, unless conn_set_test_resolve_names(true) asks for
// it. NULL removes the hooks.
struct ConnTestHooks {
  const ProtocolHandler *handler;
  VornCode (*transport)(TransferHandle *xfer, Connection *conn);
  bool (*resolved)(TransferHandle *xfer);
};
void conn_set_test_hooks(const ConnTestHooks *hooks);
void conn_set_test_resolve_names(bool on);
