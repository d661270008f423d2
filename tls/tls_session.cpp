// tls_session.cpp: the TLS session cache: tables owned by a handle or a
// share, lookup by peer and config, and replacement of the oldest entry.
#include "tls/tls_session.h"

#include <climits>
#include <cstddef>
#include <cstdint>

#include "net/connect.h"
#include "util/memory.h"
#include "util/text.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "engine/transfer.h"
#include "tls/tls.h"

// ---- Session caches ----

namespace {

// A table carries a small head before its entries: the age counter that a
// handle's own table uses (a share keeps its own) and the entry count.
struct SessionTableHead {
  int32_t age;
  size_t count;
};
// Rounds the head up to a multiple of the strictest alignment, so that the entries placed after it
// are properly aligned. With a 16-byte head and 16-byte alignment, (16 + 15) / 16 * 16 gives 16; a
// 20-byte head would take 32.
constexpr size_t kHeadSize = (sizeof(SessionTableHead) + alignof(std::max_align_t) - 1) /
                             alignof(std::max_align_t) * alignof(std::max_align_t);

// Steps back from entry 0 to the start of the allocation. It works only on the pointer that
// tls_session_table_create returned; from a later entry it would land inside the table.
SessionTableHead *table_head(TlsSessionEntry *table) {
  return reinterpret_cast<SessionTableHead *>(reinterpret_cast<char *>(table) - kHeadSize);
}

// A share with session sharing is not enough: the handle must really be using the share's table,
// or its entries were aged by another counter.
bool shares_sessions(const TransferHandle *xfer) {
  return share_has(xfer->share, VORN_LOCK_DATA_TLS_SESSION) && xfer->share->tls_sessions &&
         xfer->share->tls_sessions == xfer->tls_sessions;
}

// Ages are compared within one table, so its entries must all be stamped from the same counter.
// The handle must have a table here.
int32_t *age_counter(TransferHandle *xfer) {
  return shares_sessions(xfer) ? &xfer->share->session_age : &table_head(xfer->tls_sessions)->age;
}

// The next age for a refreshed entry. Before the counter could overflow,
// every age is halved, which keeps their order.
int32_t next_age(TransferHandle *xfer) {
  int32_t *counter = age_counter(xfer);
  // At 2147483646 the counter drops to 1073741823 and the call returns 1073741824. Neighbouring
  // ages can become equal, as 6 and 7 both turn into 3, but none overtakes another.
  if (*counter >= INT32_MAX - 1) {
    for (size_t i = 0; i < xfer->num_tls_sessions; ++i) {
      xfer->tls_sessions[i].age /= 2;
    }
    *counter /= 2;
  }
  return ++*counter;
}

TlsFilterCtx *filter_ctx(const ConnFilter *cf) { return static_cast<TlsFilterCtx *>(cf->context); }

const char *conn_to_host(const Connection *conn) {
  return (conn->flags & CONN_FLAG_CONN_TO_HOST) ? conn->connect_to_host.name : nullptr;
}

// -1 stands for "no override", so an entry stored without one equals a later lookup without one.
int conn_to_port(const Connection *conn) {
  return (conn->flags & CONN_FLAG_CONN_TO_PORT) ? conn->conn_to_port : -1;
}

const char *conn_scheme(const Connection *conn) {
  return conn->handler ? conn->handler->scheme : nullptr;
}

}  // namespace

TlsSessionEntry *tls_session_table_create(size_t count) {
  // An empty table would leave tls_session_add without the entry 0 it falls back on.
  if (count == 0) {
    count = 1;
  }
  // Dividing instead of multiplying keeps the size computed below from wrapping round to a block
  // that is too small.
  if (count > (SIZE_MAX - kHeadSize) / sizeof(TlsSessionEntry)) {
    return nullptr;
  }
  auto *block = static_cast<char *>(mem_calloc(1, kHeadSize + count * sizeof(TlsSessionEntry)));
  if (!block) {
    return nullptr;
  }
  auto *head = reinterpret_cast<SessionTableHead *>(block);
  head->age = 1;
  head->count = count;
  return reinterpret_cast<TlsSessionEntry *>(block + kHeadSize);
}

// Ports and scheme stay behind, which does no harm because a null session marks the slot empty and
// lookup tests that first. Age 0 makes an emptied entry 0 the one chosen when the other slots are
// full.
void tls_session_kill(TlsSessionEntry *entry) {
  if (entry->session) {
    g_tls_backend->session_free(entry->session);
    entry->session = nullptr;
  }
  entry->session_size = 0;
  entry->age = 0;
  tls_config_free(&entry->config);
  mem_free_clear(entry->name);
  mem_free_clear(entry->conn_to_host);
}

void tls_session_table_free(TlsSessionEntry *table, size_t count) {
  if (!table) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    tls_session_kill(&table[i]);
  }
  // The allocation begins at the head, not at entry 0, so this is the pointer that has to be
  // freed.
  mem_free(table_head(table));
}

VornCode tls_session_cache_init(TransferHandle *xfer, size_t count) {
  if (share_has(xfer->share, VORN_LOCK_DATA_TLS_SESSION) || xfer->tls_sessions) {
    return VORNE_OK;
  }
  xfer->tls_sessions = tls_session_table_create(count);
  if (!xfer->tls_sessions) {
    xfer->num_tls_sessions = 0;
    return VORNE_OUT_OF_MEMORY;
  }
  // Must mirror the raising of 0 to 1 in tls_session_table_create, since loops over the table rely
  // on this number.
  xfer->num_tls_sessions = count ? count : 1;
  return VORNE_OK;
}

void tls_session_cache_close_all(TransferHandle *xfer) {
  // A share's table is only let go of here, because other handles may still be using it.
  if (xfer->tls_sessions && !(xfer->share && xfer->share->tls_sessions == xfer->tls_sessions)) {
    tls_session_table_free(xfer->tls_sessions, xfer->num_tls_sessions);
  }
  xfer->tls_sessions = nullptr;
  xfer->num_tls_sessions = 0;
  g_tls_backend->close_all(xfer);
}

void tls_session_lock(TransferHandle *xfer) {
  if (share_has(xfer->share, VORN_LOCK_DATA_TLS_SESSION)) {
    share_lock(xfer->share, xfer, VORN_LOCK_DATA_TLS_SESSION);
  }
}

void tls_session_unlock(TransferHandle *xfer) {
  // Repeats the test made when locking, so the share and its settings must stay the same between
  // the two calls.
  if (share_has(xfer->share, VORN_LOCK_DATA_TLS_SESSION)) {
    share_unlock(xfer->share, xfer, VORN_LOCK_DATA_TLS_SESSION);
  }
}

bool tls_session_get(ConnFilter *cf, TransferHandle *xfer, void **session, size_t *size) {
  *session = nullptr;
  const TlsSettings *settings = tls_filter_settings(cf, xfer);
  const TlsConnConfig *config = tls_filter_conn_config(cf);
  const TlsFilterCtx *ctx = filter_ctx(cf);
  // With session reuse switched off, or without a table, config or host name, the answer is "not
  // found" before an entry is looked at.
  if (!settings->primary.session_id || !xfer->tls_sessions || !config || !ctx->peer.hostname) {
    return true;
  }
  const Connection *conn = cf->conn;
  const char *to_host = conn_to_host(conn);
  int to_port = conn_to_port(conn);
  for (size_t i = 0; i < xfer->num_tls_sessions; ++i) {
    TlsSessionEntry &e = xfer->tls_sessions[i];
    if (!e.session || !vorn_strcase_equal(e.name, ctx->peer.hostname)) {
      continue;
    }
    // Both sides must agree on the connect-to host: a connection with one needs an entry naming
    // the same host, and a connection without one skips entries that have one.
    if (to_host ? !(e.conn_to_host && vorn_strcase_equal(e.conn_to_host, to_host))
                : e.conn_to_host != nullptr) {
      continue;
    }
    if (e.conn_to_port != to_port || e.remote_port != ctx->port ||
        !e.scheme || !conn_scheme(conn) || !vorn_strcase_equal(e.scheme, conn_scheme(conn)) ||
        !tls_config_match(config, &e.config)) {
      continue;
    }
    // The hit becomes the youngest entry and so the last to be replaced. The session still belongs
    // to the table; the caller gets only a pointer.
    e.age = next_age(xfer);
    *session = e.session;
    if (size) {
      *size = e.session_size;
    }
    return false;
  }
  return true;
}

VornCode tls_session_add(ConnFilter *cf, TransferHandle *xfer, void *session, size_t size,
                         bool *added) {
  if (added) {
    *added = false;
  }
  const TlsConnConfig *config = tls_filter_conn_config(cf);
  const TlsFilterCtx *ctx = filter_ctx(cf);
  if (!xfer->tls_sessions || !config || !ctx->peer.hostname) {
    return VORNE_OK;
  }
  const Connection *conn = cf->conn;
  // The copies are made before a slot is touched, so running out of memory here evicts nothing.
  char *name = mem_strdup(ctx->peer.hostname);
  char *to_host = nullptr;
  if (name && conn_to_host(conn)) {
    to_host = mem_strdup(conn_to_host(conn));
  }
  if (!name || (conn_to_host(conn) && !to_host)) {
    mem_free(name);
    return VORNE_OUT_OF_MEMORY;
  }
  // Entry 0 is taken only once every other slot is; from then on the entry
  // with the smallest age goes (the first of them on a tie).
  TlsSessionEntry *table = xfer->tls_sessions;
  size_t count = xfer->num_tls_sessions;
  size_t candidate = 0;
  size_t i = 1;
  // Stops at the first empty slot from 1 on. With four slots and only 3 empty, i ends at 3 and
  // slot 3 is used; if 1 to 3 are full, i reaches 4 and the candidate is replaced.
  for (; i < count && table[i].session; ++i) {
    if (table[i].age < table[candidate].age) {
      candidate = i;
    }
  }
  TlsSessionEntry *e;
  if (i >= count) {
    e = &table[candidate];
    tls_session_kill(e);
  } else {
    e = &table[i];
  }
  e->session = session;
  e->session_size = size;
  // Takes the counter's present value without advancing it, so a new entry ties with the one last
  // refreshed.
  e->age = *age_counter(xfer);
  mem_free(e->name);
  mem_free(e->conn_to_host);
  e->name = name;
  e->conn_to_host = to_host;
  e->conn_to_port = conn_to_port(conn);
  e->remote_port = ctx->port;
  e->scheme = conn_scheme(conn);
  // On failure the slot is cleared by hand, because tls_session_kill would free the session that
  // the caller still owns. An entry evicted to make room is not restored.
  if (!tls_config_clone(config, &e->config)) {
    tls_config_free(&e->config);
    e->session = nullptr;
    e->session_size = 0;
    e->age = 0;
    mem_free_clear(e->name);
    mem_free_clear(e->conn_to_host);
    return VORNE_OUT_OF_MEMORY;
  }
  if (added) {
    *added = true;
  }
  return VORNE_OK;
}

void tls_session_delete(TransferHandle *xfer, void *session) {
  for (size_t i = 0; xfer->tls_sessions && i < xfer->num_tls_sessions; ++i) {
    if (xfer->tls_sessions[i].session == session) {
      tls_session_kill(&xfer->tls_sessions[i]);
      return;
    }
  }
}
