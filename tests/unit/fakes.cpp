// fakes.cpp: the fake handler and transport of fakes.h.
#include "fakes.h"

#include <algorithm>
#include <cstring>

#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "engine/cwriter.h"
#include "engine/transfer_loop.h"
#include "step_pipe.h"

namespace fake {
// Plays a scripted protocol and peer for whole transfers. Two global scripts hold what should
// happen and count what did, and tests reach them through transport() and handler(). A Scope
// resets both and installs the hooks, after which make_transport puts a Line on each new
// connection and the h_ functions in kFakeHandler send a request through it. The Line records the
// bytes sent and starts the response for the data phase to read. As this state is global, Scopes
// must not overlap.
bool resolution_held();
namespace {

TransportScript g_transport;
HandlerScript g_handler;

// One connection's transport: the script is read live on every call, the
// response starts over with every request sent.
struct Line : steppipe::Pipe {
  // Copied once, so a later change to the script's connect_steps reaches only connections made
  // after it.
  explicit Line(int n) : number(n) { connect_steps = g_transport.connect_steps; }
  ~Line() override { g_transport.destroyed++; }

  // Copies the script into this pipe's settings. One value goes the other way: the largest
  // receive, merged by maximum because all Lines share that field.
  void turn() override {
    const TransportScript &t = g_transport;
    recv_step = t.chunk;
    again_between = t.again_between;
    send_step = t.send_chunk;
    send_again = t.send_again ? 1 : 0;
    hold_open = !served || t.hold_open;  // nothing comes before a request
    recv_error = served ? t.recv_error : VORNE_OK;
    // A general send error wins. Otherwise dead_connection 1 fails sends on the first transport
    // only, and 0 matches none, since numbers start at 1.
    send_error = t.send_error != VORNE_OK  ? t.send_error
                 : t.dead_connection == number ? VORNE_SEND_ERROR
                                               : VORNE_OK;
    connect_result = t.connect_result;
    alive = t.alive;
    g_transport.max_recv_len = std::max(g_transport.max_recv_len, max_recv_len);
  }
  // A request taken in several pieces rewinds the reply each time, which ends in the same state if
  // nothing was read in between.
  void took(std::string_view bytes) override {
    g_transport.sent.append(bytes);
    reply() = g_transport.response;
    position() = 0;
    served = true;
  }

  int number;  // 1 for the first transport made
  bool served = false;
};

VornCode make_transport(TransferHandle *xfer, Connection *conn) {
  // The count rises only on success, so a failed push leaves its number to the next attempt.
  VornCode rc = steppipe::push_owned(xfer, conn, new Line(g_transport.connections + 1));
  if (rc == VORNE_OK) {
    ++g_transport.connections;
  }
  return rc;
}

Scope *g_scope = nullptr;

bool resolved(TransferHandle *) { return !resolution_held(); }


// ---- Handler ----

VornCode h_connect(TransferHandle *, bool *done) {
  *done = g_handler.connect_steps == 0;
  return VORNE_OK;
}

// Uses up the script's steps: with 2, the second call reports done. They are not refilled for the
// next connection.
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
  // The length leaves out the literal's NUL, so 5 bytes go out.
  VornCode rc = transfer_send_raw(xfer, 0, kRequest, sizeof(kRequest) - 1, &sent);
  if (rc != VORNE_OK || sent < 0) {
    return rc != VORNE_OK ? rc : VORNE_SEND_ERROR;
  }
  if (g_handler.keep_connection) {
    conn_mark_close(xfer->conn, CONN_KEEP);
  }
  // Index 0 receives on the connection's first socket, and -1 means none. The last -1 sets up no
  // upload.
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
  // Slot 0 must match the index in PROTO_POLL_READ(0).
  socks[0] = conn->sockets[0];
  return PROTO_POLL_READ(0);
}

VornCode h_done(TransferHandle *, VornCode status, bool premature) {
  g_handler.done_status.push_back(status);
  g_handler.done_premature.push_back(premature);
  // Without a scripted result the status passes through, so a connect failure still reaches the
  // caller of perform.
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
  // Anything scripted before the Scope is made is lost, so tests fill in the scripts afterwards.
  g_transport = TransportScript{};
  g_handler = HandlerScript{};
  g_scope = this;
  conn_set_test_hooks(&hooks_);
}

bool resolution_held() { return g_scope && g_scope->holding_; }

void Scope::hold_resolution(bool on) {
  holding_ = on;
  // Switching off needs no new hook: resolved stays installed and answers true once holding_ is
  // false.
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

std::string pattern_body(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // 7 and 26 share no factor, so the letters a, h, o, v, c and so on repeat only after 26 bytes.
    s.push_back(static_cast<char>('a' + (i * 7) % 26));
  }
  return s;
}

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// A pause comes before a fixed answer, and that before data. Given room, 10 bytes with a piece of
// 4 go out as 4, 4, 2 and then 0 for the end.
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

// Option failures are not reported, and *body must outlive the transfers that write to it.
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

// Also returns VORNM_OK when max_passes runs out with transfers still running, so callers must
// check the outcome themselves.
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
