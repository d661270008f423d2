// cf_socks_test.cpp: the SOCKS handshakes over a transport that takes and
// hands out a few bytes per call with try-again in between: the exact bytes
// of every request, the replies read by their own length (tunnel bytes
// stay where they are), the refusals with their proxy codes and messages,
// and the poll wishes of each step.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "net/proxy_filters.h"
#include "net_fixture.h"
#include "step_pipe.h"

namespace {

using steppipe::Pipe;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) {
    s += static_cast<char>(b);
  }
  return s;
}

const std::string kTunnel = "TUNNEL BYTES";

struct SocksCase {
  const char *name;
  unsigned char kind;    // VORNPROXY_SOCKS*
  const char *host;      // destination
  const char *user;      // NULL: none
  const char *password;  // NULL: none
  bool basic_off;        // VORNOPT_SOCKS5_AUTH without the user/password bit
  std::string reply;     // what the proxy answers (the tunnel bytes follow)
  std::string request;   // every byte the client must send
  VornCode result;
  int proxy_code;
  const char *message;  // "" for none
};

// Port 80 is 0x00 0x50.
const std::string kV5Ok = bytes({5, 0});
const std::string kV5Reply4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
const std::string kV5Request127 = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
const std::string kV5RequestName =
    bytes({5, 1, 0, 3, 12}) + "example.test" + bytes({0, 80});

const SocksCase kCases[] = {
    {"socks4_without_user_ends_in_one_nul", VORNPROXY_SOCKS4, "127.0.0.1", nullptr, nullptr,
     false, bytes({0, 90, 0, 0, 0, 0, 0, 0}), bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), VORNE_OK, 0,
     ""},
    {"socks4a_sends_the_name_after_the_user", VORNPROXY_SOCKS4A, "example", "u", nullptr, false,
     bytes({0, 90, 0, 0, 0, 0, 0, 0}),
     bytes({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0}) + "example" + bytes({0}), VORNE_OK, 0, ""},
    {"socks4_rejected", VORNPROXY_SOCKS4, "127.0.0.1", nullptr, nullptr, false,
     bytes({0, 91, 0x1f, 0x90, 10, 1, 2, 3}), bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}),
     VORNE_PROXY, 26,
     "Can't complete SOCKS4 connection to 10.1.2.3:8080. (91), request rejected or failed."},
    {"socks4_identd", VORNPROXY_SOCKS4, "127.0.0.1", nullptr, nullptr, false,
     bytes({0, 92, 0, 80, 127, 0, 0, 1}), bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), VORNE_PROXY, 7,
     "Can't complete SOCKS4 connection to 127.0.0.1:80. (92), request rejected because SOCKS "
     "server cannot connect to identd on the client."},
    {"socks4_identd_differs", VORNPROXY_SOCKS4, "127.0.0.1", nullptr, nullptr, false,
     bytes({0, 93, 0, 80, 127, 0, 0, 1}), bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), VORNE_PROXY, 8,
     "Can't complete SOCKS4 connection to 127.0.0.1:80. (93), request rejected because the "
     "client program and identd report different user-ids."},
    {"socks4_unknown_status", VORNPROXY_SOCKS4, "127.0.0.1", nullptr, nullptr, false,
     bytes({0, 7, 0, 80, 127, 0, 0, 1}), bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), VORNE_PROXY, 31,
     "Can't complete SOCKS4 connection to 127.0.0.1:80. (7), Unknown."},
    {"socks4_wrong_version", VORNPROXY_SOCKS4, "127.0.0.1", nullptr, nullptr, false,
     bytes({4, 90, 0, 80, 127, 0, 0, 1}), bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), VORNE_PROXY, 2,
     "SOCKS4 reply has wrong version, version should be 0."},
    {"socks4_unresolvable", VORNPROXY_SOCKS4, "nowhere.invalid", nullptr, nullptr, false, "", "",
     VORNE_PROXY, 27, "Failed to resolve \"nowhere.invalid\" for SOCKS4 connect."},
    {"socks4_user_of_255", VORNPROXY_SOCKS4, "127.0.0.1", "UUU255", nullptr, false,
     bytes({0, 90, 0, 0, 0, 0, 0, 0}),
     bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(255, 'u') + bytes({0}), VORNE_OK, 0, ""},
    {"socks4_user_of_256", VORNPROXY_SOCKS4, "127.0.0.1", "UUU256", nullptr, false, "", "",
     VORNE_PROXY, 11, "Too long SOCKS proxy user name"},
    {"socks4a_name_of_255", VORNPROXY_SOCKS4A, "HOST255", nullptr, nullptr, false, "", "",
     VORNE_PROXY, 9, "SOCKS4: too long host name"},
    {"socks5_no_credentials", VORNPROXY_SOCKS5, "127.0.0.1", nullptr, nullptr, false,
     kV5Ok + kV5Reply4, bytes({5, 1, 0}) + kV5Request127, VORNE_OK, 0, ""},
    {"socks5_user_and_password", VORNPROXY_SOCKS5_HOSTNAME, "example.test", "bob", "pw", false,
     bytes({5, 2, 1, 0}) + kV5Reply4,
     bytes({5, 2, 0, 2, 1, 3, 'b', 'o', 'b', 2, 'p', 'w'}) + kV5RequestName, VORNE_OK, 0, ""},
    {"socks5_user_without_the_basic_bit", VORNPROXY_SOCKS5_HOSTNAME, "example.test", "bob", "pw",
     true, kV5Ok + kV5Reply4, bytes({5, 1, 0}) + kV5RequestName, VORNE_OK, 0, ""},
    // The proxy may choose user/password although it was not offered.
    {"socks5_unoffered_user_password", VORNPROXY_SOCKS5_HOSTNAME, "example.test", nullptr,
     nullptr, false, bytes({5, 2, 1, 0}) + kV5Reply4,
     bytes({5, 1, 0, 1, 0, 0}) + kV5RequestName, VORNE_OK, 0, ""},
    {"socks5h_ipv4_literal_goes_as_address", VORNPROXY_SOCKS5_HOSTNAME, "127.0.0.1", nullptr,
     nullptr, false, kV5Ok + kV5Reply4, bytes({5, 1, 0}) + kV5Request127, VORNE_OK, 0, ""},
    {"socks5h_name_of_255", VORNPROXY_SOCKS5_HOSTNAME, "HOST255", nullptr, nullptr, false,
     kV5Ok + kV5Reply4,
     bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 255}) + std::string(255, 'h') + bytes({0, 80}),
     VORNE_OK, 0, ""},
    {"socks5h_name_of_256", VORNPROXY_SOCKS5_HOSTNAME, "HOST256", nullptr, nullptr, false, "", "",
     VORNE_PROXY, 9,
     "SOCKS5: the destination hostname is too long to be resolved remotely by the proxy."},
    // A domain reply shorter than ten bytes must not take tunnel bytes.
    {"socks5_short_domain_reply", VORNPROXY_SOCKS5_HOSTNAME, "example.test", nullptr, nullptr,
     false, kV5Ok + bytes({5, 0, 0, 3, 1, 'x', 0, 80}), bytes({5, 1, 0}) + kV5RequestName,
     VORNE_OK, 0, ""},
    {"socks5_long_domain_reply", VORNPROXY_SOCKS5_HOSTNAME, "example.test", nullptr, nullptr,
     false, kV5Ok + bytes({5, 0, 0, 3, 20}) + std::string(20, 'n') + bytes({0, 80}),
     bytes({5, 1, 0}) + kV5RequestName, VORNE_OK, 0, ""},
    {"socks5_ipv6_reply", VORNPROXY_SOCKS5_HOSTNAME, "example.test", nullptr, nullptr, false,
     kV5Ok + bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80}),
     bytes({5, 1, 0}) + kV5RequestName, VORNE_OK, 0, ""},
    {"socks5_bad_address_type", VORNPROXY_SOCKS5_HOSTNAME, "example.test", nullptr, nullptr,
     false, kV5Ok + bytes({5, 0, 0, 9, 0}), bytes({5, 1, 0}) + kV5RequestName, VORNE_PROXY, 1,
     "SOCKS5 reply has wrong address type."},
    {"socks5_connection_refused", VORNPROXY_SOCKS5_HOSTNAME, "example.test", nullptr, nullptr,
     false, kV5Ok + bytes({5, 5, 0, 1, 0}), bytes({5, 1, 0}) + kV5RequestName, VORNE_PROXY, 19,
     "Can't complete SOCKS5 connection to example.test. (5)"},
    {"socks5_reply_code_above_8", VORNPROXY_SOCKS5_HOSTNAME, "example.test", nullptr, nullptr,
     false, kV5Ok + bytes({5, 9, 0, 1, 0}), bytes({5, 1, 0}) + kV5RequestName, VORNE_PROXY, 25,
     "Can't complete SOCKS5 connection to example.test. (9)"},
    {"socks5_reply_wrong_version", VORNPROXY_SOCKS5_HOSTNAME, "example.test", nullptr, nullptr,
     false, kV5Ok + bytes({4, 0, 0, 1, 0}), bytes({5, 1, 0}) + kV5RequestName, VORNE_PROXY, 2,
     "SOCKS5 reply has wrong version, version should be 5."},
    {"socks5_method_reply_wrong_version", VORNPROXY_SOCKS5, "127.0.0.1", nullptr, nullptr, false,
     bytes({4, 0}), bytes({5, 1, 0}), VORNE_PROXY, 2,
     "Received invalid version in initial SOCKS5 response."},
    {"socks5_no_acceptable_method", VORNPROXY_SOCKS5, "127.0.0.1", nullptr, nullptr, false,
     bytes({5, 255}), bytes({5, 1, 0}), VORNE_PROXY, 12,
     "No authentication method was acceptable."},
    {"socks5_gssapi_chosen", VORNPROXY_SOCKS5, "127.0.0.1", nullptr, nullptr, false,
     bytes({5, 1}), bytes({5, 1, 0}), VORNE_PROXY, 5,
     "SOCKS5 GSSAPI per-message authentication is not supported."},
    {"socks5_undocumented_method", VORNPROXY_SOCKS5, "127.0.0.1", nullptr, nullptr, false,
     bytes({5, 3}), bytes({5, 1, 0}), VORNE_PROXY, 32,
     "Undocumented SOCKS5 mode attempted to be used by server."},
    {"socks5_user_rejected", VORNPROXY_SOCKS5, "127.0.0.1", "bob", "pw", false,
     bytes({5, 2, 1, 1}), bytes({5, 2, 0, 2, 1, 3, 'b', 'o', 'b', 2, 'p', 'w'}), VORNE_PROXY, 33,
     "User was rejected by the SOCKS5 server (1 1)."},
    {"socks5_user_of_256", VORNPROXY_SOCKS5, "127.0.0.1", "UUU256", "pw", false, bytes({5, 2}),
     bytes({5, 2, 0, 2}), VORNE_PROXY, 11, "Excessive user name length for proxy auth"},
    {"socks5_password_of_256", VORNPROXY_SOCKS5, "127.0.0.1", "bob", "PPP256", false,
     bytes({5, 2}), bytes({5, 2, 0, 2}), VORNE_PROXY, 10,
     "Excessive password length for proxy auth"},
    {"socks5_closed_during_greeting", VORNPROXY_SOCKS5, "127.0.0.1", nullptr, nullptr, false, "",
     bytes({5, 1, 0}), VORNE_PROXY, 3, "connection to proxy closed"},
    {"socks5_closed_during_reply", VORNPROXY_SOCKS5, "127.0.0.1", nullptr, nullptr, false,
     kV5Ok + bytes({5, 0}), bytes({5, 1, 0}) + kV5Request127, VORNE_PROXY, 3,
     "connection to proxy closed"},
};

void PrintTo(const SocksCase &sc, std::ostream *os) { *os << sc.name; }

// "UUU255" stands for 255 'u's, "HOST255" for 255 'h's and so on.
std::string expand(const char *text) {
  if (!text) {
    return "";
  }
  std::string s = text;
  for (auto [word, fill] : {std::pair{"UUU", 'u'}, {"PPP", 'p'}, {"HOST", 'h'}}) {
    if (s.rfind(word, 0) == 0) {
      return std::string(std::stoul(s.substr(std::string(word).size())), fill);
    }
  }
  return s;
}

class SocksTest : public netfix::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    pipe_.replies.resize(1);
  }
  // Puts SOCKS over the pipe as the chain of index 0.
  ConnFilter *build(unsigned char kind, const std::string &host, const std::string *user,
                    const std::string *password, int sockindex = 0) {
    host_ = host;
    c()->host.name = host_.data();
    c()->host.dispname = host_.data();
    c()->flags |= CONN_FLAG_SOCKS_PROXY;
    c()->socks_proxy.proxytype = kind;
    c()->socks_proxy.host.name = proxy_host_.data();
    c()->socks_proxy.host.dispname = proxy_host_.data();
    c()->socks_proxy.port = 1080;
    c()->socks_proxy.user = user ? const_cast<char *>(user->c_str()) : nullptr;
    c()->socks_proxy.passwd = password ? const_cast<char *>(password->c_str()) : nullptr;
    ConnFilter *lower = steppipe::pipe_filter(&pipe_);
    ConnFilter *socks = nullptr;
    if (!lower || filter_create(&socks, &kSocksFilterType, nullptr) != VORNE_OK) {
      filter_chain_destroy(&lower, x());
      return nullptr;  // out of memory
    }
    conn_filters_push(x(), c(), sockindex, lower);
    conn_filters_push(x(), c(), sockindex, socks);
    return socks;
  }
  VornCode run(ConnFilter *cf, bool *done, int limit = 200000) {
    return steppipe::drive(cf, x(), done, limit);
  }
  Pipe pipe_;
  std::string proxy_host_ = "socks.test";
};

class SocksCaseTest : public SocksTest,
                      public testing::WithParamInterface<std::tuple<SocksCase, size_t>> {};

INSTANTIATE_TEST_SUITE_P(
    Table, SocksCaseTest, testing::Combine(testing::ValuesIn(kCases), testing::Values(1, 64)),
    [](const testing::TestParamInfo<SocksCaseTest::ParamType> &info) {
      return std::string(std::get<0>(info.param).name) + "_step" +
             std::to_string(std::get<1>(info.param));
    });

TEST_P(SocksCaseTest, Handshakes) {
  const SocksCase &sc = std::get<0>(GetParam());
  pipe_.send_step = pipe_.recv_step = std::get<1>(GetParam());
  pipe_.replies[0] = sc.reply + kTunnel;
  if (sc.result != VORNE_OK && sc.proxy_code == 3) {
    pipe_.replies[0] = sc.reply;  // the proxy closes
  }
  const std::string user = expand(sc.user);
  const std::string password = expand(sc.password);
  if (sc.basic_off) {
    x()->set.socks5auth = 0;
  }
  ConnFilter *cf = build(sc.kind, expand(sc.host), sc.user ? &user : nullptr,
                         sc.password ? &password : nullptr);
  bool done = false;
  VornCode rc = run(cf, &done);
  EXPECT_EQ(rc, sc.result) << error();
  EXPECT_EQ(x()->info.proxy_error, sc.proxy_code);
  EXPECT_EQ(error(), sc.message);
  EXPECT_EQ(pipe_.out(), sc.request);
  EXPECT_EQ(done, sc.result == VORNE_OK);
  EXPECT_EQ(cf->connected, sc.result == VORNE_OK);
  if (sc.result == VORNE_OK) {
    EXPECT_EQ(pipe_.unread(), kTunnel);  // every tunnel byte is still there
    EXPECT_EQ(cf->context, nullptr);     // the handshake state is gone
  }
}

// A reply that arrives one byte at a time takes one receive pass per byte,
// each waiting for readable in between, and sends nothing twice.
TEST_F(SocksTest, Socks4ReplyByteByByte) {
  pipe_.again_between = false;
  pipe_.send_step = 64;
  pipe_.replies[0] = bytes({0, 90, 0, 0, 0, 0, 0, 0});
  pipe_.hold_open = true;
  ConnFilter *cf = build(VORNPROXY_SOCKS4, "127.0.0.1", nullptr, nullptr);
  // The reply only trickles in: the peer has one more byte each pass.
  std::string reply = pipe_.replies[0];
  pipe_.replies[0].clear();
  bool done = false;
  int passes = 0;
  while (!done) {
    ASSERT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);
    ++passes;
    if (!done) {
      PollSet ps;
      pollset_init(&ps);
      filter_adjust_pollset(cf, x(), &ps);
      ASSERT_EQ(ps.count, 1u);
      EXPECT_EQ(ps.sockets[0], 77);
      EXPECT_EQ(ps.actions[0], POLLSET_IN);
      ASSERT_LT(pipe_.replies[0].size(), reply.size());
      pipe_.replies[0] += reply[pipe_.replies[0].size()];
    }
  }
  EXPECT_EQ(passes, 9);  // the request and the first pass find nothing yet
  EXPECT_EQ(pipe_.data_recvs, 8);
  EXPECT_EQ(pipe_.out(), bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}));
}

// While the greeting waits to go out the socket is wanted writable only.
TEST_F(SocksTest, PollsWritableWhileSending) {
  pipe_.again_between = false;
  pipe_.send_step = 1;
  pipe_.hold_open = true;
  ConnFilter *cf = build(VORNPROXY_SOCKS5, "127.0.0.1", nullptr, nullptr);
  PollSet ps;
  pollset_init(&ps);
  filter_adjust_pollset(cf, x(), &ps);
  EXPECT_EQ(ps.count, 0u);  // nothing before the handshake began
  bool done = false;
  ASSERT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);  // one greeting byte
  filter_adjust_pollset(cf, x(), &ps);
  ASSERT_EQ(ps.count, 1u);
  EXPECT_EQ(ps.actions[0], POLLSET_OUT);
}

// Closing drops the handshake: the next connect starts from the greeting.
TEST_F(SocksTest, CloseStartsOver) {
  pipe_.again_between = false;
  pipe_.send_step = 64;
  pipe_.hold_open = true;
  pipe_.replies = {"", kV5Ok + kV5Reply4};
  ConnFilter *cf = build(VORNPROXY_SOCKS5, "127.0.0.1", nullptr, nullptr);
  bool done = false;
  ASSERT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);
  EXPECT_FALSE(done);
  filter_close(cf, x());
  EXPECT_EQ(cf->context, nullptr);
  ASSERT_EQ(run(cf, &done), VORNE_OK);
  EXPECT_TRUE(done);
  EXPECT_EQ(pipe_.sent[0], bytes({5, 1, 0}));
  EXPECT_EQ(pipe_.sent[1], bytes({5, 1, 0}) + kV5Request127);
}

TEST_F(SocksTest, SendFailureNamesTheStep) {
  pipe_.send_error = VORNE_SEND_ERROR;
  ConnFilter *cf = build(VORNPROXY_SOCKS4, "127.0.0.1", nullptr, nullptr);
  bool done = false;
  EXPECT_EQ(run(cf, &done), VORNE_PROXY);
  EXPECT_EQ(x()->info.proxy_error, 29);
  EXPECT_EQ(error(), std::string("Failed to send SOCKS4 connect request: ") +
                         vorn_easy_strerror(VORNE_SEND_ERROR));
}

TEST_F(SocksTest, UnknownKindIsACouldntConnect) {
  ConnFilter *cf = build(VORNPROXY_HTTP, "127.0.0.1", nullptr, nullptr);
  bool done = false;
  EXPECT_EQ(run(cf, &done), VORNE_COULDNT_CONNECT);
  EXPECT_EQ(error(), "unknown proxytype option given");
  EXPECT_EQ(x()->info.proxy_error, 0);
}

// In front of an HTTP proxy the SOCKS proxy is asked for the HTTP proxy.
TEST_F(SocksTest, PreProxyGoesToTheHttpProxy) {
  std::string http_proxy = "127.0.0.1";
  c()->flags |= CONN_FLAG_HTTP_PROXY;
  c()->http_proxy.host.name = http_proxy.data();
  c()->http_proxy.port = 3128;
  pipe_.replies[0] = kV5Ok + kV5Reply4;
  ConnFilter *cf = build(VORNPROXY_SOCKS5, "example.test", nullptr, nullptr);
  bool done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK) << error();
  EXPECT_EQ(pipe_.out(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x0c, 0x38}));
}

// An FTP data connection (the secondary socket) goes to the peer the
// server named, whatever the connect-to port says.
TEST_F(SocksTest, DataConnectionGoesToItsPeer) {
  std::string peer = "10.0.0.7";
  c()->secondary_host = peer.data();
  c()->secondary_port = 2121;
  c()->conn_to_port = 9999;
  c()->flags |= CONN_FLAG_CONN_TO_PORT;
  pipe_.replies[0] = kV5Ok + kV5Reply4;
  ConnFilter *cf = build(VORNPROXY_SOCKS5_HOSTNAME, "example.test", nullptr, nullptr, 1);
  bool done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK) << error();
  EXPECT_EQ(pipe_.out(), bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 7, 0x08, 0x49}));
  c()->secondary_host = nullptr;
}

TEST_F(SocksTest, OutOfMemoryLeavesNothing) {
  alloc_test::sweep([&] {
    pipe_ = Pipe{};
    pipe_.replies = {bytes({5, 2, 1, 0}) + kV5Reply4};
    const std::string user = "bob";
    ConnFilter *cf = build(VORNPROXY_SOCKS5_HOSTNAME, "127.0.0.1", &user, &user);
    if (!cf) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    bool done = false;
    VornCode rc = run(cf, &done);
    conn_filters_destroy(x(), c(), 0);
    error_report_rearm(x());
    return static_cast<int>(rc);
  });
}

}  // namespace
