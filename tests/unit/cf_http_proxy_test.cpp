// cf_http_proxy_test.cpp: the CONNECT tunnel over a transport that moves a
// few bytes per call with try-again in between: the request's bytes, the
// answers and their bodies (skipped exactly, so the next answer and the
// tunnel bytes stay intact), the authentication rounds on the same and on a
// new connection, the failures with their texts, the headers the user sees,
// and what the proxy's credentials leave behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "engine/handlers.h"
#include "engine/protocol.h"
#include "net/proxy_filters.h"
#include "net_fixture.h"
#include "platform/platform.h"
#include "step_pipe.h"
#include "util/memory.h"
#include "web/cf_http_proxy.h"
#include "web/http.h"
#include "web/http_response.h"

namespace {

using steppipe::Pipe;

const std::string kRequest =
    "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
    "Proxy-Connection: Keep-Alive\r\n\r\n";
// "bob:pw" in base64.
const std::string kRequestWithAuth =
    "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
    "Proxy-Authorization: Basic Ym9iOnB3\r\nProxy-Connection: Keep-Alive\r\n\r\n";
const std::string kTunnel = "ORIGIN BYTES";
const std::string k200 = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string k407Head =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-authenticate: Basic realm=\"p\"\r\n";

struct TunnelCase {
  const char *name;
  bool credentials;
  unsigned char proxytype;
  std::vector<std::string> replies;  // per connection; the tunnel bytes follow the last
  std::vector<std::string> requests;  // per connection
  VornCode result;
  long proxy_code;
  const char *message;
};

const TunnelCase kCases[] = {
    // The length of a 2xx answer is no body of the answer: it is tunnel data.
    {"ok_with_a_length_skips_nothing", false, VORNPROXY_HTTP,
     {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, {kRequest}, VORNE_OK, 200, ""},
    {"http10_answer", false, VORNPROXY_HTTP, {"HTTP/1.0 200 Connection established\r\n\r\n"},
     {kRequest}, VORNE_OK, 200, ""},
    {"http10_proxy_names_http10", false, VORNPROXY_HTTP_1_0, {k200},
     {"CONNECT example.test:443 HTTP/1.0\r\nHost: example.test:443\r\n"
      "Proxy-Connection: Keep-Alive\r\n\r\n"},
     VORNE_OK, 200, ""},
    {"407_with_length_same_connection", true, VORNPROXY_HTTP,
     {k407Head + "Content-Length: 20\r\n\r\n" + std::string(20, 'b') + k200},
     {kRequest + kRequestWithAuth}, VORNE_OK, 200, ""},
    {"407_chunked_same_connection", true, VORNPROXY_HTTP,
     {k407Head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n" +
      k200},
     {kRequest + kRequestWithAuth}, VORNE_OK, 200, ""},
    {"407_connection_close_reconnects", true, VORNPROXY_HTTP,
     {k407Head + "Connection: close\r\nContent-Length: 3\r\n\r\nabc", k200},
     {kRequest, kRequestWithAuth}, VORNE_OK, 200, ""},
    {"407_proxy_connection_close_reconnects", true, VORNPROXY_HTTP,
     {k407Head + "Proxy-Connection: close\r\nContent-Length: 0\r\n\r\n", k200},
     {kRequest, kRequestWithAuth}, VORNE_OK, 200, ""},
    // Without length or chunks the body runs to the close: reading on would
    // take it for the next answer.
    {"407_without_framing_reconnects", true, VORNPROXY_HTTP,
     {k407Head + "\r\nHTTP/1.1 200 not an answer\r\n\r\n", k200}, {kRequest, kRequestWithAuth},
     VORNE_OK, 200, ""},
    {"407_without_credentials_fails", false, VORNPROXY_HTTP,
     {k407Head + "Content-Length: 0\r\n\r\n"}, {kRequest}, VORNE_RECV_ERROR, 407,
     "CONNECT tunnel failed, response 407"},
    {"407_refusing_the_credentials_fails", true, VORNPROXY_HTTP,
     {k407Head + "Content-Length: 0\r\n\r\n" + k407Head + "Content-Length: 0\r\n\r\n"},
     {kRequest + kRequestWithAuth}, VORNE_RECV_ERROR, 407, "CONNECT tunnel failed, response 407"},
    {"403_fails", false, VORNPROXY_HTTP, {"HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope"},
     {kRequest}, VORNE_RECV_ERROR, 403, "CONNECT tunnel failed, response 403"},
    {"closed_without_an_answer", false, VORNPROXY_HTTP, {"HTTP/1.1 200 OK\r\n"}, {kRequest},
     VORNE_RECV_ERROR, 200, "Proxy CONNECT aborted"},
    {"line_too_long", false, VORNPROXY_HTTP, {"HTTP/1.1 200 " + std::string(16400, 'x')},
     {kRequest}, VORNE_RECV_ERROR, 0, "CONNECT response too large"},
    {"bad_chunk_in_a_407_body", true, VORNPROXY_HTTP,
     {k407Head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"}, {kRequest}, VORNE_RECV_ERROR, 407,
     "Illegal or missing hexadecimal sequence in chunked-encoding"},
    // Every line that reads as a status line sets the code; the last one
    // decides.
    {"second_status_line_counts", false, VORNPROXY_HTTP,
     {"HTTP/1.1 407 X\r\nHTTP/1.1 200 OK\r\n\r\n"}, {kRequest}, VORNE_OK, 200, ""},
    {"status_line_twice", false, VORNPROXY_HTTP, {"HTTP/1.1 200 OK\r\nHTTP/1.1 200 OK\r\n\r\n"},
     {kRequest}, VORNE_OK, 200, ""},
    {"second_status_line_refuses", false, VORNPROXY_HTTP,
     {"HTTP/1.1 200 OK\r\nVia: p\r\nHTTP/1.0 403 No\r\n\r\n"}, {kRequest}, VORNE_RECV_ERROR,
     403, "CONNECT tunnel failed, response 403"},
    // Lines that are no header are the proxy's fault, with a message.
    {"header_without_colon", false, VORNPROXY_HTTP, {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n"},
     {kRequest}, VORNE_BAD_SERVER_REPLY, 200, "Header without colon in the CONNECT response"},
    {"continuation_without_header", false, VORNPROXY_HTTP,
     {"HTTP/1.1 200 OK\r\n  folded\r\n\r\n"}, {kRequest}, VORNE_BAD_SERVER_REPLY, 200,
     "Header without colon in the CONNECT response"},
    {"nul_in_header", false, VORNPROXY_HTTP,
     {std::string("HTTP/1.1 200 OK\r\nVia: a") + '\0' + "b\r\n\r\n"}, {kRequest},
     VORNE_BAD_SERVER_REPLY, 200, "Nul byte in header of the CONNECT response"},
    {"folded_header", false, VORNPROXY_HTTP, {"HTTP/1.1 200 OK\r\nVia: a\r\n b\r\n\r\n"},
     {kRequest}, VORNE_OK, 200, ""},
    // A folded value is read whole: the codings are "gzip, chunked"...
    {"407_folded_chunked_same_connection", true, VORNPROXY_HTTP,
     {k407Head + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + k200},
     {kRequest + kRequestWithAuth}, VORNE_OK, 200, ""},
    // ...and "2" folded onto "0" is no length: the body ends with the
    // connection.
    {"407_folded_length_reconnects", true, VORNPROXY_HTTP,
     {k407Head + "Content-Length: 2\r\n 0\r\n\r\nxx", k200}, {kRequest, kRequestWithAuth},
     VORNE_OK, 200, ""},
};

void PrintTo(const TunnelCase &tc, std::ostream *os) { *os << tc.name; }

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

class TunnelTest : public netfix::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    host_ = "example.test";
    c()->host.name = host_.data();
    c()->host.dispname = host_.data();
    c()->remote_port = 443;
    c()->handler = &kHttpsHandler;
    c()->flags |= CONN_FLAG_PROXY | CONN_FLAG_HTTP_PROXY | CONN_FLAG_TUNNEL_PROXY;
    c()->http_proxy.host.name = proxy_host_.data();
    c()->http_proxy.host.dispname = proxy_host_.data();
    c()->http_proxy.port = 3128;
    c()->http_proxy.proxytype = VORNPROXY_HTTP;
    x()->url = url_.data();
    x()->auth_proxy.want = VORNAUTH_BASIC | VORNAUTH_DIGEST;
  }
  void TearDown() override {
    x()->url = nullptr;
    x()->req.proxyuser = x()->req.proxypasswd = nullptr;
    NetTest::TearDown();
  }
  void give_credentials() {
    c()->flags |= CONN_FLAG_PROXY_USER;
    x()->req.proxyuser = "bob";
    x()->req.proxypasswd = "pw";
  }
  // HTTP-PROXY over the pipe as chain 0; NULL when out of memory.
  ConnFilter *build(int sockindex = 0) {
    ConnFilter *lower = steppipe::pipe_filter(&pipe_);
    if (!lower) {
      return nullptr;
    }
    conn_filters_push(x(), c(), sockindex, lower);
    if (http_proxy_filter_insert_after(lower, x()) != VORNE_OK) {
      return nullptr;
    }
    // Insert-after put it below the pipe: swap them into place.
    ConnFilter *proxy = lower->next;
    lower->next = nullptr;
    proxy->next = lower;
    c()->filters[sockindex] = proxy;
    return proxy;
  }
  VornCode run(ConnFilter *cf, bool *done, int limit = 200000) {
    return steppipe::drive(cf, x(), done, limit);
  }
  Pipe pipe_;
  std::string proxy_host_ = "proxy.test";
  std::string url_ = "https://example.test/";
};

class TunnelCaseTest : public TunnelTest,
                       public testing::WithParamInterface<std::tuple<TunnelCase, size_t>> {};

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelCaseTest, testing::Combine(testing::ValuesIn(kCases), testing::Values(1, 64)),
    [](const testing::TestParamInfo<TunnelCaseTest::ParamType> &info) {
      return std::string(std::get<0>(info.param).name) + "_step" +
             std::to_string(std::get<1>(info.param));
    });

TEST_P(TunnelCaseTest, Runs) {
  const TunnelCase &tc = std::get<0>(GetParam());
  pipe_.send_step = pipe_.recv_step = std::get<1>(GetParam());
  pipe_.replies = tc.replies;
  if (tc.result == VORNE_OK) {
    pipe_.replies.back() += kTunnel;
  }
  if (tc.credentials) {
    give_credentials();
  }
  c()->http_proxy.proxytype = tc.proxytype;
  ConnFilter *cf = build();
  bool done = false;
  VornCode rc = run(cf, &done);
  EXPECT_EQ(rc, tc.result) << error();
  EXPECT_EQ(error(), tc.message);
  EXPECT_EQ(x()->info.httpproxycode, tc.proxy_code);
  EXPECT_EQ(pipe_.sent, tc.requests);
  EXPECT_EQ(pipe_.closes, static_cast<int>(tc.requests.size()) - 1);
  EXPECT_EQ(done, tc.result == VORNE_OK);
  EXPECT_EQ(x()->info.httpcode, 0);  // the proxy's code never looks like the origin's
  EXPECT_EQ(x()->request_headers[REQHDR_PROXY_AUTHORIZATION], nullptr);
  EXPECT_EQ(x()->req.newurl, nullptr);
  if (tc.result == VORNE_OK) {
    EXPECT_EQ(pipe_.unread(), kTunnel);
    EXPECT_EQ(NetTest::shape(cf), "HTTP-PROXY,H1-PROXY,PIPE");
    EXPECT_EQ(cf->next->context, nullptr);  // the tunnel state is gone
    EXPECT_FALSE(c()->flags & CONN_FLAG_CLOSE);
  } else {
    // A refusal closes the connection; the other failures end it anyway.
    EXPECT_EQ((c()->flags & CONN_FLAG_CLOSE) != 0,
              std::string(tc.message).rfind("CONNECT tunnel failed", 0) == 0);
    bool again = false;
    EXPECT_NE(filter_connect(cf, x(), false, &again), VORNE_OK);  // failed stays failed
  }
}

// The answer's lines reach the header callback as CONNECT headers, and
// not at all when the user suppresses them.
TEST_F(TunnelTest, HeadersReachTheUserUnlessSuppressed) {
  for (bool suppress : {false, true}) {
    std::string seen;
    vorn_easy_setopt(x(), VORNOPT_HEADERFUNCTION, collect);
    vorn_easy_setopt(x(), VORNOPT_HEADERDATA, &seen);
    vorn_easy_setopt(x(), VORNOPT_SUPPRESSCONNECTHEADERS, suppress ? 1L : 0L);
    pipe_ = Pipe{};
    pipe_.replies = {"HTTP/1.1 200 OK\r\nVia: p\r\n\r\n"};
    ConnFilter *cf = build();
    bool done = false;
    ASSERT_EQ(run(cf, &done), VORNE_OK) << error();
    EXPECT_EQ(seen, suppress ? "" : "HTTP/1.1 200 OK\r\nVia: p\r\n\r\n");
    conn_filters_destroy(x(), c(), 0);
    client_writers_free(x());
  }
}

// User agent, the proxy's own header list and the user's headers.
TEST_F(TunnelTest, RequestHeadersFollowTheSeparateSwitch) {
  vorn_easy_setopt(x(), VORNOPT_USERAGENT, "agent/1");
  StringList origin{const_cast<char *>("X-Origin: 1"), nullptr};
  StringList proxy_host{const_cast<char *>("Host: elsewhere:1"), nullptr};
  StringList proxy{const_cast<char *>("X-Proxy: 2"), &proxy_host};
  vorn_easy_setopt(x(), VORNOPT_HEADER, &origin);
  vorn_easy_setopt(x(), VORNOPT_PROXYHEADER, &proxy);
  const std::string separate =
      "CONNECT example.test:443 HTTP/1.1\r\nUser-Agent: agent/1\r\n"
      "Proxy-Connection: Keep-Alive\r\nX-Proxy: 2\r\nHost: elsewhere:1\r\n\r\n";
  const std::string together =
      "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\nUser-Agent: agent/1\r\n"
      "Proxy-Connection: Keep-Alive\r\nX-Origin: 1\r\n\r\n";
  for (long sep : {1L, 0L}) {
    vorn_easy_setopt(x(), VORNOPT_PROXYHEADER_SEPARATE, sep);
    pipe_ = Pipe{};
    pipe_.replies = {k200};
    ConnFilter *cf = build();
    bool done = false;
    ASSERT_EQ(run(cf, &done), VORNE_OK) << error();
    EXPECT_EQ(pipe_.out(), sep ? separate : together);
    conn_filters_destroy(x(), c(), 0);
  }
  vorn_easy_setopt(x(), VORNOPT_HEADER, nullptr);
  vorn_easy_setopt(x(), VORNOPT_PROXYHEADER, nullptr);
}

// The tunnel goes to the connect-to target; an IPv6 literal is bracketed.
TEST_F(TunnelTest, TargetIsTheConnectToHost) {
  std::string to = "::1";
  c()->connect_to_host.name = to.data();
  c()->conn_to_port = 8443;
  c()->flags |= CONN_FLAG_CONN_TO_HOST | CONN_FLAG_CONN_TO_PORT;
  pipe_.replies = {k200};
  ConnFilter *cf = build();
  bool done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK) << error();
  EXPECT_EQ(pipe_.out().rfind("CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n", 0), 0u)
      << pipe_.out();
  c()->connect_to_host.name = nullptr;
}

// An FTP data connection (the secondary socket) tunnels to the peer the
// server named.
TEST_F(TunnelTest, DataConnectionTunnelsToItsPeer) {
  std::string peer = "10.0.0.7";
  c()->secondary_host = peer.data();
  c()->secondary_port = 2121;
  pipe_.replies = {k200};
  ConnFilter *cf = build(1);
  bool done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK) << error();
  EXPECT_EQ(pipe_.out().rfind("CONNECT 10.0.0.7:2121 HTTP/1.1\r\nHost: 10.0.0.7:2121\r\n", 0),
            0u)
      << pipe_.out();
  c()->secondary_host = nullptr;
}

// Verbose output shows the CONNECT request with the credentials masked.
TEST_F(TunnelTest, TraceMasksTheCredentials) {
  std::string trace;
  auto debug = +[](TransferHandle *, VornInfoType kind, char *data, size_t size, void *user) {
    if (kind == VORN_DEBUG_HEADER_OUT) {
      static_cast<std::string *>(user)->append(data, size);
    }
    return 0;
  };
  vorn_easy_setopt(x(), VORNOPT_DEBUGFUNCTION, debug);
  vorn_easy_setopt(x(), VORNOPT_DEBUGDATA, &trace);
  vorn_easy_setopt(x(), VORNOPT_VERBOSE, 1L);
  give_credentials();
  x()->auth_proxy.want = VORNAUTH_BASIC;  // sent at once
  pipe_.replies = {k200};
  ConnFilter *cf = build();
  bool done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK) << error();
  EXPECT_EQ(pipe_.out(), kRequestWithAuth);
  EXPECT_NE(trace.find("Proxy-Authorization: Basic [redacted]\r\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Ym9iOnB3"), std::string::npos);
}

TEST_F(TunnelTest, ProtocolThatMayNotTunnel) {
  static const ProtocolHandler kNoTunnel = {
      .scheme = "NOTUNNEL", .default_port = 1, .flags = PROTO_FLAG_NO_TUNNEL};
  c()->handler = &kNoTunnel;
  ConnFilter *cf = build();
  bool done = false;
  EXPECT_EQ(run(cf, &done), VORNE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(error(), "NOTUNNEL cannot be done over CONNECT");
  EXPECT_EQ(pipe_.out(), "");
}

TEST_F(TunnelTest, TimesOutInsideTheConnectPhase) {
  vorn_easy_setopt(x(), VORNOPT_CONNECTTIMEOUT, 1000L);
  pipe_.hold_open = true;
  ConnFilter *cf = build();
  bool done = false;
  ASSERT_EQ(run(cf, &done, 50), VORNE_OK);
  EXPECT_FALSE(done);
  plat_clock_advance_ms(1500);
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_OPERATION_TIMEDOUT);
  EXPECT_EQ(error(), "Proxy CONNECT aborted due to timeout");
}

// A proxy that never stops sending still meets the time limit: each call
// takes a bounded part of the answer and gives the loop back.
TEST_F(TunnelTest, EndlessAnswerGivesTheLoopBackForItsTimeLimit) {
  give_credentials();
  vorn_easy_setopt(x(), VORNOPT_CONNECTTIMEOUT, 1000L);
  std::string body;
  while (body.size() < 400000) {
    body += "1000\r\n" + std::string(4096, 'x') + "\r\n";
  }
  pipe_.again_between = false;
  pipe_.recv_step = pipe_.send_step = 65536;
  pipe_.hold_open = true;
  pipe_.replies = {k407Head + "Transfer-Encoding: chunked\r\n\r\n" + body};
  ConnFilter *cf = build();
  bool done = false;
  ASSERT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK) << error();
  EXPECT_FALSE(done);
  EXPECT_GT(pipe_.unread().size(), body.size() / 2);  // it came back long before the end
  plat_clock_advance_ms(1500);
  EXPECT_EQ(filter_connect(cf, x(), false, &done), VORNE_OPERATION_TIMEDOUT);
  EXPECT_EQ(error(), "Proxy CONNECT aborted due to timeout");
}

// Writable while the request goes out, readable while the answer comes in.
TEST_F(TunnelTest, PollSetFollowsTheState) {
  pipe_.again_between = false;
  pipe_.send_step = 10;
  pipe_.hold_open = true;
  ConnFilter *cf = build();
  bool done = false;
  auto wish = [&] {
    PollSet ps;
    pollset_init(&ps);
    filter_chain_adjust_pollset(cf, x(), &ps);
    return ps.count == 1 && ps.sockets[0] == 77 ? ps.actions[0] : 0;
  };
  ASSERT_EQ(filter_connect(cf, x(), false, &done), VORNE_OK);
  EXPECT_EQ(wish(), POLLSET_OUT);
  ASSERT_EQ(run(cf, &done, 20), VORNE_OK);
  EXPECT_EQ(pipe_.out(), kRequest);
  EXPECT_EQ(wish(), POLLSET_IN);
}

// Closing takes the tunnel filter out again; a new connect builds it anew.
TEST_F(TunnelTest, CloseRemovesTheTunnelFilter) {
  pipe_.replies = {k200, k200};
  ConnFilter *cf = build();
  bool done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK);
  filter_close(cf, x());
  EXPECT_EQ(NetTest::shape(cf), "HTTP-PROXY,PIPE");
  done = false;
  ASSERT_EQ(run(cf, &done), VORNE_OK);
  EXPECT_EQ(pipe_.sent, (std::vector<std::string>{kRequest, kRequest}));
}

// Trailers of a 407's chunked body count against the header limits like
// the answer's lines: an endless stream of them ends with the limit.
TEST_F(TunnelTest, EndlessTrailersOfA407EndAtTheLimit) {
  give_credentials();
  // Most of the transfer's allowance is used up already, so that a few
  // trailers reach it.
  x()->info.header_size = static_cast<long>(kHttpTransferHeadersMax) - 100000;
  std::string trailers;
  const std::string line = "X-T: " + std::string(4000, 'b') + "\r\n";
  while (trailers.size() <= 100000) {
    trailers += line;
  }
  pipe_.send_step = pipe_.recv_step = 65536;
  pipe_.replies = {k407Head + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + trailers + "\r\n" + k200};
  ConnFilter *cf = build();
  bool done = false;
  EXPECT_EQ(run(cf, &done), VORNE_RECV_ERROR);
  EXPECT_EQ(error().rfind("Too large response headers: ", 0), 0u) << error();
  EXPECT_NE(error().find(" > 6144000"), std::string::npos) << error();
  EXPECT_FALSE(done);
  // The trailers that fit, and the two headers of the answer.
  EXPECT_LE(x()->header_store.list.count, 100000 / line.size() + 2);
}

TEST_F(TunnelTest, OutOfMemoryLeavesNothing) {
  give_credentials();
  // The handle's HTTP state lives as long as the handle: made before the sweep.
  HttpOpState *op = http_op_state(x());
  ASSERT_NE(op, nullptr);
  alloc_test::sweep([&] {
    pipe_ = Pipe{};
    pipe_.replies = {k407Head + "Content-Length: 2\r\n\r\nxx" + k200};
    x()->auth_proxy = AuthPick{};
    x()->auth_proxy.want = VORNAUTH_BASIC | VORNAUTH_DIGEST;
    op->auth_problem = false;
    ConnFilter *cf = build();
    VornCode rc = VORNE_OUT_OF_MEMORY;
    if (cf) {
      bool done = false;
      rc = run(cf, &done);
    }
    conn_filters_destroy(x(), c(), 0);
    mem_free_clear(x()->req.newurl);
    client_writers_free(x());
    header_store_clear(&x()->header_store);  // the answer's lines are kept there
    error_report_rearm(x());
    return static_cast<int>(rc);
  });
}

}  // namespace
