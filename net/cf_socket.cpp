// cf_socket.cpp: the socket filters "TCP", "UDP", "UNIX" and "TCP-ACCEPT".
// They open, bind and connect one non-blocking socket and move bytes
// straight between it and the caller; everything above them sees only the
// filter chain.
#include "net/cf_socket.h"

#include <netinet/tcp.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "util/clock.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "net/resolve.h"
#include "util/syshelp.h"
#include "engine/trace.h"
#include "engine/transfer.h"

namespace {

// Interface texts this long or longer are ignored (only the port is bound).
constexpr size_t kMaxInterfaceText = 255;
constexpr int kBindHostPort = 80;

SocketFilterCtx *ctx_of(ConnFilter *cf) { return static_cast<SocketFilterCtx *>(cf->context); }

const char *error_text(int err, char *buf, size_t size) {
  plat_strerror(err, buf, size);
  return buf;
}

void set_os_errno(TransferHandle *xfer, int err) {
  if (xfer) {
    xfer->info.os_errno = err;
  }
}

VornCode ctx_create(SocketFilterCtx **out, uint8_t transport) {
  auto *ctx = static_cast<SocketFilterCtx *>(mem_calloc(1, sizeof(SocketFilterCtx)));
  *out = ctx;
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  ctx->transport = transport;
  ctx->sock = PLAT_BAD_SOCKET;
  // The queue allocates its one chunk only when something is written to it.
  chunkq_init(&ctx->recvq, kSocketRecvChunkSize, 1);
  return VORNE_OK;
}

void ctx_free(SocketFilterCtx *ctx) {
  if (ctx) {
    chunkq_free(&ctx->recvq);
    mem_free(ctx);
  }
}

VornCode filter_new(ConnFilter **out, const FilterType *type, uint8_t transport,
                    SocketFilterCtx **out_ctx) {
  *out = nullptr;
  SocketFilterCtx *ctx = nullptr;
  if (ctx_create(&ctx, transport) != VORNE_OK) {
    return VORNE_OUT_OF_MEMORY;
  }
  ConnFilter *cf = nullptr;
  if (filter_create(&cf, type, ctx) != VORNE_OK) {
    ctx_free(ctx);
    return VORNE_OUT_OF_MEMORY;
  }
  *out = cf;
  if (out_ctx) {
    *out_ctx = ctx;
  }
  return VORNE_OK;
}

// getsockname into the local address fields. Skipped for a datagram
// socket, which is never connected here.
VornCode socket_update_local_addr(ConnFilter *cf, TransferHandle *xfer) {
  SocketFilterCtx *ctx = ctx_of(cf);
  ctx->local_ip[0] = '\0';
  ctx->local_port = 0;
  if (ctx->sock == PLAT_BAD_SOCKET || ctx->transport == TRANSPORT_UDP) {
    return VORNE_OK;
  }
  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof(ss));
  socklen_t len = sizeof(ss);
  char buf[128];
  if (plat_getsockname(ctx->sock, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
    int err = errno;
    error_report(xfer, "getsockname() failed with errno %d: %s", err,
                 error_text(err, buf, sizeof(buf)));
    return VORNE_FAILED_INIT;
  }
  if (!sockaddr_to_text(reinterpret_cast<struct sockaddr *>(&ss), len, ctx->local_ip,
                        &ctx->local_port)) {
    int err = errno;
    error_report(xfer, "ssloc inet_ntop() failed with errno %d: %s", err,
                 error_text(err, buf, sizeof(buf)));
    return VORNE_FAILED_INIT;
  }
  return VORNE_OK;
}

// The peer's address as text (kSocketIpTextSize bytes) and port; failures
// are reported and leave both as they were.
void read_peer_addr(TransferHandle *xfer, plat_socket_t sock, char *ip, int *port) {
  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof(ss));
  socklen_t len = sizeof(ss);
  char buf[128];
  if (plat_getpeername(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
    int err = errno;
    error_report(xfer, "getpeername() failed with errno %d: %s", err,
                 error_text(err, buf, sizeof(buf)));
    return;
  }
  char text[kSocketIpTextSize];
  int p = 0;
  if (!sockaddr_to_text(reinterpret_cast<struct sockaddr *>(&ss), len, text, &p)) {
    int err = errno;
    error_report(xfer, "ssrem inet_ntop() failed with errno %d: %s", err,
                 error_text(err, buf, sizeof(buf)));
    return;
  }
  std::memcpy(ip, text, sizeof(text));
  if (port) {
    *port = p;
  }
}

void set_sockopt_int(plat_socket_t sock, int level, int name, int value) {
  (void)plat_setsockopt(sock, level, name, &value, sizeof(value));
}

// Stream-socket options of the transfer; failures do not matter.
void apply_tcp_options(TransferHandle *xfer, plat_socket_t sock) {
  if (xfer->set.tcp_nodelay) {
    set_sockopt_int(sock, IPPROTO_TCP, TCP_NODELAY, 1);
  }
  if (xfer->set.tcp_keepalive) {
    set_sockopt_int(sock, SOL_SOCKET, SO_KEEPALIVE, 1);
    // The probe timing the caller asked for, in whole seconds.
    if (xfer->set.tcp_keepidle > 0) {
      set_sockopt_int(sock, IPPROTO_TCP, TCP_KEEPIDLE, narrow_long_to_int(xfer->set.tcp_keepidle));
    }
    if (xfer->set.tcp_keepintvl > 0) {
      set_sockopt_int(sock, IPPROTO_TCP, TCP_KEEPINTVL,
                      narrow_long_to_int(xfer->set.tcp_keepintvl));
    }
  }
}

// The address to bind to from an interface or host text: VORNE_OK with
// *addr filled, or the failure (reported).
VornCode bind_address_of(TransferHandle *xfer, Connection *conn, const char *text,
                         struct in_addr *addr) {
  bool interface_only = std::strncmp(text, "if!", 3) == 0;
  bool host_only = std::strncmp(text, "host!", 5) == 0;
  const char *name = interface_only ? text + 3 : host_only ? text + 5 : text;
  if (!host_only) {
    char buf[kSocketIpTextSize];
    if (netif_lookup_address(AF_INET, name, buf, sizeof(buf)) == NETIF_FOUND &&
        plat_inet_pton(AF_INET, buf, addr) == 1) {
      return VORNE_OK;
    }
    if (interface_only) {
      error_report(xfer, "Couldn't bind to interface '%s'", name);
      return VORNE_BIND_FAILED;
    }
  }
  // The local end is IPv4 whatever the connection asks for.
  DnsEntry *entry = nullptr;
  int rc = RESOLVE_FAILED;
  if (conn) {
    uint8_t saved = conn->ip_version;
    conn->ip_version = VORN_IPRESOLVE_V4;
    rc = resolve_host(xfer, name, kBindHostPort, false, &entry);
    conn->ip_version = saved;
  } else {
    rc = resolve_host(xfer, name, kBindHostPort, false, &entry);
  }
  if (rc != RESOLVE_OK || !entry || !entry->addr) {
    if (rc == RESOLVE_OK) {
      dns_entry_release(xfer, entry);
    }
    // This message replaces whatever the resolver said before it: the
    // caller asked for a local address, and that is what failed.
    error_report_rearm(xfer);
    error_report(xfer, "Couldn't bind to '%s'", name);
    return VORNE_BIND_FAILED;
  }
  const AddrInfo *ai = entry->addr;
  VornCode result = VORNE_OK;
  if (ai->family != AF_INET || ai->addrlen < sizeof(struct sockaddr_in)) {
    result = VORNE_COULDNT_CONNECT;
  } else {
    struct sockaddr_in sin;
    std::memcpy(&sin, ai->addr, sizeof(sin));
    *addr = sin.sin_addr;
  }
  dns_entry_release(xfer, entry);
  return result;
}

// Binds an IPv4 socket to the interface, host and local port the transfer
// asks for. Nothing asked: nothing bound.
VornCode bind_local(TransferHandle *xfer, Connection *conn, plat_socket_t sock) {
  const char *dev = xfer->set.str[STRING_DEVICE];
  int port = xfer->set.localport;
  if (!dev && port == 0) {
    return VORNE_OK;
  }
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (dev && std::strlen(dev) < kMaxInterfaceText) {
    VornCode rc = bind_address_of(xfer, conn, dev, &sin.sin_addr);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  int tries = xfer->set.localportrange > 1 ? xfer->set.localportrange : 1;
  char buf[128];
  for (;;) {
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (plat_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0) {
      break;
    }
    int err = errno;
    if (--tries > 0 && port < 65535) {
      ++port;
      continue;
    }
    set_os_errno(xfer, err);
    error_report(xfer, "bind failed with errno %d: %s", err, error_text(err, buf, sizeof(buf)));
    return VORNE_BIND_FAILED;
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (plat_getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
    int err = errno;
    set_os_errno(xfer, err);
    error_report(xfer, "getsockname() failed with errno %d: %s", err,
                 error_text(err, buf, sizeof(buf)));
    return VORNE_BIND_FAILED;
  }
  return VORNE_OK;
}

// First step of every TCP and UDP connect: the socket is opened, its
// options set, bound and made non-blocking. *already_connected when the
// socket-option callback says the socket it got is connected.
VornCode socket_open_and_bind(ConnFilter *cf, TransferHandle *xfer, bool *already_connected) {
  SocketFilterCtx *ctx = ctx_of(cf);
  *already_connected = false;
  ctx->started_at = time_now();
  ctx->flags &= static_cast<uint8_t>(~SOCKET_FLAG_GOT_FIRST_BYTE);
  VornCode rc = socket_open(xfer, &ctx->addr, &ctx->sock);
  if (rc != VORNE_OK) {
    return rc;
  }
  char buf[128];
  const auto *sa = reinterpret_cast<const struct sockaddr *>(ctx->addr.addr);
  if (!sockaddr_to_text(sa, ctx->addr.addrlen, ctx->remote_ip, &ctx->remote_port)) {
    ctx->error = errno;
    error_report(xfer, "sa_addr inet_ntop() failed with errno %d: %s", ctx->error,
                 error_text(ctx->error, buf, sizeof(buf)));
    rc = VORNE_FAILED_INIT;
  }
  if (rc == VORNE_OK && ctx->addr.family == AF_INET && ctx->addr.socktype == SOCK_STREAM) {
    apply_tcp_options(xfer, ctx->sock);
  }
  if (rc == VORNE_OK && xfer->set.fsockopt) {
    int answer;
    {
      CallbackMark mark(xfer);
      answer = xfer->set.fsockopt(xfer->set.sockopt_client, ctx->sock, VORNSOCKTYPE_IPCXN);
    }
    if (answer == VORN_SOCKOPT_ALREADY_CONNECTED) {
      *already_connected = true;
    } else if (answer != VORN_SOCKOPT_OK) {
      rc = VORNE_ABORTED_BY_CALLBACK;
    }
  }
  if (rc == VORNE_OK && ctx->addr.family == AF_INET) {
    rc = bind_local(xfer, cf->conn, ctx->sock);
  }
  if (rc == VORNE_OK && plat_set_nonblocking(ctx->sock, true) < 0) {
    ctx->error = errno;
    rc = VORNE_COULDNT_CONNECT;
  }
  if (rc != VORNE_OK) {
    socket_close_with(xfer, cf->conn, true, ctx->sock);
    ctx->sock = PLAT_BAD_SOCKET;
    *already_connected = false;
    return rc;
  }
  if (*already_connected) {
    (void)socket_update_local_addr(cf, xfer);
    ctx->connected_at = time_now();
    cf->connected = true;
  }
  return VORNE_OK;
}

// ---- Operations ----

void socket_filter_close(ConnFilter *cf, TransferHandle *xfer) {
  SocketFilterCtx *ctx = ctx_of(cf);
  if (ctx->sock != PLAT_BAD_SOCKET) {
    Connection *conn = cf->conn;
    if (conn && conn->sockets[cf->sockindex] == ctx->sock) {
      conn->sockets[cf->sockindex] = PLAT_BAD_SOCKET;
    }
    socket_close_with(xfer, conn, !(ctx->flags & SOCKET_FLAG_ACCEPTED), ctx->sock);
    ctx->sock = PLAT_BAD_SOCKET;
    if ((ctx->flags & SOCKET_FLAG_PUBLISHED) && cf->sockindex == 0 && conn) {
      std::memset(&conn->socket_addr, 0, sizeof(conn->socket_addr));
    }
  }
  chunkq_reset(&ctx->recvq);
  ctx->flags = 0;
  ctx->remote_ip[0] = '\0';
  ctx->local_ip[0] = '\0';
  ctx->remote_port = 0;
  ctx->local_port = 0;
  ctx->started_at = TimeValue{};
  ctx->connected_at = TimeValue{};
  ctx->first_byte_at = TimeValue{};
  cf->connected = false;
}

void socket_filter_destroy(ConnFilter *cf, TransferHandle *xfer) {
  socket_filter_close(cf, xfer);
  ctx_free(ctx_of(cf));
  cf->context = nullptr;
}

// A connect attempt that failed: the error number (when one was seen)
// becomes the transfer's, and the socket goes.
VornCode tcp_connect_failed(ConnFilter *cf, TransferHandle *xfer, VornCode rc, int error) {
  SocketFilterCtx *ctx = ctx_of(cf);
  if (error) {
    (void)socket_update_local_addr(cf, xfer);
    ctx->error = error;
    set_os_errno(xfer, error);
  }
  socket_close_with(xfer, cf->conn, true, ctx->sock);
  ctx->sock = PLAT_BAD_SOCKET;
  if (error) {
    errno = error;
  }
  return rc;
}

VornCode tcp_filter_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done) {
  SocketFilterCtx *ctx = ctx_of(cf);
  if (cf->connected) {
    *done = true;
    return VORNE_OK;
  }
  if (blocking) {
    return VORNE_UNSUPPORTED_PROTOCOL;
  }
  *done = false;
  if (ctx->sock == PLAT_BAD_SOCKET) {
    bool already = false;
    VornCode rc = socket_open_and_bind(cf, xfer, &already);
    if (rc != VORNE_OK) {
      return rc;  // the socket is closed already
    }
    if (already) {
      *done = true;
      return VORNE_OK;
    }
    int r = plat_connect(ctx->sock, reinterpret_cast<const struct sockaddr *>(ctx->addr.addr),
                         static_cast<socklen_t>(ctx->addr.addrlen));
    int error = r == -1 ? errno : 0;
    (void)socket_update_local_addr(cf, xfer);
    if (r == -1) {
      rc = socket_connect_error(xfer, error);
      return rc == VORNE_OK ? VORNE_OK : tcp_connect_failed(cf, xfer, rc, error);
    }
  }
  int ready = sockets_wait_ready(PLAT_BAD_SOCKET, PLAT_BAD_SOCKET, ctx->sock, 0);
  if (ready == 0) {
    return VORNE_OK;
  }
  int error = 0;
  if (ready < 0) {
    error = errno;
  } else if (ready & VORN_CSELECT_OUT) {
    if (socket_connect_finished(ctx->sock, &error)) {
      ctx->connected_at = time_now();
      (void)socket_update_local_addr(cf, xfer);
      *done = true;
      cf->connected = true;
      return VORNE_OK;
    }
    // Writable with a pending error: this address failed, and the caller
    // moves on to the next one rather than waiting for more.
  } else if (ready & VORN_CSELECT_ERR) {
    (void)socket_connect_finished(ctx->sock, &error);
  }
  return tcp_connect_failed(cf, xfer, VORNE_COULDNT_CONNECT, error);
}

VornCode udp_filter_connect(ConnFilter *cf, TransferHandle *xfer, bool, bool *done) {
  SocketFilterCtx *ctx = ctx_of(cf);
  if (cf->connected) {
    *done = true;
    return VORNE_OK;
  }
  *done = false;
  if (ctx->sock != PLAT_BAD_SOCKET) {
    return VORNE_COULDNT_CONNECT;
  }
  bool already = false;
  VornCode rc = socket_open_and_bind(cf, xfer, &already);
  if (rc != VORNE_OK) {
    return rc;
  }
  // A datagram socket needs no handshake.
  ctx->connected_at = time_now();
  *done = true;
  cf->connected = true;
  return VORNE_OK;
}

VornCode accept_filter_connect(ConnFilter *cf, TransferHandle *, bool, bool *done) {
  *done = cf->connected;
  return cf->connected ? VORNE_OK : VORNE_FAILED_INIT;
}

void socket_filter_get_host(ConnFilter *cf, TransferHandle *, const char **host,
                            const char **display_host, int *port) {
  const Connection *conn = cf->conn;
  *host = conn ? conn->host.name : nullptr;
  *display_host = conn ? conn->host.dispname : nullptr;
  *port = conn ? conn->port : -1;
}

void socket_filter_adjust_pollset(ConnFilter *cf, TransferHandle *, PollSet *ps) {
  SocketFilterCtx *ctx = ctx_of(cf);
  if (ctx->sock == PLAT_BAD_SOCKET) {
    return;
  }
  if (!cf->connected) {
    pollset_change(ps, ctx->sock, POLLSET_OUT, POLLSET_IN);
  } else {
    pollset_change(ps, ctx->sock, POLLSET_IN, 0);
  }
}

bool socket_filter_data_pending(ConnFilter *cf, TransferHandle *) {
  SocketFilterCtx *ctx = ctx_of(cf);
  if (ctx->sock == PLAT_BAD_SOCKET) {
    return false;
  }
  int ready = sockets_wait_ready(ctx->sock, PLAT_BAD_SOCKET, PLAT_BAD_SOCKET, 0);
  return ready > 0 && (ready & VORN_CSELECT_IN);
}

// The connection's socket slot holds this filter's socket for the duration
// of a send or receive, so that anything asking the connection meanwhile
// sees the socket in use.
class SocketSlotSwap {
 public:
  SocketSlotSwap(ConnFilter *cf, plat_socket_t sock)
      : slot_(cf->conn ? &cf->conn->sockets[cf->sockindex] : nullptr) {
    if (slot_) {
      saved_ = *slot_;
      *slot_ = sock;
    }
  }
  ~SocketSlotSwap() {
    if (slot_) {
      *slot_ = saved_;
    }
  }
  SocketSlotSwap(const SocketSlotSwap &) = delete;
  SocketSlotSwap &operator=(const SocketSlotSwap &) = delete;

 private:
  plat_socket_t *slot_;
  plat_socket_t saved_ = PLAT_BAD_SOCKET;
};

ssize_t socket_filter_send(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                           VornCode *err) {
  SocketFilterCtx *ctx = ctx_of(cf);
  SocketSlotSwap swap(cf, ctx->sock);
  *err = VORNE_OK;
  ssize_t n = plat_send(ctx->sock, buf, len, 0);
  if (n >= 0) {
    return n;
  }
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == EINPROGRESS) {
    *err = VORNE_AGAIN;
    return -1;
  }
  char text[128];
  error_report(xfer, "Send failure: %s", error_text(e, text, sizeof(text)));
  ctx->error = e;
  set_os_errno(xfer, e);
  *err = VORNE_SEND_ERROR;
  return -1;
}

ssize_t socket_filter_recv(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len,
                           VornCode *err) {
  SocketFilterCtx *ctx = ctx_of(cf);
  SocketSlotSwap swap(cf, ctx->sock);
  *err = VORNE_OK;
  ssize_t n = plat_recv(ctx->sock, buf, len, 0);
  if (n >= 0) {
    if (n > 0 && !(ctx->flags & SOCKET_FLAG_GOT_FIRST_BYTE)) {
      ctx->first_byte_at = time_now();
      ctx->flags |= SOCKET_FLAG_GOT_FIRST_BYTE;
    }
    return n;
  }
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
    *err = VORNE_AGAIN;
    return -1;
  }
  char text[128];
  error_report(xfer, "Recv failure: %s", error_text(e, text, sizeof(text)));
  ctx->error = e;
  set_os_errno(xfer, e);
  *err = VORNE_RECV_ERROR;
  return -1;
}

// The socket becomes the connection's; the primary one publishes its
// addresses for the information queries.
void socket_filter_publish(ConnFilter *cf, TransferHandle *xfer) {
  SocketFilterCtx *ctx = ctx_of(cf);
  Connection *conn = cf->conn;
  if (!conn) {
    return;
  }
  conn->sockets[cf->sockindex] = ctx->sock;
  if (cf->sockindex == 0) {
    conn->socket_addr = ctx->addr;
    // The address connected to; the peer's own answer replaces it where it
    // can be had (an unconnected datagram socket has none).
    std::memcpy(conn->primary_ip, ctx->remote_ip, sizeof(conn->primary_ip));
    if (ctx->transport != TRANSPORT_UDP) {
      read_peer_addr(xfer, ctx->sock, conn->primary_ip, nullptr);
    }
    (void)socket_update_local_addr(cf, xfer);
    if (xfer) {
      transfer_copy_conn_info(xfer, conn, ctx->local_ip, ctx->local_port);
    }
  }
  ctx->flags |= SOCKET_FLAG_PUBLISHED;
}

VornCode socket_filter_control(ConnFilter *cf, TransferHandle *xfer, int event, int, void *) {
  SocketFilterCtx *ctx = ctx_of(cf);
  switch (event) {
    case FILTER_EVENT_SETUP:
      if (xfer && cf->conn) {
        transfer_copy_conn_info(xfer, cf->conn, ctx->local_ip, ctx->local_port);
      }
      break;
    case FILTER_EVENT_CONNECTED:
      socket_filter_publish(cf, xfer);
      break;
    case FILTER_EVENT_RELEASE_SOCKET:
      ctx->sock = PLAT_BAD_SOCKET;  // someone else closes it now
      break;
    default:
      break;
  }
  return VORNE_OK;
}

bool socket_filter_is_alive(ConnFilter *cf, TransferHandle *, bool *input_pending) {
  SocketFilterCtx *ctx = ctx_of(cf);
  if (ctx->sock == PLAT_BAD_SOCKET) {
    return false;
  }
  struct pollfd pfd = {ctx->sock, POLLIN | POLLPRI, 0};
  int r = plat_poll(&pfd, 1, 0);
  if (r < 0) {
    return false;
  }
  if (r == 0) {
    return true;
  }
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL | POLLPRI)) {
    return false;
  }
  *input_pending = true;
  return true;
}

VornCode socket_filter_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1,
                             void *pres2) {
  SocketFilterCtx *ctx = ctx_of(cf);
  switch (query) {
    case FILTER_QUERY_SOCKET:
      *pres1 = ctx->sock;
      return VORNE_OK;
    case FILTER_QUERY_REPLY_MS:
      if (!(ctx->flags & SOCKET_FLAG_GOT_FIRST_BYTE)) {
        *pres1 = -1;
      } else {
        int64_t ms = time_diff_ms(ctx->first_byte_at, ctx->started_at);
        *pres1 = ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 0 ? 0 : ms);
      }
      return VORNE_OK;
    case FILTER_QUERY_CONNECT_TIME: {
      auto *when = static_cast<TimeValue *>(pres2);
      // A datagram socket is "connected" at once; its first answer says more.
      if (ctx->transport == TRANSPORT_UDP && (ctx->flags & SOCKET_FLAG_GOT_FIRST_BYTE)) {
        *when = ctx->first_byte_at;
      } else {
        *when = ctx->connected_at;
      }
      return VORNE_OK;
    }
    default:
      return filter_default_query(cf, xfer, query, pres1, pres2);
  }
}

// The socket types differ only in their name and how they connect.
constexpr FilterType socket_filter_type(const char *name,
                                        VornCode (*connect)(ConnFilter *, TransferHandle *, bool,
                                                            bool *)) {
  return FilterType{
      .name = name,
      .flags = FILTER_FLAG_IP_CONNECT, .log_level = 0,
      .destroy = socket_filter_destroy,
      .connect = connect,
      .close = socket_filter_close,
      .get_host = socket_filter_get_host,
      .adjust_pollset = socket_filter_adjust_pollset,
      .data_pending = socket_filter_data_pending,
      .send = socket_filter_send,
      .recv = socket_filter_recv,
      .control = socket_filter_control,
      .is_alive = socket_filter_is_alive,
      .keep_alive = filter_default_keep_alive,
      .query = socket_filter_query,
  };
}

}  // namespace

const FilterType kTcpFilterType = socket_filter_type("TCP", tcp_filter_connect);
const FilterType kUdpFilterType = socket_filter_type("UDP", udp_filter_connect);
const FilterType kUnixFilterType = socket_filter_type("UNIX", tcp_filter_connect);
const FilterType kTcpAcceptFilterType = socket_filter_type("TCP-ACCEPT", accept_filter_connect);

// ---- Sockets ----

void sockaddr_from_addrinfo(SocketAddr *out, const AddrInfo *ai, uint8_t transport) {
  std::memset(out, 0, sizeof(*out));
  out->family = ai->family;
  switch (transport) {
    case TRANSPORT_TCP:
      out->socktype = SOCK_STREAM;
      out->protocol = IPPROTO_TCP;
      break;
    case TRANSPORT_UNIX:
      out->socktype = SOCK_STREAM;
      out->protocol = 0;
      break;
    default:
      out->socktype = SOCK_DGRAM;
      out->protocol = IPPROTO_UDP;
      break;
  }
  size_t len = ai->addrlen < sizeof(out->addr) ? ai->addrlen : sizeof(out->addr);
  out->addrlen = static_cast<unsigned>(len);
  if (ai->addr && len) {
    std::memcpy(out->addr, ai->addr, len);
  }
}

VornCode socket_open(TransferHandle *xfer, SocketAddr *addr, plat_socket_t *out) {
  if (xfer && xfer->set.fopensocket) {
    VornSockAddr va;
    va.family = addr->family;
    va.socktype = addr->socktype;
    va.protocol = addr->protocol;
    va.addrlen = addr->addrlen;
    std::memcpy(va.addr, addr->addr, sizeof(va.addr));
    {
      CallbackMark mark(xfer);
      *out = xfer->set.fopensocket(xfer->set.opensocket_client, VORNSOCKTYPE_IPCXN, &va);
    }
    // The callback may have changed the address to connect to.
    addr->family = va.family;
    addr->socktype = va.socktype;
    addr->protocol = va.protocol;
    addr->addrlen = va.addrlen < sizeof(addr->addr) ? va.addrlen : sizeof(addr->addr);
    std::memcpy(addr->addr, va.addr, sizeof(addr->addr));
  } else {
    *out = plat_socket(addr->family, addr->socktype, addr->protocol);
  }
  if (*out < 0) {
    *out = PLAT_BAD_SOCKET;
    return VORNE_COULDNT_CONNECT;
  }
  return VORNE_OK;
}

VornCode socket_open_addr(TransferHandle *xfer, const AddrInfo *ai, SocketAddr *addr,
                          uint8_t transport, plat_socket_t *out) {
  SocketAddr local;
  if (!addr) {
    addr = &local;
  }
  sockaddr_from_addrinfo(addr, ai, transport);
  return socket_open(xfer, addr, out);
}

int socket_close_with(TransferHandle *xfer, Connection *conn, bool use_callback,
                      plat_socket_t sock) {
  if (sock == PLAT_BAD_SOCKET) {
    return 0;
  }
  if (use_callback && conn && conn->close_callback) {
    multi_socket_closed(xfer, sock);
    CallbackMark mark(xfer);  // marks nothing without a transfer
    return conn->close_callback(conn->close_callback_data, sock);
  }
  if (conn) {
    multi_socket_closed(xfer, sock);
  }
  plat_close_socket(sock);
  return 0;
}

int socket_close(TransferHandle *xfer, Connection *conn, plat_socket_t sock) {
  return socket_close_with(xfer, conn, false, sock);
}

bool socket_connect_finished(plat_socket_t sock, int *error) {
  int err = 0;
  if (plat_socket_error(sock, &err) != 0) {
    err = errno;
  }
  *error = err;
  return err == 0 || err == EISCONN;
}

VornCode socket_connect_error(TransferHandle *xfer, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) {
    return VORNE_OK;
  }
  set_os_errno(xfer, err);
  return VORNE_COULDNT_CONNECT;
}

// ---- Creation ----

VornCode tcp_filter_create(ConnFilter **out, TransferHandle *, Connection *, const AddrInfo *ai,
                           uint8_t transport) {
  SocketFilterCtx *ctx = nullptr;
  const FilterType *type = transport == TRANSPORT_UNIX ? &kUnixFilterType : &kTcpFilterType;
  VornCode rc = filter_new(out, type, transport, &ctx);
  if (rc == VORNE_OK) {
    sockaddr_from_addrinfo(&ctx->addr, ai, transport);
  }
  return rc;
}

VornCode udp_filter_create(ConnFilter **out, TransferHandle *, Connection *, const AddrInfo *ai,
                           uint8_t transport) {
  SocketFilterCtx *ctx = nullptr;
  VornCode rc = filter_new(out, &kUdpFilterType, transport, &ctx);
  if (rc == VORNE_OK) {
    sockaddr_from_addrinfo(&ctx->addr, ai, transport);
  }
  return rc;
}

// ---- Listening sockets of active-mode data connections ----

VornCode conn_add_listen_socket(TransferHandle *xfer, Connection *conn, int sockindex,
                                plat_socket_t *sock) {
  conn_filters_destroy(xfer, conn, sockindex);
  ConnFilter *cf = nullptr;
  SocketFilterCtx *ctx = nullptr;
  VornCode rc = filter_new(&cf, &kTcpAcceptFilterType, conn->transport, &ctx);
  if (rc != VORNE_OK) {
    return rc;
  }
  ctx->sock = *sock;
  conn_filters_push(xfer, conn, sockindex, cf);
  conn->sockets[sockindex] = *sock;
  ctx->flags |= SOCKET_FLAG_PUBLISHED;
  ctx->connected_at = time_now();
  (void)socket_update_local_addr(cf, xfer);
  cf->connected = true;
  return VORNE_OK;
}

VornCode conn_accept_socket(TransferHandle *xfer, Connection *conn, int sockindex,
                            plat_socket_t *sock) {
  ConnFilter *cf = (sockindex == 0 || sockindex == 1) ? conn->filters[sockindex] : nullptr;
  if (!cf || cf->type != &kTcpAcceptFilterType) {
    return VORNE_FAILED_INIT;
  }
  SocketFilterCtx *ctx = ctx_of(cf);
  socket_close_with(xfer, conn, true, ctx->sock);
  ctx->sock = *sock;
  conn->sockets[sockindex] = *sock;
  read_peer_addr(xfer, ctx->sock, ctx->remote_ip, &ctx->remote_port);
  (void)socket_update_local_addr(cf, xfer);
  ctx->flags |= SOCKET_FLAG_ACCEPTED | SOCKET_FLAG_PUBLISHED;
  ctx->connected_at = time_now();
  cf->connected = true;
  return VORNE_OK;
}
