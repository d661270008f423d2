// tls_filter.h: the two TLS filter types ("SSL" to the origin, "SSL-PROXY"
// to an HTTPS proxy), their per-filter context and peer names, and the calls
// that put one into a chain: after a given filter while a connection is set
// up, or as the new head of a connected chain (STARTTLS), and out again
// (FTP's CCC). The filters drive the backend through g_tls_backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/cfilter.h"
#include "tls/tls_config.h"
#include "util/timevalue.h"
#include "vorn/vorn.h"

struct Connection;

enum TlsConnState : uint8_t {
  TLS_STATE_NONE = 0,
  TLS_STATE_NEGOTIATING = 1,
  TLS_STATE_COMPLETE = 2,
};

// The backend's connect step (kept in the filter context so that the poll
// set can follow it).
enum TlsConnectStep : uint8_t {
  TLS_STEP_CONFIGURE = 0,
  TLS_STEP_HANDSHAKE = 1,
  TLS_STEP_WAIT_READ = 2,
  TLS_STEP_WAIT_WRITE = 3,
  TLS_STEP_FINISH = 4,
  TLS_STEP_DONE = 5,
};

// Application protocols a backend may offer (this backend offers none).
inline constexpr size_t kAlpnMaxEntries = 3;
inline constexpr size_t kAlpnMaxName = 9;
struct AlpnSpec {
  char entries[kAlpnMaxEntries][kAlpnMaxName + 1];
  size_t count;
};

// Who the filter talks to.
struct TlsPeer {
  char *hostname;     // owned copy
  char *dispname;     // owned copy, or == hostname when the same
  char *sni;          // owned lower-case copy without a trailing dot, or NULL
  bool is_ip_address;  // an IPv4 literal: no SNI, the certificate's IP names are checked
};

struct TlsFilterCtx {
  TlsConnState state;
  TlsConnectStep connect_step;
  TlsPeer peer;
  const AlpnSpec *alpn;  // static, or NULL
  void *backend;         // zeroed block of g_tls_backend->data_size bytes
  TransferHandle *xfer;  // the transfer driving the filter right now
  TimeValue handshake_done;
  int port;
};

extern const FilterType kTlsFilterType;       // "SSL": TLS to the origin
extern const FilterType kTlsProxyFilterType;  // "SSL-PROXY": TLS to an HTTPS proxy

// A new unconnected "SSL" filter for conn (not linked). On failure *out is
// NULL and nothing is left allocated (VORNE_OUT_OF_MEMORY).
VornCode tls_filter_create(ConnFilter **out, TransferHandle *xfer, Connection *conn);
// An "SSL" filter for `at`'s connection, inserted right after it.
VornCode tls_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
// The same with an "SSL-PROXY" filter (TLS to an HTTPS proxy).
VornCode tls_proxy_filter_insert_after(ConnFilter *at, TransferHandle *xfer);
// An "SSL" filter pushed as the new head of the chain of `sockindex`
// (STARTTLS); the protocol then connects the chain again.
VornCode tls_filter_add(TransferHandle *xfer, Connection *conn, int sockindex);
// Removes the first "SSL" filter of that chain after the backend's shutdown
// (FTP's CCC): VORNE_OK (also when there is none) or
// VORNE_SSL_SHUTDOWN_FAILED (the filter is removed all the same).
VornCode tls_filter_remove(TransferHandle *xfer, int sockindex);

// The "http/1.1" list when the connection wants ALPN, else NULL.
const AlpnSpec *tls_alpn_spec_for(int http_version, bool alpn_wanted);
bool tls_filter_is_proxy(const ConnFilter *cf);
// The connection's proxy or origin config for the filter (NULL when the
// connection has none).
TlsConnConfig *tls_filter_conn_config(const ConnFilter *cf);
// The transfer's proxy or origin settings for the filter.
TlsSettings *tls_filter_settings(const ConnFilter *cf, TransferHandle *xfer);
// Peer names from the connection (the proxy's for "SSL-PROXY").
// VORNE_OUT_OF_MEMORY leaves the peer empty.
VornCode tls_peer_init(TlsPeer *peer, ConnFilter *cf);
void tls_peer_free(TlsPeer *peer);
// The poll set a backend uses while connecting: the filter's socket for
// writing in TLS_STEP_WAIT_WRITE, else for reading.
void tls_default_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps);
