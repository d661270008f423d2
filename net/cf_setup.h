// cf_setup.h: the "SETUP" filter at the head of a new connection's chain.
// Asked to connect, it builds the chain below itself one stage at a time,
// connecting each stage before it adds the next: the transport (happy
// eyeballs over socket filters), a SOCKS proxy, TLS to an HTTPS proxy, the
// HTTP proxy tunnel, the HAProxy header and TLS to the origin, each only when
// the connection needs it. Every stage goes right below SETUP, so the chain
// reads, from the head: SETUP, the newest stage, ..., the transport.
#pragma once

#include <cstdint>

#include "net/cf_happy.h"
#include "net/cfilter.h"
#include "vorn/vorn.h"

struct Connection;
struct DnsEntry;

enum SetupState : uint8_t {
  SETUP_STATE_INIT = 0,        // next: the transport
  SETUP_STATE_TRANSPORT = 1,   // next: SOCKS
  SETUP_STATE_SOCKS = 2,       // next: TLS to the proxy and the HTTP tunnel
  SETUP_STATE_HTTP_PROXY = 3,  // next: HAProxy
  SETUP_STATE_HAPROXY = 4,     // next: TLS to the origin
  SETUP_STATE_TLS = 5,         // next: finish
  SETUP_STATE_DONE = 6,        // chain complete, SETUP connected
};

// TLS modes. Any value other than NONE and ALWAYS means BY_SCHEME.
enum : int {
  SETUP_TLS_BY_SCHEME = -1,  // TLS when the handler has PROTO_FLAG_TLS
  SETUP_TLS_NONE = 0,
  SETUP_TLS_ALWAYS = 1,      // e.g. a protected FTP data connection
};

struct SetupFilterCtx {
  SetupState state;
  DnsEntry *remote;  // the connection's entry; not owned
  int tls_mode;      // SETUP_TLS_*
  uint8_t transport;  // TRANSPORT_*
};

extern const FilterType kSetupFilterType;

// When the connection's chain of that index is empty: first the handler's
// chain_head (which may fill the chain itself), then, when it is still
// empty, a SETUP filter with the connection's transport, the TLS mode and
// the entry becomes its head. An existing chain: VORNE_OK, nothing done.
VornCode conn_setup_filters(TransferHandle *xfer, Connection *conn, int sockindex,
                            DnsEntry *remote, int tls_mode);
// A new unconnected SETUP filter. VORNE_OUT_OF_MEMORY leaves nothing allocated.
VornCode setup_filter_create(ConnFilter **out, DnsEntry *remote, uint8_t transport,
                             int tls_mode);
// The same, inserted right after `at`.
VornCode setup_filter_insert_after(ConnFilter *at, DnsEntry *remote, uint8_t transport,
                                   int tls_mode);

// The functions that insert each stage. Tests replace them to see the chain
// shapes without sockets, proxies or TLS; NULL (or a NULL slot) restores
// the real ones.
struct SetupStages {
  // The socket filter maker of a transport id; NULL for an unknown transport.
  TransportCreateFunction (*transport_create)(uint8_t transport);
  VornCode (*socks)(ConnFilter *at, TransferHandle *xfer);
  VornCode (*tls_proxy)(ConnFilter *at, TransferHandle *xfer);
  VornCode (*http_proxy)(ConnFilter *at, TransferHandle *xfer);
  VornCode (*haproxy)(ConnFilter *at, TransferHandle *xfer);
  VornCode (*tls)(ConnFilter *at, TransferHandle *xfer);
  // Stands in for the handler's chain_head slot, where it has one.
  VornCode (*chain_head)(TransferHandle *xfer, Connection *conn, int sockindex,
                         DnsEntry *remote);
};
void setup_set_test_stages(const SetupStages *stages);
