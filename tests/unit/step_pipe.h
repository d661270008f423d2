// step_pipe.h: the one test transport, a lowest filter ("PIPE") whose peer
// is a script. Each connection made through it reads the next entry of
// `replies`, `recv_step` bytes per call, and whatever is sent goes into that
// connection's entry of `sent`, `send_step` bytes per call. With
// `again_between` every other call answers VORNE_AGAIN, so a state machine
// above it is re-entered at every byte boundary.
//
// A peer that answers what it is sent derives from Pipe: turn() runs before
// every call (and may change the script), took() sees the bytes each send
// took, and the byte stores may live elsewhere. A pipe made for one
// connection of a transfer (push_owned) has a socket pair of its own and is
// freed with its filter. Header-only: the fuzz targets use it too.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/cfilter.h"
#include "net/connect.h"
#include "net/conn_io.h"
#include "vorn/vorn.h"

namespace steppipe {

struct Pipe {
  Pipe() = default;
  Pipe(const Pipe &) = default;
  Pipe &operator=(const Pipe &) = default;
  virtual ~Pipe() = default;

  // ---- Script ----
  std::vector<std::string> replies;  // what the peer sends, per connection
  size_t send_step = 1;  // bytes taken per send call, 0 = all offered
  size_t recv_step = 1;  // bytes handed out per receive call, 0 = all asked for
  bool again_between = true;  // every other receive answers VORNE_AGAIN
  int send_again = -1;   // every other send too: -1 as again_between, 0 never, 1 always
  bool hold_open = false;  // at the end of a reply: VORNE_AGAIN, not end of stream
  VornCode recv_error = VORNE_OK;  // at the end of a reply: fail with this instead
  VornCode send_error = VORNE_OK;  // every send fails with this
  int connect_steps = 0;           // connect calls that answer "not yet" first
  VornCode connect_result = VORNE_OK;  // then: connected, or this failure
  bool alive = true;               // what the liveness check answers
  int socket = 77;                 // answered to the socket query (-1: none)
  // ---- Observations ----
  std::vector<std::string> sent;  // what reached the peer, per connection
  size_t connection = 0;  // index of the current connection
  size_t read_pos = 0;    // into replies[connection]
  int closes = 0;
  long recv_calls = 0;
  long data_recvs = 0;      // receive calls that handed out bytes
  size_t max_recv_len = 0;  // the most bytes one receive asked for
  bool ended = false;       // the end of the stream was reported
  bool toggle = false;
  bool send_toggle = false;
  // Made by push_owned: the pair's first end is the connection's socket (the
  // other holds a byte, so waits never block).
  int fds[2] = {-1, -1};

  // The peer's turn before every connect, send, receive and liveness check.
  virtual void turn() {}
  // The bytes a send just took.
  virtual void took(std::string_view) {}
  // The current connection's bytes each way and the read position.
  virtual std::string &reply() { return grown(replies); }
  virtual std::string &out() { return grown(sent); }
  virtual size_t &position() { return read_pos; }

  // What the peer sent and nobody read yet.
  std::string unread() { return reply().substr(position()); }
  bool skip_turn() {
    if (!again_between) {
      return false;
    }
    toggle = !toggle;
    return toggle;
  }
  bool skip_send_turn() {
    if (send_again < 0 ? !again_between : send_again == 0) {
      return false;
    }
    send_toggle = !send_toggle;
    return send_toggle;
  }

 private:
  std::string &grown(std::vector<std::string> &v) {
    if (connection >= v.size()) {
      v.resize(connection + 1);
    }
    return v[connection];
  }
};

// ---- The stepping, on a pipe itself ----

// The peer takes what is sent.
inline ssize_t take(Pipe *p, const void *buf, size_t len, VornCode *err) {
  p->turn();
  *err = VORNE_OK;
  if (p->send_error != VORNE_OK) {
    *err = p->send_error;
    return -1;
  }
  if (p->skip_send_turn()) {
    *err = VORNE_AGAIN;
    return -1;
  }
  size_t n = p->send_step ? std::min(len, p->send_step) : len;
  std::string_view piece(static_cast<const char *>(buf), n);
  p->out().append(piece);
  p->took(piece);
  return static_cast<ssize_t>(n);
}

// The peer hands out what it sent.
inline ssize_t give(Pipe *p, char *buf, size_t len, VornCode *err) {
  ++p->recv_calls;
  p->max_recv_len = std::max(p->max_recv_len, len);
  p->turn();
  *err = VORNE_OK;
  if (p->skip_turn()) {
    *err = VORNE_AGAIN;
    return -1;
  }
  const std::string &r = p->reply();
  size_t &pos = p->position();
  if (pos >= r.size()) {
    if (p->recv_error != VORNE_OK) {
      *err = p->recv_error;
      return -1;
    }
    if (p->hold_open) {
      *err = VORNE_AGAIN;
      return -1;
    }
    p->ended = true;
    return 0;
  }
  size_t n = std::min(len, r.size() - pos);
  if (p->recv_step) {
    n = std::min(n, p->recv_step);
  }
  r.copy(buf, n, pos);
  pos += n;
  ++p->data_recvs;
  return static_cast<ssize_t>(n);
}

inline bool pending(Pipe *p) { return p->position() < p->reply().size(); }

inline bool live(Pipe *p, bool *input_pending) {
  p->turn();
  *input_pending = false;
  return p->alive;
}

// ---- The filter ----

inline Pipe *pipe_of(ConnFilter *cf) { return static_cast<Pipe *>(cf->context); }

inline VornCode pipe_connect(ConnFilter *cf, TransferHandle *, bool, bool *done) {
  Pipe *p = pipe_of(cf);
  p->turn();
  *done = false;
  if (p->connect_steps > 0) {
    --p->connect_steps;
    return VORNE_OK;
  }
  if (p->connect_result != VORNE_OK) {
    return p->connect_result;
  }
  if (p->fds[0] >= 0 && cf->conn) {
    cf->conn->sockets[cf->sockindex] = p->fds[0];
  }
  cf->connected = true;
  *done = true;
  return VORNE_OK;
}

// The next connection gets the next script.
inline void pipe_close(ConnFilter *cf, TransferHandle *) {
  Pipe *p = pipe_of(cf);
  if (cf->connected) {
    ++p->closes;
    ++p->connection;
    p->read_pos = 0;
  }
  cf->connected = false;
}

// A test's own pipe may be gone before its filter: it is not looked at.
inline void pipe_forget(ConnFilter *cf, TransferHandle *) { cf->context = nullptr; }

// One that push_owned made goes with its filter.
inline void pipe_free(ConnFilter *cf, TransferHandle *) {
  Pipe *p = pipe_of(cf);
  for (int fd : p->fds) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  delete p;
  cf->context = nullptr;
}

// While connecting, a pipe with a socket waits for it to be writable.
inline void pipe_adjust_pollset(ConnFilter *cf, TransferHandle *, PollSet *ps) {
  Pipe *p = pipe_of(cf);
  if (p->fds[0] >= 0 && !cf->connected) {
    pollset_set(ps, p->fds[0], false, true);
  }
}

inline ssize_t pipe_send(ConnFilter *cf, TransferHandle *, const void *buf, size_t len,
                         VornCode *err) {
  return take(pipe_of(cf), buf, len, err);
}

inline ssize_t pipe_recv(ConnFilter *cf, TransferHandle *, char *buf, size_t len,
                         VornCode *err) {
  return give(pipe_of(cf), buf, len, err);
}

inline bool pipe_data_pending(ConnFilter *cf, TransferHandle *) { return pending(pipe_of(cf)); }

inline bool pipe_is_alive(ConnFilter *cf, TransferHandle *, bool *input_pending) {
  return live(pipe_of(cf), input_pending);
}

inline VornCode pipe_query(ConnFilter *cf, TransferHandle *, int query, int *pres1, void *) {
  Pipe *p = pipe_of(cf);
  int sock = p->fds[0] >= 0 ? p->fds[0] : p->socket;
  if (query == FILTER_QUERY_SOCKET && pres1 && sock >= 0) {
    *pres1 = sock;
    return VORNE_OK;
  }
  return VORNE_UNKNOWN_OPTION;
}

// A filter type of the given life-cycle slots (the library has no default
// for them) whose every other slot passes the call down: test filters start
// from it and fill the slots they need.
constexpr FilterType passing_type(const char *name, uint32_t flags,
                                  void (*destroy)(ConnFilter *, TransferHandle *),
                                  VornCode (*connect)(ConnFilter *, TransferHandle *, bool, bool *),
                                  void (*close)(ConnFilter *, TransferHandle *)) {
  return FilterType{
      .name = name,
      .flags = flags,
      .log_level = 0,
      .destroy = destroy,
      .connect = connect,
      .close = close,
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
}

constexpr FilterType pipe_type(void (*destroy)(ConnFilter *, TransferHandle *)) {
  FilterType t = passing_type("PIPE", FILTER_FLAG_IP_CONNECT, destroy, pipe_connect, pipe_close);
  t.adjust_pollset = pipe_adjust_pollset;
  t.data_pending = pipe_data_pending;
  t.send = pipe_send;
  t.recv = pipe_recv;
  t.is_alive = pipe_is_alive;
  t.query = pipe_query;
  return t;
}
inline const FilterType kPipeType = pipe_type(pipe_forget);
inline const FilterType kOwnedPipeType = pipe_type(pipe_free);

// Connect calls on cf until it is done or fails, at most `limit`.
inline VornCode drive(ConnFilter *cf, TransferHandle *xfer, bool *done, int limit = 200000) {
  VornCode rc = VORNE_OK;
  for (int i = 0; i < limit && !*done && rc == VORNE_OK; ++i) {
    rc = filter_connect(cf, xfer, false, done);
  }
  return rc;
}

// Makes a connected PIPE filter over p; NULL when out of memory.
inline ConnFilter *pipe_filter(Pipe *p) {
  ConnFilter *cf = nullptr;
  if (filter_create(&cf, &kPipeType, p) != VORNE_OK) {
    return nullptr;
  }
  cf->connected = true;
  return cf;
}

// Puts p (made with new) at the bottom of conn's chain 0, not yet connected,
// with a socket pair of its own; the filter frees it. On failure p is freed.
inline VornCode push_owned(TransferHandle *xfer, Connection *conn, Pipe *p) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, p->fds) != 0) {
    p->fds[0] = p->fds[1] = -1;
    delete p;
    return VORNE_COULDNT_CONNECT;
  }
  // One byte that nobody reads keeps the socket readable.
  (void)!::write(p->fds[1], "x", 1);
  ConnFilter *cf = nullptr;
  VornCode rc = filter_create(&cf, &kOwnedPipeType, p);
  if (rc != VORNE_OK) {
    ::close(p->fds[0]);
    ::close(p->fds[1]);
    delete p;
    return rc;
  }
  conn_filters_push(xfer, conn, 0, cf);
  return VORNE_OK;
}

}  // namespace steppipe
