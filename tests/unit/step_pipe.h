// step_pipe.h: a fake lowest filter ("PIPE") for the proxy filters. Its
// peer is a script: each connection made through it reads the next entry
// of `replies`, a few bytes per call, and whatever is sent goes into that
// connection's entry of `sent`, a few bytes per call. With `again_between`
// every other call answers VORNE_AGAIN, so a state machine above it is
// re-entered at every byte boundary. Header-only: the fuzz targets use it
// too.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "net/cfilter.h"
#include "vorn/vorn.h"

namespace steppipe {

struct Pipe {
  std::vector<std::string> replies;  // what the peer sends, per connection
  std::vector<std::string> sent;     // what reached the peer, per connection
  size_t send_step = 1;  // bytes taken per send call
  size_t recv_step = 1;  // bytes handed out per receive call
  bool again_between = true;
  bool hold_open = false;  // at the end of a reply: VORNE_AGAIN, not end of stream
  VornCode send_error = VORNE_OK;  // every send fails with this
  int socket = 77;                 // answered to the socket query
  // Observations.
  size_t connection = 0;  // index of the current connection
  size_t read_pos = 0;    // into replies[connection]
  int closes = 0;
  long data_recvs = 0;  // receive calls that handed out bytes
  bool toggle = false;

  const std::string &reply() {
    if (connection >= replies.size()) {
      replies.resize(connection + 1);
    }
    return replies[connection];
  }
  std::string &out() {
    if (connection >= sent.size()) {
      sent.resize(connection + 1);
    }
    return sent[connection];
  }
  // What the peer sent and nobody read yet.
  std::string unread() { return reply().substr(read_pos); }
  bool skip_turn() {
    if (!again_between) {
      return false;
    }
    toggle = !toggle;
    return toggle;
  }
};

inline Pipe *pipe_of(ConnFilter *cf) { return static_cast<Pipe *>(cf->context); }

inline VornCode pipe_connect(ConnFilter *cf, TransferHandle *, bool, bool *done) {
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

inline void pipe_destroy(ConnFilter *, TransferHandle *) {}

inline ssize_t pipe_send(ConnFilter *cf, TransferHandle *, const void *buf, size_t len,
                         VornCode *err) {
  Pipe *p = pipe_of(cf);
  if (p->send_error != VORNE_OK) {
    *err = p->send_error;
    return -1;
  }
  if (p->skip_turn()) {
    *err = VORNE_AGAIN;
    return -1;
  }
  size_t n = std::min(len, p->send_step);
  p->out().append(static_cast<const char *>(buf), n);
  *err = VORNE_OK;
  return static_cast<ssize_t>(n);
}

inline ssize_t pipe_recv(ConnFilter *cf, TransferHandle *, char *buf, size_t len,
                         VornCode *err) {
  Pipe *p = pipe_of(cf);
  *err = VORNE_OK;
  if (p->skip_turn()) {
    *err = VORNE_AGAIN;
    return -1;
  }
  const std::string &r = p->reply();
  if (p->read_pos >= r.size()) {
    if (p->hold_open) {
      *err = VORNE_AGAIN;
      return -1;
    }
    return 0;
  }
  size_t n = std::min({len, p->recv_step, r.size() - p->read_pos});
  r.copy(buf, n, p->read_pos);
  p->read_pos += n;
  ++p->data_recvs;
  return static_cast<ssize_t>(n);
}

inline bool pipe_data_pending(ConnFilter *cf, TransferHandle *) {
  Pipe *p = pipe_of(cf);
  return p->read_pos < p->reply().size();
}

inline VornCode pipe_query(ConnFilter *cf, TransferHandle *, int query, int *pres1, void *) {
  if (query == FILTER_QUERY_SOCKET && pres1) {
    *pres1 = pipe_of(cf)->socket;
    return VORNE_OK;
  }
  return VORNE_UNKNOWN_OPTION;
}

inline const FilterType kPipeType = {
    .name = "PIPE",
    .flags = FILTER_FLAG_IP_CONNECT, .log_level = 0,
    .destroy = pipe_destroy,
    .connect = pipe_connect,
    .close = pipe_close,
    .get_host = filter_default_get_host,
    .adjust_pollset = filter_default_adjust_pollset,
    .data_pending = pipe_data_pending,
    .send = pipe_send,
    .recv = pipe_recv,
    .control = filter_default_control,
    .is_alive = filter_default_is_alive,
    .keep_alive = filter_default_keep_alive,
    .query = pipe_query,
};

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

}  // namespace steppipe
