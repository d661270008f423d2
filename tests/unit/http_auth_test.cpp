// http_auth_test.cpp: whole transfers that authenticate against a scripted
// peer: which scheme is picked from a 401, Basic and Bearer lines, refused
// credentials, proxy lines, NTLM's probe without body, and the refusal of
// credentials that would break a header line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/http_auth.h"
#include "auth/ntlm.h"
#include "engine/transfer.h"
#include "http_fixture.h"
#include "net/connect.h"
#include "util/memory.h"
#include "vorn/vorn.h"
#include "web/http.h"

namespace {

using httpfix::run;
using httpfix::Scope;
using httpfix::script;

// What --anyauth asks for.
const long kAny = static_cast<long>(0xffffffffUL & ~VORNAUTH_DIGEST_IE);

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string unauthorized(const std::vector<std::string> &challenges) {
  std::string r = "HTTP/1.1 401 Unauthorized\r\n";
  for (const auto &c : challenges) {
    r += "WWW-Authenticate: " + c + "\r\n";
  }
  return r + "Content-Length: 0\r\n\r\n";
}

std::vector<std::string> heads() { return httpfix::request_heads(script().sent); }

// The Authorization line's scheme word of a request head, "" without one.
std::string auth_scheme(const std::string &head, const char *name = "\r\nAuthorization: ") {
  size_t at = head.find(name);
  if (at == std::string::npos) {
    return "";
  }
  at += std::strlen(name);
  return head.substr(at, head.find(' ', at) - at);
}

const char kDigest[] = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"";

struct PickCase {
  const char *name;
  long wanted;
  std::vector<std::string> challenges;
  const char *first;   // scheme of the first request's line ("" none)
  const char *second;  // scheme of the second request's line ("" none: no second request)
};

const PickCase kPickCases[] = {
    {"DigestOverBasic", kAny, {"Basic realm=\"r\"", kDigest}, "", "Digest"},
    {"OneHeaderBothSchemes", kAny, {std::string("Basic realm=\"r\", ") + kDigest}, "",
     "Digest"},
    {"BasicOnlyWanted", VORNAUTH_BASIC, {"Basic realm=\"r\"", kDigest}, "Basic", ""},
    {"DigestWanted", VORNAUTH_DIGEST, {"Basic realm=\"r\"", kDigest}, "", "Digest"},
    // One challenge that cannot be answered does not hide the others.
    {"UndecodableDigestThenBasic", kAny, {"Digest realm=\"r\"", "Basic realm=\"r\""}, "",
     "Basic"},
    {"Sha512_256DigestThenBasic", kAny,
     {"Digest nonce=\"n\", qop=auth, algorithm=SHA-512-256", "Basic realm=\"r\""}, "", "Basic"},
    {"ControlByteDigestThenBasic", kAny,
     {"Digest realm=\"a\x01" "b\", nonce=\"n\"", "Basic realm=\"r\""}, "", "Basic"},
    {"SecondDigestAnswerable", kAny,
     {"Digest nonce=\"n\", qop=auth, algorithm=SHA-512-256", kDigest}, "", "Digest"},
    {"NtlmOverBasic", kAny, {"Basic realm=\"r\"", "NTLM"}, "", "NTLM"},
    // Longer words are other schemes.
    {"WordPrefixesAreNotSchemes", kAny, {"Digestive nonce=\"n\"", "NTLMX", "Basically"},
     "", ""},
};

class AuthPickTest : public testing::TestWithParam<PickCase> {};
INSTANTIATE_TEST_SUITE_P(Table, AuthPickTest, testing::ValuesIn(kPickCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(AuthPickTest, Pick) {
  const PickCase &c = GetParam();
  Scope s;
  script().responses = {{unauthorized(c.challenges)}, {kOk}};
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_USER, "alice:pw");
    vorn_easy_setopt(h, VORNOPT_HTTPAUTH, c.wanted);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  auto hs = heads();
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(auth_scheme(hs[0]), c.first) << hs[0];
  if (*c.second) {
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(auth_scheme(hs[1]), c.second) << hs[1];
    EXPECT_EQ(r.code, 200);
  } else {
    EXPECT_EQ(hs.size(), 1u);
    EXPECT_EQ(r.code, 401);
  }
}

TEST(HttpAuth, BasicLineAndRefusal) {
  for (bool fail : {false, true}) {
    Scope s;
    script().responses = {{unauthorized({"Basic realm=\"r\""})}, {kOk}};
    auto r = run([&](TransferHandle *h) {
      vorn_easy_setopt(h, VORNOPT_USER, "Aladdin:open sesame");
      vorn_easy_setopt(h, VORNOPT_FAIL, fail ? 1L : 0L);
    });
    // The server refused what was sent: no second try.
    EXPECT_EQ(r.rc, fail ? VORNE_HTTP_RETURNED_ERROR : VORNE_OK);
    EXPECT_EQ(r.code, 401);
    auto hs = heads();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_NE(hs[0].find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
              std::string::npos)
        << hs[0];
  }
}

TEST(HttpAuth, BearerAndUserHeader) {
  Scope s;
  script().responses = {{kOk}};
  run([](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_OAUTH2BEARER, "tok-1");
    vorn_easy_setopt(h, VORNOPT_HTTPAUTH, static_cast<long>(VORNAUTH_BEARER));
  });
  EXPECT_NE(heads()[0].find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);

  Scope s2;
  script().responses = {{kOk}};
  StringList own{const_cast<char *>("Authorization: Custom x"), nullptr};
  run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_USER, "u:p");
    vorn_easy_setopt(h, VORNOPT_HEADER, &own);
  });
  std::string head = heads()[0];
  EXPECT_NE(head.find("Authorization: Custom x"), std::string::npos);
  EXPECT_EQ(head.find("Basic"), std::string::npos) << head;
}

TEST(HttpAuth, LineBreakInCredentialsIsRefused) {
  for (const char *opt_user : {"alice:pw\r\nX-Injected: 1", "ali\nce:pw"}) {
    Scope s;
    script().responses = {{kOk}};
    auto r = run([&](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_USER, opt_user); });
    EXPECT_EQ(r.rc, VORNE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(script().sent.find("X-Injected"), std::string::npos);
    EXPECT_TRUE(heads().empty());
  }
  Scope s;
  script().responses = {{kOk}};
  auto r = run([](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_PROXY, "http://proxy.test:3128");
    vorn_easy_setopt(h, VORNOPT_PROXYUSER, "p:q\rr");
  });
  EXPECT_EQ(r.rc, VORNE_BAD_FUNCTION_ARGUMENT);
}

TEST(HttpAuth, DigestRefusedWithNewNonce) {
  Scope s;
  script().responses = {{unauthorized({kDigest})},
                        {unauthorized({"Digest realm=\"r\", nonce=\"m\", qop=\"auth\""})},
                        {kOk}};
  auto r = run([](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_USER, "alice:wrong");
    vorn_easy_setopt(h, VORNOPT_HTTPAUTH, static_cast<long>(VORNAUTH_DIGEST));
  });
  EXPECT_EQ(r.rc, VORNE_OK);
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(heads().size(), 2u);
}

TEST(HttpAuth, DigestStaleRetriesWithTheNewNonce) {
  Scope s;
  script().responses = {
      {unauthorized({kDigest})},
      {unauthorized({"Digest realm=\"r\", nonce=\"fresh\", qop=\"auth\", stale=true"})},
      {kOk}};
  auto r = run([](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_USER, "alice:pw");
    vorn_easy_setopt(h, VORNOPT_HTTPAUTH, static_cast<long>(VORNAUTH_DIGEST));
  });
  EXPECT_EQ(r.code, 200);
  auto hs = heads();
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_NE(hs[2].find("nonce=\"fresh\""), std::string::npos) << hs[2];
  EXPECT_NE(hs[2].find("nc=00000001"), std::string::npos) << hs[2];
}

TEST(HttpAuth, IeStyleDigestCutsTheQuery) {
  Scope s;
  script().responses = {{unauthorized({kDigest})}, {kOk}};
  run([](TransferHandle *h) {
        vorn_easy_setopt(h, VORNOPT_USER, "alice:pw");
        vorn_easy_setopt(h, VORNOPT_HTTPAUTH, static_cast<long>(VORNAUTH_DIGEST_IE));
      },
      "http://example.test/a?b=c");
  auto hs = heads();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[1].substr(0, 18), "GET /a?b=c HTTP/1.");
  EXPECT_NE(hs[1].find("uri=\"/a\""), std::string::npos) << hs[1];
}

TEST(HttpAuth, ProxyBasicAndDigest) {
  Scope s;
  script().responses = {{"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Digest realm=\"p\", nonce=\"pn\", qop=\"auth\"\r\n"
                         "Content-Length: 0\r\n\r\n"},
                        {kOk}};
  auto r = run([](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_PROXY, "http://proxy.test:3128");
    vorn_easy_setopt(h, VORNOPT_PROXYUSER, "pu:pp");
    vorn_easy_setopt(h, VORNOPT_PROXYAUTH, static_cast<long>(kAny));
    vorn_easy_setopt(h, VORNOPT_USER, "u:p");
  });
  EXPECT_EQ(r.code, 200);
  auto hs = heads();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(auth_scheme(hs[0], "\r\nProxy-Authorization: "), "");
  EXPECT_EQ(auth_scheme(hs[0]), "Basic");
  EXPECT_EQ(auth_scheme(hs[1], "\r\nProxy-Authorization: "), "Digest") << hs[1];
  EXPECT_NE(hs[1].find("username=\"pu\", realm=\"p\", nonce=\"pn\""), std::string::npos);
}

// The CONNECT request of a tunnel carries the proxy's line and nothing else.
TEST(HttpAuth, ConnectLine) {
  httpfix::Rig rig;
  TransferHandle *x = rig.xfer;
  Connection *c = rig.conn;
  c->flags |= CONN_FLAG_HTTP_PROXY | CONN_FLAG_TUNNEL_PROXY | CONN_FLAG_PROXY_USER;
  x->req.proxyuser = "pu";
  x->req.proxypasswd = "pp";
  x->req.user = "u";
  x->auth_proxy.want = VORNAUTH_BASIC;
  x->auth_host.want = VORNAUTH_BASIC;
  char *line = nullptr;
  ASSERT_EQ(http_auth_connect_line(x, c, "origin.test:443", &line), VORNE_OK);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "Proxy-Authorization: Basic cHU6cHA=\r\n");
  EXPECT_EQ(x->request_headers[REQHDR_AUTHORIZATION], nullptr);
  mem_free(line);
}

std::string ntlm_challenge() {
  // A challenge asking for NTLMv2, with target information.
  return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM "
         "TlRMTVNTUAACAAAAAAAAADgAAAABAogAASNFZ4mrze8AAAAAAAAAAAgACAAwAAAAAgAAAAAAAAA=\r\n"
         "Content-Length: 0\r\n\r\n";
}

class NtlmProbeTest : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ForbidReuse, NtlmProbeTest, testing::Bool(),
                         [](const auto &info) { return info.param ? "Forbidden" : "Allowed"; });

// Even with reuse forbidden, the handshake half-way keeps its connection.
TEST_P(NtlmProbeTest, WithoutBodyOnOneConnection) {
  Scope s;
  std::string body(10000, 'b');
  // A third request would meet a closed connection rather than wait.
  script().responses = {{ntlm_challenge()}, {kOk}, {"", "\r\n\r\n", true}};
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_USER, "DOM\\alice:pw");
    vorn_easy_setopt(h, VORNOPT_HTTPAUTH, static_cast<long>(VORNAUTH_NTLM));
    vorn_easy_setopt(h, VORNOPT_POSTFIELDS, body.c_str());
    vorn_easy_setopt(h, VORNOPT_FORBID_REUSE, GetParam() ? 1L : 0L);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(script().connections, 1);
  auto hs = heads();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_NE(hs[0].find("\r\nAuthorization: NTLM TlRMTVNTUAABAAAA"), std::string::npos) << hs[0];
  EXPECT_NE(hs[0].find("\r\nContent-Length: 0\r\n"), std::string::npos) << hs[0];
  EXPECT_NE(hs[1].find("\r\nAuthorization: NTLM TlRMTVNTUAADAAAA"), std::string::npos) << hs[1];
  EXPECT_NE(hs[1].find("\r\nContent-Length: 10000\r\n"), std::string::npos) << hs[1];
  EXPECT_EQ(script().sent.size() - script().sent.rfind("\r\n\r\n") - 4, 10000u);
}

// The connection's handshake mark follows the exchange: bound from the
// first challenge on, kept open while a challenge waits for its answer.
TEST(HttpAuth, NtlmMarksItsConnection) {
  httpfix::Rig rig;
  TransferHandle *x = rig.xfer;
  Connection *c = rig.conn;
  x->req.user = x->req.proxyuser = "alice";
  x->req.passwd = x->req.proxypasswd = "pw";
  ASSERT_EQ(http_ntlm_input(x, false, "NTLM"), VORNE_OK);
  EXPECT_EQ(c->handshake, CONN_HANDSHAKE_HOST);
  ASSERT_EQ(http_ntlm_input(x, true,
                            "NTLM TlRMTVNTUAACAAAAAAAAADgAAAABAogAASNFZ4mrze8AAAAAAAAAAAgACAAwAAAA"
                            "AgAAAAAAAAA="),
            VORNE_OK);
  EXPECT_EQ(c->handshake, CONN_HANDSHAKE_HOST | CONN_HANDSHAKE_PROXY | CONN_HANDSHAKE_KEEP);
  ASSERT_EQ(http_ntlm_output(x, true), VORNE_OK);  // the answer to the challenge
  EXPECT_EQ(c->handshake, CONN_HANDSHAKE_HOST | CONN_HANDSHAKE_PROXY);
  ASSERT_NE(c->auth_free, nullptr);
  c->auth_free(c);
  EXPECT_EQ(c->handshake, 0);
  EXPECT_EQ(c->ntlm, nullptr);
}

TEST(HttpAuth, NtlmBareChallengeAfterType3IsRefusal) {
  Scope s;
  script().responses = {{ntlm_challenge()}, {unauthorized({"NTLM"})}, {kOk}};
  auto r = run([](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_USER, "alice:wrong");
    vorn_easy_setopt(h, VORNOPT_HTTPAUTH, static_cast<long>(VORNAUTH_NTLM));
    vorn_easy_setopt(h, VORNOPT_FAIL, 1L);
  });
  EXPECT_EQ(r.rc, VORNE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(heads().size(), 2u);
}

TEST(HttpAuth, OfferedSchemesAreReported) {
  Scope s;
  script().responses = {{unauthorized({"Basic realm=\"r\"", "NTLM", "Digest realm=\"x\""})}};
  TransferHandle *h = vorn_easy_init();
  ASSERT_NE(h, nullptr);
  vorn_easy_setopt(h, VORNOPT_URL, "http://example.test/");
  vorn_easy_perform(h);
  long avail = 0;
  vorn_easy_getinfo(h, VORNINFO_HTTPAUTH_AVAIL, &avail);
  EXPECT_EQ(avail, static_cast<long>(VORNAUTH_BASIC | VORNAUTH_NTLM | VORNAUTH_DIGEST));
  vorn_easy_cleanup(h);
}

}  // namespace
