// conncache_test.cpp: cache keys, ids, the size limit and its eviction,
// idle extraction, walking, close-all, time left and close marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/clock.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/share.h"
#include "engine/transfer.h"
#include "fakes.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

namespace {

// A connection as set-up would leave it, without filters.
Connection *make_conn(const char *host, int port) {
  auto *c = static_cast<Connection *>(mem_calloc(1, sizeof(Connection)));
  c->id = -1;
  c->sockets[0] = c->sockets[1] = PLAT_BAD_SOCKET;
  c->port = c->remote_port = port;
  c->handler = &fake::kFakeHandler;
  c->host.rawalloc = mem_strdup(host);
  c->host.name = c->host.rawalloc;
  c->host.dispname = c->host.rawalloc;
  c->last_used = time_now();
  list_init(&c->transfers, nullptr);
  return c;
}

std::string key_of(const Connection *c) {
  char key[kConnCacheKeyMax];
  conncache_key(c, key, sizeof(key));
  return key;
}

TEST(ConnCacheKey, LowerCasedPortAndHostOrTheProxy) {
  Connection *a = make_conn("WWW.Example.COM", 80);
  EXPECT_EQ(key_of(a), "80/www.example.com");
  Connection *b = make_conn("other.test", 443);
  for (Connection *c : {a, b}) {
    c->flags |= CONN_FLAG_HTTP_PROXY;
    c->http_proxy.host.rawalloc = mem_strdup("Proxy.Local");
    c->http_proxy.host.name = c->http_proxy.host.rawalloc;
    c->port = 3128;
  }
  EXPECT_EQ(key_of(a), "3128/proxy.local");
  EXPECT_EQ(key_of(b), "3128/proxy.local");
  b->flags |= CONN_FLAG_TUNNEL_PROXY;  // a tunnel is keyed by its destination
  EXPECT_EQ(key_of(b), "443/other.test");
  b->flags &= ~(CONN_FLAG_TUNNEL_PROXY | CONN_FLAG_HTTP_PROXY);
  b->flags |= CONN_FLAG_CONN_TO_HOST;
  b->connect_to_host.rawalloc = mem_strdup("Elsewhere.Test");
  b->connect_to_host.name = b->connect_to_host.rawalloc;
  EXPECT_EQ(key_of(b), "443/elsewhere.test");
  conn_free(nullptr, a);
  conn_free(nullptr, b);
}

// A multi with `transfers` added handles and a way to put connections in.
class CacheTest : public testing::Test {
 protected:
  void SetUp() override {
    multi_ = vorn_multi_init();
    for (int i = 0; i < 2; ++i) {
      TransferHandle *h = vorn_easy_init();
      vorn_easy_setopt(h, VORNOPT_URL, "fake://h.test/");
      ASSERT_EQ(vorn_multi_add_handle(multi_, h), VORNM_OK);
      handles_.push_back(h);
    }
  }
  void TearDown() override {
    vorn_multi_cleanup(multi_);
    for (TransferHandle *h : handles_) {
      vorn_easy_cleanup(h);
    }
  }
  TransferHandle *x() { return handles_[0]; }
  Connection *add(const char *host, int port, int64_t idle_ms) {
    Connection *c = make_conn(host, port);
    c->last_used = time_now();
    c->last_used.seconds -= idle_ms / 1000;
    transfer_attach_connection(x(), c);
    EXPECT_EQ(conncache_add(x()), VORNE_OK);
    transfer_detach_connection(x());
    conns_.push_back(c);
    return c;
  }
  size_t count() { return multi_->conn_cache.num_connections; }

  MultiHandle *multi_ = nullptr;
  std::vector<TransferHandle *> handles_;
  std::vector<Connection *> conns_;
};

TEST_F(CacheTest, IdsGrowByOneAcrossBundlesAndMixedCaseSharesABundle) {
  Connection *a = add("a.test", 80, 0);
  Connection *b = add("b.test", 80, 0);
  Connection *c = add("A.TEST", 80, 0);
  EXPECT_EQ(a->id, 0);
  EXPECT_EQ(b->id, 1);
  EXPECT_EQ(c->id, 2);
  EXPECT_EQ(a->bundle, c->bundle);
  EXPECT_NE(a->bundle, b->bundle);
  EXPECT_EQ(a->bundle->num_connections, 2u);
  EXPECT_EQ(count(), 3u);
  conncache_remove(x(), a, true);
  EXPECT_EQ(a->bundle, nullptr);
  EXPECT_EQ(count(), 2u);
  conn_free(x(), a);
}

TEST_F(CacheTest, WithoutASizeLimitFourConnectionsPerTransferStay) {
  for (int i = 0; i < 9; ++i) {
    add("h.test", 1000 + i, (9 - i) * 1000);  // the first is idle longest
  }
  EXPECT_TRUE(conncache_enforce_limit(x(), conns_[8]));
  EXPECT_EQ(count(), 8u);  // 4 x 2 transfers
  // The one idle longest is the one that went.
  bool still_there = false;
  conncache_foreach(x(), &multi_->conn_cache, &still_there,
                    [](TransferHandle *, Connection *c, void *data) {
                      if (c->remote_port == 1000) {
                        *static_cast<bool *>(data) = true;
                      }
                      return 0;
                    });
  EXPECT_FALSE(still_there);
}

TEST_F(CacheTest, AnExplicitSizeLimitWinsAndMayCloseTheHandedBackConnection) {
  fake::Scope scope;
  vorn_multi_setopt(multi_, VORNMOPT_MAX_CACHED_CONNECTIONS, 1L);
  Connection *a = add("h.test", 1, 0);
  add("h.test", 2, 5000);
  EXPECT_TRUE(conncache_enforce_limit(x(), a));  // the other one was idle longer
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(fake::handler().disconnects, 1);
  // With every other connection busy, the one handed back is the one to go.
  Connection *busy = add("h.test", 3, 0);
  transfer_attach_connection(handles_[1], busy);
  EXPECT_FALSE(conncache_enforce_limit(x(), a));
  EXPECT_EQ(count(), 1u);
  transfer_detach_connection(handles_[1]);
}

TEST_F(CacheTest, OldestIdleSkipsBusyClosingAndConnectOnlyConnections) {
  Connection *busy = add("h.test", 1, 90000);
  Connection *closing = add("h.test", 2, 80000);
  Connection *only = add("h.test", 3, 70000);
  Connection *idle_a = add("h.test", 4, 10000);
  add("h.test", 5, 10000);  // ties: the first met wins
  transfer_attach_connection(handles_[1], busy);
  closing->flags |= CONN_FLAG_CLOSE;
  only->connect_only = 1;
  Connection *got = conncache_extract_oldest_idle(x());
  EXPECT_EQ(got, idle_a);
  EXPECT_EQ(got->bundle, nullptr);
  conn_free(x(), got);
  transfer_detach_connection(handles_[1]);
}

TEST_F(CacheTest, WalkMayRemoveTheCurrentConnectionAndStopsAtOne) {
  for (int i = 0; i < 4; ++i) {
    add(i % 2 ? "odd.test" : "even.test", 10 + i, 0);
  }
  int visited = conncache_foreach(x(), &multi_->conn_cache, nullptr,
                                  [](TransferHandle *xfer, Connection *c, void *) {
                                    conncache_remove(xfer, c, false);
                                    conn_free(xfer, c);
                                    return 0;
                                  });
  EXPECT_EQ(visited, 0);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(conncache_first(&multi_->conn_cache), nullptr);
  add("a.test", 1, 0);
  add("a.test", 2, 0);
  int calls = 0;
  EXPECT_EQ(conncache_foreach(x(), &multi_->conn_cache, &calls,
                              [](TransferHandle *, Connection *, void *data) {
                                ++*static_cast<int *>(data);
                                return 1;
                              }),
            1);
  EXPECT_EQ(calls, 1);
}

TEST_F(CacheTest, CloseAllDisconnectsEveryConnection) {
  fake::Scope scope;
  add("a.test", 1, 0);
  add("b.test", 2, 0);
  conncache_close_all(&multi_->conn_cache);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(fake::handler().disconnects, 2);
  EXPECT_EQ(multi_->conn_cache.closure_handle, nullptr);
}

// The closing handle comes with the first connection, carrying what the
// transfer added last told the cache.
TEST(ConnCacheCloser, MadeWithTheFirstConnectionWithTheLastAddedSettings) {
  fake::Scope scope;
  MultiHandle *m = vorn_multi_init();
  TransferHandle *a = vorn_easy_init();
  TransferHandle *b = vorn_easy_init();
  vorn_easy_setopt(b, VORNOPT_MAXTIME, 4321L);
  vorn_easy_setopt(b, VORNOPT_NOSIGNAL, 1L);
  ASSERT_EQ(vorn_multi_add_handle(m, a), VORNM_OK);
  ASSERT_EQ(vorn_multi_add_handle(m, b), VORNM_OK);
  EXPECT_EQ(m->conn_cache.closure_handle, nullptr);
  Connection *c = make_conn("a.test", 1);
  transfer_attach_connection(a, c);
  ASSERT_EQ(conncache_add(a), VORNE_OK);
  transfer_detach_connection(a);
  TransferHandle *closer = m->conn_cache.closure_handle;
  ASSERT_NE(closer, nullptr);
  EXPECT_EQ(closer->set.timeout_ms, 4321);
  EXPECT_TRUE(closer->set.no_signal);
  vorn_multi_remove_handle(m, a);
  vorn_multi_remove_handle(m, b);
  vorn_multi_cleanup(m);
  EXPECT_EQ(fake::handler().disconnects, 1);
  vorn_easy_cleanup(a);
  vorn_easy_cleanup(b);
}

// Eviction from a shared cache: the hand-back is entered with the
// connection lock held and releases it; the victim is closed outside the
// lock, through the closing handle of the transfer's own multi, never the
// shared cache's one that every thread would use.
struct ConnLockDepth {
  int depth = 0;
  int most = 0;
  int at_close = -1;
  TransferHandle *closed_by = nullptr;
};
ConnLockDepth *g_conn_lock_depth = nullptr;

TEST(ConnCacheShared, EvictionClosesOutsideTheLockThroughTheMultisOwnCloser) {
  ConnLockDepth locks;
  g_conn_lock_depth = &locks;
  ProtocolHandler recording = fake::kFakeHandler;
  recording.disconnect = [](TransferHandle *x, Connection *, bool) {
    g_conn_lock_depth->at_close = g_conn_lock_depth->depth;
    g_conn_lock_depth->closed_by = x;
    return VORNE_OK;
  };
  fake::Scope scope(&recording);
  ShareHandle *s = vorn_share_init();
  vorn_share_setopt(s, VORNSHOPT_SHARE, VORN_LOCK_DATA_CONNECT);
  vorn_share_setopt(s, VORNSHOPT_LOCK_CALLBACK,
                    +[](TransferHandle *, VornLockData kind, VornLockAccess, void *user) {
                      auto *d = static_cast<ConnLockDepth *>(user);
                      if (kind == VORN_LOCK_DATA_CONNECT && ++d->depth > d->most) {
                        d->most = d->depth;
                      }
                    });
  vorn_share_setopt(s, VORNSHOPT_UNLOCK_CALLBACK,
                    +[](TransferHandle *, VornLockData kind, void *user) {
                      if (kind == VORN_LOCK_DATA_CONNECT) {
                        static_cast<ConnLockDepth *>(user)->depth--;
                      }
                    });
  vorn_share_setopt(s, VORNSHOPT_USER_DATA, &locks);
  MultiHandle *m = vorn_multi_init();
  vorn_multi_setopt(m, VORNMOPT_MAX_CACHED_CONNECTIONS, 1L);
  TransferHandle *x = vorn_easy_init();
  vorn_easy_setopt(x, VORNOPT_SHARE, s);
  vorn_easy_setopt(x, VORNOPT_URL, "fake://h.test/");
  ASSERT_EQ(vorn_multi_add_handle(m, x), VORNM_OK);
  ASSERT_EQ(x->conn_cache, s->conn_cache);
  Connection *old = make_conn("h.test", 1);
  Connection *handed = make_conn("h.test", 2);
  old->last_used.seconds -= 5;
  for (Connection *c : {old, handed}) {
    c->handler = &recording;
    transfer_attach_connection(x, c);
    ASSERT_EQ(conncache_add(x), VORNE_OK);
    transfer_detach_connection(x);
  }
  locks.most = 0;
  share_lock_kind(x, VORN_LOCK_DATA_CONNECT, VORN_LOCK_ACCESS_SINGLE);
  EXPECT_TRUE(conncache_enforce_limit(x, handed));
  EXPECT_EQ(locks.most, 1);  // never taken again while held
  EXPECT_EQ(locks.depth, 0);
  EXPECT_EQ(locks.at_close, 0);
  ASSERT_NE(locks.closed_by, nullptr);
  EXPECT_EQ(locks.closed_by, m->conn_cache.closure_handle);
  EXPECT_EQ(s->conn_cache->num_connections, 1u);
  vorn_multi_remove_handle(m, x);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(x);
  EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
  g_conn_lock_depth = nullptr;
}

// ---- Time left ----

struct TimeLeftCase {
  const char *name;
  long total_ms;
  long connect_ms;
  int64_t since_operation_ms;
  int64_t since_single_ms;
  bool connecting;
  int64_t want;
};

class TimeLeftTest : public testing::TestWithParam<TimeLeftCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, TimeLeftTest,
    testing::Values(TimeLeftCase{"no_limit", 0, 0, 5000, 5000, false, 0},
                    TimeLeftCase{"default_connect_1ms_left", 0, 0, 299999, 299999, true, 1},
                    // Exactly used up is reported as -1, never as "no limit".
                    TimeLeftCase{"default_connect_used_up", 0, 0, 300000, 300000, true, -1},
                    TimeLeftCase{"total_only", 1000, 0, 400, 400, false, 600},
                    TimeLeftCase{"connect_smaller", 10000, 200, 150, 50, true, 150},
                    TimeLeftCase{"total_smaller", 1000, 5000, 900, 100, true, 100},
                    TimeLeftCase{"over_total", 1000, 0, 1500, 1500, false, -500}),
    [](const testing::TestParamInfo<TimeLeftCase> &i) { return std::string(i.param.name); });

TEST_P(TimeLeftTest, Computes) {
  const TimeLeftCase &c = GetParam();
  TransferHandle *h = vorn_easy_init();
  h->set.timeout_ms = c.total_ms;
  h->set.connecttimeout_ms = c.connect_ms;
  TimeValue now{1000000, 0};
  h->progress.operation_start = TimeValue{now.seconds - c.since_operation_ms / 1000,
                                          static_cast<int32_t>(-(c.since_operation_ms % 1000) * 1000)};
  h->progress.single_start = TimeValue{now.seconds - c.since_single_ms / 1000,
                                       static_cast<int32_t>(-(c.since_single_ms % 1000) * 1000)};
  EXPECT_EQ(transfer_time_left(h, &now, c.connecting), c.want);
  vorn_easy_cleanup(h);
}

// ---- Close marks ----

TEST(ConnMarkClose, ModesSetAndClearTheMark) {
  Connection *c = make_conn("m.test", 1);
  conn_mark_close(c, CONN_CLOSE);
  EXPECT_TRUE(c->flags & CONN_FLAG_CLOSE);
  conn_mark_close(c, CONN_KEEP);
  EXPECT_FALSE(c->flags & CONN_FLAG_CLOSE);
  conn_mark_close(c, CONN_CLOSE_UNLESS_MULTIPLEX);  // not multiplexed: marked
  EXPECT_TRUE(c->flags & CONN_FLAG_CLOSE);
  conn_free(nullptr, c);
}

TEST(SockaddrText, Ipv4OnlyBecomesText) {
  struct sockaddr_in in {};
  in.sin_family = AF_INET;
  in.sin_port = htons(8080);
  in.sin_addr.s_addr = htonl(0x7f000001);
  char text[46];
  int port = -1;
  ASSERT_TRUE(sockaddr_to_text(reinterpret_cast<sockaddr *>(&in), sizeof(in), text, &port));
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(port, 8080);
  struct sockaddr_in6 in6 {};
  in6.sin6_family = AF_INET6;
  EXPECT_FALSE(sockaddr_to_text(reinterpret_cast<sockaddr *>(&in6), sizeof(in6), text, &port));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(port, 0);
}

}  // namespace
