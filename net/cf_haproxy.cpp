// cf_haproxy.cpp: the "HAPROXY" filter. Once the filters below are
// connected it sends one PROXY protocol version 1 line, so that a server
// behind a load balancer learns the client's address, and from then on
// passes every call straight through. Nothing else may reach the peer
// before the line, so the filter reports connected only after its last byte.
#include <sys/socket.h>

#include "engine/transfer.h"
#include "net/connect.h"
#include "net/proxy_filters.h"
#include "util/growbuf.h"
#include "util/memory.h"

namespace {

// Longest line kept: a client address text that does not fit fails the
// connect as out of memory.
constexpr size_t kHaproxyLineCap = 2048;

HaproxyContext *ctx_of(ConnFilter *cf) { return static_cast<HaproxyContext *>(cf->context); }

VornCode haproxy_make_line(ConnFilter *cf, TransferHandle *xfer, HaproxyContext *ctx) {
  const InfoBlock &info = xfer->info;
  const char *client_ip = xfer->set.str[STRING_HAPROXY_CLIENT_IP];
  const bool ipv6 = cf->conn && cf->conn->socket_addr.family == AF_INET6;
  return growbuf_append_printf(&ctx->line, "PROXY %s %s %s %i %i\r\n", ipv6 ? "TCP6" : "TCP4",
                               client_ip ? client_ip : info.conn_local_ip, info.conn_primary_ip,
                               info.conn_local_port, info.conn_primary_port);
}

VornCode haproxy_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done) {
  VornCode rc = VORNE_OK;
  if (!proxy_filter_lower_connected(cf, xfer, blocking, done, &rc)) {
    return rc;
  }
  HaproxyContext *ctx = ctx_of(cf);
  if (ctx->state == HAPROXY_ST_INIT) {
    rc = haproxy_make_line(cf, xfer, ctx);
    if (rc != VORNE_OK) {
      return rc;
    }
    ctx->state = HAPROXY_ST_SEND;
  }
  if (ctx->state == HAPROXY_ST_SEND) {
    size_t len = growbuf_length(&ctx->line);
    if (len) {
      ssize_t n = filter_send(cf->next, xfer, growbuf_data(&ctx->line), len, &rc);
      if (n < 0) {
        // A would-block is no failure: the rest goes on a later pass.
        return rc == VORNE_AGAIN ? VORNE_OK : rc;
      }
      rc = growbuf_keep_tail(&ctx->line, len - static_cast<size_t>(n));
      if (rc != VORNE_OK) {
        return rc;
      }
    }
    if (growbuf_length(&ctx->line) == 0) {
      ctx->state = HAPROXY_ST_DONE;
    }
  }
  if (ctx->state != HAPROXY_ST_DONE) {
    return VORNE_OK;
  }
  growbuf_free(&ctx->line);
  cf->connected = true;
  *done = true;
  return VORNE_OK;
}

void haproxy_close(ConnFilter *cf, TransferHandle *xfer) {
  cf->connected = false;
  HaproxyContext *ctx = ctx_of(cf);
  ctx->state = HAPROXY_ST_INIT;
  growbuf_reset(&ctx->line);
  if (cf->next) {
    filter_close(cf->next, xfer);
  }
}

void haproxy_destroy(ConnFilter *cf, TransferHandle *) {
  HaproxyContext *ctx = ctx_of(cf);
  if (ctx) {
    growbuf_free(&ctx->line);
    mem_free(ctx);
    cf->context = nullptr;
  }
}

void haproxy_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  if (cf->next && cf->next->connected && !cf->connected) {
    pollset_change(ps, filter_get_socket(cf, xfer), POLLSET_OUT, POLLSET_IN);
  }
}

}  // namespace

const FilterType kHaproxyFilterType = {
    .name = "HAPROXY",
    .flags = 0, .log_level = 0,
    .destroy = haproxy_destroy,
    .connect = haproxy_connect,
    .close = haproxy_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = haproxy_adjust_pollset,
    .data_pending = filter_default_data_pending,
    .send = filter_default_send,
    .recv = filter_default_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = filter_default_query,
};

VornCode haproxy_filter_insert_after(ConnFilter *at, TransferHandle *) {
  auto *ctx = static_cast<HaproxyContext *>(mem_calloc(1, sizeof(HaproxyContext)));
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  ctx->state = HAPROXY_ST_INIT;
  growbuf_init(&ctx->line, kHaproxyLineCap);
  ConnFilter *cf = nullptr;
  VornCode rc = filter_create(&cf, &kHaproxyFilterType, ctx);
  if (rc != VORNE_OK) {
    mem_free(ctx);
    return rc;
  }
  filter_insert_after(at, cf);
  return VORNE_OK;
}
