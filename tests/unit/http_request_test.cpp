// The request writer: header order, the user's header list, bodies of known
// and unknown size, Expect, resume and ranges, the proxy form, credentials
// on redirects, and whole transfers against a scripted peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/growbuf.h"
#include "engine/transfer.h"
#include "http_fixture.h"
#include "web/http.h"
#include "web/http_request.h"

namespace {

using httpfix::Response;
using httpfix::run;
using httpfix::Scope;
using httpfix::script;

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A StringList of the given texts that lives as long as the object.
struct Headers {
  std::vector<std::string> texts;
  std::vector<StringList> nodes;
  explicit Headers(std::vector<std::string> t) : texts(std::move(t)), nodes(texts.size()) {
    for (size_t i = 0; i < texts.size(); ++i) {
      nodes[i].data = texts[i].data();
      nodes[i].next = i + 1 < texts.size() ? &nodes[i + 1] : nullptr;
    }
  }
  StringList *list() { return nodes.empty() ? nullptr : &nodes[0]; }
};

std::string first_head() {
  auto heads = httpfix::request_heads(script().sent);
  return heads.empty() ? std::string() : heads[0];
}

TEST(HttpRequest, PlainGetInOrder) {
  Scope s;
  script().responses = {{kOk}};
  auto r = run([](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_USERAGENT, "ua/1"); });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  EXPECT_EQ(first_head(),
            "GET / HTTP/1.1\r\nHost: example.test\r\nUser-Agent: ua/1\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(script().sends.size(), 1u);  // one send for the whole head
}

struct HostCase {
  const char *url;
  const char *request_line;
  const char *host_line;
};

const HostCase kHostCases[] = {
    {"http://example.test/", "GET / HTTP/1.1", "Host: example.test"},
    {"http://example.test:80/a", "GET /a HTTP/1.1", "Host: example.test"},  // default port hidden
    {"http://example.test:8080/a?b=c", "GET /a?b=c HTTP/1.1", "Host: example.test:8080"},
    {"http://[::1]:8080/", "GET / HTTP/1.1", "Host: [::1]:8080"},
    {"http://EXAMPLE.test/x#frag", "GET /x HTTP/1.1", "Host: EXAMPLE.test"},  // no fragment
};

class HostLineTest : public testing::TestWithParam<HostCase> {};
INSTANTIATE_TEST_SUITE_P(Table, HostLineTest, testing::ValuesIn(kHostCases),
                         case_name::Field<&HostCase::url>{});

TEST_P(HostLineTest, Writes) {
  const HostCase &c = GetParam();
  Scope s;
  script().responses = {{kOk}};
  run(nullptr, c.url);
  std::string head = first_head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), c.request_line) << c.url;
  EXPECT_NE(head.find(std::string("\r\n") + c.host_line + "\r\n"), std::string::npos)
      << c.url << "\n" << head;
}

struct UserHeaderCase {
  std::vector<std::string> headers;
  std::vector<std::string> present;  // lines (without CR LF) that must be sent
  std::vector<std::string> absent;   // texts that must not appear
};

const UserHeaderCase kUserHeaderCases[] = {
    // A name with a colon alone removes the library's own header.
    {{"Accept:"}, {}, {"Accept:"}},
    // "Name;" sends the name with an empty value.
    {{"X-Empty;"}, {"X-Empty:"}, {"X-Empty;"}},
    // A colon and blanks only: nothing at all.
    {{"X-Blank:   "}, {}, {"X-Blank"}},
    // No colon and no ';', or a ';' followed by text: nothing.
    {{"NoColon", "X-Semi; text"}, {}, {"NoColon", "X-Semi"}},
    {{":value"}, {}, {":value"}},
    // A user header replaces the library's of that name.
    {{"Accept: text/x", "User-Agent: mine"}, {"Accept: text/x", "User-Agent: mine"},
     {"Accept: */*", "ua/1"}},
    {{"Host: other.test:99"}, {"Host: other.test:99"}, {"Host: example.test"}},
    // "Host:" alone: no Host line; "Host;" an empty one.
    {{"Host:"}, {}, {"Host"}},
    {{"Host;"}, {"Host:"}, {"example.test"}},
    {{"X-A: 1", "x-b:2"}, {"X-A: 1", "x-b:2"}, {}},
};

class UserHeaderTest : public testing::TestWithParam<UserHeaderCase> {};
INSTANTIATE_TEST_SUITE_P(Table, UserHeaderTest, testing::ValuesIn(kUserHeaderCases));

TEST_P(UserHeaderTest, Sends) {
  const UserHeaderCase &c = GetParam();
  Scope s;
  script().responses = {{kOk}};
  Headers hs(c.headers);
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_USERAGENT, "ua/1");
    vorn_easy_setopt(h, VORNOPT_HEADER, hs.list());
  });
  std::string head = first_head();
  for (const std::string &line : c.present) {
    EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << head;
  }
  for (const std::string &text : c.absent) {
    EXPECT_EQ(head.find(text), std::string::npos) << text << "\n" << head;
  }
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST(HttpRequest, PreparedLinesInOrder) {
  Scope s;
  script().responses = {{kOk}};
  Headers hs({"Connection: keep"});
  run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_USERAGENT, "ua/1");
    vorn_easy_setopt(h, VORNOPT_REFERER, "http://from.test/");
    vorn_easy_setopt(h, VORNOPT_COMPRESSED, "");
    vorn_easy_setopt(h, VORNOPT_TRENCODING, 1L);
    vorn_easy_setopt(h, VORNOPT_RANGE, "0-99");
    vorn_easy_setopt(h, VORNOPT_COOKIE, "a=b");
    vorn_easy_setopt(h, VORNOPT_HEADER, hs.list());
  });
  EXPECT_EQ(first_head(),
            "GET / HTTP/1.1\r\nHost: example.test\r\nRange: bytes=0-99\r\nUser-Agent: ua/1\r\n"
            "Accept: */*\r\nConnection: keep, TE\r\nTE: gzip\r\n"
            "Accept-Encoding: deflate, gzip\r\nReferer: http://from.test/\r\nCookie: a=b\r\n\r\n");
}

TEST(HttpRequest, MethodsAndHead) {
  Scope s;
  script().responses = {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}};
  auto r = run([](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_HEAD, 1L); });
  EXPECT_EQ(r.rc, VORNE_OK) << r.error;  // no body follows a HEAD answer
  EXPECT_EQ(first_head().substr(0, 16), "HEAD / HTTP/1.1\r");
}

TEST(HttpRequest, CustomMethod) {
  Scope s;
  script().responses = {{kOk}};
  run([](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_REQUEST, "DELETE"); });
  EXPECT_EQ(first_head().substr(0, 18), "DELETE / HTTP/1.1\r");
}

// A custom method that is not a token would break the request line: the
// request is refused before anything is sent.
struct MethodCase {
  const char *name;
  const char *method;
  VornCode want;
};
const MethodCase kMethodCases[] = {
    {"extension_method", "M-SEARCH", VORNE_OK},
    {"every_token_sign", "A!#$%&'*+-.^_`|~9", VORNE_OK},
    {"space_and_path", "GET /evil", VORNE_BAD_FUNCTION_ARGUMENT},
    {"tab", "GE\tT", VORNE_BAD_FUNCTION_ARGUMENT},
    {"empty", "", VORNE_BAD_FUNCTION_ARGUMENT},
    {"separator", "GET(", VORNE_BAD_FUNCTION_ARGUMENT},
    {"eight_bit", "G\xc3\xa9T", VORNE_BAD_FUNCTION_ARGUMENT},
};

class MethodTest : public testing::TestWithParam<MethodCase> {};
INSTANTIATE_TEST_SUITE_P(Table, MethodTest, testing::ValuesIn(kMethodCases),
                         [](const testing::TestParamInfo<MethodCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_P(MethodTest, OnlyATokenGoesOnTheRequestLine) {
  const MethodCase &c = GetParam();
  Scope s;
  script().responses = {{kOk}};
  auto r = run([&](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_REQUEST, c.method); });
  EXPECT_EQ(r.rc, c.want) << r.error;
  if (c.want == VORNE_OK) {
    EXPECT_EQ(first_head().rfind(std::string(c.method) + " / HTTP/1.1\r\n", 0), 0u);
  } else {
    EXPECT_EQ(r.error, "The request method is not a valid HTTP token");
    EXPECT_EQ(script().sent, "");
  }
}

// The lists are the caller's: an entry changed after the option was set is
// caught when the request is built, and nothing goes out.
TEST(HttpRequest, HeaderEntryChangedAfterSetoptIsRefused) {
  for (VornOption id : {VORNOPT_HEADER, VORNOPT_PROXYHEADER}) {
    SCOPED_TRACE(id);
    Scope s;
    script().responses = {{kOk}};
    Headers hs({"X-A: 1", "X-B: 2"});
    auto r = run([&](TransferHandle *h) {
      ASSERT_EQ(vorn_easy_setopt(h, id, hs.list()), VORNE_OK);
      // Proxy headers count on a plain proxy connection only.
      vorn_easy_setopt(h, VORNOPT_PROXY, "http://proxy.test:3128");
      hs.texts[1] = "X-B: 2\r\nX-Injected: 3";
      hs.nodes[1].data = hs.texts[1].data();
    });
    EXPECT_EQ(r.rc, VORNE_BAD_FUNCTION_ARGUMENT) << r.error;
    EXPECT_EQ(r.error, "A custom header holds a CR or LF; the request is not sent");
    EXPECT_EQ(script().sent, "");
  }
}

TEST(HttpRequest, Http10AskedFor) {
  Scope s;
  script().responses = {{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "\r\n\r\n", true}};
  auto r = run([](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_HTTP_VERSION, static_cast<long>(VORN_HTTP_VERSION_1_0));
  });
  EXPECT_EQ(r.rc, VORNE_OK) << r.error;
  EXPECT_EQ(first_head().substr(0, 15), "GET / HTTP/1.0\r");
}

// ---- Bodies ----

TEST(HttpRequest, SmallPostGoesWithTheHead) {
  Scope s;
  script().responses = {{kOk, std::string(65535, 'p')}};
  std::string body(65535, 'p');
  auto r = run([&](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_POSTFIELDS, body.c_str()); });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string head = first_head();
  EXPECT_NE(head.find("\r\nContent-Length: 65535\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Expect"), std::string::npos);
  ASSERT_FALSE(script().sends.empty());
  // One send starts with both; it is only cut by the upload buffer's size.
  EXPECT_EQ(script().sends[0], std::min<size_t>(head.size() + body.size(), 65536));
  EXPECT_EQ(script().sent, head + body);
}

TEST(HttpRequest, LargerPostGoesThroughTheLoop) {
  Scope s;
  std::string body(65536, 'q');
  script().responses = {{kOk, body}};
  auto r = run([&](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_POSTFIELDS, body.c_str()); });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string head = first_head();
  ASSERT_FALSE(script().sends.empty());
  EXPECT_EQ(script().sends[0], head.size());
  EXPECT_EQ(script().sent, head + body);
}

struct Source {
  std::string data;
  size_t pos = 0;
};

size_t read_source(char *buf, size_t size, size_t count, void *user) {
  auto *src = static_cast<Source *>(user);
  size_t n = std::min(size * count, src->data.size() - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, n);
  src->pos += n;
  return n;
}

TEST(HttpRequest, UnknownSizeIsChunkedOnHttp11) {
  Scope s;
  script().responses = {{kOk, "0\r\n\r\n"}};
  Source src{"abc"};
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
    vorn_easy_setopt(h, VORNOPT_READFUNCTION, read_source);
    vorn_easy_setopt(h, VORNOPT_READDATA, &src);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string head = first_head();
  EXPECT_EQ(head.substr(0, 15), "PUT / HTTP/1.1\r");
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_NE(head.find("\r\nExpect: 100-continue\r\n"), std::string::npos);  // unknown size
  EXPECT_EQ(script().sent.substr(head.size()), "3\r\nabc\r\n0\r\n\r\n");
}

TEST(HttpRequest, UnknownSizeFailsOnHttp10) {
  Scope s;
  script().responses = {{kOk}};
  Source src{"abc"};
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
    vorn_easy_setopt(h, VORNOPT_READFUNCTION, read_source);
    vorn_easy_setopt(h, VORNOPT_READDATA, &src);
    vorn_easy_setopt(h, VORNOPT_HTTP_VERSION, static_cast<long>(VORN_HTTP_VERSION_1_0));
  });
  EXPECT_EQ(r.rc, VORNE_UPLOAD_FAILED);
  EXPECT_EQ(r.error, "Chunky upload is not supported by HTTP 1.0");
  EXPECT_TRUE(script().sent.empty());
}

struct ExpectCase {
  vorn_off_t size;
  bool expect;
};

class ExpectTest : public testing::TestWithParam<ExpectCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ExpectTest,
                         testing::Values(ExpectCase{1048576, false}, ExpectCase{1048577, true}));

TEST_P(ExpectTest, Threshold) {
  const ExpectCase &c = GetParam();
  Scope s;
  Source src{std::string(static_cast<size_t>(c.size), 'u')};
  if (c.expect) {
    // The body waits for the 100 answer; the final answer follows the body.
    script().responses = {{"HTTP/1.1 100 Continue\r\n\r\n"}, {kOk, "uuuu"}};
  } else {
    script().responses = {{kOk, std::string(16, 'u')}};
  }
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
    vorn_easy_setopt(h, VORNOPT_INFILESIZE, c.size);
    vorn_easy_setopt(h, VORNOPT_READFUNCTION, read_source);
    vorn_easy_setopt(h, VORNOPT_READDATA, &src);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string head = first_head();
  EXPECT_EQ(head.find("Expect: 100-continue") != std::string::npos, c.expect) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos);
  EXPECT_EQ(script().sent.size(), head.size() + static_cast<size_t>(c.size));
  EXPECT_EQ(r.code, 200);
}

TEST(HttpRequest, ExpectationFailedRepeatsWithoutExpect) {
  Scope s;
  Source src{std::string(2000000, 'e')};
  script().responses = {{"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"},
                        {kOk, "eeee"}};
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
    vorn_easy_setopt(h, VORNOPT_INFILESIZE, vorn_off_t{2000000});
    vorn_easy_setopt(h, VORNOPT_READFUNCTION, read_source);
    vorn_easy_setopt(h, VORNOPT_READDATA, &src);
    vorn_easy_setopt(h, VORNOPT_SEEKFUNCTION, +[](void *user, vorn_off_t offset, int) -> int {
      static_cast<Source *>(user)->pos = static_cast<size_t>(offset);
      return 0;
    });
    vorn_easy_setopt(h, VORNOPT_SEEKDATA, &src);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  auto heads = httpfix::request_heads(script().sent);
  ASSERT_GE(heads.size(), 2u);
  EXPECT_NE(heads[0].find("Expect: 100-continue"), std::string::npos);
  EXPECT_EQ(heads[1].find("Expect"), std::string::npos);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(script().connections, 1);  // nothing of the body went out: the connection stays
}

// ---- Time conditions, resume and ranges ----

struct TimeCase {
  long condition;
  const char *line;
};

const TimeCase kTimeCases[] = {
    {VORN_TIMECOND_IFMODSINCE, "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"},
    {VORN_TIMECOND_IFUNMODSINCE, "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"},
    {VORN_TIMECOND_LASTMOD, "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT"},
};

class TimeConditionTest : public testing::TestWithParam<TimeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, TimeConditionTest, testing::ValuesIn(kTimeCases),
                         case_name::Field<&TimeCase::line>{});

TEST_P(TimeConditionTest, Line) {
  Scope s;
  script().responses = {{kOk}};
  run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_TIMECOND, GetParam().condition);
    vorn_easy_setopt(h, VORNOPT_TIMECOND_VALUE, vorn_off_t{784111777});
  });
  EXPECT_NE(first_head().find(std::string("\r\n") + GetParam().line + "\r\n"), std::string::npos)
      << first_head();
}

TEST(HttpRequest, UserTimeConditionHeaderWins) {
  Scope s;
  script().responses = {{kOk}};
  Headers hs({"If-Modified-Since: yesterday"});
  run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_TIMECOND, static_cast<long>(VORN_TIMECOND_IFMODSINCE));
    vorn_easy_setopt(h, VORNOPT_TIMECOND_VALUE, vorn_off_t{784111777});
    vorn_easy_setopt(h, VORNOPT_HEADER, hs.list());
  });
  std::string head = first_head();
  EXPECT_NE(head.find("If-Modified-Since: yesterday\r\n"), std::string::npos);
  EXPECT_EQ(head.find("GMT"), std::string::npos);
}

TEST(HttpRequest, ResumedDownloadAsksForTheRest) {
  Scope s;
  script().responses = {{"HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-11/12\r\n"
                         "Content-Length: 2\r\n\r\nok"}};
  auto r = run([](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_RESUME_FROM, vorn_off_t{10}); });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  EXPECT_NE(first_head().find("\r\nRange: bytes=10-\r\n"), std::string::npos);
  EXPECT_EQ(r.body, "ok");
}

TEST(HttpRequest, ResumedUploadOfKnownSize) {
  Scope s;
  script().responses = {{kOk, "456789"}};
  Source src{"0123456789"};
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
    vorn_easy_setopt(h, VORNOPT_INFILESIZE, vorn_off_t{10});
    vorn_easy_setopt(h, VORNOPT_RESUME_FROM, vorn_off_t{4});
    vorn_easy_setopt(h, VORNOPT_READFUNCTION, read_source);
    vorn_easy_setopt(h, VORNOPT_READDATA, &src);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string head = first_head();
  EXPECT_NE(head.find("\r\nContent-Range: bytes 4-9/10\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 6\r\n"), std::string::npos) << head;
  EXPECT_EQ(script().sent.substr(head.size()), "456789");  // the offset was read past
}

TEST(HttpRequest, ResumedUploadOfUnknownSizeClaimsNoSize) {
  Scope s;
  script().responses = {{"HTTP/1.1 100 Continue\r\n\r\n"}, {kOk, "0\r\n\r\n"}};
  Source src{"0123456789"};
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
    vorn_easy_setopt(h, VORNOPT_RESUME_FROM, vorn_off_t{4});
    vorn_easy_setopt(h, VORNOPT_READFUNCTION, read_source);
    vorn_easy_setopt(h, VORNOPT_READDATA, &src);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string head = first_head();
  EXPECT_EQ(head.find("Content-Range"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST(HttpRequest, ResumedUploadAlreadyComplete) {
  Scope s;
  script().responses = {{kOk}};
  Source src{"0123456789"};
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
    vorn_easy_setopt(h, VORNOPT_INFILESIZE, vorn_off_t{10});
    vorn_easy_setopt(h, VORNOPT_RESUME_FROM, vorn_off_t{10});
    vorn_easy_setopt(h, VORNOPT_READFUNCTION, read_source);
    vorn_easy_setopt(h, VORNOPT_READDATA, &src);
  });
  EXPECT_EQ(r.rc, VORNE_PARTIAL_FILE);
  EXPECT_EQ(r.error, "File already completely uploaded");
}

TEST(HttpRequest, ResumeOffsetBeyondTheInput) {
  Scope s;
  script().responses = {{kOk}};
  Source src{"0123"};
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
    vorn_easy_setopt(h, VORNOPT_RESUME_FROM, vorn_off_t{10});
    vorn_easy_setopt(h, VORNOPT_READFUNCTION, read_source);
    vorn_easy_setopt(h, VORNOPT_READDATA, &src);
  });
  EXPECT_EQ(r.rc, VORNE_READ_ERROR);
  EXPECT_EQ(r.error, "Could only read 4 bytes from the input");
}

// ---- Proxies ----

TEST(HttpRequest, PlainProxyGetsTheAbsoluteUrl) {
  Scope s;
  script().responses = {{kOk}};
  run([](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_PROXY, "http://proxy.test:3128"); },
      "http://user:secret@example.test/p?q#frag");
  std::string head = first_head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET http://example.test/p?q HTTP/1.1") << head;
  EXPECT_NE(head.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
  // The URL's credentials travel only in the origin's Authorization line.
  size_t auth = head.find("\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n");
  EXPECT_NE(auth, std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization:", auth + 20), std::string::npos) << head;
  EXPECT_EQ(head.find("secret"), std::string::npos);
}

// ---- Redirects and credentials ----

struct RedirectCase {
  const char *location;
  bool trusted;
  bool credentials_follow;
};

const RedirectCase kRedirectCases[] = {
    {"http://second.test/next", false, false},       // another host
    {"http://example.test:8080/next", false, false},  // the same host on another port
    {"/next", false, true},                           // the same host
    {"http://second.test/next", true, true},          // the user allowed it
};

class RedirectCredentialsTest : public testing::TestWithParam<RedirectCase> {};
INSTANTIATE_TEST_SUITE_P(Table, RedirectCredentialsTest, testing::ValuesIn(kRedirectCases),
                         case_name::Field<&RedirectCase::location>{});

TEST_P(RedirectCredentialsTest, Follow) {
  const RedirectCase &c = GetParam();
  Scope s;
  script().responses = {
      {std::string("HTTP/1.1 302 Found\r\nLocation: ") + c.location + "\r\nContent-Length: 0\r\n\r\n"},
      {kOk}};
  Headers hs({"Authorization: Bearer s3cret", "Cookie: session=abc", "Host: example.test"});
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_LOCATION, 1L);
    vorn_easy_setopt(h, VORNOPT_HEADER, hs.list());
    vorn_easy_setopt(h, VORNOPT_LOCATIONTRUSTED, c.trusted ? 1L : 0L);
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  auto heads = httpfix::request_heads(script().sent);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("Authorization: Bearer s3cret"), std::string::npos);
  EXPECT_NE(heads[0].find("Cookie: session=abc"), std::string::npos);
  EXPECT_EQ(heads[1].find("s3cret") != std::string::npos, c.credentials_follow) << heads[1];
  EXPECT_EQ(heads[1].find("session=abc") != std::string::npos, c.credentials_follow) << heads[1];
  if (std::strstr(c.location, "second.test")) {
    // The user's Host header names the first host: not on another one.
    EXPECT_NE(heads[1].find("\r\nHost: second.test\r\n"), std::string::npos) << heads[1];
  }
}

// ---- Whole transfers ----

TEST(HttpTransfer, EmptyReply) {
  Scope s;
  script().responses = {{"", "\r\n\r\n", true}};
  auto r = run(nullptr);
  EXPECT_EQ(r.rc, VORNE_GOT_NOTHING);
  EXPECT_EQ(r.error, "Empty reply from server");
}

TEST(HttpTransfer, ShortSendsAndSplitReceives) {
  Scope s;
  script().send_max = 5;
  script().send_again_between = true;
  script().chunk = 3;
  script().again_between = true;
  script().responses = {{"HTTP/1.1 200 OK\r\nX: y\r\nContent-Length: 10\r\n\r\n0123456789"}};
  std::string post(100, 'z');
  auto r = run([&](TransferHandle *h) {
    vorn_easy_setopt(h, VORNOPT_USERAGENT, "ua/1");
    vorn_easy_setopt(h, VORNOPT_POSTFIELDS, post.c_str());
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string head = first_head();
  EXPECT_EQ(script().sent, head + post);  // the head first, whole, then the body
  EXPECT_EQ(r.body, "0123456789");
}

// Bodies whose request head goes out in short sends: the rest of the head
// comes first, unframed, then the body as its kind says.
int g_callback_reads = 0;
size_t counting_read(char *buf, size_t size, size_t count, void *user) {
  ++g_callback_reads;
  return read_source(buf, size, count, user);
}

struct ShortSendCase {
  const char *name;
  const char *fields;   // VORNOPT_POSTFIELDS, or NULL for a PUT from the read callback
  int64_t size;         // VORNOPT_INFILESIZE of the PUT
  bool chunked_header;  // the user asks for "Transfer-Encoding: chunked"
  const char *after_head;
  bool reads;           // the read callback is read
};

class ShortSendTest : public testing::TestWithParam<ShortSendCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, ShortSendTest,
    testing::Values(
        // The body went into the head's buffer, framed: nothing more is read.
        ShortSendCase{"inline_chunked", "abc", 0, true, "3\r\nabc\r\n0\r\n\r\n", false},
        ShortSendCase{"inline", "abc", 0, false, "abc", false},
        ShortSendCase{"callback_chunked", nullptr, -1, false, "3\r\nabc\r\n0\r\n\r\n", true},
        ShortSendCase{"callback_sized", nullptr, 3, false, "abc", true},
        // An empty body: the head is all.
        ShortSendCase{"empty_put_chunked", nullptr, 0, true, "", false}),
    [](const testing::TestParamInfo<ShortSendCase> &i) { return std::string(i.param.name); });

TEST_P(ShortSendTest, TheHeadsRestGoesFirstThenTheBody) {
  const ShortSendCase &c = GetParam();
  Scope s;
  script().send_max = 7;
  script().send_again_between = true;
  std::string after = c.after_head;
  script().responses = {{kOk, after.empty() ? "\r\n\r\n" : after}};
  Source src{"abc"};
  g_callback_reads = 0;
  // No "Expect: 100-continue": the body goes out without waiting for a 100.
  Headers plain({"Expect:"});
  Headers chunked({"Expect:", "Transfer-Encoding: chunked"});
  auto r = run([&](TransferHandle *h) {
    if (c.fields) {
      vorn_easy_setopt(h, VORNOPT_POSTFIELDS, c.fields);
    } else {
      vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
      vorn_easy_setopt(h, VORNOPT_INFILESIZE, static_cast<vorn_off_t>(c.size));
    }
    vorn_easy_setopt(h, VORNOPT_READFUNCTION, counting_read);
    vorn_easy_setopt(h, VORNOPT_READDATA, &src);
    vorn_easy_setopt(h, VORNOPT_HEADER, c.chunked_header ? chunked.list() : plain.list());
  });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string head = first_head();
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(script().sent, head + after);
  EXPECT_EQ(g_callback_reads > 0, c.reads);
}

TEST(HttpTransfer, KeepAliveServesTwoRequestsOnOneConnection) {
  Scope s;
  script().responses = {{kOk}, {kOk}};
  TransferHandle *h = vorn_easy_init();
  std::string body;
  vorn_easy_setopt(h, VORNOPT_URL, "http://example.test/a");
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION,
                   +[](char *d, size_t sz, size_t n, void *u) -> size_t {
                     static_cast<std::string *>(u)->append(d, sz * n);
                     return sz * n;
                   });
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, &body);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  vorn_easy_setopt(h, VORNOPT_URL, "http://example.test/b");
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  vorn_easy_cleanup(h);
  EXPECT_EQ(body, "okok");
  EXPECT_EQ(script().connections, 1);
  auto heads = httpfix::request_heads(script().sent);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].substr(0, 6), "GET /b");
}

TEST(HttpTransfer, DataAfterACompleteResponseClosesTheConnection) {
  Scope s;
  script().responses = {{std::string(kOk) + "HTTP/1.1 200 OK\r\n"}, {kOk}};
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, "http://example.test/a");
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION,
                   +[](char *, size_t sz, size_t n, void *) -> size_t { return sz * n; });
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  vorn_easy_cleanup(h);
  EXPECT_EQ(script().connections, 2);  // the stray bytes made the first one unusable
}

TEST(HttpTransfer, OutOfMemorySweepOverAWholeGet) {
  alloc_test::sweep([]() -> int {
    Scope s;
    script().responses = {{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}};
    auto r = run(nullptr);
    if (r.rc == VORNE_OK) {
      EXPECT_EQ(r.body, "hello");
    }
    return r.rc;
  });
}

}  // namespace

namespace {

// ---- The same selection as data, and trailers ----

TEST(HttpRequestData, UserHeadersAsPairs) {
  TransferHandle *h = vorn_easy_init();
  Headers hs({"X-A: 1", "X-Empty;", "X-Blank:  ", "NoColon", "X-B:two words"});
  vorn_easy_setopt(h, VORNOPT_HEADER, hs.list());
  HeaderList list;
  header_list_init(&list, 0, 1 << 20);
  ASSERT_EQ(http_list_user_headers(h, false, &list), VORNE_OK);
  ASSERT_EQ(list.count, 3u);
  EXPECT_STREQ(list.entries[0]->name, "X-A");
  EXPECT_STREQ(list.entries[0]->value, "1");
  EXPECT_STREQ(list.entries[1]->name, "X-Empty");
  EXPECT_STREQ(list.entries[1]->value, "");
  EXPECT_STREQ(list.entries[2]->value, "two words");
  header_list_free(&list);
  vorn_easy_cleanup(h);
}

TEST(HttpRequestData, Trailers) {
  TransferHandle *h = vorn_easy_init();
  Headers ts({"X-Sum: abc", "NoSpace:x", "bare", "Y-Last: 1"});
  GrowBuffer buf;
  growbuf_init(&buf, 1 << 20);
  ASSERT_EQ(http_append_trailers(ts.list(), &buf, h), VORNE_OK);
  EXPECT_EQ(std::string(buf.data, buf.length), "X-Sum: abc\r\nY-Last: 1\r\n\r\n");
  growbuf_free(&buf);
  // With line-end conversion on, plain LFs (the converter makes them CR LF).
  vorn_easy_setopt(h, VORNOPT_CRLF, 1L);
  ASSERT_EQ(http_append_trailers(ts.list(), &buf, h), VORNE_OK);
  EXPECT_EQ(std::string(buf.data, buf.length), "X-Sum: abc\nY-Last: 1\n\n");
  growbuf_free(&buf);
  vorn_easy_cleanup(h);
}

}  // namespace
