// conn_reuse.cpp: the rules a cached connection must meet to carry a
// transfer in place of a fresh one, the search over the cache, the multi's
// connection limits and the sweep of dead connections.
#include "net/conn_reuse.h"

#include <utility>

#include "util/clock.h"
#include "net/conncache.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "util/text.h"
#include "engine/transfer.h"
#include "tls/tls.h"

namespace {

// Dead connections are swept at most this often per cache.
constexpr int64_t kPruneIntervalMs = 1000;

bool tls_scheme(const ProtocolHandler *h) { return h && (h->flags & PROTO_FLAG_TLS); }

// Two credentials are equal without the comparison telling where they differ.
bool creds_equal(const char *a, const char *b) { return str_compare_constant_time(a, b) == 0; }

bool tls_config_matches(TransferHandle *x, const Connection *c, bool proxy) {
  return tls_config_match_conn(x, c, proxy);
}

// A connection-bound handshake (NTLM) with that side has begun on c, which
// binds c to the handshake's credentials.
bool handshake_bound(const Connection *c, bool proxy) {
  return (c->handshake & (proxy ? CONN_HANDSHAKE_PROXY : CONN_HANDSHAKE_HOST)) != 0;
}

// Every rule a cached connection must meet before it may carry the
// transfer in place of `fresh`.
bool reuse_candidate_ok(TransferHandle *x, Connection *fresh, Connection *c, bool can_multiplex,
                        bool want_ntlm, bool want_proxy_ntlm, bool *pending, bool *wait,
                        bool *creds_differ) {
  const ProtocolHandler *h = fresh->handler;
  *creds_differ = false;
  // A connection in use by another multi belongs to that multi's thread,
  // which changes it without the lock: nothing of it is read but what never
  // changes and its transfer list, which changes only under the lock.
  if (c->connect_only) {
    return false;
  }
  if (c->transfers.count) {
    auto *first = static_cast<TransferHandle *>(c->transfers.head->payload);
    if (!can_multiplex || first->multi != x->multi) {
      return false;
    }
  }
  // Usable at all.
  if ((c->flags & CONN_FLAG_CLOSE) ||
      (fresh->ip_version && c->ip_version != fresh->ip_version)) {
    return false;
  }
  // Connected (a connecting one may become usable).
  if (!conn_filters_is_connected(c, 0)) {
    if (c->filters[0]) {
      *pending = true;
    }
    return false;
  }
  // Multiplexed or idle; TLS and plain not mixed.
  if (c->transfers.count && !conn_is_multiplexed(c, 0)) {
    return false;
  }
  bool needle_tls = tls_scheme(h);
  if (needle_tls != tls_scheme(c->handler)) {
    if (!(needle_tls && (c->flags & CONN_FLAG_TLS_UPGRADED) &&
          handler_family_of(h) == handler_family_of(c->handler))) {
      return false;
    }
  }
  // The same way through the same proxies.
  constexpr uint32_t kRouteFlags = CONN_FLAG_CONN_TO_HOST | CONN_FLAG_CONN_TO_PORT |
                                   CONN_FLAG_HTTP_PROXY | CONN_FLAG_SOCKS_PROXY;
  if ((c->flags & kRouteFlags) != (fresh->flags & kRouteFlags)) {
    return false;
  }
  if (fresh->flags & CONN_FLAG_SOCKS_PROXY) {
    if (!proxy_info_equal(&fresh->socks_proxy, &c->socks_proxy) ||
        !creds_equal(fresh->socks_proxy.user, c->socks_proxy.user) ||
        !creds_equal(fresh->socks_proxy.passwd, c->socks_proxy.passwd)) {
      return false;
    }
  }
  if (fresh->flags & CONN_FLAG_HTTP_PROXY) {
    if ((fresh->flags & CONN_FLAG_TUNNEL_PROXY) != (c->flags & CONN_FLAG_TUNNEL_PROXY) ||
        !proxy_info_equal(&fresh->http_proxy, &c->http_proxy)) {
      return false;
    }
    unsigned t = fresh->http_proxy.proxytype;
    if ((t == VORNPROXY_HTTPS || t == VORNPROXY_HTTPS2) && !tls_config_matches(x, c, true)) {
      return false;
    }
  }
  // The protocol's own rules (HTTP: versions).
  if (h->reuse_match) {
    ReuseCheck check{can_multiplex, false};
    if (!h->reuse_match(x, fresh, c, &check)) {
      *wait = check.wait;
      return false;
    }
  }
  // Local binding.
  if (fresh->local_interface || fresh->local_port) {
    if (fresh->local_port != c->local_port || fresh->local_port_range != c->local_port_range ||
        !str_equal_nullsafe(fresh->local_interface, c->local_interface)) {
      return false;
    }
  }
  // Credentials, unless the protocol sends them with every request.
  if (!(h->flags & PROTO_FLAG_CREDS_PER_REQUEST)) {
    if (!creds_equal(fresh->user, c->user) || !creds_equal(fresh->passwd, c->passwd) ||
        !creds_equal(fresh->sasl_authzid, c->sasl_authzid) ||
        !creds_equal(fresh->oauth_bearer, c->oauth_bearer)) {
      return false;
    }
  }
  if (fresh->gss_delegation != c->gss_delegation) {
    return false;
  }
  // The same origin, unless a plain request goes to a non-tunnelling proxy.
  bool via_plain_proxy = !needle_tls && (fresh->flags & CONN_FLAG_HTTP_PROXY) &&
                         !(fresh->flags & CONN_FLAG_TUNNEL_PROXY);
  if (!via_plain_proxy) {
    bool same_scheme = vorn_strcase_equal(h->scheme, c->handler->scheme) ||
                       ((c->flags & CONN_FLAG_TLS_UPGRADED) &&
                        handler_family_of(h) == handler_family_of(c->handler));
    if (!same_scheme) {
      return false;
    }
    if ((fresh->flags & CONN_FLAG_CONN_TO_HOST) &&
        !vorn_strcase_equal(fresh->connect_to_host.name, c->connect_to_host.name)) {
      return false;
    }
    if ((fresh->flags & CONN_FLAG_CONN_TO_PORT) && fresh->conn_to_port != c->conn_to_port) {
      return false;
    }
    if (!vorn_strcase_equal(fresh->host.name, c->host.name) ||
        fresh->remote_port != c->remote_port) {
      return false;
    }
    if (needle_tls && !tls_config_matches(x, c, false)) {
      return false;
    }
  }
  // NTLM binds a connection to its credentials.
  if (want_ntlm) {
    if (!creds_equal(fresh->user, c->user) || !creds_equal(fresh->passwd, c->passwd)) {
      if (handshake_bound(c, false)) {
        return false;
      }
      *creds_differ = true;
    }
  } else if (handshake_bound(c, false)) {
    return false;
  }
  if (want_proxy_ntlm) {
    if (!fresh->http_proxy.user || !fresh->http_proxy.passwd ||
        !creds_equal(fresh->http_proxy.user, c->http_proxy.user) ||
        !creds_equal(fresh->http_proxy.passwd, c->http_proxy.passwd)) {
      return false;
    }
  } else if (handshake_bound(c, true)) {
    return false;
  }
  return true;
}

// A user and password pair changes hands: the old pair at the destination
// is freed and the source is left empty.
void move_credentials(char **from_user, char **from_passwd, char **to_user, char **to_passwd) {
  mem_free(*to_user);
  mem_free(*to_passwd);
  *to_user = *from_user;
  *to_passwd = *from_passwd;
  *from_user = nullptr;
  *from_passwd = nullptr;
}

}  // namespace

ConnReuse conn_reuse_find(TransferHandle *x, Connection *fresh) {
  ConnReuse out{nullptr, false};
  ConnBundle *b = conncache_find_bundle(x, fresh, x->conn_cache);
  if (!b) {
    share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
    return out;
  }
  const ProtocolHandler *h = fresh->handler;
  bool want_ntlm = (x->auth_host.picked & VORNAUTH_NTLM) && (h->traits & PROTO_TRAIT_CONN_AUTH);
  bool want_proxy_ntlm = (x->auth_proxy.picked & VORNAUTH_NTLM) &&
                         (fresh->flags & CONN_FLAG_PROXY_USER);
  bool could_multiplex = h->multiplex_wanted && h->multiplex_wanted(x) &&
                         multi_multiplexing_allowed(x->multi);
  if (could_multiplex && b->multiuse == BUNDLE_UNKNOWN && x->set.pipewait) {
    share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
    out.wait = true;
    return out;
  }
  bool can_multiplex = could_multiplex && b->multiuse == BUNDLE_MULTIPLEX;
  bool pending = false;
  Connection *fallback = nullptr;
  for (ListElement *e = b->conn_list.head; e;) {
    auto *c = static_cast<Connection *>(e->payload);
    e = e->next;  // c may leave the bundle below
    bool creds_differ = false;
    if (!reuse_candidate_ok(x, fresh, c, can_multiplex, want_ntlm, want_proxy_ntlm, &pending,
                            &out.wait, &creds_differ)) {
      if (out.wait) {
        break;
      }
      continue;
    }
    if (want_ntlm || want_proxy_ntlm) {
      if (!creds_differ && handshake_bound(c, want_proxy_ntlm && !want_ntlm)) {
        out.chosen = c;
        break;
      }
      if (!fallback) {
        fallback = c;
      }
      continue;
    }
    if (!c->transfers.count) {
      if (conn_is_dead(c, x)) {
        conn_disconnect(x, c, true);  // already out of the cache
        continue;
      }
      out.chosen = c;
      break;
    }
    long streams = multi_max_concurrent_streams(x->multi);
    if (static_cast<long>(c->transfers.count) < streams &&
        static_cast<int>(c->transfers.count) < conn_max_concurrent(x, c, 0)) {
      out.chosen = c;
      break;
    }
  }
  if (!out.chosen && !out.wait && fallback) {
    if (fallback->transfers.count || !conn_is_dead(fallback, x)) {
      out.chosen = fallback;
    } else {
      conn_disconnect(x, fallback, true);
    }
  }
  if (out.chosen) {
    transfer_attach_connection(x, out.chosen);
  } else if (pending && x->set.pipewait) {
    out.wait = true;
  }
  share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
  return out;
}

VornCode conn_enforce_limits(TransferHandle *x, Connection *fresh) {
  long host_limit = multi_max_host_connections(x->multi);
  if (host_limit > 0) {
    ConnBundle *b = conncache_find_bundle(x, fresh, x->conn_cache);
    Connection *idle = nullptr;
    bool full = b && static_cast<long>(b->num_connections) >= host_limit;
    if (full) {
      idle = bundle_extract_oldest_idle(x, b);
    }
    share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
    if (full && !idle) {
      return VORNE_NO_CONNECTION_AVAILABLE;
    }
    if (idle) {
      conn_disconnect(x, idle, false);
    }
  }
  long total_limit = multi_max_total_connections(x->multi);
  if (total_limit > 0 && static_cast<long>(conncache_count(x)) >= total_limit) {
    Connection *idle = conncache_extract_oldest_idle(x);
    if (!idle) {
      return VORNE_NO_CONNECTION_AVAILABLE;
    }
    conn_disconnect(x, idle, false);
  }
  return VORNE_OK;
}

void conn_prune_dead_due(TransferHandle *x) {
  ConnCache *cache = x->conn_cache;
  if (!cache) {
    return;
  }
  TimeValue now = time_now();
  share_lock_kind(x, VORN_LOCK_DATA_CONNECT, VORN_LOCK_ACCESS_SINGLE);
  bool due = time_diff_ms(now, cache->last_cleanup) >= kPruneIntervalMs;
  if (due) {
    cache->last_cleanup = now;
  }
  share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
  if (due) {
    conncache_foreach(x, cache, nullptr, conn_prune_dead);
  }
}

void conn_reuse_merge(TransferHandle *x, Connection *fresh, Connection *cached) {
  // Texts move, so the request's credential pointers into them stay valid.
  if (fresh->user) {
    move_credentials(&fresh->user, &fresh->passwd, &cached->user, &cached->passwd);
  }
  cached->flags = (cached->flags & ~CONN_FLAG_PROXY_USER) | (fresh->flags & CONN_FLAG_PROXY_USER);
  if (fresh->flags & CONN_FLAG_PROXY_USER) {
    for (auto [from, to] : {std::pair{&fresh->socks_proxy, &cached->socks_proxy},
                            std::pair{&fresh->http_proxy, &cached->http_proxy}}) {
      move_credentials(&from->user, &from->passwd, &to->user, &to->passwd);
    }
  }
  hostname_free(&cached->host);
  cached->host = fresh->host;
  fresh->host = HostName{};
  hostname_free(&cached->connect_to_host);
  cached->connect_to_host = fresh->connect_to_host;
  fresh->connect_to_host = HostName{};
  cached->remote_port = fresh->remote_port;
  cached->conn_to_port = fresh->conn_to_port;
  mem_free(cached->resolve_name);
  cached->resolve_name = fresh->resolve_name;
  fresh->resolve_name = nullptr;
  cached->flags |= CONN_FLAG_REUSE;
  conn_free(x, fresh);
}

bool proxy_info_equal(const ProxyInfo *a, const ProxyInfo *b) {
  return a->proxytype == b->proxytype && a->port == b->port &&
         vorn_strcase_equal(a->host.name ? a->host.name : "", b->host.name ? b->host.name : "");
}

bool conn_is_dead(Connection *conn, TransferHandle *x) {
  if (conn->transfers.count) {
    return false;
  }
  TimeValue now = time_now();
  bool dead = false;
  if (time_diff_ms(now, conn->last_used) / 1000 > x->set.maxage_conn) {
    dead = true;
  } else if (x->set.maxlifetime_conn &&
             time_diff_ms(now, conn->created) / 1000 > x->set.maxlifetime_conn) {
    dead = true;
  } else {
    Connection *saved = x->conn;
    if (saved) {
      transfer_detach_connection(x);
    }
    transfer_attach_connection(x, conn);
    if (conn->handler && conn->handler->connection_check) {
      dead = (conn->handler->connection_check(x, conn, CONNCHECK_DEAD) & CONNRESULT_DEAD) != 0;
    } else {
      bool input = false;
      dead = !conn_is_alive(x, conn, &input) || input;
    }
    transfer_detach_connection(x);
    if (saved) {
      transfer_attach_connection(x, saved);
    }
  }
  if (dead) {
    conncache_remove(x, conn, false);
  }
  return dead;
}

int conn_prune_dead(TransferHandle *x, Connection *conn, void *) {
  // A connect-only connection stays its user's to read from and close,
  // pending input included: no other transfer's sweep takes it down.
  if (!conn->connect_only && conn_is_dead(conn, x)) {
    conn_disconnect(x, conn, true);
  }
  return 0;
}

