// tls_session.h: the TLS session cache. A table of slots, owned by a handle
// or by a share that shares sessions; an entry remembers the peer (host,
// port, connect-to target, scheme) and a deep copy of the connection config
// it was made under, so a session is offered again only to a matching peer
// with matching settings. The oldest entry gives way when the table is full.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/tls_config.h"
#include "vorn/vorn.h"

struct ConnFilter;

// One slot of a TLS session cache. The slot is empty while `session` is NULL.
struct TlsSessionEntry {
  char *name;          // host name, owned
  char *conn_to_host;  // owned, or NULL
  const char *scheme;  // the handler's static scheme text
  void *session;       // backend session object
  size_t session_size;
  int32_t age;
  int remote_port;
  int conn_to_port;  // -1 when no connect-to port applied
  TlsConnConfig config;  // owned deep copy
};

// A zeroed table of `count` entries, or NULL. The table carries its own age
// counter (starting at 1) for a handle that owns it.
TlsSessionEntry *tls_session_table_create(size_t count);
// Empties an entry: backend session freed, names and config copy freed.
void tls_session_kill(TlsSessionEntry *entry);
// Kills every entry and frees the table; NULL is accepted.
void tls_session_table_free(TlsSessionEntry *table, size_t count);
// At transfer start: unless the handle uses a share's table or already has
// one, its own table of `count` entries. VORNE_OUT_OF_MEMORY when it cannot
// be made.
VornCode tls_session_cache_init(TransferHandle *xfer, size_t count);
// At handle close: the handle's own table (not a share's) is emptied and
// freed, then the backend's close-all runs.
void tls_session_cache_close_all(TransferHandle *xfer);
// The share's lock of kind VORN_LOCK_DATA_TLS_SESSION, only when the
// handle's share shares sessions.
void tls_session_lock(TransferHandle *xfer);
void tls_session_unlock(TransferHandle *xfer);
// Looks up a session for the filter's peer. Answers true when NO usable
// session was found (*session NULL); false with *session (and *size when
// given) set when one was, refreshing its age. Call between lock and unlock.
bool tls_session_get(ConnFilter *cf, TransferHandle *xfer, void **session, size_t *size);
// Stores a backend session for the filter's peer in a free slot or in place
// of the oldest. *added (when given) tells whether the cache took ownership
// of the session; when it did not, the caller still owns it (no table:
// VORNE_OK with nothing added; VORNE_OUT_OF_MEMORY with the slot left empty).
VornCode tls_session_add(ConnFilter *cf, TransferHandle *xfer, void *session, size_t size,
                         bool *added);
// Empties the entry that holds that session object (the first match).
void tls_session_delete(TransferHandle *xfer, void *session);
