// tls_filter.cpp: the "SSL" and "SSL-PROXY" filter types, the peer names
// they verify and send as SNI, and putting them into a chain and out again.
#include "tls/tls_filter.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/clock.h"
#include "net/connect.h"
#include "util/memory.h"
#include "util/text.h"
#include "engine/transfer.h"
#include "tls/tls.h"

namespace {

// Null once tls_filter_destroy has cleared the context, which is why several callers test the
// result.
TlsFilterCtx *filter_ctx(const ConnFilter *cf) { return static_cast<TlsFilterCtx *>(cf->context); }

}  // namespace

void tls_default_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  plat_socket_t sock = filter_get_socket(cf, xfer);
  if (sock == PLAT_BAD_SOCKET) {
    return;
  }
  TlsFilterCtx *ctx = filter_ctx(cf);
  // Only the wait-for-write step needs writability; each other step, and a filter without a
  // context, waits for input. The opposite direction is removed in the same call, so a direction
  // left from an earlier step does not keep waking the caller.
  if (ctx && ctx->connect_step == TLS_STEP_WAIT_WRITE) {
    pollset_change(ps, sock, POLLSET_OUT, POLLSET_IN);
  } else {
    pollset_change(ps, sock, POLLSET_IN, POLLSET_OUT);
  }
}

// ---- Peer names ----

void tls_peer_free(TlsPeer *peer) {
  // When both names are equal, dispname is the same pointer as hostname, and freeing both would
  // free one block twice.
  if (peer->dispname != peer->hostname) {
    mem_free(peer->dispname);
  }
  mem_free(peer->hostname);
  mem_free(peer->sni);
  *peer = TlsPeer{};
}

// Runs on each connect call until the handshake is done, so it has to be cheap and repeatable.
// Names are rebuilt only when the host differs from the stored one; the port is refreshed on every
// successful return.
VornCode tls_peer_init(TlsPeer *peer, ConnFilter *cf) {
  TlsFilterCtx *ctx = filter_ctx(cf);
  const Connection *conn = cf->conn;
  const char *host;
  const char *disp;
  int port;
  if (tls_filter_is_proxy(cf)) {
    host = conn->http_proxy.host.name;
    disp = conn->http_proxy.host.dispname;
    port = conn->http_proxy.port;
  } else {
    host = conn->host.name;
    disp = conn->host.dispname;
    port = conn->remote_port;
  }
  // Without a host, or with the one already stored, the existing names stay as they are.
  if (!host || (peer->hostname && std::strcmp(peer->hostname, host) == 0)) {
    ctx->port = port;
    return VORNE_OK;
  }
  tls_peer_free(peer);
  peer->hostname = mem_strdup(host);
  if (!peer->hostname) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (disp && std::strcmp(disp, host) != 0) {
    peer->dispname = mem_strdup(disp);
    if (!peer->dispname) {
      tls_peer_free(peer);
      return VORNE_OUT_OF_MEMORY;
    }
  } else {
    // Shares the pointer instead of making a second copy; tls_peer_free recognizes this by
    // comparing the two.
    peer->dispname = peer->hostname;
  }
  unsigned char addr[4];
  // AF_INET accepts only the full dotted form with four decimal parts. The parsed address itself
  // is not used, only the fact that it parsed.
  peer->is_ip_address = host[0] != '\0' && inet_pton(AF_INET, host, addr) == 1;
  if (host[0] != '\0' && !peer->is_ip_address) {
    size_t len = std::strlen(host);
    if (host[len - 1] == '.') {
      len--;  // the name without its root dot
    }
    // For "Host.Example." the length drops from 13 to 12, and "host.example" is stored in 13 bytes
    // with its terminator. A name above the limit leaves sni null, and the call still succeeds.
    if (len <= 65534) {
      peer->sni = static_cast<char *>(mem_malloc(len + 1));
      if (!peer->sni) {
        tls_peer_free(peer);
        return VORNE_OUT_OF_MEMORY;
      }
      for (size_t i = 0; i < len; ++i) {
        peer->sni[i] = char_to_lower(host[i]);
      }
      peer->sni[len] = '\0';
    }
  }
  ctx->port = port;
  return VORNE_OK;
}

// ---- Filters ----

namespace {

const AlpnSpec kAlpnHttp11 = {{"http/1.1"}, 1};

// Makes the transfer the driving one for the duration of a call and puts
// the previous one back afterwards.
class DriveScope {
 public:
  // Remembers the previous transfer rather than resetting to null, so nested scopes on one filter
  // unwind in the right order. The context must outlive the scope, because the destructor writes
  // to it.
  DriveScope(ConnFilter *cf, TransferHandle *xfer) : ctx_(filter_ctx(cf)) {
    if (ctx_) {
      saved_ = ctx_->xfer;
      ctx_->xfer = xfer;
    }
  }
  ~DriveScope() {
    if (ctx_) {
      ctx_->xfer = saved_;
    }
  }
  // A copy would restore the saved transfer a second time, possibly after another call had set a
  // new one.
  DriveScope(const DriveScope &) = delete;
  DriveScope &operator=(const DriveScope &) = delete;

 private:
  TlsFilterCtx *ctx_;
  TransferHandle *saved_ = nullptr;
};

// Zeroed memory is a valid starting point: it means TLS_STATE_NONE, TLS_STEP_CONFIGURE, an empty
// peer and no driving transfer.
TlsFilterCtx *filter_ctx_new(const AlpnSpec *alpn) {
  auto *ctx = static_cast<TlsFilterCtx *>(mem_calloc(1, sizeof(TlsFilterCtx)));
  if (!ctx) {
    return nullptr;
  }
  // At least one byte is requested, since an allocator may answer a zero-size request with null,
  // which would look like a failure here.
  ctx->backend = mem_calloc(1, g_tls_backend->data_size ? g_tls_backend->data_size : 1);
  if (!ctx->backend) {
    mem_free(ctx);
    return nullptr;
  }
  ctx->alpn = alpn;
  return ctx;
}

// Releases memory only and does not call the backend's close, so a context whose backend has been
// used must go through tls_filter_close_backend first. The ALPN list is static and is not freed.
void filter_ctx_free(TlsFilterCtx *ctx) {
  if (ctx) {
    tls_peer_free(&ctx->peer);
    mem_free(ctx->backend);
    mem_free(ctx);
  }
}

// Returns the filter to its unconnected state but keeps the context and the backend block, so the
// same filter can be connected again; the next connect then builds the peer names anew.
void tls_filter_close_backend(ConnFilter *cf, TransferHandle *xfer) {
  TlsFilterCtx *ctx = filter_ctx(cf);
  if (ctx) {
    DriveScope drive(cf, xfer);
    g_tls_backend->close(cf, xfer);
    ctx->state = TLS_STATE_NONE;
    ctx->connect_step = TLS_STEP_CONFIGURE;
    tls_peer_free(&ctx->peer);
  }
  cf->connected = false;
}

void tls_filter_destroy(ConnFilter *cf, TransferHandle *xfer) {
  // The drive scope in this call ends before the context is freed below; one still open at that
  // point would write into released memory.
  tls_filter_close_backend(cf, xfer);
  filter_ctx_free(filter_ctx(cf));
  cf->context = nullptr;
}

// May be called repeatedly: in non-blocking mode a result of VORNE_OK with done still false means
// call again. Each call finishes the filters below first, then refreshes the peer names, checks
// the versions and lets the backend continue.
VornCode tls_filter_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done) {
  if (cf->connected) {
    *done = true;
    return VORNE_OK;
  }
  *done = false;
  TlsFilterCtx *ctx = filter_ctx(cf);
  if (!ctx || !tls_filter_conn_config(cf)) {
    return VORNE_FAILED_INIT;
  }
  DriveScope drive(cf, xfer);
  if (cf->next && !cf->next->connected) {
    bool below = false;
    VornCode result = filter_connect(cf->next, xfer, blocking, &below);
    // Covers two cases: an error from below, and VORNE_OK with the lower filter still in progress.
    // In both, done stays false and no TLS work starts.
    if (result != VORNE_OK || !below) {
      return result;
    }
  }
  VornCode result = tls_peer_init(&ctx->peer, cf);
  if (result != VORNE_OK) {
    return result;
  }
  // The versions the backend will use are the filter's own (the proxy's for
  // "SSL-PROXY").
  if (!tls_config_check_versions(xfer, tls_filter_conn_config(cf))) {
    return VORNE_SSL_CONNECT_ERROR;
  }
  // A blocking handshake is complete exactly when it succeeds, so done is derived from the result.
  // The non-blocking call sets done itself, as it can succeed without having finished.
  if (blocking) {
    ctx->state = TLS_STATE_NEGOTIATING;
    result = g_tls_backend->connect_blocking(cf, xfer);
    *done = result == VORNE_OK;
  } else {
    result = g_tls_backend->connect_nonblocking(cf, xfer, done);
  }
  if (result == VORNE_OK && *done) {
    cf->connected = true;
    // Taken once, at completion; this is the time tls_filter_query hands out for
    // FILTER_QUERY_APPCONNECT_TIME.
    ctx->handshake_done = time_now();
  }
  return result;
}

void tls_filter_close(ConnFilter *cf, TransferHandle *xfer) {
  // TLS is closed before the filters below it, so the backend's close still finds the lower chain
  // open.
  tls_filter_close_backend(cf, xfer);
  if (cf->next) {
    filter_close(cf->next, xfer);
  }
}

void tls_filter_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  // Once connected, the filter leaves the poll set as it was given.
  if (!cf->connected) {
    DriveScope drive(cf, xfer);
    g_tls_backend->adjust_pollset(cf, xfer, ps);
  }
}

bool tls_filter_data_pending(ConnFilter *cf, TransferHandle *xfer) {
  // Decrypted bytes can sit in the backend while the socket has nothing to read, so the backend is
  // asked before the lower filters.
  if (filter_ctx(cf)) {
    DriveScope drive(cf, xfer);
    if (g_tls_backend->data_pending(cf, xfer)) {
      return true;
    }
  }
  return cf->next ? filter_data_pending(cf->next, xfer) : false;
}

ssize_t tls_filter_send(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                        VornCode *err) {
  *err = VORNE_OK;
  DriveScope drive(cf, xfer);
  return g_tls_backend->send(cf, xfer, buf, len, err);
}

ssize_t tls_filter_recv(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len,
                        VornCode *err) {
  *err = VORNE_OK;
  DriveScope drive(cf, xfer);
  return g_tls_backend->recv(cf, xfer, buf, len, err);
}

VornCode tls_filter_control(ConnFilter *cf, TransferHandle *xfer, int event, int, void *) {
  DriveScope drive(cf, xfer);
  // The attach and detach hooks are optional in a backend. Other events are accepted without doing
  // anything.
  if (event == FILTER_EVENT_ATTACH && g_tls_backend->attach) {
    g_tls_backend->attach(cf, xfer);
  } else if (event == FILTER_EVENT_DETACH && g_tls_backend->detach) {
    g_tls_backend->detach(cf, xfer);
  }
  return VORNE_OK;
}

bool tls_filter_is_alive(ConnFilter *cf, TransferHandle *xfer, bool *input_pending) {
  int alive;
  {
    DriveScope drive(cf, xfer);
    // The answer has three outcomes: 1 or more means alive and reported as having input, 0 means
    // dead, and a negative value means the backend can't tell, so the next filter decides. With no
    // next filter the connection counts as dead.
    alive = g_tls_backend->check_alive(cf, xfer);
  }
  if (alive >= 1) {
    *input_pending = true;
    return true;
  }
  if (alive == 0) {
    *input_pending = false;
    return false;
  }
  return cf->next ? cf->next->type->is_alive(cf->next, xfer, input_pending) : false;
}

VornCode tls_filter_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1,
                          void *pres2) {
  if (query == FILTER_QUERY_APPCONNECT_TIME) {
    const TlsFilterCtx *ctx = filter_ctx(cf);
    // Before the handshake is complete, pres2 is left unwritten although the query still returns
    // VORNE_OK, so a caller must initialize the value.
    if (cf->connected && ctx && pres2) {
      *static_cast<TimeValue *>(pres2) = ctx->handshake_done;
    }
    return VORNE_OK;
  }
  return cf->next ? cf->next->type->query(cf->next, xfer, query, pres1, pres2)
                  : VORNE_UNKNOWN_OPTION;
}

VornCode filter_create_of(ConnFilter **out, const FilterType *type, TransferHandle *xfer,
                          Connection *conn) {
  *out = nullptr;
  // A connection made before its configs existed gets them now, from the
  // transfer that asks for TLS on it.
  if (!conn->tls_config || !conn->proxy_tls_config) {
    VornCode result = tls_conn_config_init(xfer, conn);
    if (result != VORNE_OK) {
      return result;
    }
  }
  TlsFilterCtx *ctx =
      filter_ctx_new(tls_alpn_spec_for(conn->http_version, conn->flags & CONN_FLAG_ALPN_WANTED));
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  ConnFilter *cf = nullptr;
  if (filter_create(&cf, type, ctx) != VORNE_OK) {
    // No filter exists to own the context yet, so it must be released here.
    filter_ctx_free(ctx);
    return VORNE_OUT_OF_MEMORY;
  }
  // Without the connection, tls_filter_conn_config returns null and tls_filter_connect fails with
  // VORNE_FAILED_INIT.
  cf->conn = conn;
  *out = cf;
  return VORNE_OK;
}

// The origin and proxy types differ only in their name and queries.
constexpr FilterType tls_filter_type(const char *name,
                                     VornCode (*query)(ConnFilter *, TransferHandle *, int, int *,
                                                       void *)) {
  return FilterType{
      .name = name,
      .flags = FILTER_FLAG_TLS,
      .log_level = 0,
      .destroy = tls_filter_destroy,
      .connect = tls_filter_connect,
      .close = tls_filter_close,
      .get_host = filter_default_get_host,
      .adjust_pollset = tls_filter_adjust_pollset,
      .data_pending = tls_filter_data_pending,
      .send = tls_filter_send,
      .recv = tls_filter_recv,
      .control = tls_filter_control,
      .is_alive = tls_filter_is_alive,
      .keep_alive = filter_default_keep_alive,
      .query = query,
  };
}

}  // namespace

const FilterType kTlsFilterType = tls_filter_type("SSL", tls_filter_query);

// The application-connect time of a transfer is the origin's handshake, so
// the proxy filter passes every query on.
const FilterType kTlsProxyFilterType = tls_filter_type("SSL-PROXY", filter_default_query);

const AlpnSpec *tls_alpn_spec_for(int, bool alpn_wanted) {
  return alpn_wanted ? &kAlpnHttp11 : nullptr;
}

// The type is recognized by its address, so a filter must point at the global object itself, not
// at a copy of it.
bool tls_filter_is_proxy(const ConnFilter *cf) { return cf->type == &kTlsProxyFilterType; }

TlsConnConfig *tls_filter_conn_config(const ConnFilter *cf) {
  if (!cf->conn) {
    return nullptr;
  }
  return tls_filter_is_proxy(cf) ? cf->conn->proxy_tls_config : cf->conn->tls_config;
}

TlsSettings *tls_filter_settings(const ConnFilter *cf, TransferHandle *xfer) {
  return tls_filter_is_proxy(cf) ? &xfer->set.proxy_ssl : &xfer->set.ssl;
}

VornCode tls_filter_create(ConnFilter **out, TransferHandle *xfer, Connection *conn) {
  return filter_create_of(out, &kTlsFilterType, xfer, conn);
}

VornCode tls_filter_insert_after(ConnFilter *at, TransferHandle *xfer) {
  ConnFilter *cf = nullptr;
  VornCode result = filter_create_of(&cf, &kTlsFilterType, xfer, at->conn);
  if (result == VORNE_OK) {
    filter_insert_after(at, cf);
  }
  return result;
}

VornCode tls_proxy_filter_insert_after(ConnFilter *at, TransferHandle *xfer) {
  ConnFilter *cf = nullptr;
  VornCode result = filter_create_of(&cf, &kTlsProxyFilterType, xfer, at->conn);
  if (result == VORNE_OK) {
    filter_insert_after(at, cf);
  }
  return result;
}

VornCode tls_filter_add(TransferHandle *xfer, Connection *conn, int sockindex) {
  // Each connection has two chains, 0 and 1. A bad index is an error here, while tls_filter_remove
  // treats it as nothing to remove.
  if (!conn || sockindex < 0 || sockindex > 1) {
    return VORNE_FAILED_INIT;
  }
  ConnFilter *cf = nullptr;
  VornCode result = tls_filter_create(&cf, xfer, conn);
  if (result == VORNE_OK) {
    conn_filters_push(xfer, conn, sockindex, cf);
  }
  return result;
}

VornCode tls_filter_remove(TransferHandle *xfer, int sockindex) {
  Connection *conn = xfer ? xfer->conn : nullptr;
  if (!conn || sockindex < 0 || sockindex > 1) {
    return VORNE_OK;
  }
  // Walks the links rather than the filters, so that the head and a filter further down are
  // unlinked by the same assignment. "SSL-PROXY" filters are passed over because their type
  // differs.
  ConnFilter **link = &conn->filters[sockindex];
  while (*link && (*link)->type != &kTlsFilterType) {
    link = &(*link)->next;
  }
  ConnFilter *cf = *link;
  if (!cf) {
    return VORNE_OK;
  }
  VornCode shutdown;
  {
    // The inner block ends the scope before the filter and its context are destroyed below. The
    // shutdown result is kept until then, so a failure does not stop the removal.
    DriveScope drive(cf, xfer);
    shutdown = g_tls_backend->shutdown(cf, xfer);
  }
  // Unlinked here, since it may be the head of the chain; then destroyed.
  *link = cf->next;
  filter_chain_discard(nullptr, cf, xfer, true);
  return shutdown != VORNE_OK ? VORNE_SSL_SHUTDOWN_FAILED : VORNE_OK;
}
