// cookie_test.cpp: the cookie jar: Set-Cookie and cookie-file parsing,
// storage rules, matching and send order, the cookie file, the option
// commands and whole transfers that set and send cookies.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "temp_files.h"
#include "engine/share.h"
#include "engine/transfer.h"
#include "net/resolve.h"
#include "http_fixture.h"
#include "util/clock.h"
#include "util/memory.h"
#include "web/cookie.h"

namespace {

using httpfix::run;
using httpfix::Scope;
using httpfix::script;

int64_t now() { return time_now().seconds; }

// Owns a jar that needs no transfer handle. header() and file_line() return a pointer to the
// cookie inside the jar, or null when the line was dropped; the pointer must not be freed and ends
// with the jar.
struct Jar {
  CookieJar *jar = cookie_jar_create_or_load(nullptr, nullptr, nullptr, false);
  ~Jar() { cookie_jar_destroy(jar); }
  Cookie *header(const char *line, const char *host = "www.example.com",
                 const char *path = "/", bool secure = false) {
    // The third argument selects the syntax: true for a Set-Cookie value, false for a line of the
    // cookie file. Host and path are those of the request and supply what the line leaves out.
    return cookie_parse_and_add(nullptr, jar, true, false, line, host, path, secure);
  }
  Cookie *file_line(const char *line) {
    // A file line carries its own domain and path, so none are passed. The context is secure,
    // otherwise lines with a secure cookie would be dropped.
    return cookie_parse_and_add(nullptr, jar, false, false, line, nullptr, nullptr, true);
  }
  // "name=value" of the cookies to send, in order, joined by "; ".
  std::string send(const char *host, const char *path, bool secure = false) {
    // The chain belongs to the caller and is freed separately from the jar. Matching can also
    // change the jar, because it drops expired cookies.
    Cookie *list = cookie_jar_match(nullptr, jar, host, path, secure);
    std::string out;
    for (Cookie *c = list; c; c = c->next) {
      out += (out.empty() ? "" : "; ") + std::string(c->name) + "=" + c->value;
    }
    cookie_chain_free(list);
    return out;
  }
};

// Keeps std::string from being built from a null pointer. The model's describe() writes the same
// "(none)" for a missing domain, so the two spellings must stay equal.
std::string text(const char *s) { return s ? s : "(none)"; }

// ---- Set-Cookie lines ----

enum Expiry { kSession, kExpired, kAround100, kLatest, kFixed2038 };

struct HeaderCase {
  const char *name;
  const char *host;
  const char *path;  // the request's URL path
  bool secure;       // the request's context
  const char *line;
  // Rows with false stop here, since a dropped cookie has no fields to compare; the defaults below
  // merely fill the rest.
  bool stored;
  const char *domain = nullptr;
  const char *cookie_path = nullptr;
  bool tail_match = false;
  Expiry expiry = kSession;
};

// The request path "/a/b/c.html?x=/y" gives "/a/b/": the query is cut off before the last slash is
// looked for. A domain needs an inner dot unless it is localhost, and it must match the host at a
// label boundary. Max-Age wins over Expires in either order. Cookies that are already expired
// count as stored here, because the parser still returns them.
const HeaderCase kHeaderCases[] = {
    {"ParentDomainWithDot", "www.example.com", "/", false,
     "a=1; domain=.example.com; path=/x", true, "example.com", "/x", true, kSession},
    {"ParentDomainWithoutDot", "www.example.com", "/", false,
     "a=1; Domain=example.com; Path=/x", true, "example.com", "/x", true, kSession},
    {"OwnHostAsDomain", "www.example.com", "/", false, "a=1; domain=www.example.com", true,
     "www.example.com", "/", true, kSession},
    {"NoInnerDot", "www.example.com", "/", false, "a=1; domain=com", false},
    {"TrailingDotOnly", "www.example.com", "/", false, "a=1; domain=com.", false},
    {"LocalhostDomain", "localhost", "/", false, "a=1; domain=localhost", true, "localhost", "/",
     true, kSession},
    {"ForeignDomain", "www.example.com", "/", false, "a=1; domain=example.org", false},
    {"SuffixNotAtLabel", "www.badexample.com", "/", false, "a=1; domain=example.com", false},
    {"Ipv4OwnAddress", "127.0.0.1", "/", false, "a=1; domain=127.0.0.1", true, "127.0.0.1", "/",
     false, kSession},
    {"Ipv4OtherAddress", "127.0.0.1", "/", false, "a=1; domain=0.0.1", false},
    {"Ipv4HostNameDomain", "127.0.0.1", "/", false, "a=1; domain=example.com", false},
    {"NoDomainTakesHost", "www.example.com", "/a/b/c.html?x=/y", false, "a=1", true,
     "www.example.com", "/a/b/", false, kSession},
    {"MaxAgeBeforeExpires", "h.example", "/", false,
     "a=1; max-age=100; expires=Thu, 01 Jan 2037 00:00:00 GMT", true, "h.example", "/", false,
     kAround100},
    {"MaxAgeAfterExpires", "h.example", "/", false,
     "a=1; expires=Thu, 01 Jan 2037 00:00:00 GMT; Max-Age=100", true, "h.example", "/", false,
     kAround100},
    {"MaxAgeZero", "h.example", "/", false, "a=1; max-age=0", true, "h.example", "/", false,
     kExpired},
    {"MaxAgeNegative", "h.example", "/", false, "a=1; max-age=-5", true, "h.example", "/", false,
     kExpired},
    {"MaxAgeOverflow", "h.example", "/", false, "a=1; max-age=99999999999999999999", true,
     "h.example", "/", false, kLatest},
    {"ExpiresDate", "h.example", "/", false, "a=1; expires=Tue, 19 Jan 2038 03:14:07 GMT", true,
     "h.example", "/", false, kFixed2038},
    {"ExpiresNotADate", "h.example", "/", false, "a=1; expires=tomorrow-ish", true, "h.example",
     "/", false, kSession},
    {"ExpiresPastRange", "h.example", "/", false, "a=1; expires=Fri, 31 Dec 9999 23:59:59 GMT",
     true, "h.example", "/", false, kLatest},
    {"ExpiresBefore1970", "h.example", "/", false, "a=1; expires=Fri, 01 Jan 1960 00:00:00 GMT",
     true, "h.example", "/", false, kExpired},
    {"SecureOverPlain", "h.example", "/", false, "a=1; secure", false},
    {"SecureOverTls", "h.example", "/", true, "a=1; Secure", true, "h.example", "/", false,
     kSession},
    {"SecurePrefixWithoutSecure", "h.example", "/", true, "__Secure-a=1", false},
    {"SecurePrefixSecure", "h.example", "/", true, "__secure-a=1; secure", true, "h.example", "/",
     false, kSession},
    {"HostPrefixAllRules", "h.example", "/", true, "__Host-a=1; secure; path=/", true,
     "h.example", "/", false, kSession},
    {"HostPrefixWithDomain", "www.example.com", "/", true,
     "__Host-a=1; secure; path=/; domain=example.com", false},
    {"HostPrefixOtherPath", "h.example", "/", true, "__Host-a=1; secure; path=/x", false},
    {"HostPrefixNotSecure", "h.example", "/", true, "__Host-a=1; path=/", false},
    {"NoEquals", "h.example", "/", false, "justaname", false},
    {"EmptyName", "h.example", "/", false, "=value", false},
    {"TabInValue", "h.example", "/", false, "a=x\ty", false},
    {"ControlInValue", "h.example", "/", false, "a=x\x01y", false},
    {"BlanksAroundValue", "h.example", "/", false, "  a =  v v  ; path=/", true, "h.example",
     "/", false, kSession},
};

class CookieHeaderTest : public testing::TestWithParam<HeaderCase> {};
INSTANTIATE_TEST_SUITE_P(Table, CookieHeaderTest, testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(CookieHeaderTest, StoresOrDrops) {
  const HeaderCase &c = GetParam();
  Jar j;
  // Taken before parsing, so that a relative expiry can be bracketed: it must lie between before +
  // 100 and the time after parsing + 100, even if the second changes in between.
  int64_t before = now();
  Cookie *co = j.header(c.line, c.host, c.path, c.secure);
  ASSERT_EQ(co != nullptr, c.stored) << c.line;
  EXPECT_EQ(j.jar->count, c.stored ? 1u : 0u);
  if (!co) {
    return;
  }
  EXPECT_EQ(text(co->domain), c.domain);
  EXPECT_EQ(text(co->path), c.cookie_path);
  EXPECT_EQ(co->tail_match, c.tail_match);
  EXPECT_TRUE(co->live);
  switch (c.expiry) {
    case kSession:
      // Zero marks a session cookie, which is why an expired cookie must have a value above zero
      // and still in the past.
      EXPECT_EQ(co->expires, 0);
      break;
    case kExpired:
      EXPECT_GT(co->expires, 0);
      EXPECT_LT(co->expires, before);
      break;
    case kAround100:
      EXPECT_GE(co->expires, before + 100);
      EXPECT_LE(co->expires, now() + 100);
      break;
    case kLatest:
      // Values too large to represent, such as a Max-Age of twenty digits, are held at the maximum
      // instead of wrapping to a past time. An Expires date in the year 9999 ends there too.
      EXPECT_EQ(co->expires, INT64_MAX);
      break;
    case kFixed2038:
      // 2147483647 seconds after 1970 is exactly 19 January 2038, 03:14:07 GMT.
      EXPECT_EQ(co->expires, 2147483647);
      break;
  }
}

TEST(CookieHeader, ValueIsTrimmed) {
  Jar j;
  Cookie *co = j.header("  a =  v v  ; path=/");
  ASSERT_NE(co, nullptr);
  EXPECT_STREQ(co->name, "a");
  EXPECT_STREQ(co->value, "v v");
}

TEST(CookieHeader, NameAndValueLengths) {
  Jar j;
  // Name and value are limited together. 4094 + 1 = 4095 bytes are kept, while 4095 + 1 and 1 +
  // 4095 are refused, and so is 2048 + 2049, where neither part is long by itself.
  std::string name4094(4094, 'n');
  std::string name4095(4095, 'n');
  EXPECT_NE(j.header((name4094 + "=v").c_str()), nullptr);
  EXPECT_EQ(j.header((name4095 + "=v").c_str()), nullptr);
  EXPECT_EQ(j.header(("a=" + std::string(4095, 'v')).c_str()), nullptr);
  EXPECT_EQ(j.header((std::string(2048, 'n') + "=" + std::string(2049, 'v')).c_str()), nullptr);
  std::string line = "b=1; path=/" + std::string(5000, 'x');  // over the line limit
  EXPECT_EQ(j.header(line.c_str()), nullptr);
}

TEST(CookieHeader, SecureCookieIsNotOverlaidFromPlainHttp) {
  Jar j;
  ASSERT_NE(j.header("a=secret; secure; path=/p", "h.example", "/", true), nullptr);
  // The stored path "/p" is the first segment of "/p/q", so a plain request may not put a cookie
  // of the same name there, where it would be sent ahead of the secure one. "/other" starts
  // differently and is accepted.
  EXPECT_EQ(j.header("a=plain; path=/p/q", "h.example", "/", false), nullptr);
  EXPECT_NE(j.header("a=plain; path=/other", "h.example", "/", false), nullptr);
  EXPECT_EQ(j.send("h.example", "/p/q", true), "a=secret");
}

TEST(CookieHeader, SameNameDomainAndPathReplaces) {
  Jar j;
  Cookie *first = j.header("a=1; path=/p");
  // Saved as a number because the replacement overwrites the cookie that first points to. Keeping
  // the old creation value lets a changed cookie hold its place in the send order. "A" replaces
  // "a", so names are compared without regard to letter case.
  int64_t creation = first->creation;
  Cookie *second = j.header("A=2; Path=/p");
  EXPECT_EQ(second, first);  // same place
  EXPECT_EQ(second->creation, creation);
  EXPECT_STREQ(second->value, "2");
  EXPECT_EQ(j.jar->count, 1u);
  j.header("a=0; path=/p; max-age=0");  // deletes
  // An expired cookie with the same name, domain and path is how a server deletes one. The count
  // is read after the send, by which time the expired entry must be gone as well.
  EXPECT_EQ(j.send("www.example.com", "/p"), "");
  EXPECT_EQ(j.jar->count, 0u);
}

// ---- Matching and send order ----

TEST(CookieMatch, ParentDomainAndPath) {
  Jar j;
  ASSERT_NE(j.header("a=1; domain=.example.com; path=/x", "www.example.com"), nullptr);
  EXPECT_EQ(j.send("other.example.com", "/x/y"), "a=1");
  EXPECT_EQ(j.send("example.com", "/x"), "a=1");
  // "/xy" begins with "/x" but has no slash after it, so it is not below that path. In the same
  // way "badexample.com" further down ends in the domain without a dot in front of it.
  EXPECT_EQ(j.send("other.example.com", "/xy"), "");
  EXPECT_EQ(j.send("www.example.org", "/x"), "");
  EXPECT_EQ(j.send("badexample.com", "/x"), "");
}

TEST(CookieMatch, HostOnlyAndSecureAndQuery) {
  Jar j;
  j.header("h=1", "www.example.com", "/");
  j.header("s=1; secure", "www.example.com", "/", true);
  EXPECT_EQ(j.send("www.example.com", "/?a=b"), "h=1");
  EXPECT_EQ(j.send("sub.www.example.com", "/"), "");
  // The host is matched without regard to letter case and an empty path counts as "/".
  EXPECT_EQ(j.send("WWW.EXAMPLE.COM", "", true), "s=1; h=1");  // equal lengths: later first
}

TEST(CookieMatch, SendOrder) {
  Jar j;
  j.header("x=1; path=/a", "h.example");
  j.header("x=2; path=/a/b", "h.example");
  j.header("long=3; path=/a", "h.example");
  j.header("y=4; path=/a", "h.example");  // later than x=1, same lengths
  // The longest path comes first, which puts x=2 with "/a/b" in front. Among the cookies with path
  // "/a" the longer name long=3 leads, and y=4 precedes x=1 because it was created later.
  EXPECT_EQ(j.send("h.example", "/a/b/c"), "x=2; long=3; y=4; x=1");
}

TEST(CookieMatch, AtMost150Sent) {
  Jar j;
  for (int i = 0; i < 200; ++i) {
    ASSERT_NE(j.header(("c" + std::to_string(i) + "=v").c_str(), "h.example"), nullptr);
  }
  Cookie *list = cookie_jar_match(nullptr, j.jar, "h.example", "/", false);
  size_t n = 0;
  for (Cookie *c = list; c; c = c->next) {
    ++n;
  }
  cookie_chain_free(list);
  EXPECT_EQ(n, 150u);
}

TEST(CookieMatch, ExpiredCookiesGo) {
  Jar j;
  j.header("a=1; max-age=10", "h.example");
  j.header("b=1", "h.example");
  // Moves the library's clock past the ten seconds of max-age without waiting. The jar's count
  // then falls to one, so the expired cookie is removed and not merely skipped.
  plat_clock_advance_ms(11000);
  EXPECT_EQ(j.send("h.example", "/"), "b=1");
  EXPECT_EQ(j.jar->count, 1u);
  // The shift would otherwise stay in force for later tests. The checks above are EXPECT and not
  // ASSERT, so this line is reached even when they fail.
  plat_clock_reset();
}

// The jar against a plain model of its rules: 63 buckets walked in full,
// as the rules are written. Random file lines and headers of a few names,
// domains (letter case varied) and paths replace, add and drop cookies; the
// buckets' contents and order and what requests are sent must agree.
struct ModelCookie {
  // The fields are filled by position in several places below, so their order must not change.
  // path is the text as given and sets the send order by its length; match_path is the cleaned
  // form used for matching and replacing.
  std::string name, value, path, match_path, domain;
  bool has_domain, tail, secure, live;
  int64_t expires, creation;
};

bool ieq(const std::string &a, const std::string &b) {
  return a.size() == b.size() && vorn_strcase_equal(a.c_str(), b.c_str());
}

struct ModelJar {
  // Each vector keeps the order of arrival: new cookies go to the end and replacements stay in
  // place. The bucket number comes from the library's cookie_hash, so the model takes the hash for
  // granted and checks what is done with it.
  std::vector<ModelCookie> buckets[kCookieBuckets];
  int64_t creation = 0;

  // Mirrors how the jar stores one cookie: the new one is dropped, takes over an old entry, or is
  // appended. The whole bucket is walked even after an entry to replace is found, since a later
  // secure cookie can still forbid the store.
  void store(ModelCookie co, bool secure_context) {
    // The number is used up even if the cookie is dropped below. Creation numbers are part of the
    // comparison with the jar, so the model has to count dropped cookies too.
    co.creation = ++creation;
    auto &b = buckets[cookie_hash(co.has_domain ? co.domain.c_str() : nullptr)];
    ModelCookie *replace = nullptr;
    for (ModelCookie &old : b) {
      if (!ieq(old.name, co.name)) {
        continue;
      }
      bool same_domain = old.has_domain == co.has_domain && (!co.has_domain || ieq(old.domain, co.domain));
      if (same_domain && old.secure && !co.secure && !secure_context) {
        // Finds the end of the first path segment. For "/p/q" the second slash is at 2, so "/p" is
        // compared; "/p" has no second slash and is compared whole; "/" gives length 1 and so
        // blocks each path that starts with a slash.
        size_t second = old.match_path.find('/', old.match_path.empty() ? 0 : 1);
        size_t len = second == std::string::npos ? old.match_path.size() : second;
        if (vorn_strcase_equal_n(co.match_path.c_str(), old.match_path.c_str(), len)) {
          return;
        }
      }
      if (!replace && same_domain && (!old.has_domain || old.tail == co.tail) &&
          ieq(old.match_path, co.match_path)) {
        // A cookie read from a file never displaces one that is live; the new one is dropped and
        // the old entry stays as it was.
        if (!co.live && old.live) {
          return;
        }
        replace = &old;
      }
    }
    if (replace) {
      // The replacement inherits the old creation number, and being assigned in place it also
      // keeps its position in the bucket.
      co.creation = replace->creation;
      *replace = co;
    } else {
      b.push_back(co);
    }
  }

  std::string send(const char *host, const char *path, bool secure) const {
    bool ip = is_ipv4_literal(host);
    std::string h = host;
    // Cuts off the query, so "/p?x=/q" is matched as "/p". A path that is empty or does not start
    // with a slash counts as "/".
    std::string p = std::string(path).substr(0, std::strcspn(path, "?"));
    if (p.empty() || p[0] != '/') {
      p = "/";
    }
    std::vector<const ModelCookie *> out;
    for (const ModelCookie &co : buckets[cookie_hash(host)]) {
      // The cap is applied in bucket order, before sorting. When too many cookies match, the
      // earliest stored ones are kept, whatever their path length.
      if (out.size() == kCookieMaxPerRequest) {
        break;
      }
      if (co.secure && !secure) {
        continue;
      }
      if (co.has_domain) {
        bool tail = co.domain.size() <= h.size() &&
                    ieq(h.substr(h.size() - co.domain.size()), co.domain) &&
                    (co.domain.size() == h.size() || h[h.size() - co.domain.size() - 1] == '.');
        // Tail matching is left out for an IPv4 host, where the leading numbers are not
        // subdomains; the whole address must be equal.
        if (!((co.tail && !ip) ? tail : ieq(h, co.domain))) {
          continue;
        }
      }
      const std::string &m = co.match_path;
      // A cookie path of "/" matches any request path. "/p" matches "/p" and "/p/q/r" but not
      // "/px", and letter case counts here, unlike in store(), where "/P" replaces "/p".
      if (m.size() > 1 && !(p.compare(0, m.size(), m) == 0 &&
                            (p.size() == m.size() || p[m.size()] == '/'))) {
        continue;
      }
      out.push_back(&co);
    }
    std::stable_sort(out.begin(), out.end(), [](const ModelCookie *a, const ModelCookie *b) {
      if (a->path.size() != b->path.size()) {
        return a->path.size() > b->path.size();
      }
      if (a->domain.size() != b->domain.size()) {
        return a->domain.size() > b->domain.size();
      }
      if (a->name.size() != b->name.size()) {
        return a->name.size() > b->name.size();
      }
      return a->creation > b->creation;
    });
    std::string text;
    for (const ModelCookie *co : out) {
      text += (text.empty() ? "" : "; ") + co->name + "=" + co->value;
    }
    return text;
  }

  void remove_session() {
    for (auto &b : buckets) {
      std::erase_if(b, [](const ModelCookie &co) { return co.expires == 0; });
    }
  }
};

std::string describe(const Cookie *c) {
  // Has to build exactly the same text as the overload for ModelCookie, for example "a=v3
  // example.com T /p S L #44". Expiry and the uncleaned path are not part of it, so a difference
  // there shows only through what is sent or removed.
  return std::string(c->name) + "=" + c->value + " " + text(c->domain) + " " +
         (c->tail_match ? "T" : "F") + " " + text(c->match_path) + (c->secure ? " S" : "") +
         (c->live ? " L" : "") + " #" + std::to_string(c->creation);
}

std::string describe(const ModelCookie &c) {
  return c.name + "=" + c.value + " " + (c.has_domain ? c.domain : "(none)") + " " +
         (c.tail ? "T" : "F") + " " + c.match_path + (c.secure ? " S" : "") +
         (c.live ? " L" : "") + " #" + std::to_string(c.creation);
}

void expect_same_buckets(const CookieJar *jar, const ModelJar &model) {
  size_t count = 0;
  for (size_t b = 0; b < kCookieBuckets; ++b) {
    std::vector<std::string> got, want;
    // The lists are compared in chain order, so a cookie in the right bucket but at the wrong
    // place fails too.
    for (const Cookie *c = jar->buckets[b]; c; c = c->next) {
      got.push_back(describe(c));
    }
    for (const ModelCookie &c : model.buckets[b]) {
      want.push_back(describe(c));
    }
    EXPECT_EQ(got, want) << "bucket " << b;
    count += want.size();
  }
  EXPECT_EQ(jar->count, count);
}

TEST(CookieJarModel, RandomStoresAndMatchesAgreeWithAFullBucketWalk) {
  // The values are chosen to collide: names, domains and paths that differ only in letter case, a
  // quoted path, a relative one and one with a trailing slash.
  const char *kNames[] = {"a", "A", "b", "long"};
  const char *kDomains[] = {"example.com", "EXAMPLE.com", "www.example.com", "a.b.example.com",
                            "example.org", "127.0.0.1", "10.0.0.2", "", "localhost", "host."};
  const char *kPaths[] = {"/", "/p", "/P", "/p/q", "\"/p\"", "x", "/p/"};
  const char *kHosts[] = {"example.com", "www.example.com", "WWW.Example.COM",
                          "a.b.example.com", "x.a.b.example.com", "example.org", "127.0.0.1",
                          "localhost", "host.", "other.net", "10.0.0.2"};
  const char *kRequestPaths[] = {"/", "/p", "/p/q/r", "/P", "/px", "", "/p?x=/q"};
  // A fixed seed, and std::mt19937 is defined exactly by the standard, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  auto pick = [&](auto &array) { return array[rng() % std::size(array)]; };
  for (int round = 0; round < 20; ++round) {
    Jar j;
    ModelJar model;
    // Cookies from a file first: not live, so later live ones win over them.
    std::string file = temp_files::path("cookie-model.txt");
    {
      // The enclosing block flushes and closes the file before the jar reads it.
      std::ofstream f(file);
      for (int i = 0; i < 40; ++i) {
        // Several random draws sit in one braced list, which C++ evaluates from left to right; as
        // function arguments their order would be open and the sequence could differ between
        // compilers. The non-zero expiry lies in the year 2096, so no cookie expires during the
        // test.
        ModelCookie co{pick(kNames), "f" + std::to_string(i), pick(kPaths), "", pick(kDomains),
                       true, rng() % 2 == 0, rng() % 3 == 0, false, rng() % 2 ? 0 : 4000000000,
                       0};
        // The model borrows the library's path cleaning, so this test does not judge that
        // function. The returned string is allocated and has to be given back with mem_free.
        char *clean = cookie_clean_path(co.path.c_str());
        co.match_path = clean;
        mem_free(clean);
        // An empty domain is written as a dot, because the file parser skips empty fields and the
        // remaining ones would move up by one. The leading dot is removed on reading.
        f << (co.domain.empty() ? "." : co.domain) << "\t" << (co.tail ? "TRUE" : "FALSE")
          << "\t" << co.path << "\t" << (co.secure ? "TRUE" : "FALSE") << "\t" << co.expires
          << "\t" << co.name << "\t" << co.value << "\n";
        model.store(co, true);
      }
    }
    TransferHandle *x = nullptr;
    ASSERT_EQ(transfer_handle_create(&x), VORNE_OK);
    // Passing an existing jar adds the file's cookies to it and returns that same jar.
    ASSERT_EQ(cookie_jar_create_or_load(x, file.c_str(), j.jar, false), j.jar);
    transfer_handle_close(&x);
    std::remove(file.c_str());
    expect_same_buckets(j.jar, model);
    for (int step = 0; step < 300; ++step) {
      std::string value = "v" + std::to_string(step);
      if (rng() % 2) {
        // The same line format as in the file, but added while the jar is active, so the cookie is
        // live and may replace one that was loaded.
        ModelCookie co{pick(kNames), value, pick(kPaths), "", pick(kDomains), true,
                       rng() % 2 == 0, rng() % 3 == 0, true, rng() % 4 ? 0 : 4000000000, 0};
        char *clean = cookie_clean_path(co.path.c_str());
        co.match_path = clean;
        mem_free(clean);
        std::string line = (co.domain.empty() ? "." : co.domain) + "\t" +
                           (co.tail ? "TRUE" : "FALSE") + "\t" + co.path + "\t" +
                           (co.secure ? "TRUE" : "FALSE") + "\t" + std::to_string(co.expires) +
                           "\t" + co.name + "\t" + value;
        j.file_line(line.c_str());
        model.store(co, true);
      } else {
        // A header from a host without a domain attribute; plain HTTP for
        // most, so that the rule against overlaying secure cookies applies.
        const char *host = pick(kHosts);
        bool tls = rng() % 4 == 0;
        bool secure_attr = rng() % 2 == 0;
        // Without a domain attribute the cookie belongs to the exact host, hence tail is false;
        // without an expiry attribute it is a session cookie.
        ModelCookie co{pick(kNames), value, pick(kPaths), "", host, true, false,
                       secure_attr && tls, true, 0, 0};
        char *clean = cookie_clean_path(co.path.c_str());
        co.match_path = clean;
        mem_free(clean);
        std::string line = co.name + "=" + value + "; path=" + co.path;
        // A secure attribute over plain HTTP would be refused, as the SecureOverPlain row shows.
        // It is sent with TLS only, so the model needs no rule for it.
        if (secure_attr && tls) {
          line += "; secure";
        }
        j.header(line.c_str(), host, "/", tls);
        model.store(co, tls);
      }
      // Halfway through, session cookies leave both sides, so the remaining steps store into
      // buckets that have had entries taken out.
      if (step == 150) {
        cookie_jar_remove_session(j.jar);
        model.remove_session();
      }
    }
    if (round % 4 == 0) {
      // More than a request may carry, from two domains taken in turns: the
      // oldest matches are the ones sent.
      for (int i = 0; i < 200; ++i) {
        std::string name = "n" + std::to_string(i);
        const char *domain = i % 2 ? "www.example.com" : "example.com";
        std::string line = std::string(domain) + "\tTRUE\t/\tFALSE\t0\t" + name + "\tm";
        j.file_line(line.c_str());
        model.store({name, "m", "/", "", domain, true, true, false, true, 0, 0}, true);
      }
    }
    expect_same_buckets(j.jar, model);
    for (const char *host : kHosts) {
      for (const char *path : kRequestPaths) {
        for (bool secure : {false, true}) {
          EXPECT_EQ(j.send(host, path, secure), model.send(host, path, secure))
              << host << " " << path << " " << secure;
        }
      }
    }
  }
}

TEST(CookieMatch, OutOfMemoryGivesNothing) {
  Jar j;
  j.header("a=1", "h.example");
  j.header("b=2", "h.example");
  alloc_test::sweep([&] {
    Cookie *list = cookie_jar_match(nullptr, j.jar, "h.example", "/", false);
    // The function has no result code, so success is judged by the list: both cookies must be
    // there, and a null or shorter one is reported to the sweep as out of memory.
    bool full = list && list->next;
    cookie_chain_free(list);
    return full ? VORNE_OK : VORNE_OUT_OF_MEMORY;
  });
}

// ---- The Cookie request line ----

struct LineRig {
  TransferHandle *x = nullptr;
  GrowBuffer buf;
  LineRig() {
    transfer_handle_create(&x);
    // From here the jar goes with the handle, which is why the destructor closes the handle and
    // does not destroy the jar itself.
    x->cookies = cookie_jar_create_or_load(x, nullptr, nullptr, false);
    growbuf_init(&buf, 100000);
  }
  ~LineRig() {
    growbuf_free(&buf);
    transfer_handle_close(&x);
  }
  std::string line(const char *extra) {
    growbuf_reset(&buf);
    EXPECT_EQ(cookie_append_request_line(x, &buf, "h.example", "/", false, extra), VORNE_OK);
    // The data pointer may be null when nothing was appended, which is the case with no cookies
    // and no option text.
    return std::string(growbuf_data(&buf) ? growbuf_data(&buf) : "", growbuf_length(&buf));
  }
};

TEST(CookieLine, JarCookiesThenOptionText) {
  LineRig r;
  // With nothing to send the line is left out entirely, instead of an empty "Cookie:" header.
  // Otherwise the jar's cookies come first and the option's text last.
  EXPECT_EQ(r.line(nullptr), "");
  EXPECT_EQ(r.line("o=1"), "Cookie: o=1\r\n");
  cookie_parse_and_add(r.x, r.x->cookies, true, false, "a=1", "h.example", "/", false);
  cookie_parse_and_add(r.x, r.x->cookies, true, false, "bb=2", "h.example", "/", false);
  EXPECT_EQ(r.line(nullptr), "Cookie: bb=2; a=1\r\n");
  EXPECT_EQ(r.line("o=1"), "Cookie: bb=2; a=1; o=1\r\n");
}

TEST(CookieLine, StaysBelowTheLimit) {
  LineRig r;
  // Each cookie adds 4001 bytes (plus two for the separator after the first).
  for (const char *n : {"a", "b", "c"}) {
    std::string line = std::string(n) + "=" + std::string(3999, 'v');
    cookie_parse_and_add(r.x, r.x->cookies, true, false, line.c_str(), "h.example", "/", false);
  }
  std::string got = r.line("o=1");
  // "Cookie: " takes 8 bytes, the two cookies with their separator 4001 + 2 + 4001, and the line
  // end 2, together 8014. After the third cookie is refused nothing more is added, not even the
  // short option text.
  EXPECT_EQ(got.size(), 8 + 4001 + 2 + 4001 + 2);  // two cookies, no option text
  EXPECT_EQ(got.find("o=1"), std::string::npos);
  EXPECT_LT(got.size() - 2, kCookieHeaderMax);
}

// ---- Cookie-file lines ----

struct FileCase {
  const char *name;
  const char *line;
  bool stored;
  // From here on the fields are expected results, read only when stored is true.
  const char *domain = nullptr;
  const char *path = nullptr;
  const char *cookie_name = nullptr;
  const char *value = nullptr;
  bool tail_match = false;
  bool secure = false;
  bool httponly = false;
  int64_t expires = 0;
};

// In PathMissing the third field is FALSE where a path belongs, so the path becomes "/" and that
// field is read as the secure flag. Six fields mean an empty value, while five or eight reject the
// line. The "#HttpOnly_" prefix sets a flag, whereas any other line shown here that starts with #
// is a comment.
const FileCase kFileCases[] = {
    {"SevenFields", ".example.com\tTRUE\t/p\tFALSE\t2000000000\tn\tv", true, "example.com", "/p",
     "n", "v", true, false, false, 2000000000},
    {"SixFieldsEmptyValue", "h.example\tFALSE\t/\tTRUE\t0\tn\n", true, "h.example", "/", "n", "",
     false, true, false, 0},
    {"PathMissing", "h.example\tFALSE\tFALSE\t0\tn\tv", true, "h.example", "/", "n", "v", false,
     false, false, 0},
    {"HttpOnly", "#HttpOnly_h.example\tFALSE\t/\tFALSE\t0\tn\tv\r\n", true, "h.example", "/", "n",
     "v", false, false, true, 0},
    {"Comment", "# h.example\tFALSE\t/\tFALSE\t0\tn\tv", false},
    {"EmptyFieldsSkipped", "h.example\t\tFALSE\t/\tFALSE\t0\tn\tv", true, "h.example", "/", "n",
     "v", false, false, false, 0},
    {"BadExpiry", "h.example\tFALSE\t/\tFALSE\tsoon\tn\tv", false},
    {"NegativeExpiry", "h.example\tFALSE\t/\tFALSE\t-1\tn\tv", false},
    {"EightFields", "h.example\tFALSE\t/\tFALSE\t0\tn\tv\textra", false},
    {"FiveFields", "h.example\tFALSE\t/\tFALSE\t0", false},
    {"HostPrefixTailMatch", ".h.example\tTRUE\t/\tTRUE\t0\t__Host-n\tv", false},
};

class CookieFileLineTest : public testing::TestWithParam<FileCase> {};
INSTANTIATE_TEST_SUITE_P(Table, CookieFileLineTest, testing::ValuesIn(kFileCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(CookieFileLineTest, Reads) {
  const FileCase &c = GetParam();
  Jar j;
  Cookie *co = j.file_line(c.line);
  ASSERT_EQ(co != nullptr, c.stored) << c.line;
  if (!co) {
    return;
  }
  EXPECT_EQ(text(co->domain), c.domain);
  EXPECT_EQ(text(co->path), c.path);
  EXPECT_EQ(text(co->name), c.cookie_name);
  EXPECT_EQ(text(co->value), c.value);
  EXPECT_EQ(co->tail_match, c.tail_match);
  EXPECT_EQ(co->secure, c.secure);
  EXPECT_EQ(co->httponly, c.httponly);
  EXPECT_EQ(co->expires, c.expires);
}

TEST(CookieFileLine, WritesTheSameFields) {
  Jar j;
  // The stored domain has no leading dot; writing puts it back because the cookie matches
  // subdomains. The result is the caller's to free.
  const char *line = "#HttpOnly_.example.com\tTRUE\t/p\tTRUE\t2000000000\tn\tv";
  Cookie *co = j.file_line(line);
  ASSERT_NE(co, nullptr);
  char *out = cookie_file_line(co);
  EXPECT_STREQ(out, line);
  mem_free(out);
}

TEST(CookieFileLine, ServerCookiesWinOverFileCookies) {
  Jar j;
  ASSERT_NE(j.header("n=live", "h.example"), nullptr);
  // A file line added while active is false is not live, so it cannot replace the header's cookie
  // and null comes back.
  j.jar->active = false;  // as while a file is read
  EXPECT_EQ(j.file_line("h.example\tFALSE\t/\tFALSE\t0\tn\tfile"), nullptr);
  j.jar->active = true;
  EXPECT_EQ(j.send("h.example", "/"), "n=live");
}

// ---- The cookie file ----

TEST(CookieFile, SavesNewestFirstAndLoadsBack) {
  std::string path = temp_files::path("cookie-jar.txt");
  TransferHandle *x = nullptr;
  ASSERT_EQ(transfer_handle_create(&x), VORNE_OK);
  x->cookies = cookie_jar_create_or_load(x, nullptr, nullptr, false);
  cookie_parse_and_add(x, x->cookies, true, false, "old=1; max-age=1000", "h.example", "/",
                       false);
  cookie_parse_and_add(x, x->cookies, true, false, "new=2; domain=h.example; httponly", "h.example",
                       "/", false);
  // Without a host or a domain attribute this cookie has no domain. It stays in the jar but is
  // left out of the saved file, as checked below.
  cookie_parse_and_add(x, x->cookies, true, false, "nodomain=3", nullptr, nullptr, false);
  ASSERT_EQ(cookie_jar_save(x, x->cookies, path.c_str()), VORNE_OK);
  std::string saved = temp_files::read(path);
  EXPECT_EQ(saved.substr(0, saved.find('\n')), "# Netscape HTTP Cookie File");
  // The file starts with a comment block that ends in a blank line; adding 2 steps over both
  // newline characters to the first cookie line.
  size_t body = saved.find("\n\n") + 2;
  std::string lines = saved.substr(body);
  EXPECT_EQ(lines.find("#HttpOnly_.h.example\tTRUE\t/\tFALSE\t0\tnew\t2\n"), 0u) << lines;
  EXPECT_NE(lines.find("h.example\tFALSE\t/\tFALSE\t"), std::string::npos);
  EXPECT_EQ(lines.find("nodomain"), std::string::npos);
  transfer_handle_close(&x);

  ASSERT_EQ(transfer_handle_create(&x), VORNE_OK);
  CookieJar *jar = cookie_jar_create_or_load(x, path.c_str(), nullptr, true);
  ASSERT_NE(jar, nullptr);
  EXPECT_TRUE(x->flags & XFER_FLAG_COOKIE_ENGINE);
  EXPECT_EQ(jar->count, 1u);  // the new session drops the session cookie
  Cookie *list = cookie_jar_match(x, jar, "h.example", "/", false);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "old");
  EXPECT_FALSE(list->live);
  cookie_chain_free(list);
  // This jar was never attached to the handle, so it needs its own destroy call.
  cookie_jar_destroy(jar);
  transfer_handle_close(&x);
  std::remove(path.c_str());
}

TEST(CookieFile, FailedSaveKeepsTheOldFileAndIsReported) {
  std::string path = temp_files::path("cookie-full.txt");
  {
    std::ofstream(path) << "old content\n";
  }
  TransferHandle *x = vorn_easy_init();
  char errbuf[256] = {};
  vorn_easy_setopt(x, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(x, VORNOPT_COOKIEJAR, path.c_str());
  // The 3000-byte value stays below the limit for a cookie but makes the saved file larger than
  // the 1000 bytes allowed further down.
  std::string big = "Set-Cookie: a=" + std::string(3000, 'v') + "; domain=h.example";
  vorn_easy_setopt(x, VORNOPT_COOKIELIST, big.c_str());
  // Files may not grow past 1000 bytes: the write fails half-way, whatever
  // the rights of the user running the test.
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, because an ordinary process could not raise the hard limit
  // again.
  small.rlim_cur = 1000;
  // By default SIGXFSZ ends the process. When it is ignored, the write that crosses the limit
  // returns an error instead, which is what the test needs.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Closing the handle writes the jar to the file named by VORNOPT_COOKIEJAR. errbuf lives in this
  // function and so is still valid when the failure is reported into it.
  vorn_easy_cleanup(x);
  // The limit applies to the whole process, so it is restored before anything else writes a file.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(temp_files::read(path), "old content\n");
  EXPECT_EQ(std::string(errbuf), "Failed to save cookies to " + path);
  std::remove(path.c_str());
}

TEST(CookieFile, MissingFileIsNoError) {
  TransferHandle *x = nullptr;
  ASSERT_EQ(transfer_handle_create(&x), VORNE_OK);
  CookieJar *jar = cookie_jar_create_or_load(x, "/nonexistent/cookies.txt", nullptr, false);
  // A file that cannot be opened still gives a usable, empty jar; null is not the sign of a
  // missing file.
  ASSERT_NE(jar, nullptr);
  EXPECT_EQ(jar->count, 0u);
  cookie_jar_destroy(jar);
  transfer_handle_close(&x);
}

TEST(CookieFile, LoadAndSaveUnderMemoryFailures) {
  std::string path = temp_files::path("cookie-sweep.txt");
  {
    // One line in the tabbed format and one as a Set-Cookie header, since a cookie file may hold
    // both. Each has to survive for the count of two that the sweep asks for.
    std::ofstream(path) << "h.example\tFALSE\t/\tFALSE\t2000000000\ta\t1\n"
                        << "Set-Cookie: b=2; domain=h.example\n";
  }
  std::string out = temp_files::path("cookie-sweep-out.txt");
  TransferHandle *x = nullptr;
  // Created before the sweep, so that the failures hit loading and saving rather than the creation
  // of the handle.
  ASSERT_EQ(transfer_handle_create(&x), VORNE_OK);
  alloc_test::sweep([&] {
    CookieJar *jar = cookie_jar_create_or_load(x, path.c_str(), nullptr, false);
    if (!jar) {
      return VORNE_OUT_OF_MEMORY;
    }
    size_t count = jar->count;
    VornCode rc = cookie_jar_save(x, jar, out.c_str());
    cookie_jar_destroy(jar);
    if (rc == VORNE_OK && count != 2) {
      rc = VORNE_OUT_OF_MEMORY;  // a cookie was dropped for want of memory
    }
    return rc;
  });
  transfer_handle_close(&x);
  std::remove(path.c_str());
  std::remove(out.c_str());
}

// ---- Option commands and the information list ----

std::vector<std::string> info_list(TransferHandle *h) {
  StringList *list = nullptr;
  EXPECT_EQ(vorn_easy_getinfo(h, VORNINFO_COOKIELIST, &list), VORNE_OK);
  std::vector<std::string> out;
  for (StringList *l = list; l; l = l->next) {
    out.push_back(l->data);
  }
  // The list is a copy handed to the caller, so it is freed here after its strings have been taken
  // over.
  vorn_strlist_free_all(list);
  return out;
}

TEST(CookieList, Commands) {
  TransferHandle *h = vorn_easy_init();
  EXPECT_EQ(vorn_easy_setopt(h, VORNOPT_COOKIELIST,
                             "Set-Cookie: s=1; domain=h.example; secure"), VORNE_OK);
  EXPECT_EQ(vorn_easy_setopt(h, VORNOPT_COOKIELIST,
                             "h.example\tFALSE\t/\tTRUE\t2000000000\tp\t2"), VORNE_OK);
  // The option is a secure context: both secure cookies are kept.
  EXPECT_EQ(info_list(h),
            (std::vector<std::string>{".h.example\tTRUE\t/\tTRUE\t0\ts\t1",
                                      "h.example\tFALSE\t/\tTRUE\t2000000000\tp\t2"}));
  // Removes the cookie with expiry 0 and leaves the one with a date. The next command is written
  // in lower case to show that letter case does not matter.
  EXPECT_EQ(vorn_easy_setopt(h, VORNOPT_COOKIELIST, "SESS"), VORNE_OK);
  EXPECT_EQ(info_list(h).size(), 1u);
  EXPECT_EQ(vorn_easy_setopt(h, VORNOPT_COOKIELIST, "all"), VORNE_OK);
  EXPECT_TRUE(info_list(h).empty());
  vorn_easy_cleanup(h);
}

TEST(CookieList, FlushAndReload) {
  std::string path = temp_files::path("cookie-flush.txt");
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_COOKIEJAR, path.c_str());
  vorn_easy_setopt(h, VORNOPT_COOKIELIST, "Set-Cookie: a=1; domain=h.example; max-age=100");
  EXPECT_EQ(vorn_easy_setopt(h, VORNOPT_COOKIELIST, "FLUSH"), VORNE_OK);
  EXPECT_NE(temp_files::read(path).find("\ta\t1\n"), std::string::npos);
  // The jar is emptied after the flush, so the cookie found after RELOAD can only have come from
  // the file.
  vorn_easy_setopt(h, VORNOPT_COOKIELIST, "ALL");
  vorn_easy_setopt(h, VORNOPT_COOKIEFILE, path.c_str());
  EXPECT_EQ(vorn_easy_setopt(h, VORNOPT_COOKIELIST, "RELOAD"), VORNE_OK);
  EXPECT_EQ(info_list(h).size(), 1u);
  vorn_easy_cleanup(h);
  // Removed after the cleanup, because closing a handle that has VORNOPT_COOKIEJAR set writes the
  // file once more.
  std::remove(path.c_str());
}

TEST(CookieList, ShareHoldsOneJarForAll) {
  ShareHandle *share = vorn_share_init();
  ASSERT_EQ(vorn_share_setopt(share, VORNSHOPT_SHARE, VORN_LOCK_DATA_COOKIE), VORNSHE_OK);
  TransferHandle *a = vorn_easy_init();
  TransferHandle *b = vorn_easy_init();
  vorn_easy_setopt(a, VORNOPT_SHARE, share);
  vorn_easy_setopt(b, VORNOPT_SHARE, share);
  vorn_easy_setopt(a, VORNOPT_COOKIELIST, "Set-Cookie: a=1; domain=h.example");
  EXPECT_EQ(info_list(b), std::vector<std::string>{".h.example\tTRUE\t/\tFALSE\t0\ta\t1"});
  vorn_easy_cleanup(a);  // the share's jar stays
  EXPECT_EQ(info_list(b).size(), 1u);
  vorn_easy_cleanup(b);
  // The share is released last, after both handles that refer to it are closed.
  EXPECT_EQ(vorn_share_cleanup(share), VORNSHE_OK);
}

// ---- Whole transfers ----

TEST(CookieTransfer, RedirectCarriesOnlyWhatTheJarAllows) {
  Scope s;
  script().responses = {
      {"HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nSet-Cookie: d=2; domain=example.test\r\n"
       "Location: http://www.example.test/next\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 302 Found\r\nLocation: http://other.test/\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
  };
  auto r = run(
      [](TransferHandle *h) {
        vorn_easy_setopt(h, VORNOPT_COOKIEFILE, "");  // the engine on, no file
        vorn_easy_setopt(h, VORNOPT_LOCATION, 1L);
      },
      "http://example.test/");
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  auto heads = httpfix::request_heads(script().sent);
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].find("Cookie:"), std::string::npos);
  EXPECT_NE(heads[1].find("\r\nCookie: d=2\r\n"), std::string::npos) << heads[1];
  EXPECT_EQ(heads[2].find("Cookie:"), std::string::npos) << heads[2];
}

TEST(CookieTransfer, FiftyCookiesFromOneResponse) {
  Scope s;
  std::string response = "HTTP/1.1 200 OK\r\n";
  // The names run from c0 to c50, 51 cookies in one response, of which the first 50 are accepted.
  for (int i = 0; i < 51; ++i) {
    response += "Set-Cookie: c" + std::to_string(i) + "=v\r\n";
  }
  response += "Content-Length: 0\r\n\r\n";
  script().responses = {{response}};
  std::string path = temp_files::path("cookie-fifty.txt");
  auto r = run([&](TransferHandle *h) { vorn_easy_setopt(h, VORNOPT_COOKIEJAR, path.c_str()); });
  ASSERT_EQ(r.rc, VORNE_OK) << r.error;
  std::string saved = temp_files::read(path);
  size_t lines = 0;
  // In a saved line the name follows a tab, and no other field here begins with c, so each hit is
  // one cookie.
  for (size_t p = saved.find("\tc"); p != std::string::npos; p = saved.find("\tc", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 50u);
  EXPECT_EQ(saved.find("\tc50\t"), std::string::npos);  // the 51st was ignored
  std::remove(path.c_str());
}

}  // namespace
