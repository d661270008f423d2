// connect_stub.cpp: connection set-up as far as the engine core needs it
// before the connection layer is built: the URL is parsed, the handler found
// by scheme, an idle cached connection to the same destination reused, and
// otherwise a new connection made. Real transports (socket filters, name
// resolution, proxies) are not built in yet; unit tests put a transport of
// their own in through the test hooks.
#include <cstring>

#include "engine/clock.h"
#include "engine/conncache.h"
#include "engine/connect.h"
#include "engine/memory.h"
#include "engine/multi.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/share.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "tls/tls.h"

namespace {

const ConnTestHooks *g_hooks = nullptr;

void url_parts_clear(UrlParts *up) {
  mem_free_clear(up->scheme);
  mem_free_clear(up->host);
  mem_free_clear(up->port);
  mem_free_clear(up->path);
  mem_free_clear(up->query);
}

// Data-phase state of the previous request goes before a new one starts.
void request_clear(RequestState *req) {
  req->keepon = 0;
  req->size = -1;
  req->maxdownload = -1;
  req->bytecount = 0;
  req->headerbytecount = 0;
  req->writebytecount = 0;
  req->select_again = 0;
  req->exp100 = 0;
  req->upload_present = 0;
  req->upload_fromhere = nullptr;
  req->pending_header = 0;
  req->header_expected = false;
  req->header_done = false;
  req->chunked = false;
  req->download_done = false;
  req->ignore_body = false;
  req->no_body = false;
  req->upload_chunky = false;
  req->forbid_chunk = false;
  req->upload_done = false;
  req->eos_read = false;
  req->eos_trailer = false;
}

const ProtocolHandler *find_handler(const char *scheme) {
  if (g_hooks && g_hooks->handler && vorn_strcase_equal(scheme, g_hooks->handler->scheme)) {
    return g_hooks->handler;
  }
  return scheme_lookup(scheme);
}

VornCode parse_url(TransferHandle *x) {
  vorn_url_free(x->uh);
  x->uh = vorn_url_new();
  if (!x->uh) {
    return VORNE_OUT_OF_MEMORY;
  }
  unsigned flags = VORNU_GUESS_SCHEME | VORNU_NON_SUPPORT_SCHEME;
  if (x->set.disallow_username_in_url) {
    flags |= VORNU_DISALLOW_USER;
  }
  if (x->set.path_as_is) {
    flags |= VORNU_PATH_AS_IS;
  }
  VornUcode uc = vorn_url_set(x->uh, VORNUPART_URL, x->url, flags);
  if (uc != VORNUE_OK) {
    error_report(x, "URL rejected: %s", vorn_url_strerror(uc));
    return url_result_to_transfer_result(uc);
  }
  url_parts_clear(&x->up);
  struct Part {
    VornUPart id;
    char **out;
    unsigned flags;
  } const parts[] = {
      {VORNUPART_SCHEME, &x->up.scheme, 0},
      {VORNUPART_HOST, &x->up.host, 0},
      {VORNUPART_PORT, &x->up.port, VORNU_DEFAULT_PORT},
      {VORNUPART_PATH, &x->up.path, 0},
      {VORNUPART_QUERY, &x->up.query, 0},
  };
  for (const Part &p : parts) {
    uc = vorn_url_get(x->uh, p.id, p.out, p.flags);
    if (uc == VORNUE_OUT_OF_MEMORY) {
      return VORNE_OUT_OF_MEMORY;
    }
  }
  if (!x->up.scheme) {
    error_report(x, "URL rejected: %s", vorn_url_strerror(VORNUE_NO_SCHEME));
    return VORNE_BAD_URL;
  }
  return VORNE_OK;
}

Connection *conn_create(TransferHandle *x, const ProtocolHandler *h) {
  auto *c = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  if (!c) {
    return nullptr;
  }
  c->id = -1;
  c->sockets[0] = c->sockets[1] = PLAT_BAD_SOCKET;
  c->sock_read = c->sock_write = PLAT_BAD_SOCKET;
  c->port = c->remote_port = -1;
  c->flags = CONN_FLAG_CLOSE;  // until the protocol says the peer keeps it open
  TimeValue now = time_now();
  c->created = c->last_used = c->connect_start = c->keepalive = now;
  c->handler = c->given_handler = h;
  c->transport = TRANSPORT_TCP;
  c->ip_version = x->set.ipver;
  c->connect_only = x->set.connect_only;
  c->gss_delegation = x->set.gssapi_delegation;
  c->close_callback = x->set.fclosesocket;
  c->close_callback_data = x->set.closesocket_client;
  c->socks_proxy.proxytype = VORNPROXY_SOCKS4;
  c->http_proxy.proxytype = x->set.proxytype;
  for (int i = 0; i < 2; ++i) {
    c->recv_fn[i] = conn_filters_recv;
    c->send_fn[i] = conn_filters_send;
  }
  list_init(&c->transfers, nullptr);
  return c;
}

// The idle cached connection for the same destination, attached to x, or NULL.
Connection *find_reusable(TransferHandle *x, Connection *fresh) {
  ConnBundle *b = conncache_find_bundle(x, fresh, x->conn_cache);
  Connection *found = nullptr;
  for (ListElement *e = b ? b->conn_list.head : nullptr; e && !found;) {
    auto *c = static_cast<Connection *>(e->payload);
    e = e->next;
    if (c->connect_only || (c->flags & CONN_FLAG_CLOSE) || c->transfers.count ||
        c->handler != fresh->handler || c->remote_port != fresh->remote_port ||
        !vorn_strcase_equal(c->host.name, fresh->host.name) ||
        !conn_filters_is_connected(c, 0)) {
      continue;
    }
    if (conn_is_dead(c, x)) {
      conn_disconnect(x, c, true);
      continue;
    }
    transfer_attach_connection(x, c);
    found = c;
  }
  share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
  return found;
}

// The per-host and total limits of the multi: an idle connection makes
// room, else the transfer has to wait for one.
VornCode enforce_connection_limits(TransferHandle *x, Connection *fresh) {
  long host_limit = multi_max_host_connections(x->multi);
  if (host_limit > 0) {
    ConnBundle *b = conncache_find_bundle(x, fresh, x->conn_cache);
    Connection *idle = nullptr;
    if (b && static_cast<long>(b->num_connections) >= host_limit) {
      idle = bundle_extract_oldest_idle(x, b);
      if (!idle) {
        share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
        return VORNE_NO_CONNECTION_AVAILABLE;
      }
    }
    share_unlock_kind(x, VORN_LOCK_DATA_CONNECT);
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

}  // namespace

void conn_set_test_hooks(const ConnTestHooks *hooks) { g_hooks = hooks; }

VornCode conn_find_or_create(TransferHandle *x, bool *resolving, bool *connected) {
  *resolving = false;
  *connected = false;
  if (x->conn) {
    transfer_detach_connection(x);  // left attached by connect-only use
  }
  request_clear(&x->req);
  if (!x->url) {
    return VORNE_BAD_URL;
  }
  VornCode rc = parse_url(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  const ProtocolHandler *h = find_handler(x->up.scheme);
  bool redirect = (x->flags & XFER_FLAG_FOLLOWING) != 0;
  if (!h || !(h->protocol & x->set.allowed_protocols) ||
      (redirect && !(h->protocol & x->set.redir_protocols))) {
    error_report(x, "Protocol \"%s\" not supported or disabled in libvorn", x->up.scheme);
    return VORNE_UNSUPPORTED_PROTOCOL;
  }
  Connection *conn = conn_create(x, h);
  if (!conn) {
    return VORNE_OUT_OF_MEMORY;
  }
  const char *host = x->up.host ? x->up.host : "";
  conn->host.rawalloc = mem_strdup(host);
  if (!conn->host.rawalloc) {
    conn_free(x, conn);
    return VORNE_OUT_OF_MEMORY;
  }
  conn->host.name = conn->host.rawalloc;
  conn->host.dispname = conn->host.rawalloc;
  long port = x->up.port ? std::strtol(x->up.port, nullptr, 10) : h->default_port;
  if (x->set.use_port && !(x->flags & XFER_FLAG_PORT_FORBIDDEN)) {
    port = x->set.use_port;
  }
  conn->port = conn->remote_port = static_cast<int>(port & 0xffff);
  if (h->setup_connection) {
    rc = h->setup_connection(x, conn);
    if (rc != VORNE_OK) {
      conn_free(x, conn);
      return rc;
    }
  }
  if (conn->port == -1) {
    conn->port = conn->remote_port = h->default_port;
  }

  Connection *reused = nullptr;
  if (!(x->set.reuse_fresh && !redirect) && !x->set.connect_only) {
    reused = find_reusable(x, conn);
  }
  if (reused) {
    reused->flags |= CONN_FLAG_REUSE;
    conn_free(x, conn);
    conn = reused;
  } else {
    rc = enforce_connection_limits(x, conn);
    if (rc != VORNE_OK) {
      conn_free(x, conn);
      return rc;
    }
    transfer_attach_connection(x, conn);
    rc = conncache_add(x);
    if (rc != VORNE_OK) {
      transfer_detach_connection(x);
      conn_free(x, conn);
      return rc;
    }
  }
  conn->seek_func = x->set.seek_func;
  conn->seek_client = x->set.seek_client;
  rc = request_build_range(x);
  if (rc == VORNE_OK) {
    rc = conn_event_setup(x);
  }
  if (rc == VORNE_OK && !reused) {
    progress_stamp_now(x, PROGRESS_TIME_NAME_LOOKUP);
    if (h->flags & PROTO_FLAG_NO_NETWORK) {
      bool done = true;
      if (h->connect) {
        rc = h->connect(x, &done);
      }
      conn->flags |= CONN_FLAG_PROTOCONNECTED;
      *connected = true;
    } else if (g_hooks && g_hooks->transport) {
      rc = g_hooks->transport(x, conn);
      *resolving = rc == VORNE_OK && g_hooks->resolved;
    } else {
      error_report(x, "Failed to connect to %s port %d: connection layer not built in",
                   conn->host.dispname, conn->port);
      rc = VORNE_COULDNT_CONNECT;
    }
  } else if (rc == VORNE_OK && conn->transfers.count > 1) {
    *connected = true;
  }
  if (rc != VORNE_OK) {
    transfer_detach_connection(x);
    conncache_remove(x, conn, true);
    conn_disconnect(x, conn, true);
  }
  return rc;
}

VornCode conn_resolve_poll(TransferHandle *x, bool *resolved, bool *connected) {
  // Names are not looked up asynchronously yet; only a test waits here.
  *resolved = !(g_hooks && g_hooks->resolved) || g_hooks->resolved(x);
  *connected = false;
  return VORNE_OK;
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

void conn_disconnect(TransferHandle *x, Connection *conn, bool dead) {
  if (!conn || (conn->transfers.count && !dead)) {
    return;
  }
  dns_entry_release(x, conn);
  Connection *saved = x->conn;
  if (saved != conn) {
    if (saved) {
      transfer_detach_connection(x);
    }
    transfer_attach_connection(x, conn);
  }
  if (conn->handler && conn->handler->disconnect) {
    conn->handler->disconnect(x, conn, dead || conn->connect_only);
  }
  conn_filters_close(x, 1);
  conn_filters_close(x, 0);
  transfer_detach_connection(x);
  // Others attached to a dead connection must not keep pointing at it.
  while (ListElement *e = conn->transfers.head) {
    auto *other = static_cast<TransferHandle *>(e->payload);
    list_remove(&conn->transfers, e, nullptr);
    other->conn = nullptr;
  }
  conn_free(x, conn);
  if (saved && saved != conn) {
    transfer_attach_connection(x, saved);
  }
}

void conn_free(TransferHandle *x, Connection *conn) {
  if (!conn) {
    return;
  }
  conn_filters_destroy(x, conn, 1);
  conn_filters_destroy(x, conn, 0);
  proxyinfo_free(&conn->http_proxy);
  proxyinfo_free(&conn->socks_proxy);
  mem_free(conn->user);
  mem_free(conn->passwd);
  mem_free(conn->options);
  mem_free(conn->sasl_authzid);
  mem_free(conn->oauth_bearer);
  hostname_free(&conn->host);
  hostname_free(&conn->connect_to_host);
  mem_free(conn->resolve_name);
  mem_free(conn->local_interface);
  chunked_decoder_free(&conn->chunk);
  if (conn->tls_config) {
    tls_config_free(conn->tls_config);
    mem_free(conn->tls_config);
  }
  if (conn->proxy_tls_config) {
    tls_config_free(conn->proxy_tls_config);
    mem_free(conn->proxy_tls_config);
  }
  mem_free(conn);
}

// ---- DNS cache ----

void dns_cache_init(HashTable *cache, size_t num_slots) {
  hash_init(cache, num_slots, hash_string_default, hash_key_compare_default, nullptr);
}

void dns_cache_destroy(HashTable *cache) { hash_destroy(cache); }

void dns_cache_clear(HashTable *cache) { hash_clean(cache); }

void dns_cache_prune(TransferHandle *) {}

void dns_entry_release(TransferHandle *, Connection *conn) {
  conn->dns_entry = nullptr;
  conn->dns_pending = nullptr;
}
