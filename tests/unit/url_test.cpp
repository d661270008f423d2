// url_test.cpp: the URL parser and the URL API: parts and flags, the
// normalisations, relative references, IPv6 literals, limits and errors.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "vorn/vorn.h"

namespace {

constexpr unsigned kGuess = VORNU_GUESS_SCHEME;
constexpr unsigned kNonSupport = VORNU_NON_SUPPORT_SCHEME;

// Both actual_parts and the memory test walk this table, so a part dropped here would go unchecked
// in both. The names are the keys used in the parts texts of kParseCases and have to be spelled
// the same there. VORNUPART_URL is left out because it is the whole text and would add a key that
// no expected text names.
const struct {
  VornUPart part;
  const char *name;
} kParts[] = {
    {VORNUPART_SCHEME, "scheme"}, {VORNUPART_USER, "user"},     {VORNUPART_PASSWORD, "password"},
    {VORNUPART_OPTIONS, "options"}, {VORNUPART_HOST, "host"},   {VORNUPART_ZONEID, "zoneid"},
    {VORNUPART_PORT, "port"},     {VORNUPART_PATH, "path"},     {VORNUPART_QUERY, "query"},
    {VORNUPART_FRAGMENT, "fragment"},
};

// "name=value|name=value": the parts a get with no flags gives; a part not
// named is absent (an absent path reads as "/").
std::map<std::string, std::string> expected_parts(const char *spec) {
  // For example "scheme=http|host=h|query=" gives scheme "http", host "h", an empty query and the
  // added path "/". The empty query is still a key in the map, so it differs from a query that is
  // not named at all.
  std::map<std::string, std::string> out;
  std::string s = spec;
  size_t pos = 0;
  // An empty spec skips the loop and leaves just the path "/", which is how the tests describe a
  // handle with nothing in it.
  while (pos < s.size()) {
    size_t end = s.find('|', pos);
    if (end == std::string::npos) {
      end = s.size();
    }
    std::string item = s.substr(pos, end - pos);
    size_t eq = item.find('=');
    // The split is at the first '=' and later ones stay in the value: "options=AUTH=x" gives the
    // key "options" and the value "AUTH=x". A value cannot hold a '|', since that ends the item.
    out[item.substr(0, eq)] = item.substr(eq + 1);
    // After the last item end is s.size(), so pos lands one past the size and the loop ends.
    pos = end + 1;
  }
  // A get of an absent path succeeds with "/", so without this entry each row that names no path
  // would differ from actual_parts.
  if (!out.count("path")) {
    out["path"] = "/";
  }
  return out;
}

// The parts of a handle as a get with `flags` reads them.
std::map<std::string, std::string> actual_parts(const UrlHandle *u, unsigned flags = 0) {
  std::map<std::string, std::string> out;
  // Any error code leaves the part out of the map, so a part that is absent and one that could not
  // be decoded look alike here. With the default flags of 0, as the callers use, nothing is
  // decoded.
  for (const auto &p : kParts) {
    char *text = nullptr;
    if (vorn_url_get(u, p.part, &text, flags) == VORNUE_OK) {
      out[p.name] = text;
    }
    // This runs after a failed get too. GetTest checks that such a get sets the pointer to null,
    // so an absent part comes down to freeing null.
    vorn_free(text);
  }
  return out;
}

// Returns a copy and frees the library's text, so callers have nothing to release. A failed get
// and a part that is present but empty both come back as "", and *rc tells them apart; rc must not
// be null.
std::string get_text(const UrlHandle *u, VornUPart part, unsigned flags, VornUcode *rc) {
  char *text = nullptr;
  *rc = vorn_url_get(u, part, &text, flags);
  std::string out = text ? text : "";
  vorn_free(text);
  return out;
}

// Owns one handle for the length of a test. A failing ASSERT returns from the test body at once,
// and the destructor still frees the handle then. Tests pass u to the API but must not free it
// themselves.
struct Url {
  UrlHandle *u = vorn_url_new();
  ~Url() { vorn_url_free(u); }
};

// ---- Parsing ----

struct ParseCase {
  const char *url;
  // Given to the first parse, and again to the parse of the rebuilt text.
  unsigned flags;
  // For any code but VORNUE_OK the test ignores parts and expects an empty handle.
  VornUcode rc;
  const char *parts;  // for VORNUE_OK
};

// In the first row the scheme is lowered but the host keeps its case, "080" becomes 80, and
// /a/./b/../c loses "." and then "b/..", leaving /a/c. In a short IPv4 form the last number fills
// the bytes that remain: in 10.1.258 it covers two, and 258 = 1*256 + 2 gives 10.1.1.2. Likewise
// 0300.0250.1 is octal 192 and 168 with 1 spread over two bytes, so 192.168.0.1. A new row with
// VORNUE_OK must also survive the round trip in GivesTheParts.
const ParseCase kParseCases[] = {
    // Case, the port's text, dot segments, query and fragment.
    {"HTTP://Ex.AMPLE.com:080/a/./b/../c?x#y", 0, VORNUE_OK,
     "scheme=http|host=Ex.AMPLE.com|port=80|path=/a/c|query=x|fragment=y"},
    {"http://u:p@h/", 0, VORNUE_OK, "scheme=http|user=u|password=p|host=h"},
    {"http://:p@h/", 0, VORNUE_OK, "scheme=http|user=|password=p|host=h"},
    {"http://u:@h/", 0, VORNUE_OK, "scheme=http|user=u|password=|host=h"},
    {"http://@h/", 0, VORNUE_OK, "scheme=http|user=|host=h"},
    {"http://u;o@h/", 0, VORNUE_OK, "scheme=http|user=u;o|host=h"},  // no options for HTTP
    {"imap://u;AUTH=x:p@h/", 0, VORNUE_OK,
     "scheme=imap|user=u|password=p|options=AUTH=x|host=h"},
    {"http://a@b@c/", 0, VORNUE_BAD_HOSTNAME, ""},  // the login ends at the first '@'
    {"http://u@h/", VORNU_DISALLOW_USER, VORNUE_USER_NOT_ALLOWED, ""},
    {"http://@h/", VORNU_DISALLOW_USER, VORNUE_USER_NOT_ALLOWED, ""},
    {"http://h/p?", 0, VORNUE_OK, "scheme=http|host=h|path=/p|query="},  // present but empty
    {"http://h/p#", 0, VORNUE_OK, "scheme=http|host=h|path=/p"},         // no fragment
    {"http://h/p#a#b?c", 0, VORNUE_OK, "scheme=http|host=h|path=/p|fragment=a#b?c"},
    {"http://h?q/x", 0, VORNUE_OK, "scheme=http|host=h|query=q/x"},
    {"http://h#f", 0, VORNUE_OK, "scheme=http|host=h|fragment=f"},
    {"http:///h/", 0, VORNUE_OK, "scheme=http|host=h"},  // three slashes are allowed
    {"http:/h", 0, VORNUE_OK, "scheme=http|host=h"},
    {"http:h", 0, VORNUE_BAD_SLASHES, ""},
    {"http:////h/", 0, VORNUE_BAD_SLASHES, ""},
    // Paths.
    {"http://h/a/..", 0, VORNUE_OK, "scheme=http|host=h|path=/"},
    {"http://h/a/b/../../../c", 0, VORNUE_OK, "scheme=http|host=h|path=/c"},
    {"http://h/a/./b/.", 0, VORNUE_OK, "scheme=http|host=h|path=/a/b/"},
    {"http://h/a/.b/..c/", 0, VORNUE_OK, "scheme=http|host=h|path=/a/.b/..c/"},
    {"http://h/a/../b", VORNU_PATH_AS_IS, VORNUE_OK, "scheme=http|host=h|path=/a/../b"},
    {"http://h//x", 0, VORNUE_OK, "scheme=http|host=h|path=//x"},
    // Ports.
    {"http://h:0/", 0, VORNUE_OK, "scheme=http|host=h|port=0"},  // a parse accepts port 0
    {"http://h:65535/", 0, VORNUE_OK, "scheme=http|host=h|port=65535"},
    {"http://h:65536/", 0, VORNUE_BAD_PORT_NUMBER, ""},
    {"http://h:99999999999999999999/", 0, VORNUE_BAD_PORT_NUMBER, ""},
    {"http://h:12a/", 0, VORNUE_BAD_PORT_NUMBER, ""},
    {"http://h:-1/", 0, VORNUE_BAD_PORT_NUMBER, ""},
    {"http://h:/", 0, VORNUE_OK, "scheme=http|host=h"},  // an empty port after a scheme
    {"h:", kGuess, VORNUE_BAD_PORT_NUMBER, ""},           // ... but not without one
    // Hosts: IPv4 numbers in their forms.
    {"http://0x7f.1/", 0, VORNUE_OK, "scheme=http|host=127.0.0.1"},
    {"http://2130706433/", 0, VORNUE_OK, "scheme=http|host=127.0.0.1"},
    {"http://0300.0250.1/", 0, VORNUE_OK, "scheme=http|host=192.168.0.1"},
    {"http://10.1.258/", 0, VORNUE_OK, "scheme=http|host=10.1.1.2"},
    {"http://256.1.1.1/", 0, VORNUE_OK, "scheme=http|host=256.1.1.1"},  // out of range: a name
    {"http://1.2.3.4./", 0, VORNUE_OK, "scheme=http|host=1.2.3.4."},
    {"http://1.2.3.4.5/", 0, VORNUE_OK, "scheme=http|host=1.2.3.4.5"},
    {"http://08.1/", 0, VORNUE_OK, "scheme=http|host=08.1"},  // 8 is no octal digit
    {"http://4294967296/", 0, VORNUE_OK, "scheme=http|host=4294967296"},
    // Hosts: names and their escapes.
    {"http://h%41/", 0, VORNUE_OK, "scheme=http|host=hA"},
    {"http://%31%32%37.0.0.1/", 0, VORNUE_OK, "scheme=http|host=127.0.0.1"},
    {"http://%30x7f.1/", 0, VORNUE_OK, "scheme=http|host=127.0.0.1"},  // read after decoding
    {"http://h%2f/", 0, VORNUE_BAD_HOSTNAME, ""},
    {"http://h%00/", 0, VORNUE_BAD_HOSTNAME, ""},
    {"http://h%0d%0a/", 0, VORNUE_BAD_HOSTNAME, ""},
    {"http://a%7fb/", 0, VORNUE_BAD_HOSTNAME, ""},  // no control byte in a host
    {"http://h!/", 0, VORNUE_BAD_HOSTNAME, ""},
    {"http://h*x/", 0, VORNUE_BAD_HOSTNAME, ""},
    {"http://u@/", 0, VORNUE_NO_HOST, ""},
    {"http://:80/", 0, VORNUE_NO_HOST, ""},
    {"http:///", 0, VORNUE_NO_HOST, ""},
    {"http://?q", VORNU_NO_AUTHORITY, VORNUE_OK, "scheme=http|host=|query=q"},
    // IPv6 literals and zone ids.
    {"http://[::1]/", 0, VORNUE_OK, "scheme=http|host=[::1]"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", 0, VORNUE_OK, "scheme=http|host=[::1]|port=8080"},
    {"http://[ABCD::1]/", 0, VORNUE_OK, "scheme=http|host=[ABCD::1]"},  // same length: kept
    {"http://[fe80::1%25eth0]/", 0, VORNUE_OK, "scheme=http|host=[fe80::1]|zoneid=eth0"},
    {"http://[fe80::1%eth0]/", 0, VORNUE_OK, "scheme=http|host=[fe80::1]|zoneid=eth0"},
    {"http://[fe80::1%25]/", 0, VORNUE_OK, "scheme=http|host=[fe80::1]|zoneid=25"},
    {"http://[fe80::1%25abcdefghijklmno]/", 0, VORNUE_OK,
     "scheme=http|host=[fe80::1]|zoneid=abcdefghijklmno"},  // 15 characters
    {"http://[fe80::1%25abcdefghijklmnop]/", 0, VORNUE_BAD_IPV6, ""},  // 16
    {"http://[fe80::1%]/", 0, VORNUE_BAD_IPV6, ""},
    {"http://[fe80::1x]/", 0, VORNUE_BAD_IPV6, ""},
    {"http://[0::]/", 0, VORNUE_OK, "scheme=http|host=[::]"},  // the shortest literal
    {"http://[:]/", 0, VORNUE_BAD_IPV6, ""},
    {"http://[::g]/", 0, VORNUE_BAD_IPV6, ""},
    {"http://[1.2.3.4]/", 0, VORNUE_BAD_IPV6, ""},
    {"http://[::1/", 0, VORNUE_BAD_IPV6, ""},
    {"http://[::1]x/", 0, VORNUE_BAD_PORT_NUMBER, ""},
    {"http://[::1]:x/", 0, VORNUE_BAD_PORT_NUMBER, ""},
    // Schemes.
    {"foo://h/", 0, VORNUE_UNSUPPORTED_SCHEME, ""},
    {"FOO://h/", kNonSupport, VORNUE_OK, "scheme=foo|host=h"},
    {"example.com/x", 0, VORNUE_BAD_SCHEME, ""},
    {"example.com/x", VORNU_DEFAULT_SCHEME, VORNUE_OK, "scheme=https|host=example.com|path=/x"},
    {"ftp.example.com/x", kGuess, VORNUE_OK, "scheme=ftp|host=ftp.example.com|path=/x"},
    {"IMAP.example.com", kGuess, VORNUE_OK, "scheme=imap|host=IMAP.example.com"},
    {"u;o:p@smtp.x", kGuess, VORNUE_OK, "scheme=smtp|user=u|password=p|options=o|host=smtp.x"},
    {"u;o:p@x", kGuess, VORNUE_OK, "scheme=http|user=u;o|password=p|host=x"},
    {"ldap.example.com", kGuess, VORNUE_OK, "scheme=ldap|host=ldap.example.com"},
    {"example.com", kGuess, VORNUE_OK, "scheme=http|host=example.com"},
    {"localhost:8080/x", kGuess, VORNUE_OK, "scheme=http|host=localhost|port=8080|path=/x"},
    {"localhost:8080/x", 0, VORNUE_UNSUPPORTED_SCHEME, ""},  // without guessing it is a scheme
    {"a1234567890123456789012345678901234567890://h/", kNonSupport, VORNUE_BAD_SCHEME, ""},
    {"a123456789012345678901234567890123456789://h/", kNonSupport, VORNUE_OK,
     "scheme=a123456789012345678901234567890123456789|host=h"},  // 40 characters
    // file: URLs.
    {"file:///etc/x", 0, VORNUE_OK, "scheme=file|path=/etc/x"},
    {"FILE://localhost/etc", 0, VORNUE_OK, "scheme=file|path=/etc"},
    {"file://127.0.0.1/etc", 0, VORNUE_OK, "scheme=file|path=/etc"},
    {"file://server/x", 0, VORNUE_BAD_FILE_URL, ""},
    {"file://localhost", 0, VORNUE_BAD_FILE_URL, ""},
    {"file:x", 0, VORNUE_BAD_FILE_URL, ""},  // fewer than 7 characters
    {"file:/x", 0, VORNUE_OK, "scheme=file|path=/x"},
    {"file:///C:/x", 0, VORNUE_OK, "scheme=file|path=C:/x"},
    {"file://C:/x", 0, VORNUE_OK, "scheme=file|path=C:/x"},
    {"file://c:\\x", 0, VORNUE_OK, "scheme=file|path=c:\\x"},
    {"file:ab/../cd", 0, VORNUE_OK, "scheme=file|path=/cd"},
    {"file:///a?q#f", 0, VORNUE_OK, "scheme=file|path=/a|query=q|fragment=f"},
    {"file:///", 0, VORNUE_OK, "scheme=file"},
    // Bytes that never pass.
    {"", 0, VORNUE_MALFORMED_INPUT, ""},
    {"http://h/\x01", 0, VORNUE_MALFORMED_INPUT, ""},
    {"http://h/\x7f", 0, VORNUE_MALFORMED_INPUT, ""},
    {"http://h/a\r\nHost: x", 0, VORNUE_MALFORMED_INPUT, ""},
    {"http://h/a b", 0, VORNUE_MALFORMED_INPUT, ""},
    {"http://h/a b?c d#e f", VORNU_ALLOW_SPACE, VORNUE_OK,
     "scheme=http|host=h|path=/a b|query=c d|fragment=e f"},
    {"http://h/a b\xc3\xa9?c d#e f", VORNU_ALLOW_SPACE | VORNU_URLENCODE, VORNUE_OK,
     "scheme=http|host=h|path=/a%20b%c3%a9|query=c+d|fragment=e%20f"},
    {"http://h b/", VORNU_ALLOW_SPACE, VORNUE_BAD_HOSTNAME, ""},
};

// The fixture holds no state; each row runs as a test of its own with a new handle.
class ParseTest : public testing::TestWithParam<ParseCase> {};
// The last argument makes the test names. GoogleTest wants them unique and built from letters,
// digits and underscores, while several rows share a URL ("example.com/x" is there twice), so the
// generator has to do more than copy the field.
INSTANTIATE_TEST_SUITE_P(Table, ParseTest, testing::ValuesIn(kParseCases),
                         case_name::Field<&ParseCase::url>{});

// Checks a row twice: the parsed parts against the table, then the whole URL read back and parsed
// into a second handle. The second pass catches a part that parses well but is written out in a
// form that reads differently.
TEST_P(ParseTest, GivesTheParts) {
  const ParseCase &c = GetParam();
  Url url;
  // An ASSERT, because the branch below relies on the handle really being in the state that c.rc
  // stands for.
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL, c.url, c.flags), c.rc) << c.url;
  if (c.rc != VORNUE_OK) {
    // The failed parse left the handle empty.
    EXPECT_TRUE(actual_parts(url.u) == expected_parts("")) << c.url;
    return;
  }
  EXPECT_EQ(actual_parts(url.u), expected_parts(c.parts)) << c.url;

  // The rebuilt URL parses to the same parts.
  VornUcode rc;
  // Read with no flags, so blanks and escapes come out as they are stored and no default port is
  // added.
  std::string rebuilt = get_text(url.u, VORNUPART_URL, 0, &rc);
  ASSERT_EQ(rc, VORNUE_OK) << c.url;
  // A second, empty handle is needed: on the first one the text would be set over a URL that is
  // already there, and parts left from it could hide a loss.
  Url again;
  // The row's flags are needed again: "/a/../b" stays whole just with VORNU_PATH_AS_IS, and "/a b"
  // needs VORNU_ALLOW_SPACE. kNonSupport is added for guessed schemes: "ldap.example.com" is
  // rebuilt with the scheme ldap, which is not among the protocols that version_test.cpp lists,
  // and would be refused without it.
  ASSERT_EQ(vorn_url_set(again.u, VORNUPART_URL, rebuilt.c_str(), c.flags | kNonSupport),
            VORNUE_OK)
      << rebuilt;
  auto want = actual_parts(url.u);
  if (want["scheme"] == "file") {
    want.erase("query");  // a file URL's whole text has no query
  }
  EXPECT_EQ(actual_parts(again.u), want) << c.url << " -> " << rebuilt;
}

TEST(UrlParse, FailureKeepsTheOldParts) {
  Url url;
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL, "http://h/p?q", 0), VORNUE_OK);
  // This text is absolute and would replace the whole URL. Its port is above 65535, so the parse
  // fails, and the host "x" that stands before the port must not show up in the handle.
  EXPECT_EQ(vorn_url_set(url.u, VORNUPART_URL, "http://x:99999/", 0), VORNUE_BAD_PORT_NUMBER);
  EXPECT_EQ(actual_parts(url.u), expected_parts("scheme=http|host=h|path=/p|query=q"));
}

TEST(UrlParse, LengthLimit) {
  std::string url = "http://h/";
  url.append(8000000 - url.size(), 'a');
  Url u;
  ASSERT_EQ(vorn_url_set(u.u, VORNUPART_URL, url.c_str(), 0), VORNUE_OK);
  VornUcode rc;
  // Equal sizes show that a URL at the limit is also read back in full, with nothing cut off.
  EXPECT_EQ(get_text(u.u, VORNUPART_URL, 0, &rc).size(), url.size());
  EXPECT_EQ(rc, VORNUE_OK);
  // Now 8000001 characters, one too many. The limit holds for the text of a single part as well as
  // for a whole URL, so the path set below is refused with the same code.
  url += 'a';
  EXPECT_EQ(vorn_url_set(u.u, VORNUPART_URL, url.c_str(), 0), VORNUE_MALFORMED_INPUT);
  EXPECT_EQ(vorn_url_set(u.u, VORNUPART_PATH, url.c_str(), 0), VORNUE_MALFORMED_INPUT);
}

// ---- Getting ----

struct GetCase {
  const char *url;  // parsed with VORNU_NON_SUPPORT_SCHEME | VORNU_ALLOW_SPACE
  VornUPart part;
  // Used for the get alone; the parse has its own fixed flags.
  unsigned flags;
  VornUcode rc;
  // Compared after VORNUE_OK; on an error the test expects a null pointer instead.
  const char *want;
};

// VORNU_NO_DEFAULT_PORT hides port 80 for http but keeps it for https, where it is not the
// default. Decoding "a+b%2B" in a query gives "a b+": the plus turns into a space, but the one
// that comes from %2B stays. With both VORNU_URLDECODE and VORNU_URLENCODE the decoding comes
// first, so "a%20b" becomes "a b" and then "a+b". A blank is encoded as '+' in a query and as %20
// in a path. Escapes that decode to a line break or a zero byte fail the get.
const GetCase kGetCases[] = {
    {"http://h/", VORNUPART_PORT, 0, VORNUE_NO_PORT, ""},
    {"http://h/", VORNUPART_PORT, VORNU_DEFAULT_PORT, VORNUE_OK, "80"},
    {"http://h/", VORNUPART_URL, VORNU_DEFAULT_PORT, VORNUE_OK, "http://h:80/"},
    {"http://h:80/", VORNUPART_PORT, VORNU_NO_DEFAULT_PORT, VORNUE_NO_PORT, ""},
    {"http://h:80/", VORNUPART_URL, VORNU_NO_DEFAULT_PORT, VORNUE_OK, "http://h/"},
    {"https://h:80/", VORNUPART_URL, VORNU_NO_DEFAULT_PORT, VORNUE_OK, "https://h:80/"},
    {"foo://h/", VORNUPART_PORT, VORNU_DEFAULT_PORT, VORNUE_NO_PORT, ""},  // no handler
    {"http://h/", VORNUPART_USER, 0, VORNUE_NO_USER, ""},
    {"http://h/", VORNUPART_PASSWORD, 0, VORNUE_NO_PASSWORD, ""},
    {"http://h/", VORNUPART_OPTIONS, 0, VORNUE_NO_OPTIONS, ""},
    {"http://h/", VORNUPART_QUERY, 0, VORNUE_NO_QUERY, ""},
    {"http://h/", VORNUPART_FRAGMENT, 0, VORNUE_NO_FRAGMENT, ""},
    {"http://h/", VORNUPART_ZONEID, 0, VORNUE_NO_ZONEID, ""},
    {"http://h", VORNUPART_PATH, 0, VORNUE_OK, "/"},
    {"http://h/a%20b", VORNUPART_PATH, VORNU_URLDECODE, VORNUE_OK, "/a b"},
    {"http://h/?a+b%2B", VORNUPART_QUERY, VORNU_URLDECODE, VORNUE_OK, "a b+"},
    {"http://h/?a+b", VORNUPART_QUERY, 0, VORNUE_OK, "a+b"},
    {"http://h/%0d%0a", VORNUPART_PATH, VORNU_URLDECODE, VORNUE_URL_DECODE, ""},
    {"http://h/%00", VORNUPART_PATH, VORNU_URLDECODE, VORNUE_URL_DECODE, ""},
    {"http://h/#%0a", VORNUPART_FRAGMENT, VORNU_URLDECODE, VORNUE_URL_DECODE, ""},
    {"http://%75:%0a@h/", VORNUPART_USER, VORNU_URLDECODE, VORNUE_OK, "u"},
    {"http://%75:%0a@h/", VORNUPART_PASSWORD, VORNU_URLDECODE, VORNUE_URL_DECODE, ""},
    {"http://h:8080/", VORNUPART_PORT, VORNU_URLDECODE, VORNUE_OK, "8080"},
    {"http://h/a b\xc3\xa9", VORNUPART_PATH, VORNU_URLENCODE, VORNUE_OK, "/a%20b%c3%a9"},
    {"http://h/?a b", VORNUPART_QUERY, VORNU_URLENCODE, VORNUE_OK, "a+b"},
    {"http://h/?a%20b", VORNUPART_QUERY, VORNU_URLDECODE | VORNU_URLENCODE, VORNUE_OK, "a+b"},
    {"http://h\xc3\xa9/", VORNUPART_HOST, VORNU_PUNYCODE, VORNUE_LACKS_IDN, ""},
    {"http://h\xc3\xa9/", VORNUPART_URL, VORNU_PUNYCODE, VORNUE_LACKS_IDN, ""},
    {"http://h\xc3\xa9/", VORNUPART_URL, VORNU_URLENCODE, VORNUE_OK, "http://h%C3%A9/"},
    {"http://XN--abc/", VORNUPART_HOST, VORNU_PUNY2IDN, VORNUE_LACKS_IDN, ""},
    {"http://xn--abc/", VORNUPART_HOST, VORNU_PUNYCODE, VORNUE_OK, "xn--abc"},
    {"http://plain/", VORNUPART_HOST, VORNU_PUNY2IDN, VORNUE_OK, "plain"},
    {"http://[fe80::1%25eth0]:8080/x", VORNUPART_URL, 0, VORNUE_OK,
     "http://[fe80::1%25eth0]:8080/x"},
    {"imap://u;o:p;x@h/", VORNUPART_URL, 0, VORNUE_OK, "imap://u;o:p;x@h/"},  // ';' in the password
    {"imap://u:p;o@h/", VORNUPART_URL, 0, VORNUE_OK, "imap://u:p;o@h/"},
    {"imap://u;:p;o@h/", VORNUPART_URL, 0, VORNUE_OK, "imap://u;:p;o@h/"},  // no options
    {"file:///a?q#f", VORNUPART_URL, 0, VORNUE_OK, "file:///a#f"},  // no query in a file URL
    {"file:///", VORNUPART_URL, 0, VORNUE_OK, "file:///"},
    {"file:///C:/x", VORNUPART_URL, 0, VORNUE_OK, "file:///C:/x"},
    {"file:ab", VORNUPART_URL, 0, VORNUE_OK, "file:ab"},
    {"http://h/?", VORNUPART_URL, 0, VORNUE_OK, "http://h/?"},
    {"http://h/#", VORNUPART_URL, 0, VORNUE_OK, "http://h/"},
    {"HTTP://h", VORNUPART_SCHEME, VORNU_URLENCODE, VORNUE_OK, "http"},
};

class GetTest : public testing::TestWithParam<GetCase> {};
INSTANTIATE_TEST_SUITE_P(Table, GetTest, testing::ValuesIn(kGetCases),
                         case_name::Field<&GetCase::url>{});

// The URL is parsed with lenient flags so that rows with an unknown scheme or a blank get as far
// as the get, which is what is tested here.
TEST_P(GetTest, ReadsThePart) {
  const GetCase &c = GetParam();
  Url url;
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL, c.url, kNonSupport | VORNU_ALLOW_SPACE),
            VORNUE_OK)
      << c.url;
  // A non-null start value makes the null check below mean something: were the pointer null from
  // the start, a get that fails without touching it would pass too.
  char *text = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(vorn_url_get(url.u, c.part, &text, c.flags), c.rc) << c.url;
  if (c.rc == VORNUE_OK) {
    // EXPECT_STREQ compares the characters and reports a null pointer as a failure, so a get that
    // claims success without giving a text is caught here.
    EXPECT_STREQ(text, c.want) << c.url;
  } else {
    EXPECT_EQ(text, nullptr);
  }
  vorn_free(text);
}

TEST(UrlGet, ArgumentErrors) {
  Url url;
  // Not null, so that the check after the first call shows that the output is cleared even when
  // the handle is refused.
  char *text = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(vorn_url_get(nullptr, VORNUPART_HOST, &text, 0), VORNUE_BAD_HANDLE);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(vorn_url_get(url.u, VORNUPART_HOST, nullptr, 0), VORNUE_BAD_PART_POINTER);
  // 11 and -1 are not the value of any part. The negative one makes sure that the range is checked
  // at both ends.
  EXPECT_EQ(vorn_url_get(url.u, static_cast<VornUPart>(11), &text, 0), VORNUE_UNKNOWN_PART);
  EXPECT_EQ(vorn_url_set(nullptr, VORNUPART_HOST, "h", 0), VORNUE_BAD_HANDLE);
  EXPECT_EQ(vorn_url_set(url.u, static_cast<VornUPart>(11), "h", 0), VORNUE_UNKNOWN_PART);
  EXPECT_EQ(vorn_url_set(url.u, static_cast<VornUPart>(-1), "h", 0), VORNUE_UNKNOWN_PART);
}

// Fills the handle step by step to show the order of the checks. With both host and scheme absent
// the host is reported; once the host is set, the scheme is.
TEST(UrlGet, WholeUrlNeedsHostAndScheme) {
  Url url;
  VornUcode rc;
  get_text(url.u, VORNUPART_URL, 0, &rc);
  EXPECT_EQ(rc, VORNUE_NO_HOST);
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_HOST, "h", 0), VORNUE_OK);
  get_text(url.u, VORNUPART_URL, 0, &rc);
  EXPECT_EQ(rc, VORNUE_NO_SCHEME);
  // VORNU_DEFAULT_SCHEME supplies "https" for this get, and the path that was never set reads as
  // "/".
  EXPECT_EQ(get_text(url.u, VORNUPART_URL, VORNU_DEFAULT_SCHEME, &rc), "https://h/");
  EXPECT_EQ(rc, VORNUE_OK);
}

// One handle is kept through three schemes, so the options "o" stay stored while the scheme
// decides whether the whole URL shows them: http leaves them out and smtp writes them after the
// user.
TEST(UrlGet, OptionsOnlyForSchemesThatTakeThem) {
  Url url;
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL, "http://u@h/", 0), VORNUE_OK);
  // The set itself succeeds although http takes no options; they are just left out when the URL is
  // written.
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_OPTIONS, "o", 0), VORNUE_OK);
  VornUcode rc;
  EXPECT_EQ(get_text(url.u, VORNUPART_URL, 0, &rc), "http://u@h/");
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_SCHEME, "smtp", 0), VORNUE_OK);
  EXPECT_EQ(get_text(url.u, VORNUPART_URL, 0, &rc), "smtp://u;o@h/");
  // "x-new" has no handler, so the set needs kNonSupport to be accepted.
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_SCHEME, "x-new", kNonSupport), VORNUE_OK);
  EXPECT_EQ(get_text(url.u, VORNUPART_URL, 0, &rc), "x-new://u;o@h/");  // no handler to ask
}

// ---- Setting ----

struct SetCase {
  const char *base;  // parsed first (may be NULL)
  VornUPart part;
  const char *text;
  unsigned flags;
  VornUcode rc;
  // May differ from part: a host set to "[fe80::1%25eth0]" is checked by reading the zone id,
  // which that one set fills as well.
  VornUPart read;    // read back with no flags after success
  // An empty text has two meanings. With VORNUPART_ZONEID as read it says that the zone id must be
  // gone; with another part it says that the part is there and reads as "".
  const char *want;
};

// Setting a part differs from parsing a URL: port 0 is refused, and "0080" and "HTTP" are kept as
// written. Appending to a query puts in a '&' unless the old query is absent or already ends in
// one. When appending with encoding, the first '=' is kept as the separator: "b c=d e=f" becomes
// "b+c=d+e%3df", while a plain encoded set turns "a b=c" into "a+b%3dc". Encoding a path also
// escapes '%', so %C3 becomes %25C3; without it a valid escape is just lowered, %2F to %2f, and
// %zz stays.
const SetCase kSetCases[] = {
    {nullptr, VORNUPART_SCHEME, "ab!", 0, VORNUE_BAD_SCHEME, VORNUPART_SCHEME, ""},
    {nullptr, VORNUPART_SCHEME, "ab!", kNonSupport, VORNUE_BAD_SCHEME, VORNUPART_SCHEME, ""},
    {nullptr, VORNUPART_SCHEME, "http!", kNonSupport, VORNUE_BAD_SCHEME, VORNUPART_SCHEME, ""},
    {nullptr, VORNUPART_SCHEME, "1http", kNonSupport, VORNUE_BAD_SCHEME, VORNUPART_SCHEME, ""},
    {nullptr, VORNUPART_SCHEME, "", kNonSupport, VORNUE_BAD_SCHEME, VORNUPART_SCHEME, ""},
    {nullptr, VORNUPART_SCHEME, "a1234567890123456789012345678901234567890", kNonSupport,
     VORNUE_BAD_SCHEME, VORNUPART_SCHEME, ""},
    {nullptr, VORNUPART_SCHEME, "foo", 0, VORNUE_UNSUPPORTED_SCHEME, VORNUPART_SCHEME, ""},
    {nullptr, VORNUPART_SCHEME, "x+y-z.1", kNonSupport, VORNUE_OK, VORNUPART_SCHEME, "x+y-z.1"},
    {nullptr, VORNUPART_SCHEME, "HTTP", VORNU_URLENCODE, VORNUE_OK, VORNUPART_SCHEME, "HTTP"},
    {nullptr, VORNUPART_PORT, "0", 0, VORNUE_BAD_PORT_NUMBER, VORNUPART_PORT, ""},
    {nullptr, VORNUPART_PORT, "65536", 0, VORNUE_BAD_PORT_NUMBER, VORNUPART_PORT, ""},
    {nullptr, VORNUPART_PORT, "80x", 0, VORNUE_BAD_PORT_NUMBER, VORNUPART_PORT, ""},
    {nullptr, VORNUPART_PORT, "", 0, VORNUE_BAD_PORT_NUMBER, VORNUPART_PORT, ""},
    {nullptr, VORNUPART_PORT, "65535", 0, VORNUE_OK, VORNUPART_PORT, "65535"},
    {nullptr, VORNUPART_PORT, "0080", VORNU_URLENCODE, VORNUE_OK, VORNUPART_PORT, "0080"},
    {nullptr, VORNUPART_HOST, "", 0, VORNUE_BAD_HOSTNAME, VORNUPART_HOST, ""},
    {nullptr, VORNUPART_HOST, "", VORNU_NO_AUTHORITY, VORNUE_OK, VORNUPART_HOST, ""},
    {nullptr, VORNUPART_HOST, "a b", 0, VORNUE_BAD_HOSTNAME, VORNUPART_HOST, ""},
    {nullptr, VORNUPART_HOST, "a:b", 0, VORNUE_BAD_HOSTNAME, VORNUPART_HOST, ""},
    {nullptr, VORNUPART_HOST, "[::g]", 0, VORNUE_BAD_HOSTNAME, VORNUPART_HOST, ""},
    {nullptr, VORNUPART_HOST, "[0:0::1]", 0, VORNUE_OK, VORNUPART_HOST, "[::1]"},
    {nullptr, VORNUPART_HOST, "[fe80::1%25eth0]", 0, VORNUE_OK, VORNUPART_ZONEID, "eth0"},
    {nullptr, VORNUPART_HOST, "[fe80::1%eth0]x]", 0, VORNUE_BAD_HOSTNAME, VORNUPART_HOST, ""},
    {"http://[fe80::1%25eth0]/", VORNUPART_HOST, "h", 0, VORNUE_OK, VORNUPART_ZONEID, ""},
    {nullptr, VORNUPART_PATH, "x/y", 0, VORNUE_OK, VORNUPART_PATH, "/x/y"},
    {nullptr, VORNUPART_PATH, "", 0, VORNUE_OK, VORNUPART_PATH, "/"},
    {nullptr, VORNUPART_PATH, "/a b/%C3", VORNU_URLENCODE, VORNUE_OK, VORNUPART_PATH,
     "/a%20b/%25C3"},
    {nullptr, VORNUPART_PATH, "/a%2F%3a%zz", 0, VORNUE_OK, VORNUPART_PATH, "/a%2f%3a%zz"},
    {nullptr, VORNUPART_USER, "a@b:c", VORNU_URLENCODE, VORNUE_OK, VORNUPART_USER, "a%40b%3ac"},
    {nullptr, VORNUPART_QUERY, "a b=c", VORNU_URLENCODE, VORNUE_OK, VORNUPART_QUERY, "a+b%3dc"},
    {"http://h/?a=1", VORNUPART_QUERY, "b=2", VORNU_APPEND_QUERY, VORNUE_OK, VORNUPART_QUERY,
     "a=1&b=2"},
    {"http://h/?a=1&", VORNUPART_QUERY, "b=2", VORNU_APPEND_QUERY, VORNUE_OK, VORNUPART_QUERY,
     "a=1&b=2"},
    {"http://h/?a=1", VORNUPART_QUERY, "b c=d e=f", VORNU_APPEND_QUERY | VORNU_URLENCODE,
     VORNUE_OK, VORNUPART_QUERY, "a=1&b+c=d+e%3df"},
    {"http://h/", VORNUPART_QUERY, "b=2", VORNU_APPEND_QUERY, VORNUE_OK, VORNUPART_QUERY, "b=2"},
    {nullptr, VORNUPART_FRAGMENT, "f", 0, VORNUE_OK, VORNUPART_FRAGMENT, "f"},
    // No line break or raw control byte is ever stored.
    {nullptr, VORNUPART_PATH, "/a\r\nHost: x", 0, VORNUE_MALFORMED_INPUT, VORNUPART_PATH, ""},
    {nullptr, VORNUPART_PATH, "/a\r\nHost: x", VORNU_URLENCODE, VORNUE_MALFORMED_INPUT,
     VORNUPART_PATH, ""},
    {nullptr, VORNUPART_USER, "a\nb", VORNU_URLENCODE, VORNUE_MALFORMED_INPUT, VORNUPART_USER,
     ""},
    {nullptr, VORNUPART_QUERY, "a\rb", 0, VORNUE_MALFORMED_INPUT, VORNUPART_QUERY, ""},
    {nullptr, VORNUPART_URL, "http://h/\r\n", 0, VORNUE_MALFORMED_INPUT, VORNUPART_URL, ""},
    {nullptr, VORNUPART_HOST, "h\r", 0, VORNUE_MALFORMED_INPUT, VORNUPART_HOST, ""},
    {nullptr, VORNUPART_PATH, "/a\tb", 0, VORNUE_MALFORMED_INPUT, VORNUPART_PATH, ""},
    {nullptr, VORNUPART_PATH, "/a\tb", VORNU_URLENCODE, VORNUE_OK, VORNUPART_PATH, "/a%09b"},
    {nullptr, VORNUPART_URL, "", 0, VORNUE_MALFORMED_INPUT, VORNUPART_URL, ""},
};

class SetTest : public testing::TestWithParam<SetCase> {};
INSTANTIATE_TEST_SUITE_P(Table, SetTest, testing::ValuesIn(kSetCases),
                         case_name::Field<&SetCase::text>{});

// Sets one part on an empty handle or on a parsed base. A success is checked through one part, a
// failure by comparing all the parts with those from before.
TEST_P(SetTest, StoresThePart) {
  const SetCase &c = GetParam();
  Url url;
  if (c.base) {
    // Parsed with no flags, so a base has to be a strict URL with a supported scheme; c.flags
    // belong to the set under test.
    ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL, c.base, 0), VORNUE_OK);
  }
  // Has to be taken before the set, since it is what a failed set is measured against.
  auto before = actual_parts(url.u);
  ASSERT_EQ(vorn_url_set(url.u, c.part, c.text, c.flags), c.rc) << c.text;
  if (c.rc != VORNUE_OK) {
    EXPECT_EQ(actual_parts(url.u), before) << "a failed set changed the handle";
    return;
  }
  VornUcode rc;
  std::string got = get_text(url.u, c.read, 0, &rc);
  // The row that replaces "[fe80::1%25eth0]" by "h" ends up here: the old zone id belongs to the
  // old address and must go with it. get_text gives "" for an absent part too, so the code is
  // checked and not the text.
  if (*c.want == '\0' && c.read == VORNUPART_ZONEID) {
    EXPECT_EQ(rc, VORNUE_NO_ZONEID);
  } else {
    EXPECT_EQ(rc, VORNUE_OK);
    EXPECT_EQ(got, c.want);
  }
}

// A null text removes a part, and for VORNUPART_URL it removes them all. The steps build on each
// other on one handle.
TEST(UrlSet, NullClears) {
  Url url;
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL, "http://u:p@h:81/p?q#f", 0), VORNUE_OK);
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_PORT, nullptr, 0), VORNUE_OK);
  VornUcode rc;
  // The URL had port 81. Getting 80 here shows that 81 is really gone, because the default is
  // filled in just when no port is stored.
  EXPECT_EQ(get_text(url.u, VORNUPART_URL, VORNU_DEFAULT_PORT, &rc), "http://u:p@h:80/p?q#f");
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_QUERY, nullptr, 0), VORNUE_OK);
  EXPECT_EQ(get_text(url.u, VORNUPART_URL, 0, &rc), "http://u:p@h/p#f");
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL, nullptr, 0), VORNUE_OK);
  EXPECT_TRUE(actual_parts(url.u) == expected_parts(""));
}

TEST(UrlSet, DupCopiesEveryPart) {
  Url url;
  // This URL fills each of the ten parts in kParts, so a part that the copy misses shows up as a
  // missing key.
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL,
                         "imap://u;o:p@[fe80::1%25eth0]:143/a?q#f", 0),
            VORNUE_OK);
  UrlHandle *copy = vorn_url_dup(url.u);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(actual_parts(copy), actual_parts(url.u));
  // The copy is freed here and the original by url at the end of the test, so the two must not
  // share any text, or it would be freed twice.
  vorn_url_free(copy);
  // Null is accepted by both calls: the copy of nothing is null, and freeing it does nothing.
  EXPECT_EQ(vorn_url_dup(nullptr), nullptr);
  vorn_url_free(nullptr);
}

// ---- Relative references ----

struct RelativeCase {
  const char *base;
  const char *ref;
  // On failure want is unused, and the handle must still read as the base does.
  VornUcode rc;
  const char *want;
};

const RelativeCase kRelativeCases[] = {
    // RFC 3986, 5.4.1 (normal examples); results as the whole URL reads.
    {"http://a/b/c/d;p?q", "g:h", VORNUE_UNSUPPORTED_SCHEME, ""},  // a scheme without handler
    {"http://a/b/c/d;p?q", "g", VORNUE_OK, "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "./g", VORNUE_OK, "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "g/", VORNUE_OK, "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "/g", VORNUE_OK, "http://a/g"},
    {"http://a/b/c/d;p?q", "//g", VORNUE_OK, "http://g/"},
    {"http://a/b/c/d;p?q", "?y", VORNUE_OK, "http://a/b/c/d;p?y"},
    {"http://a/b/c/d;p?q", "g?y", VORNUE_OK, "http://a/b/c/g?y"},
    {"http://a/b/c/d;p?q", "#s", VORNUE_OK, "http://a/b/c/d;p?q#s"},
    {"http://a/b/c/d;p?q", "g#s", VORNUE_OK, "http://a/b/c/g#s"},
    {"http://a/b/c/d;p?q", "g?y#s", VORNUE_OK, "http://a/b/c/g?y#s"},
    {"http://a/b/c/d;p?q", ";x", VORNUE_OK, "http://a/b/c/;x"},
    {"http://a/b/c/d;p?q", "g;x", VORNUE_OK, "http://a/b/c/g;x"},
    {"http://a/b/c/d;p?q", "g;x?y#s", VORNUE_OK, "http://a/b/c/g;x?y#s"},
    {"http://a/b/c/d;p?q", "", VORNUE_MALFORMED_INPUT, ""},  // an empty text is refused
    {"http://a/b/c/d;p?q", ".", VORNUE_OK, "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "./", VORNUE_OK, "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "..", VORNUE_OK, "http://a/b/"},
    {"http://a/b/c/d;p?q", "../", VORNUE_OK, "http://a/b/"},
    {"http://a/b/c/d;p?q", "../g", VORNUE_OK, "http://a/b/g"},
    {"http://a/b/c/d;p?q", "../..", VORNUE_OK, "http://a/"},
    {"http://a/b/c/d;p?q", "../../", VORNUE_OK, "http://a/"},
    {"http://a/b/c/d;p?q", "../../g", VORNUE_OK, "http://a/g"},
    // RFC 3986, 5.4.2 (abnormal examples).
    {"http://a/b/c/d;p?q", "../../../g", VORNUE_OK, "http://a/g"},
    {"http://a/b/c/d;p?q", "../../../../g", VORNUE_OK, "http://a/g"},
    {"http://a/b/c/d;p?q", "/./g", VORNUE_OK, "http://a/g"},
    {"http://a/b/c/d;p?q", "/../g", VORNUE_OK, "http://a/g"},
    {"http://a/b/c/d;p?q", "g.", VORNUE_OK, "http://a/b/c/g."},
    {"http://a/b/c/d;p?q", ".g", VORNUE_OK, "http://a/b/c/.g"},
    {"http://a/b/c/d;p?q", "g..", VORNUE_OK, "http://a/b/c/g.."},
    {"http://a/b/c/d;p?q", "..g", VORNUE_OK, "http://a/b/c/..g"},
    {"http://a/b/c/d;p?q", "./../g", VORNUE_OK, "http://a/b/g"},
    {"http://a/b/c/d;p?q", "./g/.", VORNUE_OK, "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "g/./h", VORNUE_OK, "http://a/b/c/g/h"},
    {"http://a/b/c/d;p?q", "g/../h", VORNUE_OK, "http://a/b/c/h"},
    {"http://a/b/c/d;p?q", "g;x=1/./y", VORNUE_OK, "http://a/b/c/g;x=1/y"},
    {"http://a/b/c/d;p?q", "g;x=1/../y", VORNUE_OK, "http://a/b/c/y"},
    {"http://a/b/c/d;p?q", "g?y/./x", VORNUE_OK, "http://a/b/c/g?y/./x"},
    {"http://a/b/c/d;p?q", "g?y/../x", VORNUE_OK, "http://a/b/c/g?y/../x"},
    {"http://a/b/c/d;p?q", "g#s/./x", VORNUE_OK, "http://a/b/c/g#s/./x"},
    {"http://a/b/c/d;p?q", "g#s/../x", VORNUE_OK, "http://a/b/c/g#s/../x"},
    {"http://a/b/c/d;p?q", "http:g", VORNUE_BAD_SLASHES, ""},  // a scheme: parsed as it is
    // The base's fragment never carries over.
    {"http://h/p#f", "?q", VORNUE_OK, "http://h/p?q"},
    {"http://h/a/b#f/x", "c", VORNUE_OK, "http://h/a/c"},
    {"http://h/p?x#f", "#g", VORNUE_OK, "http://h/p?x#g"},
    {"http://h/a/b/c", "../d", VORNUE_OK, "http://h/a/d"},
    {"http://h/p?x", "?q", VORNUE_OK, "http://h/p?q"},
    {"http://h/a", "//other/p", VORNUE_OK, "http://other/p"},
    {"http://h/a", "/x", VORNUE_OK, "http://h/x"},
    {"http://u:p@h:81/a/b", "c", VORNUE_OK, "http://u:p@h:81/a/c"},  // the login stays
    {"http://h/a/b", "c d\xc3\xa9", VORNUE_OK, "http://h/a/c%20d%c3%a9"},
    {"http://h/a/b", "c\x01", VORNUE_MALFORMED_INPUT, ""},
    {"http://h", "x", VORNUE_OK, "http://h/x"},
    {"file:///a/b", "c", VORNUE_OK, "file:///a/c"},
    {"file:///a/b", "//server/x", VORNUE_BAD_FILE_URL, ""},
    {"https://h/", "HTTP://o/x", VORNUE_OK, "http://o/x"},
};

class RelativeTest : public testing::TestWithParam<RelativeCase> {};
// Nearly all rows have the same base, so here the names depend on the generator telling equal
// texts apart.
INSTANTIATE_TEST_SUITE_P(Table, RelativeTest, testing::ValuesIn(kRelativeCases),
                         case_name::Field<&RelativeCase::base>{});

// The same call does two jobs: the first set finds an empty handle and parses the base, the second
// finds a URL there and resolves the reference against it.
TEST_P(RelativeTest, Resolves) {
  const RelativeCase &c = GetParam();
  Url url;
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL, c.base, 0), VORNUE_OK);
  ASSERT_EQ(vorn_url_set(url.u, VORNUPART_URL, c.ref, 0), c.rc) << c.base << " + " << c.ref;
  VornUcode rc;
  std::string got = get_text(url.u, VORNUPART_URL, 0, &rc);
  if (c.rc == VORNUE_OK) {
    EXPECT_EQ(got, c.want) << c.base << " + " << c.ref;
  } else {
    Url base;
    vorn_url_set(base.u, VORNUPART_URL, c.base, 0);
    EXPECT_EQ(got, get_text(base.u, VORNUPART_URL, 0, &rc)) << "a failure changed the base";
  }
}

TEST(UrlRelative, WithoutBaseTheTextIsParsed) {
  Url url;
  // With no scheme and no guessing the text is refused. The handle stays empty, so the next call
  // still has no base and reads "h" as the host and not as a directory.
  EXPECT_EQ(vorn_url_set(url.u, VORNUPART_URL, "a/b", 0), VORNUE_BAD_SCHEME);
  EXPECT_EQ(vorn_url_set(url.u, VORNUPART_URL, "h/b", kGuess), VORNUE_OK);
  VornUcode rc;
  EXPECT_EQ(get_text(url.u, VORNUPART_URL, 0, &rc), "http://h/b");
  // With guessing a scheme needs its slash, so "c:d" is relative here.
  EXPECT_EQ(vorn_url_set(url.u, VORNUPART_URL, "c:d", kGuess), VORNUE_OK);
  // The base path is /b, so its last segment is replaced and "c:d" becomes /c:d on the same host.
  EXPECT_EQ(get_text(url.u, VORNUPART_URL, 0, &rc), "http://h/c:d");
}

// ---- Out of memory ----

TEST(UrlMemory, EveryFailureIsReportedAndNothingLeaks) {
  // The function runs one long scenario and returns the first error it meets. Each later step is
  // skipped once rc holds an error, so an allocation failure reaches the end unchanged and is not
  // covered up by a later success.
  long points = alloc_test::sweep(
      [] {
        UrlHandle *u = vorn_url_new();
        if (!u) {
          // The cast is needed because the lambda names no return type: all its returns must have
          // one type, and the other one returns an int.
          return static_cast<int>(VORNUE_OUT_OF_MEMORY);
        }
        // Login, options, zone id, port and dot segments in one URL take the parse through as many
        // of its branches as one text can.
        int rc = vorn_url_set(u, VORNUPART_URL, "imap://u;o:p@[fe80::1%25eth0]:143/a/../b?q#f",
                              VORNU_URLENCODE);
        char *text = nullptr;
        if (rc == VORNUE_OK) {
          rc = vorn_url_get(u, VORNUPART_URL, &text, VORNU_DEFAULT_PORT | VORNU_URLENCODE);
          vorn_free(text);
        }
        for (const auto &p : kParts) {
          if (rc == VORNUE_OK) {
            // text still holds the pointer freed last. A failed get sets it to null, so the free
            // on the next line does not release the old one again.
            rc = vorn_url_get(u, p.part, &text, VORNU_URLDECODE);
            vorn_free(text);
            // A part that is simply absent must not end the scenario. The test relies on the codes
            // from VORNUE_NO_SCHEME to VORNUE_NO_ZONEID standing together in the enum, with no
            // real error between them.
            if (rc >= VORNUE_NO_SCHEME && rc <= VORNUE_NO_ZONEID) {
              rc = VORNUE_OK;
            }
          }
        }
        if (rc == VORNUE_OK) {
          // The handle already holds a URL, so this goes through the resolving of a reference, and
          // the blank adds the encoding step.
          rc = vorn_url_set(u, VORNUPART_URL, "../x y?z", 0);
        }
        if (rc == VORNUE_OK) {
          // The query is "z" by now, so this joins old and new text, a step that a plain set does
          // not need.
          rc = vorn_url_set(u, VORNUPART_QUERY, "k=v w", VORNU_APPEND_QUERY | VORNU_URLENCODE);
        }
        if (rc == VORNUE_OK) {
          rc = vorn_url_set(u, VORNUPART_HOST, "[::1]", 0);
        }
        if (rc == VORNUE_OK) {
          UrlHandle *copy = vorn_url_dup(u);
          // vorn_url_dup has no error code and shows a failure by a null pointer, which is turned
          // into the code the sweep is told to expect.
          rc = copy ? VORNUE_OK : VORNUE_OUT_OF_MEMORY;
          vorn_url_free(copy);
        }
        // Reached with an error in rc as well, so the scenario itself leaves nothing behind that
        // would look like a leak.
        vorn_url_free(u);
        return rc;
      },
      VORNUE_OUT_OF_MEMORY);
  // A lower bound, so that the test cannot pass on a sweep that came across hardly any
  // allocations.
  EXPECT_GT(points, 30);
}

}  // namespace
