// cf_setup.cpp: the "SETUP" filter. It owns no bytes of its own: it builds
// the chain below itself stage by stage, connecting each stage before it
// decides on the next, and then passes every call through.
#include "net/cf_setup.h"

#include "net/cf_socket.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "tls/tls.h"
#include "net/proxy_filters.h"

namespace {

// A transport without an entry gives nullptr, which setup_step turns into
// VORNE_UNSUPPORTED_PROTOCOL before any filter is inserted.
TransportCreateFunction transport_table_lookup(uint8_t transport) {
  switch (transport) {
    case TRANSPORT_TCP:
      return tcp_filter_create;
    case TRANSPORT_UDP:
      return udp_filter_create;
    default:
      return nullptr;
  }
}

// Reads insert_after when called, so the table below holds a plain function address and does not
// depend on the contents of kHttpProxyTunnel during start-up.
VornCode proxy_tunnel_insert_after(ConnFilter *at, TransferHandle *xfer) {
  return kHttpProxyTunnel.insert_after(at, xfer);
}

const SetupStages kRealStages = {
    .transport_create = transport_table_lookup,
    .socks = socks_filter_insert_after,
    .tls_proxy = tls_proxy_filter_insert_after,
    .http_proxy = proxy_tunnel_insert_after,
    .haproxy = haproxy_filter_insert_after,
    .tls = tls_filter_insert_after,
    .chain_head = nullptr,  // the handler's own
};

// Shared by all SETUP filters and read again at each step, so a change also affects chains that
// are only partly built.
SetupStages g_stages = kRealStages;

SetupFilterCtx *ctx_of(ConnFilter *cf) { return static_cast<SetupFilterCtx *>(cf->context); }

// SETUP_TLS_ALWAYS wins even without a connection or handler, and SETUP_TLS_NONE wins over the
// handler. With other modes the handler's PROTO_FLAG_TLS decides.
bool wants_origin_tls(const SetupFilterCtx *ctx, const Connection *conn) {
  if (ctx->tls_mode == SETUP_TLS_ALWAYS) {
    return true;
  }
  return ctx->tls_mode != SETUP_TLS_NONE && conn && conn->handler &&
         (conn->handler->flags & PROTO_FLAG_TLS);
}

// Runs the step of the current state and advances it. A stage that goes in
// is connected by the caller's loop before the next step runs.
VornCode setup_step(ConnFilter *cf, TransferHandle *xfer) {
  SetupFilterCtx *ctx = ctx_of(cf);
  const Connection *conn = cf->conn;
  const uint32_t flags = conn ? conn->flags : 0;
  VornCode rc = VORNE_OK;
  // The state names the stage already dealt with, so each case handles the one after it. Every
  // stage goes in directly below this filter and thus above the earlier ones: with SOCKS and
  // origin TLS the chain reads SETUP, TLS, SOCKS, HAPPY-EYEBALLS. Without a connection the flags
  // are 0, which keeps the proxy cases from reading through conn.
  switch (ctx->state) {
    case SETUP_STATE_INIT: {
      TransportCreateFunction create = g_stages.transport_create(ctx->transport);
      if (!create) {
        return VORNE_UNSUPPORTED_PROTOCOL;
      }
      rc = happy_eyeballs_insert_after(cf, xfer, create, ctx->transport, ctx->remote);
      ctx->state = SETUP_STATE_TRANSPORT;
      break;
    }
    case SETUP_STATE_TRANSPORT:
      if (flags & CONN_FLAG_SOCKS_PROXY) {
        rc = g_stages.socks(cf, xfer);
      }
      ctx->state = SETUP_STATE_SOCKS;
      break;
    case SETUP_STATE_SOCKS:
      if (flags & CONN_FLAG_HTTP_PROXY) {
        const unsigned type = conn->http_proxy.proxytype;
        // TLS to the proxy goes in before the tunnel, which then sits above it, so the tunnel's
        // request to the proxy travels encrypted. Both can go in during one step.
        if ((type == VORNPROXY_HTTPS || type == VORNPROXY_HTTPS2) && !filter_chain_has_tls(cf)) {
          rc = g_stages.tls_proxy(cf, xfer);
        }
        if (rc == VORNE_OK && (flags & CONN_FLAG_TUNNEL_PROXY)) {
          rc = g_stages.http_proxy(cf, xfer);
        }
      }
      ctx->state = SETUP_STATE_HTTP_PROXY;
      break;
    case SETUP_STATE_HTTP_PROXY:
      if (xfer->set.haproxyprotocol) {
        // The PROXY line has to reach the peer in plain text ahead of everything else, which is
        // impossible once TLS lies below. For the same reason this stage comes before the origin's
        // TLS.
        if (filter_chain_has_tls(cf)) {
          error_report(xfer, "haproxy protocol not support with SSL encryption in place (QUIC?)");
          return VORNE_UNSUPPORTED_PROTOCOL;
        }
        rc = g_stages.haproxy(cf, xfer);
      }
      ctx->state = SETUP_STATE_HAPROXY;
      break;
    case SETUP_STATE_HAPROXY:
      if (wants_origin_tls(ctx, conn) && !filter_chain_has_tls(cf)) {
        rc = g_stages.tls(cf, xfer);
      }
      ctx->state = SETUP_STATE_TLS;
      break;
    // This step inserts nothing. It exists so that the loop in setup_connect has connected a TLS
    // filter put in by the previous step before the state becomes DONE.
    case SETUP_STATE_TLS:
    case SETUP_STATE_DONE:
      ctx->state = SETUP_STATE_DONE;
      break;
  }
  return rc;
}

VornCode setup_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done) {
  *done = false;
  if (cf->connected) {
    *done = true;
    return VORNE_OK;
  }
  SetupFilterCtx *ctx = ctx_of(cf);
  // A plain TCP connection without proxies or TLS takes six steps, from INIT to DONE, and only the
  // first inserts a filter. If the stage below is still connecting, the call returns VORNE_OK with
  // *done false, and the next call resumes from ctx->state.
  for (;;) {
    if (cf->next && !cf->next->connected) {
      bool below = false;
      VornCode rc = filter_connect(cf->next, xfer, blocking, &below);
      if (rc != VORNE_OK || !below) {
        return rc;
      }
    }
    if (ctx->state == SETUP_STATE_DONE) {
      break;
    }
    VornCode rc = setup_step(cf, xfer);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  cf->connected = true;
  *done = true;
  return VORNE_OK;
}

// Everything below goes: a later connect builds the chain anew.
void setup_close(ConnFilter *cf, TransferHandle *xfer) {
  cf->connected = false;
  // The reset belongs with the destruction below: with the state left at DONE and no next filter,
  // setup_connect would report a connection that does not exist.
  ctx_of(cf)->state = SETUP_STATE_INIT;
  if (cf->next) {
    filter_close(cf->next, xfer);
    filter_chain_destroy(&cf->next, xfer);
  }
}

// Frees the context alone. The DNS entry in it is borrowed and is not released here.
void setup_destroy(ConnFilter *cf, TransferHandle *) {
  mem_free(cf->context);
  cf->context = nullptr;
}

}  // namespace

const FilterType kSetupFilterType = {
    .name = "SETUP",
    .flags = 0, .log_level = 0,
    .destroy = setup_destroy,
    .connect = setup_connect,
    .close = setup_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = filter_default_adjust_pollset,
    .data_pending = filter_default_data_pending,
    .send = filter_default_send,
    .recv = filter_default_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = filter_default_query,
};

// On failure *out is NULL and nothing stays allocated. The remote entry is stored as a pointer, so
// it must remain valid until the INIT step has handed it on and the race over its addresses has
// ended.
VornCode setup_filter_create(ConnFilter **out, DnsEntry *remote, uint8_t transport,
                             int tls_mode) {
  *out = nullptr;
  auto *ctx = static_cast<SetupFilterCtx *>(mem_calloc(1, sizeof(SetupFilterCtx)));
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  ctx->state = SETUP_STATE_INIT;
  ctx->remote = remote;
  ctx->tls_mode = tls_mode;
  ctx->transport = transport;
  if (filter_create(out, &kSetupFilterType, ctx) != VORNE_OK) {
    mem_free(ctx);
    return VORNE_OUT_OF_MEMORY;
  }
  return VORNE_OK;
}

// The chain at `at` changes only after the filter has been made, so a failure leaves it as it was.
VornCode setup_filter_insert_after(ConnFilter *at, DnsEntry *remote, uint8_t transport,
                                   int tls_mode) {
  ConnFilter *cf = nullptr;
  VornCode rc = setup_filter_create(&cf, remote, transport, tls_mode);
  if (rc == VORNE_OK) {
    filter_insert_after(at, cf);
  }
  return rc;
}

VornCode conn_setup_filters(TransferHandle *xfer, Connection *conn, int sockindex,
                            DnsEntry *remote, int tls_mode) {
  if (sockindex < 0 || sockindex > 1) {
    return VORNE_FAILED_INIT;
  }
  // An existing chain is kept whatever the other arguments say, so calling this again for the same
  // socket index does nothing.
  if (conn->filters[sockindex]) {
    return VORNE_OK;
  }
  // A handler may build the chain itself. If its chain_head returns VORNE_OK but leaves the slot
  // empty, the usual SETUP filter is used. The replacement in g_stages is consulted only for
  // handlers that have a chain_head of their own.
  if (conn->handler && conn->handler->chain_head) {
    VornCode rc = g_stages.chain_head ? g_stages.chain_head(xfer, conn, sockindex, remote)
                                      : conn->handler->chain_head(xfer, conn, sockindex, remote);
    if (rc != VORNE_OK) {
      return rc;
    }
    if (conn->filters[sockindex]) {
      return VORNE_OK;
    }
  }
  ConnFilter *cf = nullptr;
  VornCode rc = setup_filter_create(&cf, remote, conn->transport, tls_mode);
  if (rc != VORNE_OK) {
    return rc;
  }
  conn_filters_push(xfer, conn, sockindex, cf);
  return VORNE_OK;
}

// Starts from the real stages each time, so calls do not add up: replacing tls and then, in a
// second call, only socks brings the real tls back. A NULL member keeps the real stage, and NULL
// for the whole argument restores them all.
void setup_set_test_stages(const SetupStages *stages) {
  g_stages = kRealStages;
  if (!stages) {
    return;
  }
  if (stages->transport_create) {
    g_stages.transport_create = stages->transport_create;
  }
  if (stages->socks) {
    g_stages.socks = stages->socks;
  }
  if (stages->tls_proxy) {
    g_stages.tls_proxy = stages->tls_proxy;
  }
  if (stages->http_proxy) {
    g_stages.http_proxy = stages->http_proxy;
  }
  if (stages->haproxy) {
    g_stages.haproxy = stages->haproxy;
  }
  if (stages->tls) {
    g_stages.tls = stages->tls;
  }
  if (stages->chain_head) {
    g_stages.chain_head = stages->chain_head;
  }
}
