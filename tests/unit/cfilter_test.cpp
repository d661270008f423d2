// cfilter_test.cpp: filter chains with stub filter types: pass-through
// defaults, the connect driver, events, queries, chain shape and poll sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "net/cfilter.h"
#include "net/conn_io.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "engine/cwriter.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "net_fixture.h"

namespace {

using netfix::Stub;
using netfix::stub_of;

const FilterType kPass = netfix::stub_type("PASS", 0);
const FilterType kBusy = netfix::busy_type("BUSY", 0);
const FilterType kTls = netfix::busy_type("TLS", FILTER_FLAG_TLS);
const FilterType kIp = netfix::busy_type("IP", FILTER_FLAG_IP_CONNECT);
const FilterType kMux = netfix::busy_type("MUX", FILTER_FLAG_MULTIPLEX);
const FilterType kBottom = netfix::bottom_type("BOTTOM");

class FilterTest : public testing::Test {
 protected:
  void SetUp() override {
    xfer_ = std::make_unique<TransferHandle>();
    conn_ = std::make_unique<Connection>();
    x()->magic = TRANSFER_HANDLE_MAGIC;
    x()->set.errorbuffer = errbuf_;
    x()->req.maxdownload = -1;
    conn_->sockets[0] = conn_->sockets[1] = -1;
    conn_->port = 8080;
    conn_->remote_port = 80;
    host_ = "example.com";
    conn_->host.name = host_.data();
    conn_->host.dispname = host_.data();
    x()->conn = conn_.get();
  }
  void TearDown() override {
    conn_filters_destroy(x(), conn_.get(), 0);
    conn_filters_destroy(x(), conn_.get(), 1);
  }
  TransferHandle *x() { return xfer_.get(); }
  Connection *c() { return conn_.get(); }

  // A filter of the type, not yet linked.
  ConnFilter *make(const FilterType *type, const std::string &name) {
    Stub *s = new Stub;
    s->name = name;
    s->log = &log_;
    ConnFilter *cf = netfix::stub_filter(type, s);
    EXPECT_NE(cf, nullptr);
    return cf;
  }
  // Builds chain `index` from the head down; returns the filters in that order.
  std::vector<ConnFilter *> chain(int index, std::vector<std::pair<const FilterType *, std::string>> layout) {
    std::vector<ConnFilter *> out(layout.size());
    for (size_t i = layout.size(); i-- > 0;) {
      out[i] = make(layout[i].first, layout[i].second);
      conn_filters_push(x(), c(), index, out[i]);
    }
    return out;
  }
  std::vector<std::string> names(int index) {
    std::vector<std::string> n;
    for (ConnFilter *cf = c()->filters[index]; cf; cf = cf->next) {
      n.push_back(stub_of(cf)->name);
    }
    return n;
  }

  std::unique_ptr<TransferHandle> xfer_;
  std::unique_ptr<Connection> conn_;
  std::string host_;
  std::vector<std::string> log_;
  char errbuf_[256] = {};
};

TEST_F(FilterTest, DefaultsPassThroughToAFilterThatAnswersTryAgainBetweenBytes) {
  auto f = chain(0, {{&kPass, "a"}, {&kPass, "b"}, {&kBottom, "sock"}});
  for (ConnFilter *cf : f) {
    cf->connected = true;
  }
  stub_of(f[2])->bytes.replies = {"hello"};
  c()->recv_fn[0] = conn_filters_recv;
  c()->send_fn[0] = conn_filters_send;
  EXPECT_TRUE(conn_data_pending(x(), 0));

  std::string got;
  int agains = 0;
  for (int guard = 0; guard < 100 && got.size() < 5; ++guard) {
    char buf[16];
    ssize_t n = 0;
    VornCode rc = transfer_recv_raw(x(), -1, buf, sizeof buf, &n);
    if (rc == VORNE_AGAIN) {
      ++agains;
      continue;
    }
    ASSERT_EQ(rc, VORNE_OK);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(agains, 5);
  EXPECT_FALSE(conn_data_pending(x(), 0));

  std::string_view out = "request";
  size_t off = 0;
  for (int guard = 0; guard < 100 && off < out.size(); ++guard) {
    ssize_t n = 0;
    ASSERT_EQ(transfer_send_raw(x(), 0, out.data() + off, out.size() - off, &n), VORNE_OK);
    off += static_cast<size_t>(n);  // try-again is 0 bytes sent
  }
  EXPECT_EQ(stub_of(f[2])->bytes.out(), "request");

  // The lowest default answers for the connection and the port.
  const char *host = nullptr, *disp = nullptr;
  int port = 0;
  conn_get_host(x(), 0, &host, &disp, &port);
  EXPECT_STREQ(host, "example.com");
  EXPECT_EQ(port, 8080);
  bool pending = true;
  EXPECT_TRUE(conn_is_alive(x(), c(), &pending));
  conn_mark_close(c(), CONN_CLOSE);
  EXPECT_FALSE(conn_is_alive(x(), c(), &pending));
}

TEST_F(FilterTest, LowestDefaultsAnswerFailure) {
  auto f = chain(0, {{&kPass, "only"}});
  f[0]->connected = true;
  VornCode err = VORNE_OK;
  char buf[4];
  EXPECT_EQ(filter_send(f[0], x(), "x", 1, &err), -1);
  EXPECT_EQ(err, VORNE_SEND_ERROR);
  EXPECT_EQ(filter_recv(f[0], x(), buf, 4, &err), -1);
  EXPECT_EQ(err, VORNE_RECV_ERROR);
  bool pending = false;
  EXPECT_FALSE(filter_default_is_alive(f[0], x(), &pending));
  EXPECT_FALSE(filter_data_pending(f[0], x()));
  EXPECT_EQ(filter_query(f[0], x(), FILTER_QUERY_SOCKET, nullptr, nullptr), VORNE_UNKNOWN_OPTION);
  EXPECT_EQ(conn_keep_alive(x(), c(), 0), VORNE_OK);
  // Missing filters are tolerated.
  EXPECT_EQ(filter_send(nullptr, x(), "x", 1, &err), -1);
  EXPECT_EQ(err, VORNE_SEND_ERROR);
  EXPECT_EQ(filter_get_socket(nullptr, x()), -1);
  bool done = true;
  EXPECT_EQ(filter_connect(nullptr, x(), false, &done), VORNE_FAILED_INIT);
  EXPECT_FALSE(done);
}

TEST_F(FilterTest, NothingConnectedCannotSendOrReceive) {
  chain(0, {{&kPass, "a"}, {&kBottom, "sock"}});
  VornCode err = VORNE_OK;
  EXPECT_EQ(conn_filters_send(x(), 0, "x", 1, &err), -1);
  EXPECT_EQ(err, VORNE_FAILED_INIT);
  EXPECT_STREQ(errbuf_, "send: no filter connected");
  char buf[4];
  EXPECT_EQ(conn_filters_recv(x(), 1, buf, 4, &err), -1);  // an empty chain too
  EXPECT_EQ(err, VORNE_FAILED_INIT);
}

TEST_F(FilterTest, ConnectDriverRunsUntilDoneThenAnnouncesIt) {
  auto f = chain(0, {{&kBusy, "top"}, {&kBottom, "sock"}});
  chain(1, {{&kBusy, "data"}});
  stub_of(f[0])->connect_steps = 2;
  stub_of(f[0])->connect_time = TimeValue{10, 0};
  x()->progress.single_start = TimeValue{9, 500000};

  bool done = false;
  ASSERT_EQ(conn_connect(x(), 1, false, &done), VORNE_OK);
  EXPECT_TRUE(done);
  // The data connection does not record chain 0's connect time.
  EXPECT_EQ(x()->progress.t_connect, 0);
  log_.clear();
  ASSERT_EQ(conn_connect(x(), 0, false, &done), VORNE_OK);
  EXPECT_FALSE(done);
  EXPECT_FALSE(conn_filters_is_connected(c(), 0));
  ASSERT_EQ(conn_connect(x(), 0, false, &done), VORNE_OK);
  EXPECT_TRUE(done);
  EXPECT_TRUE(conn_filters_is_connected(c(), 0));
  // Connected: both chains hear of it, the times are recorded.
  EXPECT_EQ(log_, (std::vector<std::string>{"connect sock", "connect top", "connect top",
                                            "top event 256/0", "sock event 256/0",
                                            "data event 256/0"}));
  EXPECT_EQ(x()->progress.t_connect, 500000);
  EXPECT_NE(c()->keepalive.seconds, 0);
  log_.clear();
  ASSERT_EQ(conn_connect(x(), 0, false, &done), VORNE_OK);  // already connected
  EXPECT_TRUE(done);
  EXPECT_TRUE(log_.empty());

  conn_filters_close(x(), 0);
  EXPECT_EQ(log_, (std::vector<std::string>{"close top"}));
  EXPECT_FALSE(conn_filters_is_connected(c(), 0));
}

TEST_F(FilterTest, ConnectOfAnEmptyChainFails) {
  bool done = true;
  EXPECT_EQ(conn_connect(x(), 0, false, &done), VORNE_FAILED_INIT);
  EXPECT_FALSE(done);
  x()->conn = nullptr;
  EXPECT_EQ(conn_connect(x(), 0, false, &done), VORNE_FAILED_INIT);
}

TEST_F(FilterTest, SetupEventStopsAtTheFirstFailure) {
  auto f = chain(0, {{&kBusy, "a"}, {&kPass, "quiet"}, {&kBusy, "b"}, {&kBusy, "c"}});
  chain(1, {{&kBusy, "d"}});
  stub_of(f[2])->control_answer = VORNE_COULDNT_CONNECT;
  EXPECT_EQ(conn_event_setup(x()), VORNE_COULDNT_CONNECT);
  // The default-control filter hears nothing, c and chain 1 are not reached.
  EXPECT_EQ(log_, (std::vector<std::string>{"a event 4/0", "b event 4/0"}));
}

TEST_F(FilterTest, DoneEventReachesEveryFilterOfBothChains) {
  auto f = chain(0, {{&kBusy, "a"}, {&kBusy, "b"}});
  chain(1, {{&kBusy, "d"}});
  stub_of(f[0])->control_answer = VORNE_SEND_ERROR;
  conn_event_done(x(), true);
  EXPECT_EQ(log_, (std::vector<std::string>{"a event 7/1", "b event 7/1", "d event 7/1"}));
  log_.clear();
  EXPECT_EQ(conn_event_recv_pause(x(), true), VORNE_SEND_ERROR);  // results count
  EXPECT_EQ(log_, (std::vector<std::string>{"a event 6/1"}));
}

TEST_F(FilterTest, ReleasingTheSocketTellsTheChainAndForgetsIt) {
  chain(0, {{&kBusy, "a"}});
  c()->sockets[0] = 12;
  conn_release_socket(x(), 0);
  EXPECT_EQ(log_, (std::vector<std::string>{"a event 257/0"}));
  EXPECT_EQ(c()->sockets[0], -1);
}

struct ConcurrentCase {
  int answer;
  VornCode query;
  int want;
};
class MaxConcurrentTest : public FilterTest, public testing::WithParamInterface<ConcurrentCase> {};
INSTANTIATE_TEST_SUITE_P(Table, MaxConcurrentTest,
                         testing::Values(ConcurrentCase{0, VORNE_OK, 1},  // below 1
                                         ConcurrentCase{-3, VORNE_OK, 1},
                                         ConcurrentCase{5, VORNE_OK, 5},
                                         ConcurrentCase{5, VORNE_UNKNOWN_OPTION, 1}));
TEST_P(MaxConcurrentTest, Answers) {
  auto f = chain(0, {{&kBusy, "a"}});
  stub_of(f[0])->max_concurrent = GetParam().answer;
  stub_of(f[0])->query_answer = GetParam().query;
  EXPECT_EQ(conn_max_concurrent(x(), c(), 0), GetParam().want);
  EXPECT_EQ(conn_max_concurrent(x(), c(), 1), 1);  // empty chain
}

TEST_F(FilterTest, SocketComesFromTheFilterWhileConnecting) {
  auto f = chain(0, {{&kBusy, "a"}});
  stub_of(f[0])->sock = 33;
  c()->sockets[0] = 44;
  EXPECT_EQ(conn_get_socket(x(), 0), 33);
  f[0]->connected = true;
  EXPECT_EQ(conn_get_socket(x(), 0), 44);
  x()->conn = nullptr;
  EXPECT_EQ(conn_get_socket(x(), 0), -1);
}

// Walking down a chain: which kind of filter comes first decides.
struct KindCase {
  std::vector<const FilterType *> types;
  int connected_from;  // index of the first connected filter, -1 none
  bool ip_connected, tls, multiplexed;
};
class ChainKindTest : public FilterTest, public testing::WithParamInterface<KindCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, ChainKindTest,
    testing::Values(KindCase{{&kTls, &kIp}, -1, false, true, false},
                    KindCase{{&kTls, &kIp}, 1, true, true, false},
                    KindCase{{&kPass, &kIp, &kTls}, 2, false, false, false},  // TLS to a proxy
                    KindCase{{&kMux, &kTls, &kIp}, 0, true, true, true},
                    KindCase{{&kTls, &kMux, &kIp}, 1, true, true, false},
                    KindCase{{}, -1, false, false, false}));
TEST_P(ChainKindTest, Answers) {
  const KindCase &k = GetParam();
  std::vector<std::pair<const FilterType *, std::string>> layout;
  for (const FilterType *t : k.types) {
    layout.emplace_back(t, t->name);
  }
  auto f = chain(0, layout);
  for (int i = k.connected_from; i >= 0 && i < static_cast<int>(f.size()); ++i) {
    f[static_cast<size_t>(i)]->connected = true;
  }
  EXPECT_EQ(conn_filters_is_ip_connected(c(), 0), k.ip_connected);
  EXPECT_EQ(conn_is_tls(c(), 0), k.tls);
  EXPECT_EQ(conn_is_multiplexed(c(), 0), k.multiplexed);
  EXPECT_FALSE(conn_is_tls(nullptr, 0));
}

TEST_F(FilterTest, InsertAfterSplicesASubChain) {
  auto f = chain(0, {{&kBusy, "a"}, {&kBusy, "d"}});
  ConnFilter *b = make(&kBusy, "b");
  ConnFilter *cc = make(&kBusy, "c");
  b->next = cc;
  filter_insert_after(f[0], b);
  EXPECT_EQ(names(0), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(cc->conn, c());
  EXPECT_EQ(cc->sockindex, 0);
}

TEST_F(FilterTest, DiscardDestroysOnlyWhatItFindsUnlessAlways) {
  auto f = chain(0, {{&kBusy, "a"}, {&kBusy, "b"}, {&kBusy, "c"}});
  long before = alloc_test::live_blocks();
  EXPECT_TRUE(filter_chain_discard(f[0], f[1], x(), false));
  EXPECT_EQ(names(0), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(alloc_test::live_blocks(), before - 1);
  ConnFilter *stray = make(&kBusy, "stray");
  log_.clear();
  EXPECT_FALSE(filter_chain_discard(f[0], stray, x(), false));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(names(0), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(filter_chain_discard(f[0], f[0], x(), false));  // start itself is not "after"
  EXPECT_FALSE(filter_chain_discard(f[0], stray, x(), true));
  EXPECT_EQ(log_, (std::vector<std::string>{"destroy stray"}));
}

TEST_F(FilterTest, DestroyGoesHeadFirstAndEmptiesTheHead) {
  chain(0, {{&kBusy, "a"}, {&kBusy, "b"}});
  long before = alloc_test::live_blocks();
  conn_filters_destroy(x(), c(), 0);
  EXPECT_EQ(c()->filters[0], nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"destroy a", "destroy b"}));
  EXPECT_EQ(alloc_test::live_blocks(), before - 2);
  conn_filters_destroy(x(), c(), 0);  // empty is fine
}

TEST_F(FilterTest, CreateFailureLeavesNothing) {
  alloc_test::arm(1);
  ConnFilter *cf = reinterpret_cast<ConnFilter *>(1);
  EXPECT_EQ(filter_create(&cf, &kBusy, nullptr), VORNE_OUT_OF_MEMORY);
  alloc_test::arm(0);
  EXPECT_EQ(cf, nullptr);
}

// ---- Poll sets ----

std::vector<std::pair<int, int>> entries(const PollSet &ps) {
  std::vector<std::pair<int, int>> e;
  for (unsigned i = 0; i < ps.count; ++i) {
    e.emplace_back(ps.sockets[i], ps.actions[i]);
  }
  return e;
}

TEST(PollSet, HoldsFiveAndDropsTheSixth) {
  PollSet ps;
  pollset_init(&ps);
  for (int s = 10; s < 16; ++s) {
    pollset_change(&ps, s, POLLSET_IN, 0);
  }
  EXPECT_EQ(ps.count, 5u);
  EXPECT_EQ(ps.sockets[4], 14);
  pollset_change(&ps, -1, POLLSET_IN, 0);  // ignored
  pollset_change(&ps, 12, POLLSET_OUT, 0);  // known sockets still change
  EXPECT_EQ(ps.actions[2], POLLSET_IN | POLLSET_OUT);
}

TEST(PollSet, RemovingTheWishesOfTheMiddleSocketKeepsTheOrder) {
  PollSet ps;
  pollset_init(&ps);
  pollset_change(&ps, 3, POLLSET_IN, 0);
  pollset_change(&ps, 4, POLLSET_OUT, 0);
  pollset_change(&ps, 5, POLLSET_IN, 0);
  pollset_change(&ps, 4, 0, POLLSET_OUT);
  EXPECT_EQ(entries(ps), (std::vector<std::pair<int, int>>{{3, POLLSET_IN}, {5, POLLSET_IN}}));
  EXPECT_EQ(ps.sockets[2], -1);
  pollset_change(&ps, 6, 0, POLLSET_IN);  // nothing wished: not added
  EXPECT_EQ(ps.count, 2u);
  pollset_set(&ps, 3, false, true);  // replaces the wishes
  EXPECT_EQ(entries(ps), (std::vector<std::pair<int, int>>{{3, POLLSET_OUT}, {5, POLLSET_IN}}));
}

struct BitmapCase {
  unsigned bitmap;
  std::vector<plat_socket_t> socks;
  std::vector<std::pair<int, int>> want;
};
class BitmapTest : public testing::TestWithParam<BitmapCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, BitmapTest,
    testing::Values(
        BitmapCase{1u | (1u << 17), {7, 8, -1, -1, -1}, {{7, POLLSET_IN}, {8, POLLSET_OUT}}},
        BitmapCase{1u << 2, {7, 8, 9, -1, -1}, {}},  // the walk ends at slot 0
        BitmapCase{1u | 2u | (1u << 16), {7, -1, 9, -1, -1}, {{7, POLLSET_IN | POLLSET_OUT}}},
        BitmapCase{0x1fu, {1, 2, 3, 4, 5}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}}));
TEST_P(BitmapTest, Adds) {
  PollSet ps;
  pollset_init(&ps);
  pollset_add_bitmap(&ps, GetParam().bitmap, GetParam().socks.data());
  EXPECT_EQ(entries(ps), GetParam().want);
}

unsigned handler_sockets(TransferHandle *, Connection *conn, plat_socket_t *socks) {
  socks[0] = conn->sockets[0];
  return PROTO_POLL_READ(0) | PROTO_POLL_WRITE(0);
}

TEST_F(FilterTest, HandlerSocketsMergeWithTheFilters) {
  auto f = chain(0, {{&kBusy, "a"}, {&kBottom, "sock"}});
  stub_of(f[1])->sock = 20;
  stub_of(f[1])->wish = POLLSET_IN;
  for (ConnFilter *cf : f) {
    cf->connected = true;
  }
  c()->sockets[0] = 20;
  PollSet ps;
  pollset_init(&ps);
  pollset_add_handler_sockets(x(), &ps, handler_sockets);
  pollset_add_handler_sockets(x(), &ps, nullptr);
  conn_adjust_pollset(x(), &ps);
  EXPECT_EQ(entries(ps), (std::vector<std::pair<int, int>>{{20, POLLSET_IN | POLLSET_OUT}}));
}

// Which filters of a chain add their wishes while it connects.
struct PollCase {
  std::vector<bool> connected;  // per filter, head first
  std::vector<int> polling;     // sockets expected, in order
};
class ChainPollTest : public FilterTest, public testing::WithParamInterface<PollCase> {};
INSTANTIATE_TEST_SUITE_P(
    Table, ChainPollTest,
    testing::Values(PollCase{{false, false, false}, {3}},  // only the lowest is connecting
                    PollCase{{false, false, true}, {2, 3}},  // the one above the connected part
                    PollCase{{false, true, true}, {1, 2, 3}},
                    PollCase{{true, true, true}, {1, 2, 3}}));
TEST_P(ChainPollTest, SkipsFiltersAboveTheConnectingOne) {
  auto f = chain(0, {{&kBusy, "1"}, {&kBusy, "2"}, {&kBusy, "3"}});
  for (size_t i = 0; i < f.size(); ++i) {
    stub_of(f[i])->sock = static_cast<int>(i) + 1;
    stub_of(f[i])->wish = POLLSET_IN;
    f[i]->connected = GetParam().connected[i];
  }
  PollSet ps;
  pollset_init(&ps);
  filter_chain_adjust_pollset(c()->filters[0], x(), &ps);
  std::vector<int> got(ps.sockets, ps.sockets + ps.count);
  EXPECT_EQ(got, GetParam().polling);
}

}  // namespace
