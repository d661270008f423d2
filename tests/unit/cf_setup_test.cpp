// cf_setup_test.cpp: the chain shapes the SETUP filter builds for plain,
// proxied and TLS connections. Stub stages stand in for sockets, proxies
// and TLS; each stage goes in only when the one before it has connected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "case_name.h"
#include "net/cf_setup.h"
#include "engine/protocol.h"
#include "net_fixture.h"
#include "tls/tls.h"
#include "net/proxy_filters.h"
#include "web/cf_http_proxy.h"
#include "web/cf_https_connect.h"

namespace {

using netfix::Entry;

// How many connect calls each stub type needs; 1 connects at once.
struct StubPlan {
  int steps = 1;
  VornCode insert_result = VORNE_OK;
  std::vector<std::string> inserted;  // in the order the stages went in
};
StubPlan g_plan;

const FilterType kStubTcp = netfix::stub_type("TCP", FILTER_FLAG_IP_CONNECT);
const FilterType kStubSocks = netfix::stub_type("SOCKS-PROXYY", FILTER_FLAG_IP_CONNECT);
const FilterType kStubTlsProxy = netfix::stub_type("SSL-PROXY", FILTER_FLAG_TLS);
const FilterType kStubHttpProxy = netfix::stub_type("HTTP-PROXY", FILTER_FLAG_IP_CONNECT);
const FilterType kStubHaproxy = netfix::stub_type("HAPROXY", 0);
const FilterType kStubTls = netfix::stub_type("SSL", FILTER_FLAG_TLS);

// NULL when the filter record cannot be allocated.
ConnFilter *stub_new(const FilterType *type) {
  auto *stub = new netfix::Stub;
  stub->connect_steps = g_plan.steps;
  return netfix::stub_filter(type, stub);
}

VornCode stub_insert(ConnFilter *at, const FilterType *type) {
  if (g_plan.insert_result != VORNE_OK) {
    return g_plan.insert_result;
  }
  ConnFilter *cf = stub_new(type);
  if (!cf) {
    return VORNE_OUT_OF_MEMORY;
  }
  g_plan.inserted.push_back(type->name);
  filter_insert_after(at, cf);
  return VORNE_OK;
}

VornCode stub_tcp_create(ConnFilter **out, TransferHandle *, Connection *, const AddrInfo *,
                         uint8_t) {
  *out = stub_new(&kStubTcp);
  return *out ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}
TransportCreateFunction stub_transports(uint8_t transport) {
  return transport == TRANSPORT_TCP ? stub_tcp_create : nullptr;
}

const SetupStages kStubStages = {
    .transport_create = stub_transports,
    .socks = [](ConnFilter *at, TransferHandle *) { return stub_insert(at, &kStubSocks); },
    .tls_proxy = [](ConnFilter *at, TransferHandle *) { return stub_insert(at, &kStubTlsProxy); },
    .http_proxy = [](ConnFilter *at, TransferHandle *) {
      return stub_insert(at, &kStubHttpProxy);
    },
    .haproxy = [](ConnFilter *at, TransferHandle *) { return stub_insert(at, &kStubHaproxy); },
    .tls = [](ConnFilter *at, TransferHandle *) { return stub_insert(at, &kStubTls); },
    .chain_head = nullptr,
};

const ProtocolHandler kPlainScheme = {
    .scheme = "HTTP", .default_port = 80, .protocol = VORNPROTO_HTTP, .family = VORNPROTO_HTTP};
const ProtocolHandler kTlsScheme = {.scheme = "HTTPS",
                                    .chain_head = https_connect_setup,
                                    .default_port = 443,
                                    .protocol = VORNPROTO_HTTPS,
                                    .family = VORNPROTO_HTTP,
                                    .flags = PROTO_FLAG_TLS};

class SetupTest : public netfix::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    g_plan = StubPlan{};
    setup_set_test_stages(&kStubStages);
    c()->handler = &kPlainScheme;
  }
  void TearDown() override {
    setup_set_test_stages(nullptr);
    NetTest::TearDown();
  }
  ConnFilter *head() { return c()->filters[0]; }
  VornCode setup_and_connect(int tls_mode, bool *done) {
    EXPECT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), tls_mode), VORNE_OK);
    return connect_until_done(head(), done, 200);
  }
  Entry entry_{{"127.0.0.1"}, 80};
};

struct ShapeCase {
  const char *what;
  const ProtocolHandler *handler;
  int tls_mode;
  uint32_t conn_flags;
  unsigned proxytype;
  bool haproxy;
  const char *shape;
};

const ShapeCase kShapes[] = {
    {"plain", &kPlainScheme, SETUP_TLS_BY_SCHEME, 0, 0, false, "SETUP,HAPPY-EYEBALLS,TCP"},
    {"tls scheme", &kTlsScheme, SETUP_TLS_BY_SCHEME, 0, 0, false,
     "SETUP,SSL,HAPPY-EYEBALLS,TCP"},
    {"any other mode is by scheme", &kTlsScheme, 7, 0, 0, false, "SETUP,SSL,HAPPY-EYEBALLS,TCP"},
    {"tls scheme, tls off", &kTlsScheme, SETUP_TLS_NONE, 0, 0, false, "SETUP,HAPPY-EYEBALLS,TCP"},
    {"protected data connection", &kPlainScheme, SETUP_TLS_ALWAYS, 0, 0, false,
     "SETUP,SSL,HAPPY-EYEBALLS,TCP"},
    {"socks", &kPlainScheme, SETUP_TLS_BY_SCHEME, CONN_FLAG_SOCKS_PROXY, 0, false,
     "SETUP,SOCKS-PROXYY,HAPPY-EYEBALLS,TCP"},
    {"http proxy, no tunnel", &kPlainScheme, SETUP_TLS_BY_SCHEME, CONN_FLAG_HTTP_PROXY,
     VORNPROXY_HTTP, false, "SETUP,HAPPY-EYEBALLS,TCP"},
    {"http proxy tunnel", &kPlainScheme, SETUP_TLS_BY_SCHEME,
     CONN_FLAG_HTTP_PROXY | CONN_FLAG_TUNNEL_PROXY, VORNPROXY_HTTP, false,
     "SETUP,HTTP-PROXY,HAPPY-EYEBALLS,TCP"},
    {"https proxy, no tunnel", &kPlainScheme, SETUP_TLS_BY_SCHEME, CONN_FLAG_HTTP_PROXY,
     VORNPROXY_HTTPS, false, "SETUP,SSL-PROXY,HAPPY-EYEBALLS,TCP"},
    {"https proxy 2", &kPlainScheme, SETUP_TLS_BY_SCHEME, CONN_FLAG_HTTP_PROXY,
     VORNPROXY_HTTPS2, false, "SETUP,SSL-PROXY,HAPPY-EYEBALLS,TCP"},
    {"https through an https proxy tunnel", &kTlsScheme, SETUP_TLS_BY_SCHEME,
     CONN_FLAG_HTTP_PROXY | CONN_FLAG_TUNNEL_PROXY, VORNPROXY_HTTPS, false,
     "SETUP,SSL,HTTP-PROXY,SSL-PROXY,HAPPY-EYEBALLS,TCP"},
    // Without a tunnel the proxy's TLS is the connection's TLS.
    {"https through an https proxy", &kTlsScheme, SETUP_TLS_BY_SCHEME, CONN_FLAG_HTTP_PROXY,
     VORNPROXY_HTTPS, false, "SETUP,SSL-PROXY,HAPPY-EYEBALLS,TCP"},
    {"haproxy", &kPlainScheme, SETUP_TLS_BY_SCHEME, 0, 0, true,
     "SETUP,HAPROXY,HAPPY-EYEBALLS,TCP"},
    {"everything", &kTlsScheme, SETUP_TLS_BY_SCHEME,
     CONN_FLAG_SOCKS_PROXY | CONN_FLAG_HTTP_PROXY | CONN_FLAG_TUNNEL_PROXY, VORNPROXY_HTTP, true,
     "SETUP,SSL,HAPROXY,HTTP-PROXY,SOCKS-PROXYY,HAPPY-EYEBALLS,TCP"},
};

void PrintTo(const ShapeCase &sc, std::ostream *os) { *os << sc.what; }

class ShapeTest : public SetupTest, public testing::WithParamInterface<ShapeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ShapeTest, testing::ValuesIn(kShapes),
                         case_name::Printed{});

TEST_P(ShapeTest, Builds) {
  const ShapeCase &sc = GetParam();
  c()->handler = sc.handler;
  c()->flags = sc.conn_flags;
  c()->http_proxy.proxytype = static_cast<unsigned char>(sc.proxytype);
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_HAPROXYPROTOCOL, sc.haproxy ? 1L : 0L), VORNE_OK);
  bool done = false;
  ASSERT_EQ(setup_and_connect(sc.tls_mode, &done), VORNE_OK) << sc.what << ": " << error();
  EXPECT_TRUE(done) << sc.what;
  EXPECT_EQ(shape(head()), sc.shape) << sc.what;
  EXPECT_EQ(static_cast<SetupFilterCtx *>(head()->context)->state, SETUP_STATE_DONE);
  EXPECT_TRUE(conn_filters_is_connected(c(), 0));
}

// Every stage needs three calls: the next stage goes in only after the one
// before it has connected.
TEST_F(SetupTest, EachStageWaitsForTheOneBelow) {
  g_plan.steps = 3;
  c()->handler = &kTlsScheme;
  c()->flags = CONN_FLAG_SOCKS_PROXY;
  ASSERT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_BY_SCHEME), VORNE_OK);
  EXPECT_EQ(shape(head()), "SETUP");
  std::vector<std::string> seen;
  bool done = false;
  for (int i = 0; i < 20 && !done; ++i) {
    ASSERT_EQ(filter_connect(head(), x(), false, &done), VORNE_OK);
    if (seen.empty() || seen.back() != shape(head())) {
      seen.push_back(shape(head()));
    }
  }
  ASSERT_TRUE(done);
  const std::vector<std::string> want = {
      // Racing: the socket filter is the attempt's own until it wins, and
      // then SOCKS goes in within the same call.
      "SETUP,HAPPY-EYEBALLS",
      "SETUP,SOCKS-PROXYY,HAPPY-EYEBALLS,TCP",
      "SETUP,SSL,SOCKS-PROXYY,HAPPY-EYEBALLS,TCP",
  };
  EXPECT_EQ(seen, want);
}

TEST_F(SetupTest, HaproxyOverTlsIsRefused) {
  c()->flags = CONN_FLAG_HTTP_PROXY;
  c()->http_proxy.proxytype = VORNPROXY_HTTPS;
  ASSERT_EQ(vorn_easy_setopt(x(), VORNOPT_HAPROXYPROTOCOL, 1L), VORNE_OK);
  bool done = false;
  EXPECT_EQ(setup_and_connect(SETUP_TLS_BY_SCHEME, &done), VORNE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(error(), "haproxy protocol not support with SSL encryption in place (QUIC?)");
  EXPECT_EQ(shape(head()), "SETUP,SSL-PROXY,HAPPY-EYEBALLS,TCP");
}

TEST_F(SetupTest, AFailingInsertIsReturnedAtOnce) {
  c()->flags = CONN_FLAG_SOCKS_PROXY;
  g_plan.insert_result = VORNE_NOT_BUILT_IN;
  bool done = false;
  EXPECT_EQ(setup_and_connect(SETUP_TLS_BY_SCHEME, &done), VORNE_NOT_BUILT_IN);
  EXPECT_FALSE(done);
  EXPECT_EQ(shape(head()), "SETUP,HAPPY-EYEBALLS,TCP");
}

TEST_F(SetupTest, UnknownTransportIsUnsupported) {
  c()->transport = TRANSPORT_UNIX;
  bool done = false;
  EXPECT_EQ(setup_and_connect(SETUP_TLS_BY_SCHEME, &done), VORNE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(shape(head()), "SETUP");
}

TEST_F(SetupTest, CloseDropsEverythingBelowAndAReconnectBuildsItAgain) {
  c()->handler = &kTlsScheme;
  bool done = false;
  ASSERT_EQ(setup_and_connect(SETUP_TLS_BY_SCHEME, &done), VORNE_OK);
  filter_close(head(), x());
  EXPECT_EQ(shape(head()), "SETUP");
  EXPECT_FALSE(head()->connected);
  EXPECT_EQ(static_cast<SetupFilterCtx *>(head()->context)->state, SETUP_STATE_INIT);
  ASSERT_EQ(connect_until_done(head(), &done, 200), VORNE_OK);
  EXPECT_TRUE(done);
  EXPECT_EQ(shape(head()), "SETUP,SSL,HAPPY-EYEBALLS,TCP");
}

TEST_F(SetupTest, AnExistingChainIsLeftAlone) {
  ASSERT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_NONE), VORNE_OK);
  ConnFilter *first = head();
  ASSERT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_NONE), VORNE_OK);
  EXPECT_EQ(head(), first);
  EXPECT_EQ(first->next, nullptr);
  auto *ctx = static_cast<SetupFilterCtx *>(first->context);
  EXPECT_EQ(ctx->remote, entry_.get());
  EXPECT_EQ(ctx->transport, TRANSPORT_TCP);
  EXPECT_EQ(ctx->tls_mode, SETUP_TLS_NONE);
  // The secondary chain is its own.
  ASSERT_EQ(conn_setup_filters(x(), c(), 1, entry_.get(), SETUP_TLS_ALWAYS), VORNE_OK);
  EXPECT_NE(c()->filters[1], nullptr);
  EXPECT_EQ(c()->filters[1]->sockindex, 1);
}

int g_https_calls = 0;
VornCode g_https_answer = VORNE_OK;
bool g_https_fills = false;

VornCode https_hook(TransferHandle *, Connection *conn, int sockindex, DnsEntry *remote) {
  ++g_https_calls;
  if (g_https_answer == VORNE_OK && g_https_fills) {
    ConnFilter *cf = nullptr;
    EXPECT_EQ(setup_filter_create(&cf, remote, TRANSPORT_TCP, SETUP_TLS_ALWAYS), VORNE_OK);
    conn_filters_push(nullptr, conn, sockindex, cf);
  }
  return g_https_answer;
}

TEST_F(SetupTest, HttpsAsksTheHttpsConnectSetupFirst) {
  SetupStages stages = kStubStages;
  stages.chain_head = https_hook;
  setup_set_test_stages(&stages);
  g_https_calls = 0;
  g_https_answer = VORNE_OK;
  g_https_fills = false;

  // Plain HTTP does not ask.
  ASSERT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_BY_SCHEME), VORNE_OK);
  EXPECT_EQ(g_https_calls, 0);
  conn_filters_destroy(x(), c(), 0);

  c()->handler = &kTlsScheme;
  ASSERT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_BY_SCHEME), VORNE_OK);
  EXPECT_EQ(g_https_calls, 1);
  EXPECT_EQ(static_cast<SetupFilterCtx *>(head()->context)->tls_mode, SETUP_TLS_BY_SCHEME);
  conn_filters_destroy(x(), c(), 0);

  g_https_fills = true;  // its own chain stays
  ASSERT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_BY_SCHEME), VORNE_OK);
  EXPECT_EQ(static_cast<SetupFilterCtx *>(head()->context)->tls_mode, SETUP_TLS_ALWAYS);
  EXPECT_EQ(head()->next, nullptr);
  conn_filters_destroy(x(), c(), 0);

  g_https_answer = VORNE_NOT_BUILT_IN;
  EXPECT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_BY_SCHEME),
            VORNE_NOT_BUILT_IN);
  EXPECT_EQ(head(), nullptr);
}

TEST_F(SetupTest, InsertAfterPutsTheFilterBelow) {
  ConnFilter *top = stub_new(&kStubTls);
  conn_filters_push(x(), c(), 0, top);
  ASSERT_EQ(setup_filter_insert_after(top, entry_.get(), TRANSPORT_TCP, SETUP_TLS_NONE),
            VORNE_OK);
  EXPECT_EQ(shape(head()), "SSL,SETUP");
  EXPECT_EQ(top->next->conn, c());
  bool done = false;
  ASSERT_EQ(connect_until_done(head(), &done, 200), VORNE_OK);
  EXPECT_EQ(shape(head()), "SSL,SETUP,HAPPY-EYEBALLS,TCP");
}

TEST_F(SetupTest, OutOfMemoryLeavesNothing) {
  c()->handler = &kTlsScheme;
  alloc_test::sweep([&] {
    VornCode rc = conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_BY_SCHEME);
    if (rc == VORNE_OK) {
      bool done = false;
      rc = connect_until_done(head(), &done, 200);
    }
    conn_filters_destroy(x(), c(), 0);
    error_report_rearm(x());
    return static_cast<int>(rc);
  });
}

// The real stages put in their own filter types, right below `at`.
TEST_F(SetupTest, RealStagesInsertTheirFilters) {
  setup_set_test_stages(nullptr);
  ConnFilter *top = stub_new(&kStubTls);
  conn_filters_push(x(), c(), 0, top);
  ASSERT_EQ(socks_filter_insert_after(top, x()), VORNE_OK);
  ASSERT_EQ(http_proxy_filter_insert_after(top, x()), VORNE_OK);
  ASSERT_EQ(haproxy_filter_insert_after(top, x()), VORNE_OK);
  EXPECT_EQ(shape(head()), "SSL,HAPROXY,HTTP-PROXY,SOCKS-PROXYY");
  conn_filters_destroy(x(), c(), 0);
}

// HTTPS gets the HTTPS-connect filter only when it wants ALPN; an HTTP/3-only
// wish is refused with nothing made.
TEST_F(SetupTest, HttpsConnectSetupFollowsAlpnAndVersion) {
  setup_set_test_stages(nullptr);
  c()->handler = &kTlsScheme;
  EXPECT_EQ(https_connect_setup(x(), c(), 0, entry_.get()), VORNE_OK);
  EXPECT_EQ(head(), nullptr);
  c()->flags |= CONN_FLAG_ALPN_WANTED;
  ASSERT_EQ(https_connect_setup(x(), c(), 0, entry_.get()), VORNE_OK);
  EXPECT_EQ(shape(head()), "HTTPS-CONNECT");
  conn_filters_destroy(x(), c(), 0);
  x()->set.httpwant = VORN_HTTP_VERSION_3ONLY;
  EXPECT_EQ(https_connect_setup(x(), c(), 0, entry_.get()), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(head(), nullptr);
}

// The HTTPS-connect filter's one attempt is a SETUP chain of its own; the
// pass on which that chain connects installs it and reports connected.
TEST_F(SetupTest, HttpsConnectInstallsItsAttempt) {
  c()->handler = &kTlsScheme;
  c()->flags |= CONN_FLAG_ALPN_WANTED;
  vorn_easy_setopt(x(), VORNOPT_HAPPYEYEBALLSTIMEOUTMS, 201L);
  g_plan.steps = 3;
  ASSERT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_BY_SCHEME), VORNE_OK);
  ASSERT_EQ(shape(head()), "HTTPS-CONNECT");
  auto *ctx = static_cast<HttpsConnectContext *>(head()->context);
  EXPECT_EQ(ctx->soft_wait_ms, 100);
  EXPECT_EQ(ctx->hard_wait_ms, 201);
  EXPECT_FALSE(ctx->h3.enabled);
  EXPECT_TRUE(ctx->h21.enabled);
  bool done = false;
  for (int i = 0; i < 100 && !done; ++i) {
    ASSERT_EQ(filter_connect(head(), x(), false, &done), VORNE_OK);
    EXPECT_EQ(head()->next != nullptr, done);  // installed exactly when connected
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(shape(head()), "HTTPS-CONNECT,SETUP,SSL,HAPPY-EYEBALLS,TCP");
  EXPECT_STREQ(ctx->h21.name, "h21");
  EXPECT_EQ(ctx->h21.chain, nullptr);  // the chain is the filter's now
  EXPECT_EQ(static_cast<SetupFilterCtx *>(head()->next->context)->tls_mode, SETUP_TLS_ALWAYS);
}

// A failed attempt keeps its result until the filter is closed.
TEST_F(SetupTest, HttpsConnectKeepsTheFailure) {
  SetupStages stages = kStubStages;
  stages.transport_create = [](uint8_t) -> TransportCreateFunction { return nullptr; };
  setup_set_test_stages(&stages);
  c()->handler = &kTlsScheme;
  c()->flags |= CONN_FLAG_ALPN_WANTED;
  ASSERT_EQ(conn_setup_filters(x(), c(), 0, entry_.get(), SETUP_TLS_BY_SCHEME), VORNE_OK);
  bool done = false;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(filter_connect(head(), x(), false, &done), VORNE_UNSUPPORTED_PROTOCOL);
    EXPECT_FALSE(done);
  }
  auto *ctx = static_cast<HttpsConnectContext *>(head()->context);
  EXPECT_EQ(ctx->state, HTTPS_CONNECT_ST_FAILURE);
  filter_close(head(), x());
  EXPECT_EQ(ctx->state, HTTPS_CONNECT_ST_INIT);
  EXPECT_EQ(head()->next, nullptr);
}

}  // namespace
