// cf_socket_test.cpp: the socket filters over real loopback sockets:
// connecting, failing connects (the pending-error path), binding with local
// ports, interfaces and hosts, the socket callbacks, liveness, queries and
// the accept filter.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "net/cf_socket.h"
#include "util/clock.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "net_fixture.h"

namespace {

using netfix::Entry;
using netfix::Listener;

class SocketFilterTest : public netfix::NetTest {
 protected:
  // A TCP filter for ip:port pushed as the head of chain 0.
  ConnFilter *push_tcp(const char *ip, int port, uint8_t transport = TRANSPORT_TCP) {
    entry_ = std::make_unique<Entry>(std::vector<std::string>{ip}, port);
    ConnFilter *cf = nullptr;
    VornCode rc = transport == TRANSPORT_UDP
                      ? udp_filter_create(&cf, x(), c(), entry_->get()->addr, transport)
                      : tcp_filter_create(&cf, x(), c(), entry_->get()->addr, transport);
    EXPECT_EQ(rc, VORNE_OK);
    conn_filters_push(x(), c(), 0, cf);
    return cf;
  }
  static SocketFilterCtx *ctx(ConnFilter *cf) {
    return static_cast<SocketFilterCtx *>(cf->context);
  }
  void count_close_callbacks() {
    c()->close_callback = [](void *user, int sock) {
      ++*static_cast<int *>(user);
      return ::close(sock);
    };
    c()->close_callback_data = &closed_by_callback_;
  }
  std::unique_ptr<Entry> entry_;
};

TEST_F(SocketFilterTest, ConnectsToALoopbackListenerAndMovesBytes) {
  Listener l;
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  count_close_callbacks();
  bool done = false;
  ASSERT_EQ(connect_until_done(cf, &done), VORNE_OK);
  ASSERT_TRUE(done);
  EXPECT_TRUE(cf->connected);
  int peer = l.accept_one();
  ASSERT_GE(peer, 0);

  // Connected: the socket and its addresses go to the connection.
  plat_socket_t sock = filter_get_socket(cf, x());
  conn_event_connected(x());
  EXPECT_EQ(c()->sockets[0], sock);
  EXPECT_STREQ(c()->primary_ip, "127.0.0.1");
  EXPECT_STREQ(x()->info.conn_local_ip, "127.0.0.1");
  EXPECT_GT(x()->info.conn_local_port, 0);
  EXPECT_EQ(c()->socket_addr.family, AF_INET);

  PollSet ps;
  pollset_init(&ps);
  filter_adjust_pollset(cf, x(), &ps);
  ASSERT_EQ(ps.count, 1u);
  EXPECT_EQ(ps.actions[0], POLLSET_IN);

  int reply_ms = 0;
  ASSERT_EQ(filter_query(cf, x(), FILTER_QUERY_REPLY_MS, &reply_ms, nullptr), VORNE_OK);
  EXPECT_EQ(reply_ms, -1);  // nothing received yet
  TimeValue when{};
  ASSERT_EQ(filter_query(cf, x(), FILTER_QUERY_CONNECT_TIME, nullptr, &when), VORNE_OK);
  EXPECT_NE(when.seconds, 0);

  VornCode err = VORNE_OK;
  EXPECT_EQ(filter_send(cf, x(), "ping", 4, &err), 4);
  char buf[16] = {};
  ASSERT_EQ(::recv(peer, buf, sizeof(buf), 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(filter_recv(cf, x(), buf, sizeof(buf), &err), -1);
  EXPECT_EQ(err, VORNE_AGAIN);
  ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
  pollfd p{sock, POLLIN, 0};
  ::poll(&p, 1, 1000);
  EXPECT_TRUE(filter_data_pending(cf, x()));
  EXPECT_EQ(filter_recv(cf, x(), buf, sizeof(buf), &err), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  ASSERT_EQ(filter_query(cf, x(), FILTER_QUERY_REPLY_MS, &reply_ms, nullptr), VORNE_OK);
  EXPECT_GE(reply_ms, 0);

  // Close gives the socket back through the callback and forgets it.
  filter_close(cf, x());
  EXPECT_EQ(closed_by_callback_, 1);
  EXPECT_EQ(c()->sockets[0], PLAT_BAD_SOCKET);
  EXPECT_EQ(c()->socket_addr.family, 0);
  EXPECT_EQ(filter_get_socket(cf, x()), PLAT_BAD_SOCKET);
  EXPECT_FALSE(cf->connected);
}

// A refused connect on loopback is "in progress" first; the socket then
// reports writable with ECONNREFUSED pending, which fails the attempt.
TEST_F(SocketFilterTest, WritableWithAPendingErrorIsAFailedConnect) {
  ConnFilter *cf = push_tcp("127.0.0.1", netfix::refused_port());
  count_close_callbacks();
  bool done = false;
  ASSERT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);
  EXPECT_FALSE(done);
  plat_socket_t sock = filter_get_socket(cf, x());
  ASSERT_GE(sock, 0);
  pollfd p{sock, POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_COULDNT_CONNECT);
  EXPECT_FALSE(done);
  EXPECT_EQ(x()->info.os_errno, ECONNREFUSED);
  EXPECT_EQ(ctx(cf)->error, ECONNREFUSED);
  EXPECT_EQ(filter_get_socket(cf, x()), PLAT_BAD_SOCKET);
  EXPECT_EQ(closed_by_callback_, 1);
  // A new call starts over with a fresh socket.
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);
  EXPECT_GE(filter_get_socket(cf, x()), 0);
}

TEST_F(SocketFilterTest, ConnectFailingAtOnceFailsInTheSameCall) {
  ConnFilter *cf = push_tcp("255.255.255.255", 9);
  bool done = false;
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_COULDNT_CONNECT);
  EXPECT_NE(x()->info.os_errno, 0);
  EXPECT_EQ(filter_get_socket(cf, x()), PLAT_BAD_SOCKET);
}

TEST_F(SocketFilterTest, BlockingConnectIsRefused) {
  Listener l;
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  bool done = false;
  EXPECT_EQ(filter_connect(cf, x(), true, &done), VORNE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(filter_get_socket(cf, x()), PLAT_BAD_SOCKET);
}

TEST(SocketConnectError, InProgressNumbersAreNoFailure) {
  TransferHandle *h = vorn_easy_init();
  for (int e : {EAGAIN, EWOULDBLOCK, EINPROGRESS}) {
    EXPECT_EQ(socket_connect_error(h, e), VORNE_OK) << e;
  }
  EXPECT_EQ(h->info.os_errno, 0);
  EXPECT_EQ(socket_connect_error(h, ECONNREFUSED), VORNE_COULDNT_CONNECT);
  EXPECT_EQ(h->info.os_errno, ECONNREFUSED);
  vorn_easy_cleanup(h);
}

TEST(SocketConnectFinished, AConnectedSocketHasNoPendingError) {
  Listener l;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(l.port()));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  int error = -1;
  EXPECT_TRUE(socket_connect_finished(s, &error));
  EXPECT_EQ(error, 0);
  ::close(s);
  EXPECT_FALSE(socket_connect_finished(s, &error));  // the query fails: EBADF
  EXPECT_EQ(error, EBADF);
}

// ---- Binding ----

// Finds a base port with `count` free ports above it.
int free_port_run(int count) {
  for (int base = 20000; base < 60000; base += 97) {
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(base + i));
      ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
      ::close(fd);
    }
    if (ok) {
      return base;
    }
  }
  return -1;
}

struct Occupied {
  std::vector<int> fds;
  explicit Occupied(int base, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(base + i));
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
      fds.push_back(fd);
    }
  }
  ~Occupied() {
    for (int fd : fds) {
      ::close(fd);
    }
  }
};

TEST_F(SocketFilterTest, LocalPortRangeIsWalkedInOrderThenGivesUp) {
  Listener l;
  int base = free_port_run(4);
  ASSERT_GT(base, 0);
  Occupied busy(base, 3);
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_LOCALPORT, static_cast<long>(base)), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_LOCALPORTRANGE, 3L), VORNE_OK);
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  bool done = false;
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_BIND_FAILED);
  EXPECT_EQ(error().rfind("bind failed with errno " + std::to_string(EADDRINUSE) + ": ", 0), 0u)
      << error();
  EXPECT_EQ(filter_get_socket(cf, x()), PLAT_BAD_SOCKET);

  // One more port in the range reaches the free one.
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_LOCALPORTRANGE, 4L), VORNE_OK);
  ASSERT_EQ(connect_until_done(cf, &done), VORNE_OK);
  ASSERT_TRUE(done);
  EXPECT_EQ(ctx(cf)->local_port, base + 3);
}

struct BindCase {
  const char *interface;
  VornCode want;
  const char *message;  // expected error text, or NULL for success
};

const BindCase kBindCases[] = {
    {"if!no-such-if0", VORNE_BIND_FAILED, "Couldn't bind to interface 'no-such-if0'"},
    // The resolver refuses the name with its own message; the bind message
    // replaces it.
    {"host!hidden.onion", VORNE_BIND_FAILED, "Couldn't bind to 'hidden.onion'"},
    {"no-such-if0.onion", VORNE_BIND_FAILED, "Couldn't bind to 'no-such-if0.onion'"},
    {"if!lo", VORNE_OK, nullptr},
    {"host!127.0.0.1", VORNE_OK, nullptr},
    {"127.0.0.1", VORNE_OK, nullptr},  // no such interface, so tried as a host
    {"lo", VORNE_OK, nullptr},
};

void PrintTo(const BindCase &bc, std::ostream *os) { *os << bc.interface; }

class BindTest : public SocketFilterTest, public testing::WithParamInterface<BindCase> {};
INSTANTIATE_TEST_SUITE_P(Table, BindTest, testing::ValuesIn(kBindCases),
                         case_name::Printed{});

TEST_P(BindTest, BindsOrSays) {
  const BindCase &bc = GetParam();
  Listener l;
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_INTERFACE, bc.interface), VORNE_OK);
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  bool done = false;
  VornCode rc = connect_until_done(cf, &done);
  EXPECT_EQ(rc, bc.want) << error();
  if (bc.message) {
    EXPECT_EQ(error(), bc.message);
    EXPECT_EQ(filter_get_socket(cf, x()), PLAT_BAD_SOCKET);
  } else {
    EXPECT_TRUE(done);
    EXPECT_STREQ(ctx(cf)->local_ip, "127.0.0.1");
  }
}

TEST_F(SocketFilterTest, AnOverlongInterfaceTextIsIgnored) {
  Listener l;
  std::string name(255, 'i');
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_INTERFACE, ("if!" + name).c_str()), VORNE_OK);
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  bool done = false;
  EXPECT_EQ(connect_until_done(cf, &done), VORNE_OK);
  EXPECT_TRUE(done);
}

// ---- Callbacks ----

struct OpenRecord {
  int calls = 0;
  int purpose = -1;
  int family = 0;
  bool fail = false;
};

int open_socket(void *user, int purpose, VornSockAddr *addr) {
  auto *r = static_cast<OpenRecord *>(user);
  ++r->calls;
  r->purpose = purpose;
  r->family = addr->family;
  return r->fail ? -1 : ::socket(addr->family, addr->socktype, addr->protocol);
}

TEST_F(SocketFilterTest, OpenSocketCallbackMakesTheSocket) {
  Listener l;
  OpenRecord rec;
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_OPENSOCKETFUNCTION, open_socket), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_OPENSOCKETDATA, &rec), VORNE_OK);
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  bool done = false;
  EXPECT_EQ(connect_until_done(cf, &done), VORNE_OK);
  EXPECT_TRUE(done);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.purpose, VORNSOCKTYPE_IPCXN);
  EXPECT_EQ(rec.family, AF_INET);

  filter_close(cf, x());
  rec.fail = true;
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_COULDNT_CONNECT);
}

struct SockoptRecord {
  int answer = VORN_SOCKOPT_OK;
  int calls = 0;
};

int sockopt(void *user, int, int purpose) {
  auto *r = static_cast<SockoptRecord *>(user);
  ++r->calls;
  EXPECT_EQ(purpose, VORNSOCKTYPE_IPCXN);
  return r->answer;
}

TEST_F(SocketFilterTest, SockoptCallbackSayingConnectedSkipsConnect) {
  Listener l;
  SockoptRecord rec{VORN_SOCKOPT_ALREADY_CONNECTED};
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_SOCKOPTFUNCTION, sockopt), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_SOCKOPTDATA, &rec), VORNE_OK);
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  bool done = false;
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);
  EXPECT_TRUE(done);
  EXPECT_TRUE(cf->connected);
  ::usleep(50 * 1000);
  EXPECT_FALSE(l.has_pending());  // connect() was never called
}

TEST_F(SocketFilterTest, SockoptCallbackFailureAbortsAndClosesTheSocket) {
  Listener l;
  SockoptRecord rec{VORN_SOCKOPT_ERROR};
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_SOCKOPTFUNCTION, sockopt), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_SOCKOPTDATA, &rec), VORNE_OK);
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  count_close_callbacks();
  bool done = false;
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(closed_by_callback_, 1);
  EXPECT_EQ(filter_get_socket(cf, x()), PLAT_BAD_SOCKET);
}

TEST_F(SocketFilterTest, NoDelayAndKeepAliveAreSet) {
  Listener l;
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_TCPNODELAY, 1L), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_KEEPALIVE, 1L), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_KEEPALIVE_IDLE, 33L), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_KEEPALIVE_INTERVAL, 7L), VORNE_OK);
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  bool done = false;
  ASSERT_EQ(connect_until_done(cf, &done), VORNE_OK);
  plat_socket_t s = filter_get_socket(cf, x());
  auto get = [s](int level, int name) {
    int v = -1;
    socklen_t len = sizeof(v);
    ::getsockopt(s, level, name, &v, &len);
    return v;
  };
  EXPECT_NE(get(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(get(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 33);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 7);
}

// ---- Liveness, queries, the queue ----

TEST_F(SocketFilterTest, LivenessSeesInputAndResets) {
  Listener l;
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  bool done = false;
  ASSERT_EQ(connect_until_done(cf, &done), VORNE_OK);
  int peer = l.accept_one(2000, false);
  ASSERT_GE(peer, 0);
  bool input = false;
  EXPECT_TRUE(cf->type->is_alive(cf, x(), &input));
  EXPECT_FALSE(input);

  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  pollfd p{filter_get_socket(cf, x()), POLLIN, 0};
  ::poll(&p, 1, 1000);
  EXPECT_TRUE(cf->type->is_alive(cf, x(), &input));
  EXPECT_TRUE(input);

  // A reset from the peer: hang-up and error, so dead.
  linger lg{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(peer);
  ::usleep(50 * 1000);
  input = false;
  EXPECT_FALSE(cf->type->is_alive(cf, x(), &input));

  filter_close(cf, x());
  EXPECT_FALSE(cf->type->is_alive(cf, x(), &input));  // no socket
}

TEST_F(SocketFilterTest, ReplyTimeIsCapped) {
  Listener l;
  ConnFilter *cf = push_tcp("127.0.0.1", l.port());
  SocketFilterCtx *sc = ctx(cf);
  sc->started_at = TimeValue{1000, 0};
  sc->first_byte_at = TimeValue{1000 + 3000000, 0};  // 3e9 ms later
  sc->flags |= SOCKET_FLAG_GOT_FIRST_BYTE;
  int ms = 0;
  ASSERT_EQ(filter_query(cf, x(), FILTER_QUERY_REPLY_MS, &ms, nullptr), VORNE_OK);
  EXPECT_EQ(ms, INT_MAX);
  int any = 0;
  EXPECT_EQ(filter_query(cf, x(), FILTER_QUERY_MAX_CONCURRENT, &any, nullptr),
            VORNE_UNKNOWN_OPTION);
}

TEST_F(SocketFilterTest, ReceiveQueueIsOneChunkOf64KiBAndAllocatesNothingUpFront) {
  Listener l;
  entry_ = std::make_unique<Entry>(std::vector<std::string>{"127.0.0.1"}, l.port());
  long before = alloc_test::live_blocks();
  ConnFilter *cf = nullptr;
  ASSERT_EQ(tcp_filter_create(&cf, x(), c(), entry_->get()->addr, TRANSPORT_TCP), VORNE_OK);
  EXPECT_EQ(alloc_test::live_blocks() - before, 2);  // the context and the filter
  EXPECT_EQ(ctx(cf)->recvq.chunk_size, kSocketRecvChunkSize);
  EXPECT_EQ(ctx(cf)->recvq.max_chunks, 1u);
  EXPECT_EQ(ctx(cf)->sock, PLAT_BAD_SOCKET);
  EXPECT_STREQ(cf->type->name, "TCP");
  EXPECT_EQ(cf->type->flags, FILTER_FLAG_IP_CONNECT);
  filter_chain_destroy(&cf, x());
  EXPECT_EQ(alloc_test::live_blocks(), before);
}

TEST_F(SocketFilterTest, CreationOutOfMemoryLeavesNothing) {
  Entry e({"127.0.0.1"}, 80);
  for (auto create : {tcp_filter_create, udp_filter_create}) {
    alloc_test::sweep([&] {
      ConnFilter *cf = nullptr;
      VornCode rc = create(&cf, x(), c(), e.get()->addr, TRANSPORT_TCP);
      if (rc != VORNE_OK) {
        EXPECT_EQ(cf, nullptr);
      }
      filter_chain_destroy(&cf, x());
      return static_cast<int>(rc);
    });
  }
}

TEST(SockaddrFromAddrinfo, TransportPicksTypeAndProtocol) {
  Entry e({"10.1.2.3"}, 8080);
  SocketAddr sa;
  sockaddr_from_addrinfo(&sa, e.get()->addr, TRANSPORT_TCP);
  EXPECT_EQ(sa.family, AF_INET);
  EXPECT_EQ(sa.socktype, SOCK_STREAM);
  EXPECT_EQ(sa.protocol, IPPROTO_TCP);
  EXPECT_EQ(sa.addrlen, sizeof(sockaddr_in));
  sockaddr_in sin;
  std::memcpy(&sin, sa.addr, sizeof(sin));
  EXPECT_EQ(ntohs(sin.sin_port), 8080);
  sockaddr_from_addrinfo(&sa, e.get()->addr, TRANSPORT_UDP);
  EXPECT_EQ(sa.socktype, SOCK_DGRAM);
  EXPECT_EQ(sa.protocol, IPPROTO_UDP);
  sockaddr_from_addrinfo(&sa, e.get()->addr, TRANSPORT_UNIX);
  EXPECT_EQ(sa.socktype, SOCK_STREAM);
  EXPECT_EQ(sa.protocol, 0);
}

// ---- UDP ----

TEST_F(SocketFilterTest, UdpIsConnectedAtOnceAndSendsDatagrams) {
  int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  ::getsockname(server, reinterpret_cast<sockaddr *>(&sin), &len);
  ConnFilter *cf = push_tcp("127.0.0.1", ntohs(sin.sin_port), TRANSPORT_UDP);
  EXPECT_STREQ(cf->type->name, "UDP");
  bool done = false;
  ASSERT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);
  EXPECT_TRUE(done);
  plat_socket_t s = filter_get_socket(cf, x());
  ASSERT_GE(s, 0);
  // Datagrams go with sendto; the filter's own send needs a connected socket.
  ASSERT_EQ(::sendto(s, "dg", 2, 0, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 2);
  char buf[8];
  EXPECT_EQ(::recv(server, buf, sizeof(buf), 0), 2);
  ::close(server);
}

// ---- The accept filter ----

TEST_F(SocketFilterTest, AcceptFilterSwapsInTheAcceptedSocket) {
  Listener l;
  int listen_fd = ::dup(l.fd());
  count_close_callbacks();
  EXPECT_EQ(conn_accept_socket(x(), c(), 1, &listen_fd), VORNE_FAILED_INIT);  // no such filter
  ASSERT_EQ(conn_add_listen_socket(x(), c(), 1, &listen_fd), VORNE_OK);
  ConnFilter *cf = c()->filters[1];
  ASSERT_NE(cf, nullptr);
  EXPECT_STREQ(cf->type->name, "TCP-ACCEPT");
  EXPECT_TRUE(cf->connected);
  EXPECT_EQ(c()->sockets[1], listen_fd);
  bool done = false;
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);
  EXPECT_TRUE(done);

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(l.port()));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  int accepted = ::accept(l.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(conn_accept_socket(x(), c(), 1, &accepted), VORNE_OK);
  EXPECT_EQ(closed_by_callback_, 1);  // the listening socket
  EXPECT_EQ(c()->sockets[1], accepted);
  EXPECT_EQ(filter_get_socket(cf, x()), accepted);
  auto *sc = static_cast<SocketFilterCtx *>(cf->context);
  EXPECT_STREQ(sc->remote_ip, "127.0.0.1");
  EXPECT_TRUE(sc->flags & SOCKET_FLAG_ACCEPTED);

  // An accepted socket is closed without the callback.
  filter_close(cf, x());
  EXPECT_EQ(closed_by_callback_, 1);
  EXPECT_EQ(c()->sockets[1], PLAT_BAD_SOCKET);
  ::close(client);
}

}  // namespace
