// fakes.cpp: the fake handler and transport of fakes.h.
#include "fakes.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "engine/cwriter.h"
#include "engine/transfer_loop.h"

namespace fake {
bool resolution_held();
namespace {

TransportScript g_transport;
HandlerScript g_handler;

struct TransportContext {
  int fds[2] = {-1, -1};
  size_t pos = 0;
  bool serving = false;
  bool toggle = false;
  int connect_steps = 0;
  int number = 0;  // 1 for the first transport made
};

TransportContext *ctx_of(ConnFilter *cf) { return static_cast<TransportContext *>(cf->context); }

void t_destroy(ConnFilter *cf, TransferHandle *) {
  TransportContext *ctx = ctx_of(cf);
  for (int fd : ctx->fds) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  delete ctx;
  cf->context = nullptr;
  g_transport.destroyed++;
}

VornCode t_connect(ConnFilter *cf, TransferHandle *, bool, bool *done) {
  TransportContext *ctx = ctx_of(cf);
  *done = false;
  if (ctx->connect_steps > 0) {
    ctx->connect_steps--;
    return VORNE_OK;
  }
  if (g_transport.connect_result != VORNE_OK) {
    return g_transport.connect_result;
  }
  cf->conn->sockets[0] = ctx->fds[0];
  *done = true;
  return VORNE_OK;
}

void t_close(ConnFilter *cf, TransferHandle *) { cf->connected = false; }

void t_adjust_pollset(ConnFilter *cf, TransferHandle *, PollSet *ps) {
  if (!cf->connected) {
    pollset_set(ps, ctx_of(cf)->fds[0], false, true);
  }
}

bool t_data_pending(ConnFilter *cf, TransferHandle *) {
  TransportContext *ctx = ctx_of(cf);
  return ctx->serving && ctx->pos < g_transport.response.size();
}

ssize_t t_send(ConnFilter *cf, TransferHandle *, const void *buf, size_t len, VornCode *err) {
  if (g_transport.send_error != VORNE_OK) {
    *err = g_transport.send_error;
    return -1;
  }
  if (g_transport.dead_connection == ctx_of(cf)->number) {
    *err = VORNE_SEND_ERROR;
    return -1;
  }
  g_transport.sent.append(static_cast<const char *>(buf), len);
  TransportContext *ctx = ctx_of(cf);
  ctx->pos = 0;
  ctx->serving = true;
  return static_cast<ssize_t>(len);
}

ssize_t t_recv(ConnFilter *cf, TransferHandle *, char *buf, size_t len, VornCode *err) {
  TransportContext *ctx = ctx_of(cf);
  g_transport.max_recv_len = std::max(g_transport.max_recv_len, len);
  if (!ctx->serving) {
    *err = VORNE_AGAIN;
    return -1;
  }
  if (g_transport.again_between && !ctx->toggle) {
    ctx->toggle = true;
    *err = VORNE_AGAIN;
    return -1;
  }
  ctx->toggle = false;
  const std::string &r = g_transport.response;
  size_t left = r.size() - ctx->pos;
  if (left) {
    size_t n = std::min(len, left);
    if (g_transport.chunk) {
      n = std::min(n, g_transport.chunk);
    }
    std::memcpy(buf, r.data() + ctx->pos, n);
    ctx->pos += n;
    return static_cast<ssize_t>(n);
  }
  if (g_transport.recv_error != VORNE_OK) {
    *err = g_transport.recv_error;
    return -1;
  }
  if (g_transport.hold_open) {
    *err = VORNE_AGAIN;
    return -1;
  }
  return 0;
}

bool t_is_alive(ConnFilter *, TransferHandle *, bool *input_pending) {
  *input_pending = false;
  return g_transport.alive;
}

VornCode t_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1, void *pres2) {
  if (query == FILTER_QUERY_SOCKET) {
    *pres1 = ctx_of(cf)->fds[0];
    return VORNE_OK;
  }
  return filter_default_query(cf, xfer, query, pres1, pres2);
}

const FilterType kFakeTransportType = {
    .name = "FAKE-TRANSPORT",
    .flags = FILTER_FLAG_IP_CONNECT,
    .log_level = 0,
    .destroy = t_destroy,
    .connect = t_connect,
    .close = t_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = t_adjust_pollset,
    .data_pending = t_data_pending,
    .send = t_send,
    .recv = t_recv,
    .control = filter_default_control,
    .is_alive = t_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = t_query,
};

VornCode make_transport(TransferHandle *xfer, Connection *conn) {
  auto *ctx = new TransportContext;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ctx->fds) != 0) {
    delete ctx;
    return VORNE_COULDNT_CONNECT;
  }
  // One byte that nobody reads keeps the socket readable.
  (void)!::write(ctx->fds[1], "x", 1);
  ctx->connect_steps = g_transport.connect_steps;
  ConnFilter *cf = nullptr;
  VornCode rc = filter_create(&cf, &kFakeTransportType, ctx);
  if (rc != VORNE_OK) {
    ::close(ctx->fds[0]);
    ::close(ctx->fds[1]);
    delete ctx;
    return rc;
  }
  conn_filters_push(xfer, conn, 0, cf);
  ctx->number = ++g_transport.connections;
  return VORNE_OK;
}

Scope *g_scope = nullptr;

bool resolved(TransferHandle *) { return !resolution_held(); }


// ---- Handler ----

VornCode h_connect(TransferHandle *, bool *done) {
  *done = g_handler.connect_steps == 0;
  return VORNE_OK;
}

VornCode h_connecting(TransferHandle *, bool *done) {
  if (g_handler.connect_steps > 0) {
    g_handler.connect_steps--;
  }
  *done = g_handler.connect_steps == 0;
  return VORNE_OK;
}

VornCode h_do(TransferHandle *xfer, bool *done) {
  g_handler.do_calls++;
  *done = false;
  if (g_handler.do_result != VORNE_OK) {
    return g_handler.do_result;
  }
  static const char kRequest[] = "REQ\r\n";
  ssize_t sent = 0;
  VornCode rc = transfer_send_raw(xfer, 0, kRequest, sizeof(kRequest) - 1, &sent);
  if (rc != VORNE_OK || sent < 0) {
    return rc != VORNE_OK ? rc : VORNE_SEND_ERROR;
  }
  if (g_handler.keep_connection) {
    conn_mark_close(xfer->conn, CONN_KEEP);
  }
  transfer_setup_io(xfer, g_handler.no_data ? -1 : 0, g_handler.size, g_handler.want_header, -1);
  *done = g_handler.doing_steps == 0;
  return VORNE_OK;
}

VornCode h_doing(TransferHandle *, bool *done) {
  if (g_handler.doing_steps > 0) {
    g_handler.doing_steps--;
  }
  *done = g_handler.doing_steps == 0;
  return VORNE_OK;
}

// Waits in the multi-step states on the connection's socket, which is always
// readable, so the loop comes back at once.
unsigned h_pollset(TransferHandle *, Connection *conn, plat_socket_t *socks) {
  socks[0] = conn->sockets[0];
  return PROTO_POLL_READ(0);
}

VornCode h_done(TransferHandle *, VornCode status, bool premature) {
  g_handler.done_status.push_back(status);
  g_handler.done_premature.push_back(premature);
  return g_handler.done_result != VORNE_OK ? g_handler.done_result : status;
}

VornCode h_disconnect(TransferHandle *, Connection *, bool) {
  g_handler.disconnects++;
  return VORNE_OK;
}

}  // namespace

const ProtocolHandler kFakeHandler = {
    .scheme = "FAKE",
    .do_request = h_do,
    .done = h_done,
    .connect = h_connect,
    .connecting = h_connecting,
    .doing = h_doing,
    .connecting_pollset = h_pollset,
    .doing_pollset = h_pollset,
    .disconnect = h_disconnect,
    .default_port = 4321,
    .protocol = VORNPROTO_HTTP,  // any bit the default protocol mask allows
    .family = VORNPROTO_HTTP,
    // No receive hook: every byte is body for the writer stack. Requests are
    // retried over dead reused connections as HTTP's are.
    .traits = PROTO_TRAIT_RETRY_UPLOAD | PROTO_TRAIT_RETRY_NO_BODY | PROTO_TRAIT_RETRY_REWIND,
};

TransportScript &transport() { return g_transport; }
HandlerScript &handler() { return g_handler; }

Scope::Scope(const ProtocolHandler *handler) : hooks_{handler, make_transport, nullptr} {
  g_transport = TransportScript{};
  g_handler = HandlerScript{};
  g_scope = this;
  conn_set_test_hooks(&hooks_);
}

bool resolution_held() { return g_scope && g_scope->holding_; }

void Scope::hold_resolution(bool on) {
  holding_ = on;
  if (on) {
    hooks_.resolved = resolved;
    conn_set_test_hooks(&hooks_);
  }
}

Scope::~Scope() {
  conn_set_test_hooks(nullptr);
  g_scope = nullptr;
}

}  // namespace fake

namespace fake {

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

size_t read_source(char *buf, size_t size, size_t count, void *user) {
  auto *s = static_cast<ReadSource *>(user);
  ++s->calls;
  if (s->calls == s->pause_on_call) {
    return VORN_READ_PAUSE;
  }
  if (s->answer) {
    return s->answer;
  }
  size_t n = std::min({size * count, s->piece, s->data.size() - s->pos});
  std::memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return n;
}

TransferHandle *make_handle(std::string *body, const char *url) {
  TransferHandle *h = vorn_easy_init();
  if (!h) {
    return nullptr;
  }
  vorn_easy_setopt(h, VORNOPT_URL, url);
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, collect);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, body);
  return h;
}

VornMCode drive(MultiHandle *multi, int max_passes) {
  VornMCode rc = VORNM_OK;
  for (int i = 0; i < max_passes; ++i) {
    int running = 0;
    rc = vorn_multi_perform(multi, &running);
    if (rc != VORNM_OK || running == 0) {
      break;
    }
    int ready = 0;
    vorn_multi_wait(multi, nullptr, 0, 0, &ready);
  }
  return rc;
}

}  // namespace fake
