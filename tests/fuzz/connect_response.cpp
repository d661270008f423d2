// connect_response.cpp: a proxy's answer to CONNECT through the tunnel
// filter, handed over a few bytes per call with try-again in between. The
// first input byte picks the options (bit 0 proxy credentials, bit 1 a
// receive step of 7 instead of 1, bit 2 an HTTP/1.0 proxy); the rest is
// what the proxy sends on every connection. Whatever is decided, the tunnel
// never takes a byte past the answer's empty line, a tunnel only stands on
// a 2xx answer, the proxy's code and credentials are gone once it does, and
// an answer that ends early fails instead of waiting.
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
#include "web/cf_http_proxy.h"
#include "web/http.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr int kMaxCalls = 200000;

struct Fixture {
  TransferHandle *x = nullptr;
  Connection *c = nullptr;
  char host[16] = "example.test";
  char proxy[16] = "proxy.test";
  char url[32] = "https://example.test/";
  char user[4] = "bob";
  char pass[4] = "pw";

  Fixture(unsigned flags) {
    x = vorn_easy_init();
    c = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
    if (!x || !c) {
      __builtin_trap();
    }
    c->handler = c->given_handler = &kHttpsHandler;
    c->host.name = host;
    c->host.dispname = host;
    c->http_proxy.host.name = proxy;
    c->http_proxy.host.dispname = proxy;
    c->http_proxy.port = 3128;
    c->http_proxy.proxytype = (flags & 4) ? VORNPROXY_HTTP_1_0 : VORNPROXY_HTTP;
    c->sockets[0] = c->sockets[1] = c->sock_read = c->sock_write = PLAT_BAD_SOCKET;
    c->port = 3128;
    c->remote_port = 443;
    c->flags = CONN_FLAG_PROXY | CONN_FLAG_HTTP_PROXY | CONN_FLAG_TUNNEL_PROXY;
    x->conn = c;
    x->url = url;
    x->auth_proxy.want = VORNAUTH_BASIC | VORNAUTH_DIGEST | VORNAUTH_NTLM;
    if (flags & 1) {
      c->flags |= CONN_FLAG_PROXY_USER;
      x->req.proxyuser = user;
      x->req.proxypasswd = pass;
    }
  }
  ~Fixture() {
    conn_filters_destroy(x, c, 0);
    x->conn = nullptr;
    x->url = nullptr;
    x->req.proxyuser = x->req.proxypasswd = nullptr;
    mem_free(c);
    vorn_easy_cleanup(x);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const unsigned flags = data[0];
  const std::string answer(reinterpret_cast<const char *>(data) + 1,
                           std::min(size - 1, kMaxInput));
  const std::string stream = answer + "\x01TUNNEL";
  Fixture f(flags);
  steppipe::Pipe pipe;
  pipe.recv_step = (flags & 2) ? 7 : 1;
  pipe.send_step = 5;
  pipe.replies = {stream, stream, stream, stream};

  ConnFilter *lower = steppipe::pipe_filter(&pipe);
  conn_filters_push(f.x, f.c, 0, lower);
  if (http_proxy_filter_insert_after(lower, f.x) != VORNE_OK) {
    __builtin_trap();
  }
  ConnFilter *cf = lower->next;  // above the pipe
  lower->next = nullptr;
  cf->next = lower;
  f.c->filters[0] = cf;

  bool done = false;
  VornCode rc = VORNE_OK;
  for (int i = 0; i < kMaxCalls && !done && rc == VORNE_OK; ++i) {
    rc = filter_connect(cf, f.x, false, &done);
    if (pipe.connection >= pipe.replies.size()) {
      break;  // reconnected more often than scripted: the pipe ends it
    }
  }
  if (done) {
    if (rc != VORNE_OK || f.x->info.httpproxycode / 100 != 2 || f.x->info.httpcode != 0 ||
        f.x->request_headers[REQHDR_PROXY_AUTHORIZATION] || f.x->req.newurl) {
      __builtin_trap();
    }
    // The answer ended at an LF, and everything after it is still unread.
    const std::string &r = pipe.reply();
    if (pipe.read_pos == 0 || r[pipe.read_pos - 1] != '\n' ||
        pipe.read_pos > answer.size()) {
      __builtin_trap();
    }
  } else if (rc == VORNE_OK && pipe.connection < pipe.replies.size()) {
    __builtin_trap();  // neither done nor failed although the stream ended
  }
  return 0;
}
