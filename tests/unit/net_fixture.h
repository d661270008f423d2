// net_fixture.h: what the connection-filter tests share: loopback listeners
// (one that accepts, one whose backlog is full so connects hang), refused
// ports, hand-made DNS entries, stub filters of any name and kind, and a
// transfer in a multi handle with a connection record around it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/cfilter.h"
#include "net/connect.h"
#include "util/llist.h"
#include "engine/multi.h"
#include "net/resolve.h"
#include "engine/transfer.h"
#include "platform/platform.h"
#include "step_pipe.h"
#include "util/timevalue.h"

namespace netfix {

// A TCP socket listening on 127.0.0.1 (or every address) at a free port,
// which *port receives.
inline int listen_tcp(int *port, int backlog = 16, bool any_address = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
  *port = ntohs(sin.sin_port);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// A TCP listener on 127.0.0.1 (or every address) and a free port.
class Listener {
 public:
  explicit Listener(bool any_address = false, int backlog = 16) {
    fd_ = listen_tcp(&port_, backlog, any_address);
  }
  ~Listener() {
    for (int fd : accepted_) {
      ::close(fd);
    }
    for (int fd : fillers_) {
      ::close(fd);
    }
    ::close(fd_);
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  // Waits up to timeout_ms for a connection and accepts it; -1 on none.
  // Unless kept, the caller closes it.
  int accept_one(int timeout_ms = 2000, bool keep = true) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
      return -1;
    }
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0 && keep) {
      accepted_.push_back(fd);
    }
    return fd;
  }
  // True when a connection waits to be accepted.
  bool has_pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Fills the accept queue of a listener made with backlog 0, so that later
  // connects stay in progress.
  void fill_backlog() {
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(port_));
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
      fillers_.push_back(c);
    }
    ::usleep(50 * 1000);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
  std::vector<int> fillers_;
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
inline int refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
  ::close(fd);
  return ntohs(sin.sin_port);
}

// A DNS entry made by hand for a list of IPv4 texts; owns its nodes.
class Entry {
 public:
  Entry(const std::vector<std::string> &addrs, int port) {
    storage_.resize(sizeof(DnsEntry) + 32);
    entry_ = reinterpret_cast<DnsEntry *>(storage_.data());
    entry_->port = port;
    entry_->inuse = 1;
    AddrInfo **tail = &entry_->addr;
    for (const std::string &a : addrs) {
      *tail = addrinfo_from_ipv4_text(a.c_str(), port);
      EXPECT_NE(*tail, nullptr) << a;
      tail = &(*tail)->next;
    }
  }
  ~Entry() { addrinfo_free(entry_->addr); }
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;
  DnsEntry *get() { return entry_; }

 private:
  std::vector<unsigned char> storage_;
  DnsEntry *entry_ = nullptr;
};

// ---- Stub filters ----

// A stub filter's context: what it answers and what it saw.
struct Stub {
  std::string name;
  // When set: "connect NAME", "close NAME", "destroy NAME", "NAME event E/A".
  std::vector<std::string> *log = nullptr;
  int connect_steps = 1;  // connect calls until connected, once those below are
  const VornCode *outcome = nullptr;  // when set: what every connect answers (AGAIN: not yet)
  bool close_below = false;           // closing closes the filters below too
  const void *tag = nullptr;          // what the test made it for
  // The answers of the busy kinds.
  VornCode control_answer = VORNE_OK;
  int max_concurrent = 1;
  VornCode query_answer = VORNE_OK;
  plat_socket_t sock = -1;
  uint8_t wish = 0;
  TimeValue connect_time{};
  // The lowest kind's peer: a byte per call, a try-again in between.
  steppipe::Pipe bytes;
};

inline Stub *stub_of(ConnFilter *cf) { return static_cast<Stub *>(cf->context); }

void stub_destroy(ConnFilter *cf, TransferHandle *xfer);
VornCode stub_connect(ConnFilter *cf, TransferHandle *xfer, bool blocking, bool *done);
void stub_close(ConnFilter *cf, TransferHandle *xfer);
VornCode stub_control(ConnFilter *cf, TransferHandle *xfer, int event, int arg1, void *arg2);
void stub_adjust_pollset(ConnFilter *cf, TransferHandle *xfer, PollSet *ps);
VornCode stub_query(ConnFilter *cf, TransferHandle *xfer, int query, int *pres1, void *pres2);
ssize_t stub_send(ConnFilter *cf, TransferHandle *xfer, const void *buf, size_t len,
                  VornCode *err);
ssize_t stub_recv(ConnFilter *cf, TransferHandle *xfer, char *buf, size_t len, VornCode *err);
bool stub_data_pending(ConnFilter *cf, TransferHandle *xfer);
bool stub_is_alive(ConnFilter *cf, TransferHandle *xfer, bool *input_pending);

// A stub type: connects the filters below first, then takes its connect
// steps; every other call passes down.
constexpr FilterType stub_type(const char *name, uint32_t flags) {
  return steppipe::passing_type(name, flags, stub_destroy, stub_connect, stub_close);
}
// One that also takes events, polls and answers queries from its stub.
constexpr FilterType busy_type(const char *name, uint32_t flags) {
  FilterType t = stub_type(name, flags);
  t.control = stub_control;
  t.adjust_pollset = stub_adjust_pollset;
  t.query = stub_query;
  return t;
}
// The lowest: a busy one whose bytes go to and come from its step pipe.
constexpr FilterType bottom_type(const char *name) {
  FilterType t = busy_type(name, FILTER_FLAG_IP_CONNECT);
  t.send = stub_send;
  t.recv = stub_recv;
  t.data_pending = stub_data_pending;
  t.is_alive = stub_is_alive;
  return t;
}

// A filter of the type over stub, which it takes (and frees on failure);
// NULL when out of memory.
ConnFilter *stub_filter(const FilterType *type, Stub *stub);

inline bool timer_pending(TransferHandle *x, int id) {
  for (ListElement *e = x->timers.pending.head; e; e = e->next) {
    if (static_cast<const TimerEntry *>(e->payload)->id == id) {
      return true;
    }
  }
  return false;
}

// Milliseconds until timer id fires, or -1 when it is not pending.
int64_t timer_left_ms(TransferHandle *x, int id);

// A transfer in a multi handle (so timers can be armed) and a bare
// connection record that it is attached to.
class NetTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TransferHandle *x() { return xfer_; }
  Connection *c() { return conn_.get(); }
  std::string error() const { return errbuf_; }
  // Runs connect on cf until it is done or fails, waiting on its sockets in
  // between (at most max_ms of real time).
  VornCode connect_until_done(ConnFilter *cf, bool *done, int max_ms = 3000);
  // The type names of the chain from cf down, joined by ",".
  static std::string shape(const ConnFilter *cf);

  TransferHandle *xfer_ = nullptr;
  MultiHandle *multi_ = nullptr;
  std::unique_ptr<Connection> conn_;
  std::string host_ = "example.test";
  char errbuf_[kErrorBufferSize] = {};
  int closed_by_callback_ = 0;
};

}  // namespace netfix
