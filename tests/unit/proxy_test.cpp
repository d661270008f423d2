// proxy_test.cpp: the no-proxy list, proxy texts and the choice of proxies
// from options and the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "engine/handlers.h"
#include "engine/protocol.h"
#include "url/proxy.h"

namespace {

// ---- No-proxy list ----

struct NoProxyCase {
  // May be empty: an empty host with the list "h" matches nothing.
  const char *host;
  const char *list;
  bool match;
  // Expected value of the flag that noproxy_match writes through its third argument, apart from
  // its return value. Only the rows whose entries are parted by a blank expect true. A comma
  // alone, or blanks ahead of the first entry, leaves it false.
  bool blank_separated;
};

const NoProxyCase kNoProxyCases[] = {
    {"h", "h", true, false},
    {"h", ".h", true, false},
    {"a.h", ".h", true, false},
    {"a.h", "h", true, false},
    {"xh", "h", false, false},   // a suffix must follow a '.'
    {"xh", ".h", false, false},
    {"H.Example.COM", "example.com", true, false},  // case is ignored
    {"h.example.", "example", true, false},         // one trailing '.' of the host
    {"example.com", "example.com.", true, false},   // ... and of the entry
    {"example.com", "ample.com", false, false},
    {"h", "*", true, false},
    {"h", "*,x", false, false},  // only a list that is exactly "*" matches everything
    {"h", "", false, false},
    {"", "h", false, false},
    {"h", "a, b\th", true, true},
    {"h", "a,,h", true, false},
    {"h", " h", true, false},  // blanks before the first entry separate nothing
    {"h", "h:80", false, false},  // entries carry no port
    {"h", ".", false, false},
    {"192.168.1.7", "192.168.1.0/24", true, false},
    {"192.168.2.7", "192.168.1.0/24", false, false},
    {"10.0.0.1", "10.0.0.0/8", true, false},
    {"10.0.0.1", "10.0.0.1", true, false},
    {"10.0.0.1", "10.0.0.1/32", true, false},
    {"10.0.0.1", "10.0.0.2/0", false, false},  // 0 bits compare the whole address
    {"10.0.0.1", "10.0.0.1/33", false, false},
    {"10.0.0.1", "10.0.0.1/x", false, false},
    {"10.0.0.1", "10", false, false},          // an IPv4 host needs an IPv4 entry
    {"10.0.0.1", "0.0.1", false, false},
    {"10.0.0.1", "x, 10.0.0.1", true, true},
    {"[::1]", "::1", false, false},  // IPv6 literals are never excluded
    {"::1", "::1", false, false},
    {"[::1]", "*", true, false},
};

class NoProxyTest : public testing::TestWithParam<NoProxyCase> {};
// gtest needs a distinct, non-empty name for each case, while rows here repeat hosts such as "h"
// and one host is empty. The generator must therefore yield more than the bare field.
INSTANTIATE_TEST_SUITE_P(Table, NoProxyTest, testing::ValuesIn(kNoProxyCases),
                         case_name::Field<&NoProxyCase::host>{});

TEST_P(NoProxyTest, Matches) {
  const NoProxyCase &c = GetParam();
  // Starts as the opposite of the expected value, so the check below fails if noproxy_match leaves
  // the flag unwritten, in whichever direction the row expects.
  bool blank = !c.blank_separated;
  EXPECT_EQ(noproxy_match(c.host, c.list, &blank), c.match) << c.host << " in " << c.list;
  EXPECT_EQ(blank, c.blank_separated) << c.host << " in " << c.list;
}

// A null host is refused before the "*" rule applies, so even the list that matches everything
// gives false. The flag pointer may be null as well.
TEST(NoProxy, NullInputs) {
  EXPECT_FALSE(noproxy_match(nullptr, "*", nullptr));
  EXPECT_FALSE(noproxy_match("h", nullptr, nullptr));
}

TEST(ProxyText, PasswordIsMasked) {
  const struct {
    const char *in;
    const char *out;
  } kCases[] = {
      {"http://u:secret@h:80/", "http://u:***@h:80/"},
      {"u:pw@h", "u:***@h"},
      {"socks5://:p@h", "socks5://:***@h"},
      {"foo://user@h", "foo://user@h"},
      {"http://h/a:b@c", "http://h/a:b@c"},  // past the authority it is no login
      {"http://u:a@b@h", "http://u:***@b@h"},
  };
  for (const auto &c : kCases) {
    char out[kProxyMessageSize];
    proxy_text_masked(c.in, out, sizeof(out));
    EXPECT_STREQ(out, c.out);
  }
}

// ---- Selection ----

const char *const kProxyVariables[] = {
    "no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
    "ftp_proxy", "FTP_PROXY", "ftps_proxy", "FTPS_PROXY", "file_proxy", "FILE_PROXY",
    "all_proxy", "ALL_PROXY",
};

// Clears every proxy variable, then sets "NAME=VALUE" words of env.
void set_environment(const char *env) {
  // Variables inherited from the shell that runs the tests would otherwise choose a proxy and
  // change the expected results.
  for (const char *name : kProxyVariables) {
    unsetenv(name);
  }
  // A null env means no variables at all. It becomes "" here because a std::string must not be
  // built from a null pointer.
  std::istringstream words(env ? env : "");
  std::string word;
  // Words are split at white space, so a value in a table row cannot contain a blank.
  while (words >> word) {
    size_t eq = word.find('=');
    setenv(word.substr(0, eq).c_str(), word.substr(eq + 1).c_str(), 1);
  }
}

ProxyRequest make_request(const ProtocolHandler *handler) {
  // Value initialization leaves the proxy, pre-proxy, no-proxy and credential pointers null and
  // the tunnel flag false, so a test sets only the options it is about.
  ProxyRequest req{};
  req.handler = handler;
  // The no-proxy rows depend on this name: ".example" and "origin.example" match it, while "other"
  // and "elsewhere" do not.
  req.host = "origin.example";
  req.proxytype = VORNPROXY_HTTP;
  req.https_proxy_supported = true;
  // Without a proxy this port must come back unchanged in the selection; with one, the proxy's
  // port replaces it.
  req.conn_port = handler->default_port;
  return req;
}

// "host:port:type" of a proxy record in use, "" when unused.
std::string describe(const ProxyInfo &p, bool used) {
  // The record is not looked at when it is unused, so leftovers in it cannot make a row fail here.
  if (!used) {
    return "";
  }
  return std::string(p.host.name ? p.host.name : "(null)") + ":" + std::to_string(p.port) + ":" +
         std::to_string(p.proxytype);
}

struct SelectCase {
  // Words for set_environment; null runs the row with every proxy variable unset.
  const char *env;
  const ProtocolHandler *handler;
  // Null leaves the choice to the environment, whereas "" is an explicit answer of no proxy.
  const char *proxy;
  const char *preproxy;
  // Null falls back to the no_proxy variables, whereas "" is an empty list that hides them.
  const char *noproxy;
  bool tunnel_asked;
  // When this is not VORNE_OK, the expected proxies, tunnel and handler of the row are not
  // compared.
  VornCode rc;
  const char *http;   // expected describe() of the HTTP proxy
  const char *socks;  // expected describe() of the SOCKS proxy
  // Result, as opposed to tunnel_asked: the FTPS row does not ask for a tunnel and still gets one
  // through its HTTP proxy, while plain FTP without a tunnel switches to the HTTP handler.
  bool tunnel;
  const ProtocolHandler *use_handler;  // nullptr: the given handler
};

// A text without a port gets 1080, except that an https proxy gets 443. Where a row has both a
// scheme variable and a fallback, the scheme's own variable wins: "http_proxy=low:3128
// HTTP_PROXY=up:1" yields low:3128. Upper-case HTTP_PROXY alone yields nothing, as CGI servers
// pass a request's Proxy header under that name.
const SelectCase kSelectCases[] = {
    // The environment: the scheme's variable in lower case, in upper case
    // except for http, then all_proxy and ALL_PROXY.
    {"https_proxy=http://envproxy:3128", &kHttpsHandler, nullptr, nullptr, nullptr, false,
     VORNE_OK, "envproxy:3128:0", "", false, nullptr},
    {"HTTP_PROXY=http://up:3128", &kHttpHandler, nullptr, nullptr, nullptr, false, VORNE_OK, "",
     "", false, nullptr},
    {"http_proxy=low:3128 HTTP_PROXY=up:1", &kHttpHandler, nullptr, nullptr, nullptr, false,
     VORNE_OK, "low:3128:0", "", false, nullptr},
    {"HTTPS_PROXY=up:8080", &kHttpsHandler, nullptr, nullptr, nullptr, false, VORNE_OK,
     "up:8080:0", "", false, nullptr},
    {"all_proxy=socks5://s ALL_PROXY=x", &kHttpHandler, nullptr, nullptr, nullptr, false,
     VORNE_OK, "", "s:1080:5", false, nullptr},
    {"ALL_PROXY=a:1", &kHttpHandler, nullptr, nullptr, nullptr, false, VORNE_OK, "a:1:0", "",
     false, nullptr},
    {"http_proxy=low:3128", &kHttpHandler, "", nullptr, nullptr, false, VORNE_OK, "", "", false,
     nullptr},  // an empty option turns the environment off
    // No-proxy lists: the option, else no_proxy, else NO_PROXY.
    {"http_proxy=low:3128 no_proxy=.example", &kHttpHandler, nullptr, nullptr, nullptr, false,
     VORNE_OK, "", "", false, nullptr},
    {"http_proxy=low:3128 NO_PROXY=origin.example", &kHttpHandler, nullptr, nullptr, nullptr,
     false, VORNE_OK, "", "", false, nullptr},
    {"http_proxy=low:3128 no_proxy=other NO_PROXY=origin.example", &kHttpHandler, nullptr,
     nullptr, nullptr, false, VORNE_OK, "low:3128:0", "", false, nullptr},
    {"no_proxy=origin.example", &kHttpHandler, "p:3128", nullptr, "", false, VORNE_OK,
     "p:3128:0", "", false, nullptr},  // the option, even empty, hides the variable
    {nullptr, &kHttpHandler, "p:3128", "s:1", "*", false, VORNE_OK, "", "", false, nullptr},
    // Options and their ports and types.
    {nullptr, &kHttpHandler, "p:3128", nullptr, nullptr, false, VORNE_OK, "p:3128:0", "", false,
     nullptr},
    {nullptr, &kHttpHandler, "p", nullptr, nullptr, false, VORNE_OK, "p:1080:0", "", false,
     nullptr},
    {nullptr, &kHttpHandler, "https://p", nullptr, nullptr, false, VORNE_OK, "p:443:2", "",
     false, nullptr},
    {nullptr, &kHttpHandler, "http://[::1]:8/", nullptr, nullptr, false, VORNE_OK, "::1:8:0", "",
     false, nullptr},
    {nullptr, &kHttpHandler, "ftp.corp:3128", nullptr, nullptr, false, VORNE_OK,
     "ftp.corp:3128:0", "", false, nullptr},  // no scheme: an HTTP proxy whatever its name
    {nullptr, &kHttpHandler, "socks5h://s", nullptr, nullptr, false, VORNE_OK, "", "s:1080:7",
     false, nullptr},
    {nullptr, &kHttpHandler, "socks://s", nullptr, nullptr, false, VORNE_OK, "", "s:1080:4",
     false, nullptr},
    {nullptr, &kHttpHandler, "socks4a://s:9", nullptr, nullptr, false, VORNE_OK, "", "s:9:6",
     false, nullptr},
    {nullptr, &kHttpHandler, "p:3128", "s", nullptr, false, VORNE_OK, "p:3128:0", "s:1080:4",
     false, nullptr},  // a pre-proxy without scheme is SOCKS
    {nullptr, &kFileHandler, "p:3128", "s", nullptr, false, VORNE_OK, "", "", false, nullptr},
    // Handlers outside the HTTP family.
    {nullptr, &kFtpHandler, "p:3128", nullptr, nullptr, false, VORNE_OK, "p:3128:0", "", false,
     &kHttpHandler},  // carried as HTTP through the proxy
    {nullptr, &kFtpHandler, "p:3128", nullptr, nullptr, true, VORNE_OK, "p:3128:0", "", true,
     nullptr},
    {nullptr, &kFtpsHandler, "p:3128", nullptr, nullptr, false, VORNE_OK, "p:3128:0", "", true,
     nullptr},
    {nullptr, &kImapHandler, "socks5://s", nullptr, nullptr, false, VORNE_OK, "", "s:1080:5",
     false, nullptr},
    // Failures.
    {nullptr, &kHttpHandler, "foo://u:secret@p", nullptr, nullptr, false, VORNE_COULDNT_CONNECT,
     "", "", false, nullptr},
    {nullptr, &kHttpHandler, "http://u:secret@[::1", nullptr, nullptr, false,
     VORNE_COULDNT_RESOLVE_PROXY, "", "", false, nullptr},
    {nullptr, &kHttpHandler, "http://%0a@p", nullptr, nullptr, false, VORNE_COULDNT_RESOLVE_PROXY,
     "", "", false, nullptr},  // a login that does not decode
};

class SelectTest : public testing::TestWithParam<SelectCase> {
 protected:
  // The environment belongs to the whole process, so it is emptied after each row. Being in
  // TearDown, this also runs when an ASSERT has ended the test early.
  void TearDown() override { set_environment(nullptr); }
};
// Many rows have a null env and several share their text, so the generator has to turn null into a
// valid name and keep names distinct.
INSTANTIATE_TEST_SUITE_P(Table, SelectTest, testing::ValuesIn(kSelectCases),
                         case_name::Field<&SelectCase::env>{});

TEST_P(SelectTest, Chooses) {
  const SelectCase &c = GetParam();
  // Must come before proxy_select, which reads the variables during the call.
  set_environment(c.env);
  ProxyRequest req = make_request(c.handler);
  req.proxy = c.proxy;
  req.preproxy = c.preproxy;
  req.noproxy = c.noproxy;
  req.tunnel = c.tunnel_asked;
  ProxySelection sel{};
  char msg[kProxyMessageSize] = "";
  // An ASSERT, because the comparisons below make sense only for a selection that ended with the
  // expected code.
  ASSERT_EQ(proxy_select(&req, &sel, msg, sizeof(msg)), c.rc) << msg;
  if (c.rc != VORNE_OK) {
    // A failure must explain itself, and the message quotes the proxy text, so the password has to
    // be masked in it.
    EXPECT_NE(msg[0], '\0');
    EXPECT_EQ(std::string(msg).find("secret"), std::string::npos) << msg;
    // Leaves without proxy_selection_free, which relies on a failed call leaving nothing allocated
    // in sel. The Messages test checks this for the HTTP proxy's host.
    return;
  }
  EXPECT_EQ(describe(sel.http_proxy, sel.use_http_proxy), c.http);
  EXPECT_EQ(describe(sel.socks_proxy, sel.use_socks_proxy), c.socks);
  EXPECT_EQ(sel.tunnel, c.tunnel);
  // The summary flag must agree with the two records, since callers may test it alone.
  EXPECT_EQ(sel.proxy_set, sel.use_http_proxy || sel.use_socks_proxy);
  EXPECT_EQ(sel.handler, c.use_handler ? c.use_handler : c.handler);
  if (!sel.proxy_set) {
    EXPECT_EQ(sel.conn_port, c.handler->default_port);
    // Even with no proxy chosen the type reads as plain HTTP, not as some SOCKS kind left from
    // parsing.
    EXPECT_EQ(sel.http_proxy.proxytype, VORNPROXY_HTTP);
  } else {
    // The first hop decides where the connection goes.
    EXPECT_EQ(sel.conn_port, sel.use_socks_proxy ? sel.socks_proxy.port : sel.http_proxy.port);
  }
  // Needed on the no-proxy rows too, since the call succeeded there and sel may own memory.
  proxy_selection_free(&sel);
}

TEST(ProxySelect, Messages) {
  set_environment(nullptr);
  const struct {
    // Each text carries a password, so the expected messages also show the masking at work inside
    // a longer sentence.
    const char *proxy;
    bool https_supported;
    VornCode rc;
    const char *msg;
  } kCases[] = {
      {"foo://u:secret@p", true, VORNE_COULDNT_CONNECT,
       "Unsupported proxy scheme for 'foo://u:***@p'"},
      {"http://u:secret@[::1", true, VORNE_COULDNT_RESOLVE_PROXY,
       "Unsupported proxy syntax in 'http://u:***@[::1': "},  // then the URL error's text
      {"https://u:secret@p", false, VORNE_NOT_BUILT_IN,
       "Unsupported proxy 'https://u:***@p', libvorn is built without the HTTPS-proxy support."},
  };
  for (const auto &c : kCases) {
    ProxyRequest req = make_request(&kHttpHandler);
    req.proxy = c.proxy;
    // Only the last row turns this off; the same kind of URL is accepted when HTTPS proxies are
    // supported.
    req.https_proxy_supported = c.https_supported;
    ProxySelection sel{};
    char msg[kProxyMessageSize] = "";
    EXPECT_EQ(proxy_select(&req, &sel, msg, sizeof(msg)), c.rc);
    // rfind with start 0 can match only at the beginning, so this is a prefix test. The syntax
    // message ends with the URL parser's own text, which is not pinned here.
    EXPECT_EQ(std::string(msg).rfind(c.msg, 0), 0u) << msg;
    EXPECT_EQ(sel.http_proxy.host.rawalloc, nullptr) << "a failure left a proxy behind";
  }
}

// The scheme picks the family and the option refines it within that family. "https" keeps HTTPS2
// but turns HTTP_1_0 into HTTPS, and a text without scheme takes the option as it is, even SOCKS5.
TEST(ProxySelect, ProxyTypeOption) {
  set_environment(nullptr);
  const struct {
    const char *proxy;
    long option;
    unsigned char type;
  } kCases[] = {
      {"http://p", VORNPROXY_HTTP_1_0, VORNPROXY_HTTP_1_0},  // "http" keeps the option's type
      {"p", VORNPROXY_SOCKS5, VORNPROXY_SOCKS5},
      {"https://p", VORNPROXY_HTTPS2, VORNPROXY_HTTPS2},
      {"https://p", VORNPROXY_HTTP_1_0, VORNPROXY_HTTPS},
  };
  for (const auto &c : kCases) {
    ProxyRequest req = make_request(&kHttpHandler);
    req.proxy = c.proxy;
    req.proxytype = c.option;
    ProxySelection sel{};
    // A null message buffer of size 0 is allowed when the caller does not want the text.
    ASSERT_EQ(proxy_select(&req, &sel, nullptr, 0), VORNE_OK);
    // A SOCKS type moves the proxy into the other record, so the type has to be read from the
    // record in use.
    const ProxyInfo &p = sel.use_socks_proxy ? sel.socks_proxy : sel.http_proxy;
    EXPECT_EQ(p.proxytype, c.type) << c.proxy;
    proxy_selection_free(&sel);
  }
}

TEST(ProxySelect, PortOption) {
  set_environment(nullptr);
  ProxyRequest req = make_request(&kHttpHandler);
  req.proxy = "p";
  // Replaces the 1080 that "p" would otherwise get.
  req.proxyport = 8888;
  ProxySelection sel{};
  ASSERT_EQ(proxy_select(&req, &sel, nullptr, 0), VORNE_OK);
  EXPECT_EQ(sel.http_proxy.port, 8888);
  // sel is used again below, so what it owns must be released first or the second call would lose
  // it.
  proxy_selection_free(&sel);
  // proxyport is still 8888 in the request, so 99 shows that the two are ranked and not merely
  // defaulted.
  req.proxy = "p:99";  // the text's own port wins
  ASSERT_EQ(proxy_select(&req, &sel, nullptr, 0), VORNE_OK);
  EXPECT_EQ(sel.http_proxy.port, 99);
  proxy_selection_free(&sel);
}

TEST(ProxySelect, Credentials) {
  set_environment(nullptr);
  // Credentials in the proxy URL are decoded and become the transfer's.
  ProxyRequest req = make_request(&kHttpHandler);
  // %65 is 'e' and %40 is '@', so the login decodes to "user" and "p@ss". The escaped '@' must not
  // end the login early: splitting comes before decoding.
  req.proxy = "http://us%65r:p%40ss@p:1";
  ProxySelection sel{};
  ASSERT_EQ(proxy_select(&req, &sel, nullptr, 0), VORNE_OK);
  EXPECT_STREQ(sel.http_proxy.user, "user");
  EXPECT_STREQ(sel.http_proxy.passwd, "p@ss");
  EXPECT_TRUE(sel.proxy_creds);
  // The same login is reported a second time for the transfer, next to the copy in the proxy
  // record.
  EXPECT_STREQ(sel.xfer_proxy_user, "user");
  EXPECT_STREQ(sel.xfer_proxy_password, "p@ss");
  proxy_selection_free(&sel);

  // Known credentials go to a SOCKS proxy when there is no HTTP proxy.
  req = make_request(&kHttpHandler);
  req.proxy = "socks5://s";
  // Marks the request's own credentials as present. The user is percent-encoded like one in a URL,
  // so "a%20b" arrives as "a b".
  req.proxy_creds = true;
  req.proxy_user = "a%20b";
  ASSERT_EQ(proxy_select(&req, &sel, nullptr, 0), VORNE_OK);
  EXPECT_STREQ(sel.socks_proxy.user, "a b");
  // With a user but no password the record holds an empty string, not null.
  EXPECT_STREQ(sel.socks_proxy.passwd, "");
  EXPECT_EQ(sel.http_proxy.user, nullptr);
  proxy_selection_free(&sel);

  // ... and stay with the HTTP proxy when there is one.
  req.proxy = "http://p:1";
  // The request still carries the "a%20b" user from above. With both hops set only the HTTP proxy
  // receives it, and the SOCKS hop stays without a login.
  req.preproxy = "socks5://s";
  ASSERT_EQ(proxy_select(&req, &sel, nullptr, 0), VORNE_OK);
  EXPECT_STREQ(sel.http_proxy.user, "a b");
  EXPECT_EQ(sel.socks_proxy.user, nullptr);
  proxy_selection_free(&sel);

  // Decoded, the name would be cut at the NUL when read as a C string, so the call fails instead
  // of sending "a".
  req.proxy_user = "a%00b";  // a NUL never passes
  char msg[kProxyMessageSize] = "";
  EXPECT_EQ(proxy_select(&req, &sel, msg, sizeof(msg)), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_NE(msg[0], '\0');
}

TEST(ProxySelect, OutOfMemory) {
  // Set outside the lambda so that it stays the same for each run. It names another host, so the
  // variable is read but does not stop the proxies from being chosen.
  set_environment("no_proxy=elsewhere");
  long points = alloc_test::sweep([] {
    // Request and selection are built anew on each run, so a failed attempt leaves nothing for the
    // next one. FTP with a login in the URL, a pre-proxy and separate credentials takes the call
    // through many of its copies.
    ProxyRequest req = make_request(&kFtpHandler);
    req.proxy = "http://u:p@p:3128";
    req.preproxy = "socks5h://s%31";
    req.proxy_creds = true;
    req.proxy_user = "x";
    req.proxy_password = "y";
    ProxySelection sel{};
    char msg[kProxyMessageSize];
    int rc = proxy_select(&req, &sel, msg, sizeof(msg));
    if (rc == VORNE_OK) {
      // %31 is '1', so "s%31" must arrive decoded as "s1".
      EXPECT_STREQ(sel.socks_proxy.host.name, "s1");
    }
    // Also called after a failure, so it must cope with a selection that was never filled.
    proxy_selection_free(&sel);
    return rc;
  });
  // Guards against a sweep that passes because it hardly reached an allocation.
  EXPECT_GT(points, 10);
  set_environment(nullptr);
}

}  // namespace
