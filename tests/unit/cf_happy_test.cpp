// cf_happy_test.cpp: the address race over real loopback listeners, refused
// ports and listeners that never answer; the per-address time-outs and
// timers under the clock's test hook; the failure messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "net/cf_happy.h"
#include "net/cf_socket.h"
#include "util/clock.h"
#include "net_fixture.h"

namespace {

using netfix::Entry;
using netfix::Listener;

// A head that connects whatever is below it and passes the rest down.
const FilterType kHead = netfix::stub_type("HEAD", 0);

ConnFilter *new_head() {
  auto *stub = new netfix::Stub;
  stub->close_below = true;
  return netfix::stub_filter(&kHead, stub);
}

class HappyTest : public netfix::NetTest {
 protected:
  // HEAD -> HAPPY-EYEBALLS racing `addrs` on `port`, in chain `index`.
  ConnFilter *race(const std::vector<std::string> &addrs, int port, int index = 0) {
    entry_ = std::make_unique<Entry>(addrs, port);
    c()->port = c()->remote_port = port;
    ConnFilter *head = new_head();
    EXPECT_NE(head, nullptr);
    conn_filters_push(x(), c(), index, head);
    EXPECT_EQ(happy_eyeballs_insert_after(head, x(), tcp_filter_create, TRANSPORT_TCP,
                                          entry_->get()),
              VORNE_OK);
    return head;
  }
  static HappyEyeballsCtx *he(ConnFilter *head) {
    return static_cast<HappyEyeballsCtx *>(head->next->context);
  }
  // The connect time-out, counted from now.
  void set_connect_timeout(long ms) {
    ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_CONNECTTIMEOUT, ms), VORNE_OK);
    x()->progress.single_start = x()->progress.operation_start = time_now();
  }
  std::unique_ptr<Entry> entry_;
};

std::string failed_prefix(const std::string &host, int port) {
  return "Failed to connect to " + host + " port " + std::to_string(port) + " after ";
}

TEST_F(HappyTest, FallsBackToTheOneAddressThatListens) {
  Listener l;
  ConnFilter *head = race({"127.0.0.2", "127.0.0.3", "127.0.0.1"}, l.port());
  bool done = false;
  ASSERT_EQ(connect_until_done(head, &done), VORNE_OK) << error();
  ASSERT_TRUE(done);
  EXPECT_EQ(shape(head), "HEAD,HAPPY-EYEBALLS,TCP");
  EXPECT_EQ(he(head)->state, HAPPY_STATE_DONE);
  EXPECT_EQ(he(head)->attempts[0], nullptr);
  EXPECT_EQ(x()->info.numconnects, 1);
  // The socket filter below heard that it is connected.
  EXPECT_STREQ(c()->primary_ip, "127.0.0.1");
  EXPECT_EQ(c()->sockets[0], filter_get_socket(head->next->next, x()));
  EXPECT_GE(l.accept_one(), 0);
  // Once connected it only passes calls through.
  EXPECT_EQ(filter_get_socket(head, x()), c()->sockets[0]);
  bool again = false;
  EXPECT_EQ(filter_connect(head->next, x(), false, &again), VORNE_OK);
  EXPECT_TRUE(again);
}

TEST_F(HappyTest, EveryAddressRefusedFailsWithTheLastErrorAndMessage) {
  int port = netfix::refused_port();
  ConnFilter *head = race({"127.0.0.2", "127.0.0.1"}, port);
  bool done = false;
  EXPECT_EQ(connect_until_done(head, &done), VORNE_COULDNT_CONNECT);
  EXPECT_FALSE(done);
  EXPECT_EQ(x()->info.os_errno, ECONNREFUSED);
  std::regex want(failed_prefix("example.test", port) + "[0-9]+ ms: " +
                  vorn_easy_strerror(VORNE_COULDNT_CONNECT));
  EXPECT_TRUE(std::regex_match(error(), want)) << error();
  EXPECT_EQ(x()->info.numconnects, 0);
}

TEST_F(HappyTest, AnAddressFailingAtOnceIsFollowedInTheSameCall) {
  Listener l;
  ConnFilter *head = race({"255.255.255.255", "127.0.0.1"}, l.port());
  bool done = false;
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  ConnectAttempt *a = he(head)->attempts[0];
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->current, entry_->get()->addr->next);
  EXPECT_NE(a->sub, nullptr);
  EXPECT_FALSE(a->flags & ATTEMPT_DONE);
  EXPECT_STREQ(a->name, "ipv4");
  EXPECT_EQ(connect_until_done(head, &done), VORNE_OK);
  EXPECT_TRUE(done);
}

TEST_F(HappyTest, AnIpv4EntryMakesOneAttemptWithoutTheSecondFamilyTimer) {
  Listener l;
  ConnFilter *head = race({"127.0.0.1"}, l.port());
  bool done = false;
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  if (!done) {
    EXPECT_NE(he(head)->attempts[0], nullptr);
    EXPECT_EQ(he(head)->attempts[1], nullptr);
  }
  EXPECT_FALSE(netfix::timer_pending(x(), TIMER_HAPPY_EYEBALLS));
  // A single address gets no timer of its own either: it has all the time.
  EXPECT_FALSE(netfix::timer_pending(x(), TIMER_FIRST_FAMILY_ATTEMPT));
}

// Three silent addresses and 10 s: 5 s for the first, half of what remains
// for the second, everything left for the last; then the time is up.
TEST_F(HappyTest, TimeIsSplitBetweenAddressesOfAFamily) {
  Listener silent(true, 0);
  silent.fill_backlog();
  set_connect_timeout(10000);
  ConnFilter *head = race({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, silent.port());
  bool done = false;
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  ASSERT_FALSE(done) << "the backlog did not fill";
  ConnectAttempt *a = he(head)->attempts[0];
  const AddrInfo *first = entry_->get()->addr;
  EXPECT_EQ(a->current, first);
  EXPECT_EQ(a->timeout_ms, 5000);
  int64_t left = netfix::timer_left_ms(x(), TIMER_FIRST_FAMILY_ATTEMPT);
  EXPECT_GE(left, 4900);
  EXPECT_LE(left, 5000);

  plat_clock_advance_ms(5000);
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  EXPECT_EQ(a->current, first->next);
  EXPECT_GE(a->timeout_ms, 2400);  // half of what is left, give or take real time
  EXPECT_LE(a->timeout_ms, 2500);
  EXPECT_EQ(x()->info.os_errno, ETIMEDOUT);
  EXPECT_TRUE(netfix::timer_pending(x(), TIMER_RUN_NOW));
  left = netfix::timer_left_ms(x(), TIMER_FIRST_FAMILY_ATTEMPT);
  EXPECT_GE(left, 2400);
  EXPECT_LE(left, 2500);

  plat_clock_advance_ms(2500);
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  EXPECT_EQ(a->current, first->next->next);
  EXPECT_GE(a->timeout_ms, 2300);  // all that is left
  EXPECT_LE(a->timeout_ms, 2500);

  plat_clock_advance_ms(2500);
  EXPECT_EQ(filter_connect(head, x(), false, &done), VORNE_OPERATION_TIMEDOUT);
  std::regex want(failed_prefix("example.test", silent.port()) + "[0-9]+ ms: " +
                  vorn_easy_strerror(VORNE_OPERATION_TIMEDOUT));
  EXPECT_TRUE(std::regex_match(error(), want)) << error();
}

struct SplitCase {
  long connect_timeout;
  int64_t first_timeout;
};
const SplitCase kSplitCases[] = {
    {600, 600},  // 600 ms or less is not split
    {1000, 500},
};
class SplitTest : public HappyTest, public testing::WithParamInterface<SplitCase> {};
INSTANTIATE_TEST_SUITE_P(Table, SplitTest, testing::ValuesIn(kSplitCases));

TEST_P(SplitTest, FirstAddressTimeout) {
  Listener silent(true, 0);
  silent.fill_backlog();
  set_connect_timeout(GetParam().connect_timeout);
  ConnFilter *head = race({"127.0.0.1", "127.0.0.2"}, silent.port());
  bool done = false;
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  ASSERT_FALSE(done);
  // Some real time passes between the start and the split.
  EXPECT_LE(he(head)->attempts[0]->timeout_ms, GetParam().first_timeout);
  EXPECT_GE(he(head)->attempts[0]->timeout_ms, GetParam().first_timeout - 20);
}

TEST_F(HappyTest, TimeRunningOutWhileAnAddressIsUnderWay) {
  Listener silent(true, 0);
  silent.fill_backlog();
  set_connect_timeout(10000);
  ConnFilter *head = race({"127.0.0.1", "127.0.0.2"}, silent.port());
  bool done = false;
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  ASSERT_FALSE(done);
  // Past the first address's share and past the whole limit: the second
  // address is started, and then there is no time left for it.
  plat_clock_advance_ms(10001);
  EXPECT_EQ(filter_connect(head, x(), false, &done), VORNE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(std::regex_match(error(), std::regex("Connection timeout after 100[0-9][0-9] ms")))
      << error();
}

TEST_F(HappyTest, NoTimeLeftBeforeTheFirstAttempt) {
  set_connect_timeout(1000);
  ConnFilter *head = race({"127.0.0.1"}, 9);
  plat_clock_advance_ms(1000);
  bool done = false;
  EXPECT_EQ(filter_connect(head, x(), false, &done), VORNE_OPERATION_TIMEDOUT);
  EXPECT_EQ(error(), "Connection time-out");
}

TEST_F(HappyTest, NoAddressOfTheWantedFamily) {
  c()->ip_version = VORN_IPRESOLVE_V6;
  ConnFilter *head = race({"127.0.0.1"}, 9);
  bool done = false;
  EXPECT_EQ(filter_connect(head, x(), false, &done), VORNE_COULDNT_CONNECT);
}

struct NameCase {
  uint32_t flags;
  const char *want;
};
const NameCase kNameCases[] = {
    {0, "example.test"},
    {CONN_FLAG_CONN_TO_HOST, "connect-to.test"},
    {CONN_FLAG_HTTP_PROXY | CONN_FLAG_CONN_TO_HOST, "http-proxy.test"},
    {CONN_FLAG_SOCKS_PROXY | CONN_FLAG_HTTP_PROXY, "socks-proxy.test"},
};
class FailureNameTest : public HappyTest, public testing::WithParamInterface<NameCase> {};
INSTANTIATE_TEST_SUITE_P(Table, FailureNameTest, testing::ValuesIn(kNameCases),
                         case_name::Field<&NameCase::want>{});

TEST_P(FailureNameTest, NamesTheFirstHopInTheWay) {
  std::string socks = "socks-proxy.test", http = "http-proxy.test", to = "connect-to.test";
  c()->socks_proxy.host.name = socks.data();
  c()->http_proxy.host.name = http.data();
  c()->connect_to_host.name = to.data();
  c()->flags = GetParam().flags;
  ConnFilter *head = race({"255.255.255.255"}, 9);
  bool done = false;
  EXPECT_EQ(filter_connect(head, x(), false, &done), VORNE_COULDNT_CONNECT);
  EXPECT_EQ(error().rfind(failed_prefix(GetParam().want, 9), 0), 0u) << error();
  c()->socks_proxy.host.name = c()->http_proxy.host.name = c()->connect_to_host.name = nullptr;
}

TEST_F(HappyTest, QueriesAndPollSetWhileRacingThenPassThrough) {
  Listener silent(true, 0);
  silent.fill_backlog();
  ConnFilter *head = race({"127.0.0.1"}, silent.port());
  bool done = false;
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  ASSERT_FALSE(done);
  ConnFilter *cf = head->next;
  int ms = 0;
  EXPECT_EQ(filter_query(cf, x(), FILTER_QUERY_REPLY_MS, &ms, nullptr), VORNE_OK);
  EXPECT_EQ(ms, -1);
  TimeValue t{1, 1};
  EXPECT_EQ(filter_query(cf, x(), FILTER_QUERY_CONNECT_TIME, nullptr, &t), VORNE_OK);
  EXPECT_EQ(t.seconds, 0);
  EXPECT_FALSE(filter_data_pending(cf, x()));
  int sock = 0;
  EXPECT_EQ(filter_query(cf, x(), FILTER_QUERY_SOCKET, &sock, nullptr), VORNE_UNKNOWN_OPTION);
  PollSet ps;
  pollset_init(&ps);
  filter_chain_adjust_pollset(head, x(), &ps);
  ASSERT_EQ(ps.count, 1u);
  EXPECT_EQ(ps.actions[0], POLLSET_OUT);
  EXPECT_EQ(ps.sockets[0], filter_get_socket(he(head)->attempts[0]->sub, x()));
}

TEST_F(HappyTest, CloseStartsOverWithNothingBelow) {
  Listener l;
  ConnFilter *head = race({"127.0.0.1"}, l.port());
  bool done = false;
  ASSERT_EQ(connect_until_done(head, &done), VORNE_OK);
  ASSERT_TRUE(done);
  filter_close(head, x());
  EXPECT_EQ(shape(head), "HEAD,HAPPY-EYEBALLS");
  EXPECT_EQ(he(head)->state, HAPPY_STATE_INIT);
  EXPECT_FALSE(head->next->connected);
  ASSERT_EQ(connect_until_done(head, &done), VORNE_OK);
  EXPECT_TRUE(done);
  EXPECT_EQ(shape(head), "HEAD,HAPPY-EYEBALLS,TCP");
  EXPECT_EQ(x()->info.numconnects, 2);
}

TEST_F(HappyTest, TheSecondaryConnectionTriesOneAddressOnly) {
  Listener l;
  ConnFilter *head = race({"127.0.0.2", "127.0.0.1"}, l.port(), 1);
  bool done = false;
  EXPECT_EQ(connect_until_done(head, &done), VORNE_COULDNT_CONNECT);
  EXPECT_FALSE(l.has_pending());
}

// A socket filter stand-in whose outcome the test decides per address.
VornCode g_outcome[2] = {VORNE_AGAIN, VORNE_AGAIN};  // by "family 0 or not"
const FilterType kFakeSocket = netfix::stub_type("FAKE", FILTER_FLAG_IP_CONNECT);

VornCode fake_create(ConnFilter **out, TransferHandle *, Connection *, const AddrInfo *ai,
                     uint8_t) {
  auto *stub = new netfix::Stub;
  stub->outcome = &g_outcome[ai->family == 0 ? 1 : 0];
  stub->tag = ai;
  *out = netfix::stub_filter(&kFakeSocket, stub);
  return *out ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

// An entry whose second node is of another family gets a second attempt:
// it starts after the delay, or as soon as the first attempt is done.
class SecondFamilyTest : public HappyTest {
 protected:
  ConnFilter *race_two() {
    entry_ = std::make_unique<Entry>(std::vector<std::string>{"127.0.0.1", "127.0.0.2"}, 80);
    entry_->get()->addr->next->family = 0;
    ConnFilter *head = new_head();
    EXPECT_NE(head, nullptr);
    conn_filters_push(x(), c(), 0, head);
    EXPECT_EQ(happy_eyeballs_insert_after(head, x(), fake_create, TRANSPORT_TCP, entry_->get()),
              VORNE_OK);
    g_outcome[0] = g_outcome[1] = VORNE_AGAIN;
    return head;
  }
};

TEST_F(SecondFamilyTest, StartsAfterTheDelayAndMayWin) {
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_HAPPYEYEBALLSTIMEOUTMS, 300L), VORNE_OK);
  ConnFilter *head = race_two();
  bool done = false;
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  ConnectAttempt *second = he(head)->attempts[1];
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->name, "ip");
  EXPECT_EQ(second->after, he(head)->attempts[0]);
  EXPECT_FALSE(second->flags & ATTEMPT_STARTED);
  int64_t left = netfix::timer_left_ms(x(), TIMER_HAPPY_EYEBALLS);
  EXPECT_GE(left, 290);
  EXPECT_LE(left, 300);

  plat_clock_advance_ms(250);
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  EXPECT_FALSE(second->flags & ATTEMPT_STARTED);
  plat_clock_advance_ms(50);
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  EXPECT_TRUE(second->flags & ATTEMPT_STARTED);

  g_outcome[1] = VORNE_OK;
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  EXPECT_TRUE(done);
  EXPECT_EQ(shape(head), "HEAD,HAPPY-EYEBALLS,FAKE");
  EXPECT_EQ(netfix::stub_of(head->next->next)->tag, entry_->get()->addr->next);
  EXPECT_EQ(he(head)->attempts[0], nullptr);
  EXPECT_EQ(he(head)->attempts[1], nullptr);
}

TEST_F(SecondFamilyTest, StartsAtOnceWhenTheFirstIsDone) {
  ConnFilter *head = race_two();
  g_outcome[0] = VORNE_COULDNT_CONNECT;
  bool done = false;
  ASSERT_EQ(filter_connect(head, x(), false, &done), VORNE_OK);
  ASSERT_NE(he(head)->attempts[1], nullptr);
  EXPECT_TRUE(he(head)->attempts[0]->flags & ATTEMPT_DONE);
  EXPECT_TRUE(he(head)->attempts[1]->flags & ATTEMPT_STARTED);
  // Both fail: the result is the first started attempt's.
  g_outcome[1] = VORNE_SEND_ERROR;
  EXPECT_EQ(filter_connect(head, x(), false, &done), VORNE_COULDNT_CONNECT);
}

TEST_F(HappyTest, OutOfMemoryLeavesNothing) {
  Listener l;
  Entry e({"127.0.0.1"}, l.port());
  alloc_test::sweep([&] {
    ConnFilter *head = new_head();
    VornCode rc = head ? VORNE_OK : VORNE_OUT_OF_MEMORY;
    if (rc == VORNE_OK) {
      conn_filters_push(x(), c(), 0, head);
      rc = happy_eyeballs_insert_after(head, x(), tcp_filter_create, TRANSPORT_TCP, e.get());
    }
    if (rc == VORNE_OK) {
      bool done = false;
      rc = connect_until_done(head, &done);
      EXPECT_TRUE(rc != VORNE_OK || done);
    }
    conn_filters_destroy(x(), c(), 0);
    error_report_rearm(x());
    return static_cast<int>(rc);
  });
}

}  // namespace
