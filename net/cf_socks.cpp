// cf_socks.cpp: the "SOCKS-PROXYY" filter. Over the transport below it, it
// runs the SOCKS4, SOCKS4a or SOCKS5 handshake (RFC 1928, with RFC 1929
// user/password), then passes everything through, so that the filters above
// see a connection to the destination. The handshake is a state machine that
// moves as far as the bytes on the wire allow on each connect call and never
// waits: a would-block leaves the state as it is for the next pass.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/transfer.h"
#include "net/connect.h"
#include "net/proxy_filters.h"
#include "net/resolve.h"
#include "engine/trace.h"
#include "platform/platform.h"
#include "util/memory.h"

namespace {

// Codes of VORNINFO_PROXY_ERROR.
enum : int {
  PX_BAD_ADDRESS_TYPE = 1,
  PX_BAD_VERSION = 2,
  PX_CLOSED = 3,
  PX_GSSAPI = 5,
  PX_IDENTD = 7,
  PX_IDENTD_DIFFER = 8,
  PX_LONG_HOSTNAME = 9,
  PX_LONG_PASSWD = 10,
  PX_LONG_USER = 11,
  PX_NO_AUTH = 12,
  PX_RECV_ADDRESS = 13,
  PX_RECV_AUTH = 14,
  PX_RECV_CONNECT = 15,
  PX_RECV_REQACK = 16,
  PX_REPLY_UNASSIGNED = 25,
  PX_REQUEST_FAILED = 26,
  PX_RESOLVE_HOST = 27,
  PX_SEND_AUTH = 28,
  PX_SEND_CONNECT = 29,
  PX_SEND_REQUEST = 30,
  PX_UNKNOWN_FAIL = 31,
  PX_UNKNOWN_MODE = 32,
  PX_USER_REJECTED = 33,
};

// SOCKS5 reply codes 1 to 8 as proxy codes (entry 0, success, is never
// looked up): general failure, not allowed by ruleset, network unreachable,
// host unreachable, connection refused, TTL expired, command not supported,
// address type not supported.
constexpr int kSocks5ReplyCodes[9] = {0, 20, 23, 22, 21, 19, 24, 18, 17};

// What one step of the handshake is called in messages, and its proxy code.
struct SocksStep {
  const char *name;
  int code;
};
constexpr SocksStep kSocks4Request = {"SOCKS4 connect request", PX_SEND_CONNECT};
constexpr SocksStep kSocks4Reply = {"connect request ack", PX_RECV_CONNECT};
constexpr SocksStep kSocks5Greeting = {"initial SOCKS5 request", PX_SEND_CONNECT};
constexpr SocksStep kSocks5Method = {"initial SOCKS5 response", PX_RECV_CONNECT};
constexpr SocksStep kSocks5AuthOut = {"SOCKS5 sub-negotiation request", PX_SEND_AUTH};
constexpr SocksStep kSocks5AuthIn = {"SOCKS5 sub-negotiation response", PX_RECV_AUTH};
constexpr SocksStep kSocks5Request = {"SOCKS5 connect request", PX_SEND_REQUEST};
constexpr SocksStep kSocks5Reply = {"SOCKS5 connect request ack", PX_RECV_REQACK};
constexpr SocksStep kSocks5ReplyTail = {"SOCKS5 connect request address", PX_RECV_ADDRESS};

// The SOCKS5 reply up to its address type and the first byte of its
// address (a domain name's length): what tells how long the rest is.
constexpr size_t kSocks5ReplyHead = 5;

SocksContext *ctx_of(ConnFilter *cf) { return static_cast<SocksContext *>(cf->context); }

// Where the SOCKS proxy is to connect: the HTTP proxy when the SOCKS proxy
// stands in front of one, else the connect-to target, the peer of an FTP
// data connection (the secondary socket) or the origin. The port goes by
// the data connection before the connect-to port.
void socks_destination(ConnFilter *cf, SocksContext *ctx) {
  const Connection *conn = cf->conn;
  const bool via_http_proxy = (conn->flags & CONN_FLAG_HTTP_PROXY) != 0;
  const bool secondary = cf->sockindex == 1 && conn->secondary_host;
  if (via_http_proxy) {
    ctx->host = conn->http_proxy.host.name;
  } else if (conn->flags & CONN_FLAG_CONN_TO_HOST) {
    ctx->host = conn->connect_to_host.name;
  } else if (secondary) {
    ctx->host = conn->secondary_host;
  } else {
    ctx->host = conn->host.name;
  }
  if (via_http_proxy) {
    ctx->port = conn->http_proxy.port;
  } else if (secondary) {
    ctx->port = conn->secondary_port;
  } else if (conn->flags & CONN_FLAG_CONN_TO_PORT) {
    ctx->port = conn->conn_to_port;
  } else {
    ctx->port = conn->remote_port;
  }
  ctx->user = conn->socks_proxy.user;
  ctx->password = conn->socks_proxy.passwd;
}

void expect(SocksContext *ctx, size_t cursor, size_t n) {
  ctx->cursor = cursor;
  ctx->outstanding = n;
}

// One send of the outstanding bytes, or one receive into the outstanding
// room (never more than the step expects, so that no byte of the tunnel is
// taken). True once the step's bytes are all through; false to wait (a
// would-block moves nothing) with *code 0, or on failure with *code set.
bool socks_io(ConnFilter *cf, TransferHandle *xfer, SocksContext *ctx, const SocksStep &step,
              bool sending, int *code) {
  VornCode err = VORNE_OK;
  *code = 0;
  ssize_t n = sending
                  ? filter_send(cf->next, xfer, ctx->buf + ctx->cursor, ctx->outstanding, &err)
                  : filter_recv(cf->next, xfer, reinterpret_cast<char *>(ctx->buf + ctx->cursor),
                                ctx->outstanding, &err);
  if (n > 0) {
    ctx->cursor += static_cast<size_t>(n);
    ctx->outstanding -= static_cast<size_t>(n);
    return ctx->outstanding == 0;
  }
  if (n < 0 && err == VORNE_AGAIN) {
    return false;
  }
  if (n == 0) {
    error_report(xfer, "connection to proxy closed");
    *code = PX_CLOSED;
  } else if (sending) {
    error_report(xfer, "Failed to send %s: %s", step.name, vorn_easy_strerror(err));
    *code = step.code;
  } else {
    error_report(xfer, "SOCKS4: Failed receiving %s: %s", step.name, vorn_easy_strerror(err));
    *code = step.code;
  }
  return false;
}

bool socks_send(ConnFilter *cf, TransferHandle *xfer, SocksContext *ctx, const SocksStep &step,
                int *code) {
  return socks_io(cf, xfer, ctx, step, true, code);
}

bool socks_recv(ConnFilter *cf, TransferHandle *xfer, SocksContext *ctx, const SocksStep &step,
                int *code) {
  return socks_io(cf, xfer, ctx, step, false, code);
}

void put_port(unsigned char *at, int port) {
  at[0] = static_cast<unsigned char>((port >> 8) & 0xff);
  at[1] = static_cast<unsigned char>(port & 0xff);
}

// Starts resolving the destination for a locally resolved request: true
// when the answer is in (state RESOLVE_DONE, ctx->dns NULL when the name is
// unknown); false while it is pending (state RESOLVE_WAIT) or with *rc
// holding an out-of-memory failure.
bool socks_resolve(TransferHandle *xfer, SocksContext *ctx, VornCode *rc) {
  DnsEntry *entry = nullptr;
  int r = resolve_host(xfer, ctx->host, ctx->port, true, &entry);
  if (r == RESOLVE_OUT_OF_MEMORY) {
    *rc = VORNE_OUT_OF_MEMORY;
    return false;
  }
  if (r == RESOLVE_PENDING) {
    ctx->state = SocksState::RESOLVE_WAIT;
    return false;
  }
  ctx->dns = r == RESOLVE_OK ? entry : nullptr;
  ctx->state = SocksState::RESOLVE_DONE;
  return true;
}

// RESOLVE_WAIT: true once the answer is in (ctx->dns set, state
// RESOLVE_DONE); false to wait, or with *code set when the lookup failed.
bool socks_resolve_wait(TransferHandle *xfer, SocksContext *ctx, int *code) {
  DnsEntry *entry = dns_cache_fetch(xfer, ctx->host, ctx->port);
  if (!entry) {
    VornCode r = resolve_check_pending(xfer, &entry);
    if (!entry) {
      if (r != VORNE_OK) {
        *code = PX_RESOLVE_HOST;
      }
      return false;
    }
  }
  ctx->dns = entry;
  ctx->state = SocksState::RESOLVE_DONE;
  return true;
}

// The first IPv4 address of the entry into out (4 bytes).
bool first_ipv4(const DnsEntry *dns, unsigned char *out) {
  const AddrInfo *a = dns ? addrinfo_find_family(dns->addr, AF_INET) : nullptr;
  if (!a) {
    return false;
  }
  sockaddr_in sin;
  std::memcpy(&sin, a->addr, sizeof(sin));
  std::memcpy(out, &sin.sin_addr, 4);
  return true;
}

// ---- SOCKS4 and SOCKS4a ----

int socks4_judge(TransferHandle *xfer, const unsigned char *r) {
  if (r[0] != 0) {
    error_report(xfer, "SOCKS4 reply has wrong version, version should be 0.");
    return PX_BAD_VERSION;
  }
  const int port = (r[2] << 8) | r[3];
  const char *why;
  int code;
  switch (r[1]) {
    case 90:
      return 0;
    case 91:
      why = "request rejected or failed.";
      code = PX_REQUEST_FAILED;
      break;
    case 92:
      why = "request rejected because SOCKS server cannot connect to identd on the client.";
      code = PX_IDENTD;
      break;
    case 93:
      why = "request rejected because the client program and identd report different "
            "user-ids.";
      code = PX_IDENTD_DIFFER;
      break;
    default:
      why = "Unknown.";
      code = PX_UNKNOWN_FAIL;
      break;
  }
  error_report(xfer, "Can't complete SOCKS4 connection to %d.%d.%d.%d:%d. (%d), %s", r[4], r[5],
               r[6], r[7], port, r[1], why);
  return code;
}

// Runs the SOCKS4 machine as far as it goes: 0 and ctx->state DONE when the
// handshake is complete, 0 to wait, or a proxy code. *rc carries a failure
// that is no proxy code (out of memory).
int socks4_run(ConnFilter *cf, TransferHandle *xfer, SocksContext *ctx, bool socks4a,
               VornCode *rc) {
  int code = 0;
  unsigned char *b = ctx->buf;
  for (;;) {
    switch (ctx->state) {
      case SocksState::BEGIN:
        cf->conn->ip_version = VORN_IPRESOLVE_V4;
        b[0] = 4;
        b[1] = 1;
        put_port(b + 2, ctx->port);
        if (socks4a) {
          ctx->state = SocksState::REQUEST_BUILD;
          break;
        }
        if (!socks_resolve(xfer, ctx, rc)) {
          return 0;
        }
        break;
      case SocksState::RESOLVE_WAIT:
        if (!socks_resolve_wait(xfer, ctx, &code)) {
          return code;
        }
        break;
      case SocksState::RESOLVE_DONE: {
        if (!ctx->dns) {
          error_report(xfer, "Failed to resolve \"%s\" for SOCKS4 connect.", ctx->host);
          return PX_RESOLVE_HOST;
        }
        const bool found = first_ipv4(ctx->dns, b + 4);
        dns_entry_release(xfer, ctx->dns);
        ctx->dns = nullptr;
        if (!found) {
          error_report(xfer, "SOCKS4 connection to %s not supported", ctx->host);
          return PX_RESOLVE_HOST;
        }
        ctx->state = SocksState::REQUEST_BUILD;
        break;
      }
      case SocksState::REQUEST_BUILD: {
        const char *user = ctx->user ? ctx->user : "";
        const size_t user_len = std::strlen(user);
        if (user_len > 255) {
          error_report(xfer, "Too long SOCKS proxy user name");
          return PX_LONG_USER;
        }
        std::memcpy(b + 8, user, user_len + 1);
        size_t len = 8 + user_len + 1;
        if (socks4a) {
          // 0.0.0.1: an invalid address that asks the proxy to use the name.
          b[4] = b[5] = b[6] = 0;
          b[7] = 1;
          const size_t host_len = std::strlen(ctx->host);
          const size_t total = len + host_len + 1;
          if (host_len >= 255 || total >= static_cast<size_t>(xfer->set.buffer_size) ||
              total > sizeof(ctx->buf)) {
            error_report(xfer, "SOCKS4: too long host name");
            return PX_LONG_HOSTNAME;
          }
          std::memcpy(b + len, ctx->host, host_len + 1);
          len = total;
        }
        ctx->length = len;
        expect(ctx, 0, len);
        ctx->state = SocksState::REQUEST_OUT;
        break;
      }
      case SocksState::REQUEST_OUT:
        if (!socks_send(cf, xfer, ctx, kSocks4Request, &code)) {
          return code;
        }
        expect(ctx, 0, 8);
        ctx->state = SocksState::FIRST_REPLY_IN;
        break;
      case SocksState::FIRST_REPLY_IN:
        if (!socks_recv(cf, xfer, ctx, kSocks4Reply, &code)) {
          return code;
        }
        ctx->state = SocksState::DONE;
        return socks4_judge(xfer, b);
      default:
        return 0;
    }
  }
}

// ---- SOCKS5 ----

// The length of the whole SOCKS5 reply from its head, or 0 for an address
// type this client does not know.
size_t socks5_reply_length(const unsigned char *head) {
  switch (head[3]) {
    case 1:
      return 4 + 4 + 2;
    case 3:
      return 4 + 1 + head[4] + 2;
    case 4:
      return 4 + 16 + 2;
    default:
      return 0;
  }
}

int socks5_judge_reply(TransferHandle *xfer, SocksContext *ctx) {
  const unsigned char *r = ctx->buf;
  if (r[0] != 5) {
    error_report(xfer, "SOCKS5 reply has wrong version, version should be 5.");
    return PX_BAD_VERSION;
  }
  if (r[1] != 0) {
    error_report(xfer, "Can't complete SOCKS5 connection to %s. (%d)", ctx->host, r[1]);
    return r[1] > 8 ? PX_REPLY_UNASSIGNED : kSocks5ReplyCodes[r[1]];
  }
  const size_t total = socks5_reply_length(r);
  if (!total) {
    error_report(xfer, "SOCKS5 reply has wrong address type.");
    return PX_BAD_ADDRESS_TYPE;
  }
  if (total > kSocks5ReplyHead) {
    expect(ctx, kSocks5ReplyHead, total - kSocks5ReplyHead);
    ctx->state = SocksState::REPLY_TAIL_IN;
  } else {
    ctx->state = SocksState::DONE;
  }
  return 0;
}

int socks5_run(ConnFilter *cf, TransferHandle *xfer, SocksContext *ctx, bool remote_names,
               VornCode *rc) {
  int code = 0;
  unsigned char *b = ctx->buf;
  for (;;) {
    switch (ctx->state) {
      case SocksState::BEGIN: {
        if (remote_names && std::strlen(ctx->host) > 255) {
          error_report(xfer,
                       "SOCKS5: the destination hostname is too long to be resolved remotely by "
                       "the proxy.");
          return PX_LONG_HOSTNAME;
        }
        if (!(xfer->set.socks5auth & VORNAUTH_BASIC)) {  // the user/password bit
          ctx->user = nullptr;
        }
        size_t n = 0;
        b[n++] = 5;
        b[n++] = ctx->user ? 2 : 1;
        b[n++] = 0;  // no authentication
        if (ctx->user) {
          b[n++] = 2;  // user and password
        }
        expect(ctx, 0, n);
        ctx->state = SocksState::GREETING_OUT;
        break;
      }
      case SocksState::GREETING_OUT:
        if (!socks_send(cf, xfer, ctx, kSocks5Greeting, &code)) {
          return code;
        }
        expect(ctx, 0, 2);
        ctx->state = SocksState::FIRST_REPLY_IN;
        break;
      case SocksState::FIRST_REPLY_IN:
        if (!socks_recv(cf, xfer, ctx, kSocks5Method, &code)) {
          return code;
        }
        if (b[0] != 5) {
          error_report(xfer, "Received invalid version in initial SOCKS5 response.");
          return PX_BAD_VERSION;
        }
        switch (b[1]) {
          case 0:
            ctx->state = SocksState::REQUEST_BUILD;
            break;
          case 2:
            ctx->state = SocksState::AUTH_BUILD;
            break;
          case 1:
            error_report(xfer, "SOCKS5 GSSAPI per-message authentication is not supported.");
            return PX_GSSAPI;
          case 255:
            error_report(xfer, "No authentication method was acceptable.");
            return PX_NO_AUTH;
          default:
            error_report(xfer, "Undocumented SOCKS5 mode attempted to be used by server.");
            return PX_UNKNOWN_MODE;
        }
        break;
      case SocksState::AUTH_BUILD: {
        // Only a user with a password sends either; otherwise both are empty.
        const bool both = ctx->user && ctx->password;
        const char *user = both ? ctx->user : "";
        const char *password = both ? ctx->password : "";
        const size_t user_len = std::strlen(user);
        const size_t pass_len = std::strlen(password);
        if (user_len > 255) {
          error_report(xfer, "Excessive user name length for proxy auth");
          return PX_LONG_USER;
        }
        if (pass_len > 255) {
          error_report(xfer, "Excessive password length for proxy auth");
          return PX_LONG_PASSWD;
        }
        size_t n = 0;
        b[n++] = 1;  // sub-negotiation version
        b[n++] = static_cast<unsigned char>(user_len);
        std::memcpy(b + n, user, user_len);
        n += user_len;
        b[n++] = static_cast<unsigned char>(pass_len);
        std::memcpy(b + n, password, pass_len);
        n += pass_len;
        expect(ctx, 0, n);
        ctx->state = SocksState::AUTH_OUT;
        break;
      }
      case SocksState::AUTH_OUT: {
        const bool sent = socks_send(cf, xfer, ctx, kSocks5AuthOut, &code);
        if (sent || code) {
          // The password leaves no copy behind once it is on its way.
          std::memset(b, 0, ctx->cursor);
        }
        if (!sent) {
          return code;
        }
        expect(ctx, 0, 2);
        ctx->state = SocksState::AUTH_REPLY_IN;
        break;
      }
      case SocksState::AUTH_REPLY_IN:
        if (!socks_recv(cf, xfer, ctx, kSocks5AuthIn, &code)) {
          return code;
        }
        if (b[1] != 0) {
          error_report(xfer, "User was rejected by the SOCKS5 server (%d %d).", b[0], b[1]);
          return PX_USER_REJECTED;
        }
        ctx->state = SocksState::REQUEST_BUILD;
        break;
      case SocksState::REQUEST_BUILD:
        if (remote_names) {
          ctx->state = SocksState::REQUEST_BY_NAME;
          break;
        }
        if (!socks_resolve(xfer, ctx, rc)) {
          return 0;
        }
        break;
      case SocksState::RESOLVE_WAIT:
        if (!socks_resolve_wait(xfer, ctx, &code)) {
          return code;
        }
        break;
      case SocksState::RESOLVE_DONE: {
        const AddrInfo *first = ctx->dns ? ctx->dns->addr : nullptr;
        if (!first) {
          if (ctx->dns) {
            dns_entry_release(xfer, ctx->dns);
            ctx->dns = nullptr;
          }
          error_report(xfer, "Failed to resolve \"%s\" for SOCKS5 connect.", ctx->host);
          return PX_RESOLVE_HOST;
        }
        b[0] = 5;
        b[1] = 1;  // connect
        b[2] = 0;
        b[3] = 1;  // IPv4 address
        const bool ipv4 = first->family == AF_INET;
        char text[kIpTextSize];
        if (ipv4) {
          sockaddr_in sin;
          std::memcpy(&sin, first->addr, sizeof(sin));
          std::memcpy(b + 4, &sin.sin_addr, 4);
        } else {
          addr_to_text(first, text, sizeof(text));
        }
        dns_entry_release(xfer, ctx->dns);
        ctx->dns = nullptr;
        if (!ipv4) {
          error_report(xfer, "SOCKS5 connection to %s not supported", text);
          return PX_RESOLVE_HOST;
        }
        put_port(b + 8, ctx->port);
        expect(ctx, 0, 10);
        ctx->state = SocksState::REQUEST_OUT;
        break;
      }
      case SocksState::REQUEST_BY_NAME: {
        size_t n = 0;
        b[n++] = 5;
        b[n++] = 1;  // connect
        b[n++] = 0;
        in_addr in;
        if (plat_inet_pton(AF_INET, ctx->host, &in) == 1) {
          b[n++] = 1;
          std::memcpy(b + n, &in, 4);
          n += 4;
        } else {
          // IPv6 literals go as names too: this client never sends type 4.
          const size_t host_len = std::strlen(ctx->host);
          b[n++] = 3;
          b[n++] = static_cast<unsigned char>(host_len);
          std::memcpy(b + n, ctx->host, host_len);
          n += host_len;
        }
        put_port(b + n, ctx->port);
        n += 2;
        expect(ctx, 0, n);
        ctx->state = SocksState::REQUEST_OUT;
        break;
      }
      case SocksState::REQUEST_OUT:
        if (!socks_send(cf, xfer, ctx, kSocks5Request, &code)) {
          return code;
        }
        // The reply is read by its address type: a fixed length would take
        // tunnel bytes after a short reply, or wait for bytes that never come.
        expect(ctx, 0, kSocks5ReplyHead);
        ctx->state = SocksState::REQUEST_REPLY_IN;
        break;
      case SocksState::REQUEST_REPLY_IN:
        if (!socks_recv(cf, xfer, ctx, kSocks5Reply, &code)) {
          return code;
        }
        code = socks5_judge_reply(xfer, ctx);
        if (code) {
          return code;
        }
        break;
      case SocksState::REPLY_TAIL_IN:
        if (!socks_recv(cf, xfer, ctx, kSocks5ReplyTail, &code)) {
          return code;
        }
        ctx->state = SocksState::DONE;  // the bound address is not used
        break;
      default:
        return 0;
    }
  }
}

void socks_free_context(ConnFilter *cf, TransferHandle *xfer) {
  SocksContext *ctx = ctx_of(cf);
  if (ctx) {
    if (ctx->dns) {
      dns_entry_release(xfer, ctx->dns);
    }
    // Requests may hold the user name and password.
    std::memset(ctx->buf, 0, sizeof(ctx->buf));
    mem_free(ctx);
    cf->context = nullptr;
  }
}

VornCode socks_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done) {
  VornCode rc = VORNE_OK;
  if (!proxy_filter_lower_connected(cf, xfer, blocking, done, &rc)) {
    return rc;
  }
  SocksContext *ctx = ctx_of(cf);
  if (!ctx) {
    ctx = static_cast<SocksContext *>(mem_calloc(1, sizeof(SocksContext)));
    if (!ctx) {
      return VORNE_OUT_OF_MEMORY;
    }
    cf->context = ctx;
  }
  if (ctx->state == SocksState::NONE) {
    socks_destination(cf, ctx);
    ctx->state = SocksState::BEGIN;
  }
  int code;
  switch (cf->conn->socks_proxy.proxytype) {
    case VORNPROXY_SOCKS4:
    case VORNPROXY_SOCKS4A:
      code = socks4_run(cf, xfer, ctx, cf->conn->socks_proxy.proxytype == VORNPROXY_SOCKS4A, &rc);
      break;
    case VORNPROXY_SOCKS5:
    case VORNPROXY_SOCKS5_HOSTNAME:
      code = socks5_run(cf, xfer, ctx,
                        cf->conn->socks_proxy.proxytype == VORNPROXY_SOCKS5_HOSTNAME, &rc);
      break;
    default:
      error_report(xfer, "unknown proxytype option given");
      return VORNE_COULDNT_CONNECT;
  }
  if (code) {
    xfer->info.proxy_error = code;
    return VORNE_PROXY;
  }
  if (rc != VORNE_OK) {
    return rc;
  }
  if (ctx->state == SocksState::DONE) {
    socks_free_context(cf, xfer);
    cf->connected = true;
    *done = true;
  }
  return VORNE_OK;
}

void socks_close(ConnFilter *cf, TransferHandle *xfer) {
  cf->connected = false;
  socks_free_context(cf, xfer);
  if (cf->next) {
    filter_close(cf->next, xfer);
  }
}

void socks_destroy(ConnFilter *cf, TransferHandle *xfer) { socks_free_context(cf, xfer); }

void socks_get_host(ConnFilter *cf, TransferHandle *xfer, const char **host,
                    const char **display_host, int *port) {
  proxy_filter_get_host(cf, xfer, cf->conn ? &cf->conn->socks_proxy : nullptr, host,
                        display_host, port);
}

void socks_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps) {
  const SocksContext *ctx = ctx_of(cf);
  if (cf->connected || !ctx) {
    return;
  }
  plat_socket_t sock = filter_get_socket(cf, xfer);
  switch (ctx->state) {
    case SocksState::FIRST_REPLY_IN:
    case SocksState::AUTH_REPLY_IN:
    case SocksState::RESOLVE_WAIT:
    case SocksState::REQUEST_REPLY_IN:
    case SocksState::REPLY_TAIL_IN:
      pollset_change(ps, sock, POLLSET_IN, POLLSET_OUT);
      break;
    default:
      pollset_change(ps, sock, POLLSET_OUT, POLLSET_IN);
      break;
  }
}

}  // namespace

const FilterType kSocksFilterType = {
    .name = "SOCKS-PROXYY",
    .flags = FILTER_FLAG_IP_CONNECT, .log_level = 0,
    .destroy = socks_destroy,
    .connect = socks_connect,
    .close = socks_close,
    .get_host = socks_get_host,
    .adjust_pollset = socks_adjust_pollset,
    .data_pending = filter_default_data_pending,
    .send = filter_default_send,
    .recv = filter_default_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = filter_default_query,
};

VornCode socks_filter_insert_after(ConnFilter *at, TransferHandle *) {
  ConnFilter *cf = nullptr;
  VornCode rc = filter_create(&cf, &kSocksFilterType, nullptr);
  if (rc != VORNE_OK) {
    return rc;
  }
  filter_insert_after(at, cf);
  return VORNE_OK;
}
