// socks_reply.cpp: a SOCKS proxy's replies through the SOCKS filter, handed
// over a few bytes per call with try-again in between. The first input
// byte picks the protocol (bits 0-1: SOCKS4, SOCKS4a, SOCKS5, SOCKS5 with
// remote names), bit 2 a user and password, bit 3 a receive step of 5
// instead of 1; the rest is what the proxy sends. A handshake that succeeds
// has read exactly the replies the protocol defines (the tunnel's bytes are
// still unread); one that fails says why with a proxy code.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../unit/step_pipe.h"
#include "engine/handlers.h"
#include "engine/transfer.h"
#include "net/connect.h"
#include "net/proxy_filters.h"
#include "util/memory.h"
#include "vorn/vorn.h"

namespace {

constexpr size_t kMaxInput = 1024;
constexpr unsigned char kKinds[4] = {VORNPROXY_SOCKS4, VORNPROXY_SOCKS4A, VORNPROXY_SOCKS5,
                                     VORNPROXY_SOCKS5_HOSTNAME};

// How many bytes a correct client reads of `in` before the tunnel starts,
// or 0 when the replies do not let the handshake succeed.
size_t expected_read(const std::string &in, bool socks5) {
  auto at = [&](size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : 256; };
  if (!socks5) {
    return at(0) == 0 && at(1) == 90 && in.size() >= 8 ? 8 : 0;
  }
  size_t pos = 2;
  if (at(0) != 5) {
    return 0;
  }
  if (at(1) == 2) {
    if (at(3) != 0) {
      return 0;
    }
    pos += 2;
  } else if (at(1) != 0) {
    return 0;
  }
  if (at(pos) != 5 || at(pos + 1) != 0) {
    return 0;
  }
  size_t len;
  switch (at(pos + 3)) {
    case 1:
      len = 10;
      break;
    case 3:
      len = at(pos + 4) == 256 ? 0 : 7 + at(pos + 4);
      break;
    case 4:
      len = 22;
      break;
    default:
      return 0;
  }
  return len && pos + len <= in.size() ? pos + len : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const unsigned flags = data[0];
  const unsigned char kind = kKinds[flags & 3];
  const bool socks5 = kind == VORNPROXY_SOCKS5 || kind == VORNPROXY_SOCKS5_HOSTNAME;
  const bool credentials = (flags & 4) != 0;
  const std::string replies(reinterpret_cast<const char *>(data) + 1,
                            std::min(size - 1, kMaxInput));

  TransferHandle *x = vorn_easy_init();
  auto *c = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  if (!x || !c) {
    __builtin_trap();
  }
  char host[16] = "127.0.0.1";
  char name[16] = "example.test";
  char proxy[16] = "socks.test";
  char user[4] = "bob";
  char pass[4] = "pw";
  c->handler = c->given_handler = &kHttpHandler;
  // Remote names for SOCKS4a and SOCKS5h; an address for the local kinds.
  c->host.name = (flags & 1) ? name : host;
  c->host.dispname = c->host.name;
  c->socks_proxy.host.name = proxy;
  c->socks_proxy.host.dispname = proxy;
  c->socks_proxy.port = 1080;
  c->socks_proxy.proxytype = kind;
  c->socks_proxy.user = credentials ? user : nullptr;
  c->socks_proxy.passwd = credentials ? pass : nullptr;
  c->sockets[0] = c->sockets[1] = c->sock_read = c->sock_write = PLAT_BAD_SOCKET;
  c->port = 1080;
  c->remote_port = 80;
  c->flags = CONN_FLAG_PROXY | CONN_FLAG_SOCKS_PROXY;
  x->conn = c;

  steppipe::Pipe pipe;
  pipe.recv_step = (flags & 8) ? 5 : 1;
  pipe.send_step = 3;
  const std::string stream = replies + "\x01TUNNEL";
  pipe.replies = {stream};
  ConnFilter *lower = steppipe::pipe_filter(&pipe);
  ConnFilter *socks = nullptr;
  if (!lower || filter_create(&socks, &kSocksFilterType, nullptr) != VORNE_OK) {
    __builtin_trap();
  }
  conn_filters_push(x, c, 0, lower);
  conn_filters_push(x, c, 0, socks);

  bool done = false;
  VornCode rc = VORNE_OK;
  for (int i = 0; i < 100000 && !done && rc == VORNE_OK; ++i) {
    rc = filter_connect(socks, x, false, &done);
  }
  // The replies may run on into the tunnel's bytes: the client cannot know.
  const size_t want = expected_read(stream, socks5);
  if (done != (want != 0)) {
    __builtin_trap();
  }
  if (done) {
    if (rc != VORNE_OK || pipe.read_pos != want) {
      __builtin_trap();
    }
  } else if (rc == VORNE_OK) {
    __builtin_trap();  // neither done nor failed at the end of the stream
  } else if (rc == VORNE_PROXY) {
    if (x->info.proxy_error < 1 || x->info.proxy_error > 33) {
      __builtin_trap();
    }
  } else {
    __builtin_trap();  // no other failure can come of a reply
  }

  conn_filters_destroy(x, c, 0);
  x->conn = nullptr;
  mem_free(c);
  vorn_easy_cleanup(x);
  return 0;
}
