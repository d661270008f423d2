// conn_reuse.h: whether a cached connection can carry a transfer in place of
// the fresh one that connection set-up (connect.h) made, the multi handle's
// connection limits, and the checks that take dead connections out of the
// cache. The engine's rules (route, proxies, origin, TLS, credentials,
// local binding) are here; a protocol adds its own through
// ProtocolHandler.reuse_match and its traits.
#pragma once

#include "net/connect.h"
#include "url/proxy.h"
#include "vorn/vorn.h"

// What the search found.
struct ConnReuse {
  Connection *chosen;  // attached to the transfer; NULL: make the fresh one
  bool wait;  // park the transfer until a connection that multiplexes is known
};

// Searches the transfer's cache for a connection that can carry it in place
// of `fresh`. The chosen one has the transfer attached before the cache lock
// is released; dead idle connections met on the way are closed.
ConnReuse conn_reuse_find(TransferHandle *xfer, Connection *fresh);
// A cached connection takes over the fresh one's credentials and names and
// is marked reused; the fresh one is freed.
void conn_reuse_merge(TransferHandle *xfer, Connection *fresh, Connection *cached);
// Makes room for `fresh` under the multi's per-host and total limits by
// closing an idle connection; VORNE_NO_CONNECTION_AVAILABLE when none is idle
// (the transfer has to wait).
VornCode conn_enforce_limits(TransferHandle *xfer, Connection *fresh);
// Disconnects the cache's dead connections, at most once a second per cache.
void conn_prune_dead_due(TransferHandle *xfer);
// True when the idle connection can no longer be used; a dead one is taken
// out of the cache (the caller holds the cache lock).
bool conn_is_dead(Connection *conn, TransferHandle *xfer);
// A connection-cache visitor that disconnects dead connections.
int conn_prune_dead(TransferHandle *xfer, Connection *conn, void *data);
// Same type, port and host name (ASCII case ignored).
bool proxy_info_equal(const ProxyInfo *a, const ProxyInfo *b);
