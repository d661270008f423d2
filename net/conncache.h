// conncache.h: the connection cache of a multi or share handle. Connections
// to one destination sit together in a bundle under a text key; the cache
// gives out connection ids, enforces its size limit when a connection is
// handed back and closes everything when its owner goes away. Also here:
// how much time a transfer has left, close marks, and a transfer's last
// socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/connect.h"
#include "util/hash.h"
#include "util/llist.h"
#include "util/timevalue.h"
#include "engine/transfer.h"
#include "vorn/vorn.h"

struct ConnBundle {
  int multiuse;  // 0 unknown, 1 no, 2 yes (set by protocol code)
  size_t num_connections;
  LinkedList conn_list;  // Connections through their bundle_node; no destructor
};

enum : int { BUNDLE_UNKNOWN = 0, BUNDLE_NO_MULTIUSE = 1, BUNDLE_MULTIPLEX = 2 };

struct ConnCache {
  HashTable bundles;  // ConnBundle by key text; the destructor frees the bundle
  size_t num_connections;
  int64_t next_connection_id;
  int64_t next_transfer_id;  // handed to transfers as they are added
  TimeValue last_cleanup;    // last dead-connection sweep
  TransferHandle *closure_handle;  // internal handle that disconnects cached connections,
                                   // made with the first connection cached
  // What the closing handle takes from the transfer added last.
  long closer_timeout_ms;
  long closer_server_response_timeout_ms;
  bool closer_no_signal;
};

// Key texts are at most this long, NUL included.
inline constexpr size_t kConnCacheKeyMax = 128;

// 0, or 1 when the table cannot be made (nothing is left allocated then).
// The closing handle comes with the first connection: a cache that never
// holds one never needs it.
int conncache_init(ConnCache *cache, size_t num_slots);
// Stores the closing handle's settings from a transfer being added, and
// gives them to the handle when it exists.
void conncache_closer_settings(ConnCache *cache, const TransferHandle *x);
// Frees the table and the closing handle. NULL is fine. Connections still
// cached are not closed: conncache_close_all does that first.
void conncache_destroy(ConnCache *cache);
// "%ld/%s" of the port and the host (proxy or connect-to host when they
// apply), lower-cased, into out (kConnCacheKeyMax bytes).
void conncache_key(const Connection *conn, char *out, size_t out_len);
// The bundle for the connection's key, or NULL. Takes the share's connection
// lock when the transfer uses a share and returns with it held either way.
ConnBundle *conncache_find_bundle(TransferHandle *xfer, Connection *conn, ConnCache *cache);
// Adds the transfer's connection to the transfer's cache and gives it the
// next id. VORNE_OUT_OF_MEMORY when a new bundle cannot be made.
VornCode conncache_add(TransferHandle *xfer);
// Takes the connection out of its bundle (an emptied bundle is freed). A
// connection without bundle is ignored. lock: take the share lock.
void conncache_remove(TransferHandle *xfer, Connection *conn, bool lock);
// Calls fn for every cached connection (the next one is fetched first, so fn
// may remove the current one). An answer of 1 stops the walk and is returned.
// NULL cache: 0.
using ConnCacheVisitor = int (*)(TransferHandle *xfer, Connection *conn, void *data);
int conncache_foreach(TransferHandle *xfer, ConnCache *cache, void *data, ConnCacheVisitor fn);
size_t conncache_count(TransferHandle *xfer);
// First connection of the first bundle that has one, or NULL.
Connection *conncache_first(ConnCache *cache);
// The idle connection (no transfers, no close mark, not connect-only) that
// has been idle longest, taken out of its bundle; NULL when none. The first
// one met wins ties.
Connection *conncache_extract_oldest_idle(TransferHandle *xfer);
// The same within one bundle, among connections without transfers; the
// caller holds the lock.
Connection *bundle_extract_oldest_idle(TransferHandle *xfer, ConnBundle *bundle);
// Hand-back of a connection after a transfer, entered with the connection
// lock held (the done step takes it to let go of the connection): stamps
// its last use and, when the cache holds more than its limit, takes the
// oldest idle one out. Releases the lock, then closes that one through the
// closing handle of the transfer's own multi. False when the connection
// closed was the one handed back.
bool conncache_enforce_limit(TransferHandle *xfer, Connection *conn);
// Closes every cached connection through the closing handle, then closes
// that handle.
void conncache_close_all(ConnCache *cache);

// ---- Timing and connection details ----

// Milliseconds the transfer has left under the total time-out and, while
// connecting, the connect time-out (300000 ms when unset). 0: no limit;
// negative: the time is up. now may be NULL (the clock is read).
int64_t transfer_time_left(TransferHandle *xfer, const TimeValue *now, bool connecting);
void conn_mark_close(Connection *conn, ConnCloseMode mode);
// The primary socket of the transfer's last connection (and the connection
// through *out_conn when given), or -1.
plat_socket_t transfer_last_socket(TransferHandle *xfer, Connection **out_conn);
// Copies the connection's addresses, ports and protocol into the
// transfer's information block.
void transfer_copy_conn_info(TransferHandle *xfer, Connection *conn, const char *local_ip,
                             int local_port);
// An IPv4 address as dotted text (46 bytes) and its port in host order.
// Other families: empty text, port 0, errno EAFNOSUPPORT, false.
bool sockaddr_to_text(const struct sockaddr *address, socklen_t length, char *text, int *port);

// ---- SIGPIPE guard ----
// Unless the transfer's VORNOPT_NOSIGNAL is on, SIGPIPE is ignored between
// enter and leave; the previous disposition comes back on leave.
void sigpipe_ignore(TransferHandle *xfer, SignalGuard *guard);
void sigpipe_restore(SignalGuard *guard);
