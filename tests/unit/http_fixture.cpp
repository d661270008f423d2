// http_fixture.cpp: the scripted peer and the parser rig of http_fixture.h.
#include "http_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/cfilter.h"
#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "util/memory.h"
#include "web/http.h"
#include "web/http_response.h"

namespace httpfix {
namespace {

Script g_script;
size_t g_next_response = 0;

struct Peer {
  int fds[2] = {-1, -1};
  int number = 0;          // index into per_connection
  std::string since;       // sent since the current response started
  const Response *serving = nullptr;
  size_t pos = 0;
  bool ended = false;      // end of stream reached
  bool toggle = false;
  bool send_toggle = false;
};

Peer *peer_of(ConnFilter *cf) { return static_cast<Peer *>(cf->context); }

// Starts the next response once its trigger text has been sent.
void maybe_serve(Peer *p) {
  if (p->ended) {
    return;
  }
  if (p->serving && p->pos < p->serving->bytes.size()) {
    return;
  }
  if (p->serving && p->serving->close) {
    return;
  }
  if (g_next_response >= g_script.responses.size()) {
    return;
  }
  const Response &r = g_script.responses[g_next_response];
  if (p->since.find(r.after) == std::string::npos) {
    return;
  }
  g_next_response++;
  p->serving = &r;
  p->pos = 0;
  p->since.clear();
}

void t_destroy(ConnFilter *cf, TransferHandle *) {
  Peer *p = peer_of(cf);
  for (int fd : p->fds) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  delete p;
  cf->context = nullptr;
}

VornCode t_connect(ConnFilter *cf, TransferHandle *, bool, bool *done) {
  cf->conn->sockets[0] = peer_of(cf)->fds[0];
  *done = true;
  return VORNE_OK;
}

void t_close(ConnFilter *cf, TransferHandle *) { cf->connected = false; }

void t_adjust_pollset(ConnFilter *cf, TransferHandle *, PollSet *ps) {
  if (!cf->connected) {
    pollset_set(ps, peer_of(cf)->fds[0], false, true);
  }
}

bool t_data_pending(ConnFilter *cf, TransferHandle *) {
  Peer *p = peer_of(cf);
  return p->serving && p->pos < p->serving->bytes.size();
}

ssize_t t_send(ConnFilter *cf, TransferHandle *, const void *buf, size_t len, VornCode *err) {
  Peer *p = peer_of(cf);
  if (g_script.send_again_between) {
    p->send_toggle = !p->send_toggle;
    if (p->send_toggle) {
      *err = VORNE_AGAIN;
      return -1;
    }
  }
  size_t n = len;
  if (g_script.send_max && n > g_script.send_max) {
    n = g_script.send_max;
  }
  std::string piece(static_cast<const char *>(buf), n);
  g_script.sent += piece;
  g_script.sends.push_back(n);
  g_script.per_connection[static_cast<size_t>(p->number)] += piece;
  p->since += piece;
  maybe_serve(p);
  return static_cast<ssize_t>(n);
}

ssize_t t_recv(ConnFilter *cf, TransferHandle *, char *buf, size_t len, VornCode *err) {
  Peer *p = peer_of(cf);
  maybe_serve(p);
  if (g_script.again_between) {
    p->toggle = !p->toggle;
    if (p->toggle) {
      *err = VORNE_AGAIN;
      return -1;
    }
  }
  if (p->serving && p->pos < p->serving->bytes.size()) {
    size_t n = std::min(len, p->serving->bytes.size() - p->pos);
    if (g_script.chunk) {
      n = std::min(n, g_script.chunk);
    }
    std::memcpy(buf, p->serving->bytes.data() + p->pos, n);
    p->pos += n;
    return static_cast<ssize_t>(n);
  }
  // Served completely: a closing response (or no more script) ends the stream.
  if ((p->serving && p->serving->close) || g_next_response >= g_script.responses.size()) {
    p->ended = true;
    return 0;
  }
  *err = VORNE_AGAIN;
  return -1;
}

bool t_is_alive(ConnFilter *cf, TransferHandle *, bool *input_pending) {
  *input_pending = false;
  return !peer_of(cf)->ended;
}

VornCode t_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1, void *pres2) {
  if (query == FILTER_QUERY_SOCKET) {
    *pres1 = peer_of(cf)->fds[0];
    return VORNE_OK;
  }
  return filter_default_query(cf, xfer, query, pres1, pres2);
}

const FilterType kPeerType = {
    .name = "HTTP-PEER",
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

VornCode make_peer(TransferHandle *xfer, Connection *conn) {
  auto *p = new Peer;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, p->fds) != 0) {
    delete p;
    return VORNE_COULDNT_CONNECT;
  }
  (void)!::write(p->fds[1], "x", 1);  // keeps the socket readable
  ConnFilter *cf = nullptr;
  VornCode rc = filter_create(&cf, &kPeerType, p);
  if (rc != VORNE_OK) {
    ::close(p->fds[0]);
    ::close(p->fds[1]);
    delete p;
    return rc;
  }
  p->number = g_script.connections++;
  g_script.per_connection.emplace_back();
  conn_filters_push(xfer, conn, 0, cf);
  return VORNE_OK;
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
