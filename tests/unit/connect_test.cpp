// connect_test.cpp: connection set-up from the URL and options, the reuse
// rules, the connection limits, idle ages and name resolution of the
// target, over the fake handler and transport of fakes.h.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "alloc_fail.h"
#include "net/conn_reuse.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/protocol.h"
#include "net/resolve.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "fakes.h"
#include "platform/platform.h"
#include "vorn/vorn.h"
#include "web/http.h"

namespace {

// ---- The fake handler without a data phase, over the fake transport ----

// The fake handler under the scheme "TEST", of the given protocol and flags.
ProtocolHandler test_handler(uint32_t protocol, uint32_t flags) {
  ProtocolHandler h = fake::kFakeHandler;
  h.scheme = "TEST";
  h.protocol = h.family = protocol;
  h.flags = flags;
  h.traits = 0;
  return h;
}

// Any protocol bit the default protocol mask allows.
const ProtocolHandler kTestHandler = test_handler(VORNPROTO_HTTP, 0);
// One that always logs in, like FTP.
const ProtocolHandler kLoginHandler = test_handler(VORNPROTO_FTP, PROTO_FLAG_NEEDS_PASSWORD);
// One that sends credentials with every request, like HTTP.
const ProtocolHandler kPerRequestHandler =
    test_handler(VORNPROTO_HTTP, PROTO_FLAG_CREDS_PER_REQUEST);

class Hooks {
 public:
  explicit Hooks(const ProtocolHandler *h = &kTestHandler) : fakes_(h) {
    fake::handler().no_data = true;
    plat_clock_reset();
  }
  ~Hooks() {
    conn_set_test_resolve_names(false);
    plat_clock_reset();
  }
  Hooks(const Hooks &) = delete;
  Hooks &operator=(const Hooks &) = delete;

 private:
  fake::Scope fakes_;
};

int64_t conn_id(TransferHandle *h) {
  long long id = -2;
  vorn_easy_getinfo(h, VORNINFO_CONN_ID, &id);
  return id;
}

// ---- Reuse rules: a second perform on the same handle ----

struct ReuseCase {
  const char *name;
  const ProtocolHandler *handler;
  const char *first_url;
  std::function<void(TransferHandle *)> first;  // options of the first perform
  const char *second_url;
  std::function<void(TransferHandle *)> second;  // changed before the second
  bool reused;
};

void none(TransferHandle *) {}

const ReuseCase kReuseCases[] = {
    {"same", &kTestHandler, "test://h.test/", none, "test://h.test/other", none, true},
    {"host_case", &kTestHandler, "test://h.test/", none, "test://H.TEST/", none, true},
    {"other_port", &kTestHandler, "test://h.test/", none, "test://h.test:99/", none, false},
    {"default_port_written", &kTestHandler, "test://h.test/", none, "test://h.test:4321/", none,
     true},
    {"other_host", &kTestHandler, "test://h.test/", none, "test://i.test/", none, false},
    {"fresh_connect", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_FRESH_CONNECT, 1L); }, false},
    {"connect_only", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_CONNECT_ONLY, 1L); }, false},
    {"user_differs", &kTestHandler, "test://h.test/", none, "test://u:p@h.test/", none, false},
    {"same_user", &kTestHandler, "test://u:p@h.test/", none, "test://u:p@h.test/", none, true},
    {"option_user_differs", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_USER, "u:p"); }, false},
    {"password_differs", &kTestHandler, "test://u:p@h.test/", none, "test://u:q@h.test/", none,
     false},
    // Protocols that send credentials per request share connections.
    {"per_request_creds", &kPerRequestHandler, "test://u:p@h.test/", none, "test://h.test/",
     none, true},
    {"bearer_differs", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_OAUTH2BEARER, "tok"); }, false},
    {"authzid_differs", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_SASLAUTHZID, "z"); }, false},
    {"ip_version_asked", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_IPRESOLVE, 1L); }, false},
    {"local_port_asked", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_LOCALPORT, 4000L); }, false},
    {"same_local_port", &kTestHandler, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_LOCALPORT, 4000L); }, "test://h.test/",
     none, true},
    {"interface_differs", &kTestHandler, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_INTERFACE, "lo"); }, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_INTERFACE, "eth0"); }, false},
    {"connect_to_added", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) {
       static StringList *l = vorn_strlist_append(nullptr, "::other.test:");
       vorn_easy_setopt(h, VORNOPT_CONNECT_TO, l);
     },
     false},
    {"gss_delegation_differs", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_DELEGATION, 1L); }, false},
    {"socks_proxy_added", &kTestHandler, "test://h.test/", none, "test://h.test/",
     [](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_PROXY, "socks5://p.test:1080"); },
     false},
    {"closed_by_peer", &kTestHandler, "test://h.test/",
     [](TransferHandle *) { fake::handler().keep_connection = false; }, "test://h.test/", none,
     false},
    {"dead", &kTestHandler, "test://h.test/",
     [](TransferHandle *) { fake::transport().alive = false; }, "test://h.test/", none, false},
};

class Reuse : public testing::TestWithParam<ReuseCase> {};
INSTANTIATE_TEST_SUITE_P(Table, Reuse, testing::ValuesIn(kReuseCases),
                         [](const testing::TestParamInfo<ReuseCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_P(Reuse, SecondPerform) {
  const ReuseCase &c = GetParam();
  Hooks hooks(c.handler);
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, c.first_url);
  c.first(h);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  int64_t first = conn_id(h);
  fake::handler().keep_connection = true;
  vorn_easy_setopt(h, VORNOPT_URL, c.second_url);
  c.second(h);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(fake::transport().connections, c.reused ? 1 : 2);
  EXPECT_EQ(conn_id(h) == first, c.reused) << first << " " << conn_id(h);
  vorn_easy_cleanup(h);
  EXPECT_EQ(fake::transport().destroyed, fake::transport().connections);
}

// ---- Idle and age limits, with the clock's hook ----

struct AgeCase {
  long max_idle;  // 0: default
  long max_age;
  int64_t idle_s;
  bool reused;
};
const AgeCase kAgeCases[] = {
    {0, 0, 118, true},  // default idle limit 118 s
    {0, 0, 119, false},
    {10, 0, 10, true},
    {10, 0, 11, false},
    {0, 30, 30, true},  // age limit counts from creation
    {0, 30, 31, false},
};

class IdleAge : public testing::TestWithParam<AgeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, IdleAge, testing::ValuesIn(kAgeCases));

TEST_P(IdleAge, DecidesReuse) {
  const AgeCase &c = GetParam();
  Hooks hooks;
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, "test://h.test/");
  if (c.max_idle) {
    vorn_easy_setopt(h, VORNOPT_CONN_MAX_IDLE, c.max_idle);
  }
  if (c.max_age) {
    vorn_easy_setopt(h, VORNOPT_CONN_MAX_AGE, c.max_age);
  }
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  plat_clock_advance_ms(c.idle_s * 1000 + 500);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(fake::transport().connections, c.reused ? 1 : 2);
  EXPECT_EQ(fake::transport().destroyed, c.reused ? 0 : 1);  // the dead one was taken down
  vorn_easy_cleanup(h);
}

// ---- Limits ----

int run(MultiHandle *m, int passes) {
  int running = 0;
  for (int i = 0; i < passes; ++i) {
    vorn_multi_perform(m, &running);
  }
  return running;
}

TEST(ConnLimits, PerHostLimitParksTheSecondTransferUntilTheFirstIsDone) {
  Hooks hooks;
  fake::transport().connect_steps = 3;
  MultiHandle *m = vorn_multi_init();
  vorn_multi_setopt(m, VORNMOPT_MAX_HOST_CONNECTIONS, 1L);
  TransferHandle *a = vorn_easy_init();
  TransferHandle *b = vorn_easy_init();
  vorn_easy_setopt(a, VORNOPT_URL, "test://h.test/");
  vorn_easy_setopt(b, VORNOPT_URL, "test://h.test/");
  vorn_multi_add_handle(m, a);
  vorn_multi_add_handle(m, b);
  int running = 0;
  vorn_multi_perform(m, &running);
  EXPECT_EQ(a->mstate, TransferState::XFER_CONNECT_WAIT);
  EXPECT_EQ(b->mstate, TransferState::XFER_WAIT_CONNECTION);
  EXPECT_EQ(run(m, 20), 0);
  EXPECT_EQ(fake::transport().connections, 1);  // b took a's connection once a was done
  for (TransferHandle *h : {a, b}) {
    vorn_multi_remove_handle(m, h);
    vorn_easy_cleanup(h);
  }
  vorn_multi_cleanup(m);
}

TEST(ConnLimits, PerHostLimitClosesTheOldestIdleConnectionOfTheBundle) {
  Hooks hooks;
  MultiHandle *m = vorn_multi_init();
  vorn_multi_setopt(m, VORNMOPT_MAX_HOST_CONNECTIONS, 1L);
  TransferHandle *a = vorn_easy_init();
  vorn_easy_setopt(a, VORNOPT_URL, "test://u:p@h.test/");
  vorn_multi_add_handle(m, a);
  run(m, 5);
  // Same bundle, other credentials: not reusable, so the idle one makes room.
  TransferHandle *b = vorn_easy_init();
  vorn_easy_setopt(b, VORNOPT_URL, "test://v:q@h.test/");
  vorn_multi_add_handle(m, b);
  EXPECT_EQ(run(m, 5), 0);
  EXPECT_EQ(fake::transport().connections, 2);
  EXPECT_EQ(fake::transport().destroyed, 1);
  EXPECT_EQ(m->conn_cache.num_connections, 1u);
  for (TransferHandle *h : {a, b}) {
    vorn_multi_remove_handle(m, h);
    vorn_easy_cleanup(h);
  }
  vorn_multi_cleanup(m);
}

TEST(ConnLimits, TotalLimitWithABusyConnectionWaits) {
  Hooks hooks;
  fake::transport().connect_steps = 3;
  MultiHandle *m = vorn_multi_init();
  vorn_multi_setopt(m, VORNMOPT_MAX_TOTAL_CONNECTIONS, 1L);
  TransferHandle *a = vorn_easy_init();
  TransferHandle *b = vorn_easy_init();
  vorn_easy_setopt(a, VORNOPT_URL, "test://h.test/");
  vorn_easy_setopt(b, VORNOPT_URL, "test://other.test/");
  vorn_multi_add_handle(m, a);
  vorn_multi_add_handle(m, b);
  int running = 0;
  vorn_multi_perform(m, &running);
  EXPECT_EQ(b->mstate, TransferState::XFER_WAIT_CONNECTION);
  EXPECT_EQ(run(m, 20), 0);
  EXPECT_EQ(fake::transport().connections, 2);  // the idle one for h.test closed to make room
  EXPECT_EQ(fake::transport().destroyed, 1);
  for (TransferHandle *h : {a, b}) {
    vorn_multi_remove_handle(m, h);
    vorn_easy_cleanup(h);
  }
  vorn_multi_cleanup(m);
}

TEST(ConnLimits, ExtractingTheOldestIdleClearsItsBundleLink) {
  Hooks hooks;
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, "test://h.test/");
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  MultiHandle *m = h->multi_easy;
  h->conn_cache = &m->conn_cache;
  Connection *c = conncache_extract_oldest_idle(h);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->bundle, nullptr);
  EXPECT_EQ(m->conn_cache.num_connections, 0u);
  conncache_remove(h, c, true);  // a second removal changes nothing
  EXPECT_EQ(m->conn_cache.num_connections, 0u);
  conn_disconnect(h, c, false);
  h->conn_cache = nullptr;
  EXPECT_EQ(fake::transport().destroyed, 1);
  vorn_easy_cleanup(h);
}

// ---- Set-up details, looked at right after conn_find_or_create ----

class Setup : public testing::Test {
 protected:
  void SetUp() override {
    m = vorn_multi_init();
    h = vorn_easy_init();
    vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  }
  void TearDown() override {
    if (h->conn) {
      multi_transfer_done(h, VORNE_OK, false);
    }
    vorn_multi_remove_handle(m, h);
    vorn_easy_cleanup(h);
    vorn_multi_cleanup(m);
    if (!netrc.empty()) {
      unlink(netrc.c_str());
    }
  }
  // Runs the set-up as XFER_CONNECT does.
  VornCode setup(const char *url) {
    vorn_easy_setopt(h, VORNOPT_URL, url);
    vorn_multi_add_handle(m, h);
    h->url = h->set.str[STRING_SET_URL];
    h->flags &= ~XFER_FLAG_URL_ALLOC;
    h->req.user = h->set.str[STRING_USERNAME];
    h->req.passwd = h->set.str[STRING_PASSWORD];
    h->progress.single_start = h->progress.operation_start = plat_now();
    bool resolving = false;
    bool connected = false;
    return conn_find_or_create(h, &resolving, &connected);
  }
  static TimeValue plat_now() {
    PlatTime t = plat_time_now();
    return TimeValue{t.seconds, t.microseconds};
  }
  void write_netrc(const char *text) {
    char path[] = "/tmp/vorn-netrc-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    close(fd);
    netrc = path;
    vorn_easy_setopt(h, VORNOPT_NETRCFILE, path);
  }
  std::string url_part(VornUPart part) {
    char *text = nullptr;
    if (vorn_url_get(h->uh, part, &text, 0) != VORNUE_OK) {
      return "<none>";
    }
    std::string out = text;
    vorn_free(text);
    return out;
  }

  MultiHandle *m = nullptr;
  TransferHandle *h = nullptr;
  char errbuf[kErrorBufferSize] = "";
  std::string netrc;
};

TEST_F(Setup, TakesCredentialsPortPathAndQueryFromTheUrl) {
  Hooks hooks;
  ASSERT_EQ(setup("test://us%65r:p%41ss@H.Test:99/p%20a?q=1"), VORNE_OK);
  Connection *c = h->conn;
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->user, "user");
  EXPECT_STREQ(c->passwd, "pAss");
  EXPECT_STREQ(h->req.user, "user");
  EXPECT_STREQ(h->req.passwd, "pAss");
  EXPECT_STREQ(c->host.name, "H.Test");
  EXPECT_EQ(c->remote_port, 99);
  EXPECT_EQ(c->port, 99);
  EXPECT_STREQ(h->up.path, "/p%20a");
  EXPECT_STREQ(h->up.query, "q=1");
  EXPECT_EQ(c->handler, &kTestHandler);
  EXPECT_GE(c->id, 0);
}

TEST_F(Setup, CredentialsThatDecodeToControlBytesAreRefused) {
  Hooks hooks;
  EXPECT_EQ(setup("test://u%0a:p@h.test/"), VORNE_BAD_URL);
  EXPECT_EQ(h->conn, nullptr);
}

TEST_F(Setup, DefaultsWithoutUser) {
  Hooks hooks;
  ASSERT_EQ(setup("test://h.test/"), VORNE_OK);
  EXPECT_STREQ(h->conn->user, "");
  EXPECT_STREQ(h->conn->passwd, "");
  EXPECT_EQ(h->req.user, nullptr);  // no credentials to send
  EXPECT_EQ(h->conn->remote_port, 4321);
}

// A handler that always logs in names its own login when none is known
// (FTP's set-up: the anonymous one), so the engine leaves it missing.
TEST_F(Setup, LoginHandlerSuppliesAMissingLogin) {
  Hooks hooks(&kLoginHandler);
  ASSERT_EQ(setup("test://h.test/"), VORNE_OK);
  EXPECT_EQ(h->conn->user, nullptr);
  EXPECT_EQ(h->conn->passwd, nullptr);
}

TEST_F(Setup, OptionCredentialsWinOverTheUrl) {
  Hooks hooks;
  vorn_easy_setopt(h, VORNOPT_USER, "o:pw");
  vorn_easy_setopt(h, VORNOPT_LOGINOPTIONS, "AUTH=X");
  ASSERT_EQ(setup("test://u:p;opt@h.test/"), VORNE_OK);
  EXPECT_STREQ(h->conn->user, "o");
  EXPECT_STREQ(h->conn->passwd, "pw");
  EXPECT_STREQ(h->conn->options, "AUTH=X");
}

TEST_F(Setup, PortOptionAndDefaultScheme) {
  Hooks hooks;
  vorn_easy_setopt(h, VORNOPT_PORT, 555L);
  vorn_easy_setopt(h, VORNOPT_PROTODEFAULT, "test");
  ASSERT_EQ(setup("h.test/x"), VORNE_OK);
  EXPECT_EQ(h->conn->remote_port, 555);
  EXPECT_EQ(h->conn->port, 555);
  EXPECT_EQ(url_part(VORNUPART_PORT), "555");
  EXPECT_STREQ(h->url, "test://h.test/x");
}

TEST_F(Setup, BracketedHostIsAnIPv6Literal) {
  Hooks hooks;
  ASSERT_EQ(setup("test://[::1]:80/"), VORNE_OK);
  EXPECT_STREQ(h->conn->host.name, "::1");
  EXPECT_TRUE(h->conn->flags & CONN_FLAG_IPV6_IP);
}

TEST_F(Setup, UnknownOrMaskedSchemesAreRefused) {
  Hooks hooks;
  EXPECT_EQ(setup("nope://h.test/"), VORNE_UNSUPPORTED_PROTOCOL);
  EXPECT_STREQ(errbuf, "Protocol \"nope\" not supported or disabled in libvorn");
}

TEST_F(Setup, ProtocolMaskRefusesTheHandler) {
  Hooks hooks;
  vorn_easy_setopt(h, VORNOPT_PROTO, "ftp");
  EXPECT_EQ(setup("test://h.test/"), VORNE_UNSUPPORTED_PROTOCOL);
}

TEST_F(Setup, HostLengthLimit) {
  Hooks hooks;
  std::string host;
  while (host.size() < 65535) {
    host += "a.";
  }
  host.resize(65535);
  host.back() = 'a';
  ASSERT_EQ(setup(("test://" + host + "/").c_str()), VORNE_OK);
  EXPECT_EQ(std::strlen(h->conn->host.name), 65535u);
}

TEST_F(Setup, HostOneCharacterTooLong) {
  Hooks hooks;
  std::string host;
  while (host.size() < 65536) {
    host += "a.";
  }
  host.resize(65536);
  host.back() = 'a';
  EXPECT_EQ(setup(("test://" + host + "/").c_str()), VORNE_BAD_URL);
  EXPECT_STREQ(errbuf, "Too long host name (maximum is 65535)");
}

// A file URL has no host; it goes on only when its scheme's record says so.
TEST_F(Setup, OnlyAHostlessSchemeGoesOnWithoutAHost) {
  auto file_handler = [](uint32_t traits) {
    ProtocolHandler fh = test_handler(VORNPROTO_FILE, 0);
    fh.scheme = "FILE";
    fh.traits = traits;
    return fh;
  };
  static const ProtocolHandler kFile = file_handler(0);
  static const ProtocolHandler kHostlessFile = file_handler(PROTO_TRAIT_NO_HOST);
  {
    Hooks hooks(&kFile);
    EXPECT_EQ(setup("file:///path"), VORNE_BAD_URL);
  }
  Hooks hooks(&kHostlessFile);
  ASSERT_EQ(setup("file:///path"), VORNE_OK);
  EXPECT_STREQ(h->conn->host.name, "");
}

TEST_F(Setup, ConnectToEntrySetsTargetAndEqualOnesAreDropped) {
  Hooks hooks;
  StringList *l = vorn_strlist_append(nullptr, "h.test:4321:Other.Test:4321");
  vorn_easy_setopt(h, VORNOPT_CONNECT_TO, l);
  ASSERT_EQ(setup("test://h.test/"), VORNE_OK);
  EXPECT_TRUE(h->conn->flags & CONN_FLAG_CONN_TO_HOST);
  EXPECT_FALSE(h->conn->flags & CONN_FLAG_CONN_TO_PORT);  // equal to the remote port
  EXPECT_STREQ(h->conn->connect_to_host.name, "Other.Test");
  EXPECT_EQ(h->conn->remote_port, 4321);
  vorn_easy_setopt(h, VORNOPT_CONNECT_TO, nullptr);
  vorn_strlist_free_all(l);
}

TEST_F(Setup, ConnectToErrors) {
  Hooks hooks;
  StringList *l = vorn_strlist_append(nullptr, "::b.test:70000");
  vorn_easy_setopt(h, VORNOPT_CONNECT_TO, l);
  EXPECT_EQ(setup("test://h.test/"), VORNE_OPTION_SYNTAX);
  EXPECT_STREQ(errbuf, "No valid port number in connect to host string (b.test:70000)");
  vorn_easy_setopt(h, VORNOPT_CONNECT_TO, nullptr);
  vorn_strlist_free_all(l);
}

TEST_F(Setup, HttpProxySetsTheRouteButKeepsTheOrigin) {
  Hooks hooks;
  vorn_easy_setopt(h, VORNOPT_PROXY, "p.test:3128");
  ASSERT_EQ(setup("test://h.test/"), VORNE_OK);
  Connection *c = h->conn;
  EXPECT_TRUE(c->flags & CONN_FLAG_HTTP_PROXY);
  EXPECT_TRUE(c->flags & CONN_FLAG_PROXY);
  EXPECT_STREQ(c->http_proxy.host.name, "p.test");
  EXPECT_EQ(c->port, 3128);
  EXPECT_EQ(c->remote_port, 4321);
  char key[kConnCacheKeyMax];
  conncache_key(c, key, sizeof(key));
  EXPECT_STREQ(key, "3128/p.test");
}

TEST_F(Setup, ProxyTextErrorsAreReported) {
  Hooks hooks;
  vorn_easy_setopt(h, VORNOPT_PROXY, "gopher://u:secret@p.test");
  EXPECT_EQ(setup("test://h.test/"), VORNE_COULDNT_CONNECT);
  EXPECT_EQ(std::string(errbuf).find("secret"), std::string::npos) << errbuf;
  EXPECT_NE(std::string(errbuf).find("Unsupported proxy scheme"), std::string::npos);
}

TEST_F(Setup, NetrcCredentialsStayOutOfTheUrl) {
  Hooks hooks;
  write_netrc("machine h.test login nu password np\n");
  vorn_easy_setopt(h, VORNOPT_NETRC, 1L);
  ASSERT_EQ(setup("test://h.test/"), VORNE_OK);
  EXPECT_STREQ(h->conn->user, "nu");
  EXPECT_STREQ(h->conn->passwd, "np");
  EXPECT_STREQ(h->req.user, "nu");
  EXPECT_STREQ(h->req.passwd, "np");
  EXPECT_TRUE(h->conn->flags & CONN_FLAG_NETRC);
  EXPECT_EQ(url_part(VORNUPART_USER), "<none>");
  EXPECT_EQ(url_part(VORNUPART_PASSWORD), "<none>");
  char *eff = nullptr;
  vorn_easy_getinfo(h, VORNINFO_URL_EFFECTIVE, &eff);
  EXPECT_STREQ(eff, "test://h.test/");
}

TEST_F(Setup, NetrcLoginOfTheUrlSelectsTheEntry) {
  Hooks hooks;
  write_netrc("machine h.test login a password pa\nmachine h.test login b password pb\n");
  vorn_easy_setopt(h, VORNOPT_NETRC, 1L);
  ASSERT_EQ(setup("test://b@h.test/"), VORNE_OK);
  EXPECT_STREQ(h->conn->user, "b");
  EXPECT_STREQ(h->conn->passwd, "pb");
}

TEST_F(Setup, RequiredNetrcDropsTheUrlLogin) {
  Hooks hooks;
  write_netrc("machine h.test login nu password np\n");
  vorn_easy_setopt(h, VORNOPT_NETRC, 2L);
  ASSERT_EQ(setup("test://u:p@h.test/"), VORNE_OK);
  EXPECT_STREQ(h->conn->user, "nu");
  EXPECT_STREQ(h->conn->passwd, "np");
}

TEST_F(Setup, NetrcParseErrorFails) {
  Hooks hooks;
  write_netrc("machine h.test login nu password \"np\n");
  vorn_easy_setopt(h, VORNOPT_NETRC, 1L);
  EXPECT_EQ(setup("test://h.test/"), VORNE_READ_ERROR);
  EXPECT_STREQ(errbuf, ".netrc parser error");
  EXPECT_EQ(h->conn, nullptr);
}

// ---- Name resolution of the target ----

TEST_F(Setup, ResolvesTheHostThroughTheResolveList) {
  Hooks hooks;
  conn_set_test_resolve_names(true);
  StringList *l = vorn_strlist_append(nullptr, "h.test:4321:10.0.0.7");
  vorn_easy_setopt(h, VORNOPT_RESOLVE, l);
  ASSERT_EQ(setup("test://h.test/"), VORNE_OK);
  ASSERT_NE(h->conn->dns_entry, nullptr);
  char text[46];
  addr_to_text(h->conn->dns_entry->addr, text, sizeof(text));
  EXPECT_STREQ(text, "10.0.0.7");
  EXPECT_STREQ(h->conn->resolve_name, "h.test");
  vorn_easy_setopt(h, VORNOPT_RESOLVE, nullptr);
  vorn_strlist_free_all(l);
}

TEST_F(Setup, ResolvesTheConnectToTargetOnItsPort) {
  Hooks hooks;
  conn_set_test_resolve_names(true);
  StringList *ct = vorn_strlist_append(nullptr, "::localhost:8888");
  vorn_easy_setopt(h, VORNOPT_CONNECT_TO, ct);
  ASSERT_EQ(setup("test://h.test/"), VORNE_OK);
  EXPECT_EQ(h->conn->port, 8888);
  EXPECT_EQ(h->conn->remote_port, 4321);
  ASSERT_NE(h->conn->dns_entry, nullptr);
  EXPECT_EQ(h->conn->dns_entry->port, 8888);
  vorn_easy_setopt(h, VORNOPT_CONNECT_TO, nullptr);
  vorn_strlist_free_all(ct);
}

TEST_F(Setup, UnresolvableHostAndProxy) {
  Hooks hooks;
  conn_set_test_resolve_names(true);
  EXPECT_EQ(setup("test://x.onion/"), VORNE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(h->conn, nullptr);
}

TEST_F(Setup, UnresolvableProxy) {
  Hooks hooks;
  conn_set_test_resolve_names(true);
  vorn_easy_setopt(h, VORNOPT_PROXY, "http://p.onion:3128");
  EXPECT_EQ(setup("test://h.test/"), VORNE_COULDNT_RESOLVE_PROXY);
}

TEST_F(Setup, NoTimeLeftToResolve) {
  Hooks hooks;
  conn_set_test_resolve_names(true);
  vorn_easy_setopt(h, VORNOPT_CONNECTTIMEOUT, 1L);
  vorn_easy_setopt(h, VORNOPT_URL, "test://localhost/");
  vorn_multi_add_handle(m, h);
  h->url = h->set.str[STRING_SET_URL];
  h->progress.single_start = plat_now();
  plat_clock_advance_ms(5);
  bool resolving = false;
  bool connected = false;
  EXPECT_EQ(conn_find_or_create(h, &resolving, &connected), VORNE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(
      std::string(errbuf).starts_with("Failed to resolve host 'localhost' with timeout after"))
      << errbuf;
}

// ---- Out of memory ----

TEST(ConnSetupMemory, EveryAllocationFailureEndsCleanly) {
  Hooks hooks;
  conn_set_test_resolve_names(true);
  StringList *ct = vorn_strlist_append(nullptr, "::localhost:");
  StringList *rl = vorn_strlist_append(nullptr, "+h.test:4321:127.0.0.1,127.0.0.2");
  long points = alloc_test::sweep([&] {
    TransferHandle *h = vorn_easy_init();
    if (!h) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    VornCode rc = vorn_easy_setopt(h, VORNOPT_URL, "test://u:p@h.test/a?b");
    if (rc == VORNE_OK) {
      rc = vorn_easy_setopt(h, VORNOPT_SASLAUTHZID, "z");
    }
    vorn_easy_setopt(h, VORNOPT_CONNECT_TO, ct);
    vorn_easy_setopt(h, VORNOPT_RESOLVE, rl);
    if (rc == VORNE_OK) {
      rc = vorn_easy_perform(h);
    }
    if (rc == VORNE_OK) {
      rc = vorn_easy_perform(h);  // the reuse path
    }
    vorn_easy_cleanup(h);
    return static_cast<int>(rc);
  });
  EXPECT_GT(points, 20);
  vorn_strlist_free_all(ct);
  vorn_strlist_free_all(rl);
}

// ---- Small pieces ----

TEST(ConnPieces, ProxyInfoEqualIgnoresHostCase) {
  ProxyInfo a{}, b{};
  char ha[] = "Proxy.Test", hb[] = "proxy.test";
  a.host.name = ha;
  b.host.name = hb;
  a.port = b.port = 3128;
  a.proxytype = b.proxytype = VORNPROXY_HTTP;
  EXPECT_TRUE(proxy_info_equal(&a, &b));
  b.port = 3129;
  EXPECT_FALSE(proxy_info_equal(&a, &b));
  b.port = 3128;
  b.proxytype = VORNPROXY_HTTPS;
  EXPECT_FALSE(proxy_info_equal(&a, &b));
  EXPECT_EQ(http3_check_support(nullptr, nullptr), VORNE_NOT_BUILT_IN);
}

}  // namespace
