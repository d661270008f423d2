// net_fixture.h: what the connection-filter tests share: loopback listeners
// (one that accepts, one whose backlog is full so connects hang), refused
// ports, hand-made DNS entries, and a transfer in a multi handle with a
// connection record around it.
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

namespace netfix {

// A TCP listener on 127.0.0.1 (or every address) and a free port.
class Listener {
 public:
  explicit Listener(bool any_address = false, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    EXPECT_EQ(::listen(fd_, backlog), 0);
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
