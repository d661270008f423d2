// conncache.cpp: the connection cache (bundles of connections by
// destination key), its size limit and close-all, and connect timing.
#include "net/conncache.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "util/clock.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "util/printf.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "util/text.h"
#include "engine/transfer.h"

namespace {

// Extends the public record with what removal needs: the table key and the
// cache the bundle sits in.
struct CachedBundle {
  // The bundle must stay the first member: cached() casts a ConnBundle pointer straight back to
  // this record, so a bundle in the table has to be allocated as a CachedBundle, as conncache_add
  // does.
  ConnBundle bundle;
  ConnCache *cache;
  char key[kConnCacheKeyMax];
};

CachedBundle *cached(ConnBundle *b) { return reinterpret_cast<CachedBundle *>(b); }

// The table calls this for a deleted entry. It frees the record alone, not the connections listed
// in it.
void bundle_free(void *value) { mem_free(value); }

void cache_lock(TransferHandle *x) {
  // Without a transfer there is nothing to lock through, so the lock is skipped; cache_unlock
  // makes the same test to stay paired.
  if (x) {
    share_lock_kind(x, VORN_LOCK_DATA_CONNECT, VORN_LOCK_ACCESS_SINGLE);
  }
}

void cache_unlock(TransferHandle *x) {
  if (x) {
    share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
  }
}

// A connection with transfers belongs to their thread: nothing of it but
// its transfer list is read before that list shows it idle.
bool conn_is_idle_candidate(const Connection *c) {
  return !c->connect_only && c->transfers.count == 0 && !(c->flags & CONN_FLAG_CLOSE);
}

// The caller must hold the cache lock. Both counts drop together, and the cleared back pointer
// tells conncache_remove that the connection is already out. The bundle stays in the table even
// when empty.
void bundle_take_out(ConnBundle *b, Connection *c) {
  list_remove(&b->conn_list, &c->bundle_node, nullptr);
  b->num_connections--;
  cached(b)->cache->num_connections--;
  c->bundle = nullptr;
}

// Walks every connection; the next one is fetched before fn runs, and the
// next bundle before the current one is visited, so fn may remove the
// connection it is given (and with it an emptied bundle).
template <typename Fn>
int cache_walk(ConnCache *cache, Fn fn) {
  HashIterator it;
  hash_iter_start(&cache->bundles, &it);
  HashEntry *he = hash_iter_next(&it);
  while (he) {
    auto *b = static_cast<ConnBundle *>(he->value);
    he = hash_iter_next(&it);
    ListElement *e = b->conn_list.head;
    while (e) {
      ListElement *next = e->next;
      // Only a return of exactly 1 ends the walk early. fn must not remove any other connection,
      // because next and he may already point at it or at its bundle.
      if (fn(static_cast<Connection *>(e->payload)) == 1) {
        return 1;
      }
      e = next;
    }
  }
  return 0;
}

}  // namespace

int conncache_init(ConnCache *cache, size_t num_slots) {
  *cache = ConnCache{};
  hash_init(&cache->bundles, num_slots, hash_string_default, hash_key_compare_default,
            bundle_free);
  return 0;
}

namespace {

void closer_apply_settings(ConnCache *cache) {
  TransferHandle *closer = cache->closure_handle;
  closer->set.timeout_ms = cache->closer_timeout_ms;
  closer->set.server_response_timeout_ms = cache->closer_server_response_timeout_ms;
  closer->set.no_signal = cache->closer_no_signal;
}

// The closing handle, made when first needed; NULL without memory for it.
TransferHandle *closer_make(ConnCache *cache) {
  // One handle per cache is made and then kept, so later changes to its timeouts have to come
  // through conncache_closer_settings.
  if (!cache->closure_handle) {
    if (transfer_handle_create(&cache->closure_handle) != VORNE_OK) {
      return nullptr;
    }
    cache->closure_handle->flags |= XFER_FLAG_INTERNAL;
    cache->closure_handle->progress.flags |= PROGRESS_FLAG_HIDE;
    closer_apply_settings(cache);
  }
  return cache->closure_handle;
}

}  // namespace

// The values are stored in the cache as well as applied, because the closing handle may not exist
// yet; closer_make reads them when it creates one.
void conncache_closer_settings(ConnCache *cache, const TransferHandle *x) {
  cache->closer_timeout_ms = x->set.timeout_ms;
  cache->closer_server_response_timeout_ms = x->set.server_response_timeout_ms;
  cache->closer_no_signal = x->set.no_signal;
  if (cache->closure_handle) {
    closer_apply_settings(cache);
  }
}

void conncache_destroy(ConnCache *cache) {
  if (!cache) {
    return;
  }
  // This frees the bundles but closes no connection, so conncache_close_all has to run first if
  // the cache still holds some.
  hash_destroy(&cache->bundles);
  transfer_handle_close(&cache->closure_handle);
}

void conncache_key(const Connection *conn, char *out, size_t out_len) {
  long port;
  const char *host;
  // Requests through a proxy without a tunnel are keyed by the proxy, so different origins share
  // one bundle. Otherwise the key names the remote port and the connect-to host, if one is set.
  // Port 443 and host Example.COM give 443/example.com.
  if ((conn->flags & CONN_FLAG_HTTP_PROXY) && !(conn->flags & CONN_FLAG_TUNNEL_PROXY)) {
    port = conn->port;
    host = conn->http_proxy.host.name;
  } else {
    port = conn->remote_port;
    host = (conn->flags & CONN_FLAG_CONN_TO_HOST) ? conn->connect_to_host.name : conn->host.name;
  }
  if (out_len == 0) {
    return;
  }
  // "port/host" in lower case, cut to the room there is.
  DecimalText number(port);
  size_t n = 0;
  auto put = [&](std::string_view part, bool lower) {
    for (char c : part) {
      // One byte is kept for the terminator: an out_len of 8 cuts 443/example.com to 443/exa. Once
      // the room is used up n stops growing, so later put calls add nothing either.
      if (n + 1 >= out_len) {
        return;
      }
      out[n++] = lower ? char_to_lower(c) : c;
    }
  };
  put(number.view(), false);
  put("/", false);
  put(host ? host : "", true);
  out[n] = '\0';
}

// Returns with the cache lock held, whether or not a bundle was found. The caller must unlock, and
// only after its last use of the bundle, which another thread could then free.
ConnBundle *conncache_find_bundle(TransferHandle *xfer, Connection *conn, ConnCache *cache) {
  cache_lock(xfer);
  char key[kConnCacheKeyMax];
  conncache_key(conn, key, sizeof(key));
  return static_cast<ConnBundle *>(hash_find(&cache->bundles, key, std::strlen(key)));
}

VornCode conncache_add(TransferHandle *xfer) {
  Connection *conn = xfer->conn;
  ConnCache *cache = xfer->conn_cache;
  cache_lock(xfer);
  // The closing handle is made before the connection goes in, because conncache_close_all does
  // nothing without one. The lock is dropped again since conncache_find_bundle takes it itself.
  bool have_closer = closer_make(cache) != nullptr;
  cache_unlock(xfer);
  if (!have_closer) {
    return VORNE_OUT_OF_MEMORY;
  }
  ConnBundle *b = conncache_find_bundle(xfer, conn, cache);
  // A bundle that the extract functions left empty is found here and filled again.
  if (!b) {
    auto *cb = static_cast<CachedBundle *>(mem_calloc(1, sizeof(CachedBundle)));
    if (!cb) {
      cache_unlock(xfer);
      return VORNE_OUT_OF_MEMORY;
    }
    cb->cache = cache;
    conncache_key(conn, cb->key, sizeof(cb->key));
    list_init(&cb->bundle.conn_list, nullptr);
    if (!hash_add(&cache->bundles, cb->key, std::strlen(cb->key), cb)) {
      mem_free(cb);
      cache_unlock(xfer);
      return VORNE_OUT_OF_MEMORY;
    }
    b = &cb->bundle;
  }
  list_insert_after(&b->conn_list, b->conn_list.tail, conn, &conn->bundle_node);
  b->num_connections++;
  conn->bundle = b;
  // The id is given out under the lock, so it is unique within this cache. transfer_last_socket
  // searches by it and needs no pointer to a connection that may be gone.
  conn->id = cache->next_connection_id++;
  cache->num_connections++;
  cache_unlock(xfer);
  return VORNE_OK;
}

// Pass lock as false when the lock is already held, as conn_is_dead does. A connection that is in
// no bundle is left alone, so removing it twice does no harm.
void conncache_remove(TransferHandle *xfer, Connection *conn, bool lock) {
  ConnBundle *b = conn->bundle;
  if (!b) {
    return;
  }
  if (lock) {
    cache_lock(xfer);
  }
  ConnCache *cache = cached(b)->cache;
  bundle_take_out(b, conn);
  // Deleting the entry frees the bundle through bundle_free, so b must not be used afterwards;
  // that is why the cache pointer was read out beforehand.
  if (b->num_connections == 0) {
    hash_delete(&cache->bundles, cached(b)->key, std::strlen(cached(b)->key));
  }
  if (lock) {
    cache_unlock(xfer);
  }
}

// The visitor runs with the cache lock held. The result is 1 when a visitor stopped the walk, else
// 0, also for a null cache.
int conncache_foreach(TransferHandle *xfer, ConnCache *cache, void *data, ConnCacheVisitor fn) {
  if (!cache) {
    return 0;
  }
  cache_lock(xfer);
  int rc = cache_walk(cache, [&](Connection *c) { return fn(xfer, c, data); });
  cache_unlock(xfer);
  return rc;
}

size_t conncache_count(TransferHandle *xfer) {
  if (!xfer->conn_cache) {
    return 0;
  }
  cache_lock(xfer);
  size_t n = xfer->conn_cache->num_connections;
  cache_unlock(xfer);
  return n;
}

Connection *conncache_first(ConnCache *cache) {
  Connection *first = nullptr;
  cache_walk(cache, [&](Connection *c) {
    first = c;
    return 1;
  });
  return first;
}

namespace {

// conncache_extract_oldest_idle with the lock held.
Connection *extract_oldest_idle(ConnCache *cache) {
  TimeValue now = time_now();
  Connection *best = nullptr;
  // Starting at -1 lets a connection idle for 0 ms be chosen, and the strict comparison keeps the
  // first one met on a tie: idle times of 0, 40 and 40 pick the second.
  int64_t best_idle = -1;
  cache_walk(cache, [&](Connection *c) {
    if (conn_is_idle_candidate(c)) {
      int64_t idle = time_diff_ms(now, c->last_used);
      if (idle > best_idle) {
        best_idle = idle;
        best = c;
      }
    }
    return 0;
  });
  if (best) {
    bundle_take_out(best->bundle, best);  // an emptied bundle stays in the table
  }
  return best;
}

}  // namespace

// The returned connection is no longer in the cache, so the caller has to disconnect it.
Connection *conncache_extract_oldest_idle(TransferHandle *xfer) {
  ConnCache *cache = xfer->conn_cache;
  if (!cache) {
    return nullptr;
  }
  cache_lock(xfer);
  Connection *best = extract_oldest_idle(cache);
  cache_unlock(xfer);
  return best;
}

// Takes no lock itself: conn_enforce_limits calls it between conncache_find_bundle and its own
// unlock, which keeps the bundle valid.
Connection *bundle_extract_oldest_idle(TransferHandle *, ConnBundle *bundle) {
  TimeValue now = time_now();
  Connection *best = nullptr;
  int64_t best_idle = -1;
  for (ListElement *e = bundle->conn_list.head; e; e = e->next) {
    auto *c = static_cast<Connection *>(e->payload);
    if (c->transfers.count == 0) {
      int64_t idle = time_diff_ms(now, c->last_used);
      if (idle > best_idle) {
        best_idle = idle;
        best = c;
      }
    }
  }
  if (best) {
    bundle_take_out(bundle, best);
  }
  return best;
}

// Enter with the cache lock held; it is released here. A false result means conn itself was
// closed, and the caller must not touch it again.
bool conncache_enforce_limit(TransferHandle *xfer, Connection *conn) {
  conn->last_used = time_now();
  ConnCache *cache = xfer->conn_cache;
  MultiHandle *m = xfer->multi;
  Connection *victim = nullptr;
  if (cache && m) {
    // With maxconnects 0 and 3 easy handles the limit is 12, so a 13th connection pushes one out.
    // If none is idle there is no victim, and the cache stays above its limit.
    long limit = m->maxconnects ? m->maxconnects : 4L * m->num_easy;
    if (static_cast<long>(cache->num_connections) > limit) {
      victim = extract_oldest_idle(cache);
    }
  }
  cache_unlock(xfer);
  if (!victim) {
    return true;
  }
  // Out of the cache the victim is ours alone. It is closed outside the
  // lock, since closing may wait on its peer, and through the closing
  // handle of this transfer's multi, which no other thread uses: a shared
  // cache's own closing handle would be used by every thread at once.
  ConnCache *own = &m->conn_cache;
  // When the transfer uses another cache, this multi's own closing handle may lack the transfer's
  // timeouts, so they are copied over first.
  if (own != cache) {
    conncache_closer_settings(own, xfer);
  }
  TransferHandle *closer = closer_make(own);
  if (closer) {
    // For buffers the closer makes from now on; one it has keeps the size
    // it was made with (recv_buffer_size), and reads stay within that.
    closer->set.buffer_size = xfer->set.buffer_size;
    closer->set.upload_buffer_size = xfer->set.upload_buffer_size;
  }
  conn_disconnect(closer ? closer : xfer, victim, false);
  return victim != conn;
}

void conncache_close_all(ConnCache *cache) {
  TransferHandle *closer = cache->closure_handle;
  if (!closer) {
    return;
  }
  closer->conn_cache = cache;
  closer->set.buffer_size = 1024;
  transfer_alloc_download_buffer(closer);
  // Each connection leaves the cache before it is disconnected, so conncache_first yields another
  // one each time and the loop ends at null.
  while (Connection *c = conncache_first(cache)) {
    SignalGuard guard;
    sigpipe_ignore(closer, &guard);
    conn_mark_close(c, CONN_CLOSE);
    conncache_remove(closer, c, true);
    conn_disconnect(closer, c, false);
    sigpipe_restore(&guard);
  }
  SignalGuard guard;
  sigpipe_ignore(closer, &guard);
  if (closer->dns_cache) {
    dns_cache_clear(closer->dns_cache);
  }
  // The link is cleared before the handle is closed, so that closing it no longer finds the cache
  // through it.
  closer->conn_cache = nullptr;
  transfer_handle_close(&cache->closure_handle);
  sigpipe_restore(&guard);
}

// ---- Timing ----

int64_t transfer_time_left(TransferHandle *xfer, const TimeValue *now, bool connecting) {
  constexpr int64_t kDefaultConnectTimeoutMs = 300000;
  int64_t total = xfer->set.timeout_ms;
  if (!total && !connecting) {
    return 0;
  }
  TimeValue t = now ? *now : time_now();
  int64_t total_left = total ? total - time_diff_ms(t, xfer->progress.operation_start) : 0;
  int64_t connect_left = 0;
  if (connecting) {
    int64_t limit = xfer->set.connecttimeout_ms ? xfer->set.connecttimeout_ms
                                                : kDefaultConnectTimeoutMs;
    connect_left = limit - time_diff_ms(t, xfer->progress.single_start);
  }
  int64_t left;
  // Without a total, total_left is just a placeholder 0 and must not win the comparison.
  if (!total || (connecting && connect_left < total_left)) {
    left = connect_left;
  } else {
    left = total_left;
  }
  // Exactly 0 left would read as no limit, so it is reported as expired.
  return left == 0 ? -1 : left;
}

// This only changes the flag and closes nothing. While it is set, conn_reuse_find passes the
// connection over and extract_oldest_idle does not pick it.
void conn_mark_close(Connection *conn, ConnCloseMode mode) {
  if (!conn) {
    return;
  }
  switch (mode) {
    case CONN_KEEP:
      conn->flags &= ~CONN_FLAG_CLOSE;
      break;
    case CONN_CLOSE:
      conn->flags |= CONN_FLAG_CLOSE;
      break;
    case CONN_CLOSE_UNLESS_MULTIPLEX:
      if (!conn_is_multiplexed(conn, 0)) {
        conn->flags |= CONN_FLAG_CLOSE;
      }
      break;
  }
}

plat_socket_t transfer_last_socket(TransferHandle *xfer, Connection **out_conn) {
  if (out_conn) {
    *out_conn = nullptr;
  }
  if (xfer->last_conn_id == -1 || (!xfer->multi && !xfer->multi_easy)) {
    return PLAT_BAD_SOCKET;
  }
  ConnCache *cache;
  // A shared connection cache takes precedence over the multi's own, and multi_easy serves only a
  // transfer that has no multi.
  if (share_has(xfer->share, VORN_LOCK_DATA_CONNECT) && xfer->share->conn_cache) {
    cache = xfer->share->conn_cache;
  } else if (xfer->multi) {
    cache = &xfer->multi->conn_cache;
  } else {
    cache = &xfer->multi_easy->conn_cache;
  }
  // The socket is read during the walk: once the lock is gone, a shared
  // connection may be another thread's.
  struct Find {
    int64_t id;
    Connection *found;
    plat_socket_t socket;
  } find{xfer->last_conn_id, nullptr, PLAT_BAD_SOCKET};
  conncache_foreach(xfer, cache, &find, [](TransferHandle *, Connection *c, void *data) {
    auto *f = static_cast<Find *>(data);
    if (c->id != f->id) {
      return 0;
    }
    f->found = c;
    f->socket = c->sockets[0];
    return 1;
  });
  // The connection has left the cache, so the id is forgotten and later calls return without a
  // walk.
  if (!find.found) {
    xfer->last_conn_id = -1;
    return PLAT_BAD_SOCKET;
  }
  if (out_conn) {
    *out_conn = find.found;
  }
  return find.socket;
}

// The addresses are copied as text, so they stay readable after the connection is freed; a null
// local_ip is stored as an empty string.
void transfer_copy_conn_info(TransferHandle *xfer, Connection *conn, const char *local_ip,
                             int local_port) {
  InfoBlock &info = xfer->info;
  text_copy_bounded(info.conn_primary_ip, sizeof(info.conn_primary_ip), conn->primary_ip);
  text_copy_bounded(info.conn_local_ip, sizeof(info.conn_local_ip), local_ip ? local_ip : "");
  info.conn_scheme = conn->handler ? conn->handler->scheme : nullptr;
  info.conn_protocol = conn->handler ? (conn->handler->protocol & 0x3ffffff) : 0;
  info.conn_primary_port = conn->port;
  info.conn_local_port = local_port;
}

// Accepts IPv4 addresses only. The text buffer must have room for 46 bytes; on an unsupported
// family or a short length it is left empty, with port 0 and errno set.
bool sockaddr_to_text(const struct sockaddr *address, socklen_t length, char *text, int *port) {
  text[0] = '\0';
  *port = 0;
  if (address && address->sa_family == AF_INET &&
      length >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
    struct sockaddr_in in;
    std::memcpy(&in, address, sizeof(in));
    if (plat_inet_ntop(AF_INET, &in.sin_addr, text, 46)) {
      *port = ntohs(in.sin_port);
      return true;
    }
  }
  errno = EAFNOSUPPORT;
  return false;
}

// The guard filled here has to be handed to sigpipe_restore once the work is done.
void sigpipe_ignore(TransferHandle *xfer, SignalGuard *guard) { signal_guard_enter(xfer, guard); }

void sigpipe_restore(SignalGuard *guard) { signal_guard_leave(guard); }
