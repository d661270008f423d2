// http_fixture.cpp: the scripted peer (a step pipe per connection) and the
// parser rig of http_fixture.h.
#include "http_fixture.h"

#include <algorithm>
#include <cstring>

#include "net/cfilter.h"
#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "step_pipe.h"
#include "util/memory.h"
#include "web/http.h"
#include "web/http_response.h"

namespace httpfix {
namespace {

Script g_script;
size_t g_next_response = 0;

// One connection's peer: serves the scripted responses in order, each once
// its trigger text was sent.
struct Peer : steppipe::Pipe {
  explicit Peer(int n) : number(n) {}

  void turn() override {
    recv_step = g_script.chunk;
    again_between = g_script.again_between;
    send_step = g_script.send_max;
    send_again = g_script.send_again_between ? 1 : 0;
    serve();
    // Served completely: a closing response (or no more script) ends the stream.
    hold_open = !((serving && serving->close) || g_next_response >= g_script.responses.size());
    alive = !ended;
  }
  void took(std::string_view piece) override {
    g_script.sent.append(piece);
    g_script.sends.push_back(piece.size());
    g_script.per_connection[static_cast<size_t>(number)].append(piece);
    since.append(piece);
    serve();
  }

  // Starts the next response once its trigger text has been sent.
  void serve() {
    if (ended || (serving && (pending(this) || serving->close))) {
      return;
    }
    if (g_next_response >= g_script.responses.size()) {
      return;
    }
    const Response &r = g_script.responses[g_next_response];
    if (since.find(r.after) == std::string::npos) {
      return;
    }
    g_next_response++;
    serving = &r;
    reply().append(r.bytes);
    since.clear();
  }

  int number;              // index into per_connection
  std::string since;       // sent since the current response started
  const Response *serving = nullptr;
};

VornCode make_peer(TransferHandle *xfer, Connection *conn) {
  VornCode rc = steppipe::push_owned(xfer, conn, new Peer(g_script.connections));
  if (rc == VORNE_OK) {
    g_script.connections++;
    g_script.per_connection.emplace_back();
  }
  return rc;
}

const ConnTestHooks kHooks = {&kHttpHandler, make_peer, nullptr};

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Script &script() { return g_script; }

Scope::Scope() {
  g_script = Script{};
  g_next_response = 0;
  conn_set_test_hooks(&kHooks);
}

Scope::~Scope() { conn_set_test_hooks(nullptr); }

Result run(const std::function<void(TransferHandle *)> &setup, const char *url) {
  Result r;
  TransferHandle *h = vorn_easy_init();
  if (!h) {
    r.rc = VORNE_OUT_OF_MEMORY;
    return r;
  }
  char errbuf[256] = "";
  if (vorn_easy_setopt(h, VORNOPT_URL, url) != VORNE_OK) {
    vorn_easy_cleanup(h);
    r.rc = VORNE_OUT_OF_MEMORY;
    return r;
  }
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, collect);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, &r.body);
  vorn_easy_setopt(h, VORNOPT_HEADERFUNCTION, collect);
  vorn_easy_setopt(h, VORNOPT_HEADERDATA, &r.headers);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  if (setup) {
    setup(h);
  }
  r.rc = vorn_easy_perform(h);
  vorn_easy_getinfo(h, VORNINFO_RESPONSE_CODE, &r.code);
  r.error = errbuf;
  vorn_easy_cleanup(h);
  return r;
}

std::vector<std::string> request_heads(const std::string &sent) {
  std::vector<std::string> heads;
  size_t pos = 0;
  while (pos < sent.size()) {
    size_t end = sent.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      break;
    }
    heads.push_back(sent.substr(pos, end + 4 - pos));
    pos = end + 4;
  }
  return heads;
}

// ---- Rig ----

Rig::Rig() {
  xfer = vorn_easy_init();
  conn = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  conn->handler = conn->given_handler = &kHttpHandler;
  conn->host.rawalloc = mem_strdup("example.test");
  conn->host.name = conn->host.rawalloc;
  conn->host.dispname = conn->host.rawalloc;
  conn->sockets[0] = conn->sockets[1] = PLAT_BAD_SOCKET;
  conn->sock_read = conn->sock_write = PLAT_BAD_SOCKET;
  conn->port = conn->remote_port = 80;
  xfer->conn = conn;
  vorn_easy_setopt(xfer, VORNOPT_WRITEFUNCTION, collect);
  vorn_easy_setopt(xfer, VORNOPT_WRITEDATA, &body);
  vorn_easy_setopt(xfer, VORNOPT_HEADERFUNCTION, collect);
  vorn_easy_setopt(xfer, VORNOPT_HEADERDATA, &headers);
  http_prepare_connection(xfer, conn);
  http_transfer_ensure(xfer);
  xfer->req.size = -1;
  xfer->req.maxdownload = -1;
  xfer->req.header_expected = true;
}

Rig::~Rig() {
  client_writers_free(xfer);
  if (xfer->req.proto) {
    growbuf_free(&static_cast<HttpTransfer *>(xfer->req.proto)->pending_request);
  }
  mem_free_clear(xfer->req.proto);
  if (conn->proto_free) {
    conn->proto_free(conn->proto);
  }
  mem_free(conn->host.rawalloc);
  mem_free(conn);
  xfer->conn = nullptr;
  vorn_easy_cleanup(xfer);
}

VornCode Rig::feed(const std::string &bytes, size_t *consumed) {
  size_t used = 0;
  VornCode rc = http_parse_response_headers(xfer, conn, bytes.data(), bytes.size(), &used);
  if (consumed) {
    *consumed = used;
  }
  return rc;
}

}  // namespace httpfix
