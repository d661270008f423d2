// The response head parser: status lines, header lines and their limits,
// the actions of the headers the library understands, and the check before
// the first body byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "case_name.h"
#include "net/connect.h"
#include "engine/transfer.h"
#include "http_fixture.h"
#include "web/http.h"
#include "web/http_response.h"

namespace {

using httpfix::Rig;
using namespace std::literals;

// ---- Status lines on their own ----

struct StatusCase {
  const char *line;
  VornCode want;
  // The version is the major number times ten plus the minor: 11 for HTTP/1.1, 20 for both
  // "HTTP/2" and "HTTP/2.0". It is compared, like the code, just for rows that want VORNE_OK; the
  // message is compared for the others.
  unsigned version;
  unsigned code;
  const char *message;
};

// A line that names major version 1 but breaks its form gets the subversion message even if the
// status code is at fault, as with "2000" or "200OK". An unknown major version, or none that can
// be read, gets the other message.
const StatusCase kStatusCases[] = {
    {"HTTP/1.1 200 OK\r\n", VORNE_OK, 11, 200, nullptr},
    {"HTTP/1.0 404\r\n", VORNE_OK, 10, 404, nullptr},  // reason may be absent
    {"HTTP/1.1 301\tMoved\r\n", VORNE_OK, 11, 301, nullptr},
    {"  HTTP/1.1 200 OK\r\n", VORNE_OK, 11, 200, nullptr},  // leading blanks
    {"HTTP/1.2 200 OK\r\n", VORNE_UNSUPPORTED_PROTOCOL, 0, 0,
     "Unsupported HTTP/1 subversion in response"},
    {"HTTP/1.1 2000 OK\r\n", VORNE_UNSUPPORTED_PROTOCOL, 0, 0,
     "Unsupported HTTP/1 subversion in response"},  // four digits
    {"HTTP/1.1 200OK\r\n", VORNE_UNSUPPORTED_PROTOCOL, 0, 0,
     "Unsupported HTTP/1 subversion in response"},
    {"HTTP/1 200 OK\r\n", VORNE_UNSUPPORTED_PROTOCOL, 0, 0,
     "Unsupported HTTP/1 subversion in response"},
    {"HTTP/2 200\r\n", VORNE_OK, 20, 200, nullptr},       // parsed, refused by the caller
    {"HTTP/2.0 500 Oops\r\n", VORNE_OK, 20, 500, nullptr},  // HTTP/2 in another form
    {"HTTP/3 204\r\n", VORNE_OK, 30, 204, nullptr},
    {"HTTP/4 200 OK\r\n", VORNE_UNSUPPORTED_PROTOCOL, 0, 0, "Unsupported HTTP version in response"},
    {"HTTP/x\r\n", VORNE_UNSUPPORTED_PROTOCOL, 0, 0, "Unsupported HTTP version in response"},
};

class StatusLineTest : public testing::TestWithParam<StatusCase> {};
INSTANTIATE_TEST_SUITE_P(Table, StatusLineTest, testing::ValuesIn(kStatusCases),
                         case_name::Field<&StatusCase::line>{});

TEST_P(StatusLineTest, Parses) {
  const StatusCase &c = GetParam();
  HttpStatusLine st{};
  // Starts as null so that a failed parse has to set it; the test asserts that before it compares
  // the text.
  const char *message = nullptr;
  ASSERT_EQ(http_parse_status_line(c.line, &st, &message), c.want) << c.line;
  if (c.want == VORNE_OK) {
    EXPECT_EQ(st.version, c.version);
    EXPECT_EQ(st.code, c.code);
  } else {
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, c.message);
  }
}

// ---- Whole heads through the rig ----

struct RigWithErrors : Rig {
  // The library writes its message here through the pointer set in the constructor, so the buffer
  // has to live as long as the transfer uses it. It starts empty, and a failed assertion on an
  // untouched buffer prints nothing.
  char error[256] = "";
  // The Rig base is built first, so xfer already exists when the option is set.
  RigWithErrors() { vorn_easy_setopt(xfer, VORNOPT_ERRORBUFFER, error); }
};

// The block is 65 bytes: a head of 60 and the body "hello". The parser must stop right after the
// empty line and report 60 bytes used, leaving the last 5 to whoever called it.
TEST(ResponseHead, SimpleHeadEndsInsideTheBlock) {
  RigWithErrors r;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/x\r\n\r\n";
  size_t used = 0;
  ASSERT_EQ(r.feed(head + "hello", &used), VORNE_OK);
  EXPECT_EQ(used, head.size());  // the body is the caller's
  EXPECT_FALSE(r.xfer->req.header_expected);
  EXPECT_EQ(r.xfer->req.size, 5);
  EXPECT_EQ(r.xfer->info.httpcode, 200);
  EXPECT_STREQ(r.xfer->info.contenttype, "text/x");
  EXPECT_EQ(r.headers, head);  // every line, the status line included
  EXPECT_EQ(r.conn->http_version, 11);
  // HTTP/1.1 with a known length needs no close to mark the end of the body, so the connection
  // stays usable.
  EXPECT_FALSE(r.conn->flags & CONN_FLAG_CLOSE);
}

TEST(ResponseHead, StatusLineGoesToTheCallbackButNotTheStore) {
  RigWithErrors r;
  ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n"), VORNE_OK);
  VornHeader *h = nullptr;
  ASSERT_EQ(vorn_easy_header(r.xfer, "X-A", 0, VORNH_HEADER, -1, &h), VORNHE_OK);
  EXPECT_STREQ(h->value, "1");
  // X-A alone makes one entry; a stored status line would make it two.
  EXPECT_EQ(r.xfer->header_store.list.count, 1u);
}

// The same response split at every byte gives the same result.
TEST(ResponseHead, EverySplitParsesTheSame) {
  // The folded header is there so that some cuts fall between a line and its continuation, where
  // the parser cannot yet know that the header goes on.
  const std::string head =
      "HTTP/1.1 200 OK\r\nServer: x\r\nX-Folded: a\r\n  b\r\nContent-Length: 3\r\n\r\n";
  // Starts at 1 and stops before the full size, so neither part of the head is ever empty.
  for (size_t cut = 1; cut < head.size(); ++cut) {
    RigWithErrors r;
    size_t used1 = 0;
    ASSERT_EQ(r.feed(head.substr(0, cut), &used1), VORNE_OK) << cut;
    EXPECT_EQ(used1, cut);
    // Even a cut between the last CR and LF leaves the head unfinished, so the parser must still
    // be asking for header bytes.
    EXPECT_TRUE(r.xfer->req.header_expected) << cut;
    size_t used2 = 0;
    // The three body bytes follow the rest of the head in the same block and must not be counted
    // as used.
    ASSERT_EQ(r.feed(head.substr(cut) + "abc", &used2), VORNE_OK) << cut << " " << r.error;
    EXPECT_EQ(used1 + used2, head.size()) << cut;
    // The callback gets the raw text, fold and line ends included, with nothing lost or repeated
    // at the cut.
    EXPECT_EQ(r.headers, head) << cut;
    EXPECT_EQ(r.xfer->req.size, 3) << cut;
  }
}

// The parser compares the first bytes with the start of a status line as they come in. It waits
// while they still match and decides at the first byte that does not, without needing a line end.
TEST(ResponseHead, UndecidedAndHttp09) {
  {
    RigWithErrors r;
    size_t used = 0;
    ASSERT_EQ(r.feed("HTT", &used), VORNE_OK);  // could still be a status line
    // The undecided bytes count as used, so the parser has to keep them itself until the next
    // block.
    EXPECT_EQ(used, 3u);
    EXPECT_TRUE(r.xfer->req.header_expected);
  }
  {
    RigWithErrors r;
    // The very first byte rules out a status line, so the refusal comes at once, after three bytes
    // and no line end.
    EXPECT_EQ(r.feed("XYZ"), VORNE_UNSUPPORTED_PROTOCOL);
    EXPECT_STREQ(r.error, "Received HTTP/0.9 when not allowed");
  }
  {
    RigWithErrors r;
    vorn_easy_setopt(r.xfer, VORNOPT_HTTP09, 1L);
    // "HT" first: kept back, then known as body once "HTX" shows it is none.
    ASSERT_EQ(r.feed("HT"), VORNE_OK);
    // Preset to a value other than 0, so the 0 expected below must have been written by the call.
    size_t used = 9;
    ASSERT_EQ(r.feed("X body\n", &used), VORNE_OK);
    EXPECT_EQ(used, 0u);  // all of this block is body for the caller
    EXPECT_FALSE(r.xfer->req.header_expected);
    // The loop delivers what the header buffer holds as the body's start.
    EXPECT_TRUE(http_transfer_of(r.xfer)->bad_header);
    // These two bytes were consumed by the earlier call and are not in the current block. If the
    // buffer dropped them, the body would start with "X" instead of "HTX".
    EXPECT_EQ(std::string(r.xfer->header_buf.data, r.xfer->header_buf.length), "HT");
    // Such a reply has no length, so just the close of the connection can end its body.
    EXPECT_TRUE(r.conn->flags & CONN_FLAG_CLOSE);
  }
}

TEST(ResponseHead, Http10ClosesUnlessKeepAlive) {
  {
    RigWithErrors r;
    ASSERT_EQ(r.feed("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"), VORNE_OK);
    // The length is known here, yet HTTP/1.0 still closes because the server did not ask to keep
    // the connection.
    EXPECT_TRUE(r.conn->flags & CONN_FLAG_CLOSE);
  }
  {
    RigWithErrors r;
    // Token matching is loose: a list and any case.
    ASSERT_EQ(r.feed("HTTP/1.0 200 OK\r\nConnection: Keep-Alive, foo\r\nContent-Length: 0\r\n\r\n"),
              VORNE_OK);
    EXPECT_FALSE(r.conn->flags & CONN_FLAG_CLOSE);
  }
  {
    RigWithErrors r;
    // The reverse of the case above: HTTP/1.1 stays open by default, and the token turns that off.
    // The header name is in lower case and the value in upper case on purpose.
    ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nconnection: CLOSE\r\nContent-Length: 0\r\n\r\n"), VORNE_OK);
    EXPECT_TRUE(r.conn->flags & CONN_FLAG_CLOSE);
  }
  {
    RigWithErrors r;  // no length on HTTP/1.1: the body ends at close
    ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\n\r\n"), VORNE_OK);
    EXPECT_TRUE(r.conn->flags & CONN_FLAG_CLOSE);
  }
}

// A header is taken by its whole name, in any case, and by nothing else.
struct NameCase {
  const char *name;
  const char *line;
  int64_t size;  // the length taken from the line, -1 none
};

// The rows that give -1 are not errors: the head still parses, and the line is simply not taken as
// a length. "Content-Lengths" guards against a match on the start of a name, "X-Content-Length"
// against a match on its end.
const NameCase kNameCases[] = {
    {"ExactName", "Content-Length: 7", 7},
    {"AnyCase", "cONTENT-lENGTH:7", 7},
    {"BlankBeforeTheColon", "Content-Length : 7", -1},
    {"LongerName", "Content-Lengths: 7", -1},
    {"NameInsideAnother", "X-Content-Length: 7", -1},
    {"FoldedLine", " Content-Length: 7", -1},  // a continuation of X-First
};

class HeaderNameTest : public testing::TestWithParam<NameCase> {};
// The name column becomes the test name, so gtest needs it to be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, HeaderNameTest, testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(HeaderNameTest, TakesOnlyTheWholeName) {
  RigWithErrors r;
  // X-First comes directly before the tested line so that a row starting with a blank has a header
  // to continue; without it that row would fail as a header without colon.
  ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nX-First: 1\r\n"s + GetParam().line + "\r\n\r\n"),
            VORNE_OK)
      << r.error;
  EXPECT_EQ(r.xfer->req.size, GetParam().size);
}

// Proxy-Connection counts only from a proxy that is not a tunnel, and like
// Connection: keep-alive for HTTP/1.0, close for HTTP/1.1.
TEST(ResponseHead, ProxyConnectionFromAPlainProxyOnly) {
  // The rows come in pairs with the same head, once with the proxy flag and once without. The flag
  // alone flips the result: "close" closes an HTTP/1.1 connection just with it, and "keep-alive"
  // saves an HTTP/1.0 one just with it.
  struct {
    const char *head;
    bool proxy;
    bool closed;
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n", true, true},
      {"HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n", false, false},
      {"HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", true,
       false},
      {"HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", false,
       true},
  };
  for (const auto &c : cases) {
    RigWithErrors r;
    if (c.proxy) {
      // Set before the head is fed, because the header is acted on while the head is parsed.
      r.conn->flags |= CONN_FLAG_HTTP_PROXY;
    }
    ASSERT_EQ(r.feed(c.head), VORNE_OK) << r.error;
    EXPECT_EQ((r.conn->flags & CONN_FLAG_CLOSE) != 0, c.closed) << c.head << c.proxy;
  }
}

struct BadHeadCase {
  // A view with its own length, since one row has a NUL byte inside the head; a plain C string
  // would end there and the row would test a shorter head.
  std::string_view head;
  VornCode want;
  const char *message;
};

// Most rows stop at the faulty line, but a bad Content-Length needs one more line after it, either
// a header or the empty line, before it can be refused. The value "5" continued by "5" fails too:
// it joins to "5 5", which is neither one number nor a comma list.
const BadHeadCase kBadHeads[] = {
    // An HTTP/2 status line is refused whatever its form; never a success.
    {"HTTP/2 200\r\n"sv, VORNE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version (2.0) in response"},
    {"HTTP/2.0 500 Internal\r\n"sv, VORNE_UNSUPPORTED_PROTOCOL,
     "Unsupported HTTP version (2.0) in response"},
    {"HTTP/3 200\r\n"sv, VORNE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version (3.0) in response"},
    {"HTTP/1.2 200 OK\r\n"sv, VORNE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP/1 subversion in response"},
    {"HTTP/1.1 099 Low\r\n"sv, VORNE_UNSUPPORTED_PROTOCOL,
     "Unsupported response code in HTTP response"},
    {"HTTP/1.1 200 OK\r\nX: a\0b\r\n"sv, VORNE_BAD_SERVER_REPLY, "Nul byte in header"},
    {"HTTP/1.1 200 OK\r\nNo colon\r\n"sv, VORNE_BAD_SERVER_REPLY, "Header without colon"},
    // A continuation as the first header has nothing to continue.
    {"HTTP/1.1 200 OK\r\n folded\r\n"sv, VORNE_BAD_SERVER_REPLY, "Header without colon"},
    // A header is acted on once the next line shows it does not go on.
    {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"sv, VORNE_BAD_SERVER_REPLY,
     "Invalid Content-Length: value"},
    {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\nX-A: 1\r\n"sv, VORNE_BAD_SERVER_REPLY,
     "Invalid Content-Length: value"},
    // A folded length is no length: "5" and "0" read as "5 0".
    {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n  0\r\n\r\n"sv, VORNE_BAD_SERVER_REPLY,
     "Invalid Content-Length: value"},
    {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\t5\r\nX-A: 1\r\n"sv, VORNE_BAD_SERVER_REPLY,
     "Invalid Content-Length: value"},
};

class BadHeadTest : public testing::TestWithParam<BadHeadCase> {};
INSTANTIATE_TEST_SUITE_P(Table, BadHeadTest, testing::ValuesIn(kBadHeads),
                         case_name::Field<&BadHeadCase::head>{});

TEST_P(BadHeadTest, Fails) {
  const BadHeadCase &c = GetParam();
  RigWithErrors r;
  std::string head(c.head);
  EXPECT_EQ(r.feed(head), c.want) << c.head;
  EXPECT_STREQ(r.error, c.message);
  // True when the first CR LF is also the end, so the head is a status line and nothing else. The
  // other rows have a good 200 line before the bad header, and there a code of 200 is right. For
  // "HTTP/2 200" the line itself parses with code 200, and that code must not reach the caller's
  // info.
  if (c.head.find("\r\n") + 2 == c.head.size()) {
    EXPECT_NE(r.xfer->info.httpcode, 200) << "a refused status line must not read as success";
  }
}

// The protocol name matches in any case, so the line goes through the normal parser and keeps its
// 500. It must not fall into the alias path, where the code is set to 200.
TEST(ResponseHead, CaseVariantOfHttpIsReadForItsRealCode) {
  RigWithErrors r;
  ASSERT_EQ(r.feed("http/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"), VORNE_OK);
  EXPECT_EQ(r.xfer->info.httpcode, 500);
}

TEST(ResponseHead, UserAliasIsTakenAs200) {
  RigWithErrors r;
  // A one-element list on the stack; the cast is needed because the node holds a non-const
  // pointer, while the text is a literal.
  StringList alias{const_cast<char *>("ICY 200 OK"), nullptr};
  vorn_easy_setopt(r.xfer, VORNOPT_HTTP200ALIASES, &alias);
  ASSERT_EQ(r.feed("ICY 200 OK\r\nicy-name: x\r\n\r\n"), VORNE_OK);
  EXPECT_EQ(r.xfer->info.httpcode, 200);
  // An alias line carries no HTTP version, so the response is treated as HTTP/1.0.
  EXPECT_EQ(r.xfer->info.httpversion, 10);
}

// The headers the library acts on are read with their continuation lines
// joined by a space, as the server wrote them: a fold never cuts a value.
struct FoldCase {
  const char *name;
  std::string_view headers;  // after the status line, before the empty line
  // A plain function pointer, so the lambdas in the table cannot capture anything and get all they
  // look at from the rig.
  void (*check)(const RigWithErrors &r);
};

// Each value is chosen so that reading just its first line gives another result: "gzip," is not
// chunked, "foo," does not close, and "text/x;" lacks its parameter. Blank continuations add
// neither text nor a trailing space.
const FoldCase kFoldCases[] = {
    {"length_with_blank_continuation", "Content-Length: 5\r\n   \r\n",
     [](const RigWithErrors &r) { EXPECT_EQ(r.xfer->req.size, 5); }},
    {"transfer_coding_list", "Transfer-Encoding: gzip,\r\n chunked\r\n",
     [](const RigWithErrors &r) { EXPECT_TRUE(http_transfer_of(r.xfer)->chunked); }},
    {"connection_token", "Connection: foo,\r\n\tclose\r\nContent-Length: 0\r\n",
     [](const RigWithErrors &r) { EXPECT_TRUE(r.conn->flags & CONN_FLAG_CLOSE); }},
    {"content_type_parameter", "Content-Type: text/x;\r\n charset=a\r\n\t \r\n",
     [](const RigWithErrors &r) { EXPECT_STREQ(r.xfer->info.contenttype, "text/x; charset=a"); }},
    // Without the fold this is a range without a number: the whole document.
    {"content_range", "Content-Range: bytes\r\n 100-199/200\r\n",
     [](const RigWithErrors &r) {
       EXPECT_TRUE(http_transfer_of(r.xfer)->content_range);
       // The test sets resume_from to 100 before the head is fed, the same start as in the header,
       // and it has to stay at that value.
       EXPECT_EQ(r.xfer->req.resume_from, 100);
     }},
};

class FoldTest : public testing::TestWithParam<FoldCase> {};
INSTANTIATE_TEST_SUITE_P(Table, FoldTest, testing::ValuesIn(kFoldCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Whole and split at every byte.
TEST_P(FoldTest, ValueIsReadWhole) {
  const FoldCase &c = GetParam();
  const std::string head = "HTTP/1.1 206 OK\r\n" + std::string(c.headers) + "\r\n";
  // Starts at 0, so the first call gets an empty block. That must be accepted and change nothing,
  // and the second call then parses the whole head at once.
  for (size_t cut = 0; cut < head.size(); ++cut) {
    RigWithErrors r;
    // Needed by the content_range row, whose range starts at 100; it is set for each row to keep
    // the test the same for all.
    r.xfer->req.resume_from = 100;
    ASSERT_EQ(r.feed(head.substr(0, cut)), VORNE_OK) << cut << " " << r.error;
    ASSERT_EQ(r.feed(head.substr(cut)), VORNE_OK) << cut << " " << r.error;
    EXPECT_FALSE(r.xfer->req.header_expected);
    // Unfolding is for the library's own reading and must not alter the text the callback gets.
    EXPECT_EQ(r.headers, head);  // the callback sees the lines as they came
    c.check(r);
  }
}

TEST(ResponseHead, FoldedLocationIsOneTarget) {
  RigWithErrors r;
  // Without this option the location is recorded but newurl stays null.
  vorn_easy_setopt(r.xfer, VORNOPT_LOCATION, 1L);
  ASSERT_EQ(r.feed("HTTP/1.1 302 Found\r\nLocation: /a\r\n b\r\nContent-Length: 0\r\n\r\n"),
            VORNE_OK)
      << r.error;
  EXPECT_STREQ(r.xfer->req.location, "/a b");
  EXPECT_STREQ(r.xfer->req.newurl, "/a b");
}

struct UnfoldCase {
  std::string_view raw;
  const char *text;
};

// In the fourth row the line end and tab after "X:" become one space, the blank after "v" goes
// away with its line end, and the fold before "w" becomes one space again, which gives "X: v w".
// Both CR LF and a bare LF count as line ends.
const UnfoldCase kUnfoldCases[] = {
    {"Content-Length: 5\r\n"sv, "Content-Length: 5"},
    {"Content-Length: 5 \t\n"sv, "Content-Length: 5"},
    {"Content-Length: 5\r\n  0\r\n"sv, "Content-Length: 5 0"},
    {"X:\r\n\tv \r\n w\n"sv, "X: v w"},
    {"X: a\r\n \t \r\n b\r\n"sv, "X: a b"},  // a blank continuation adds nothing
};

class UnfoldTest : public testing::TestWithParam<UnfoldCase> {};
INSTANTIATE_TEST_SUITE_P(Table, UnfoldTest, testing::ValuesIn(kUnfoldCases),
                         case_name::Field<&UnfoldCase::raw>{});

TEST_P(UnfoldTest, JoinsInPlace) {
  std::string raw(GetParam().raw);
  // The text is rewritten in the same buffer and can just get shorter, since each fold of at least
  // two bytes becomes one space; the return value is the new length.
  size_t len = http_header_unfold(raw.data(), raw.size());
  EXPECT_EQ(std::string(raw.data(), len), GetParam().text);
  // The result must also end in a NUL for code that reads it as a C string. In the first row the
  // buffer has 19 bytes and the result 17, so without the NUL the old CR would still be at index
  // 17.
  EXPECT_EQ(raw[len], '\0');
}

TEST(ResponseHead, FoldedHeaderFromTheSecondHeaderOn) {
  RigWithErrors r;
  ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nX-A: 1\r\n\tcontinued\r\nContent-Length: 0\r\n\r\n"), VORNE_OK)
      << r.error;
  VornHeader *h = nullptr;
  ASSERT_EQ(vorn_easy_header(r.xfer, "X-A", 0, VORNH_HEADER, -1, &h), VORNHE_OK);
  // The store keeps the joined value, not the raw lines.
  EXPECT_STREQ(h->value, "1 continued");
}

TEST(ResponseHead, ContinueThenFinalResponse) {
  RigWithErrors r;
  const std::string cont = "HTTP/1.1 100 Continue\r\nX-1xx: yes\r\n\r\n";
  const std::string fin = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  // Puts the transfer in the state of a request that holds back its body until the server agrees,
  // so that the 100 has something to release.
  http_transfer_of(r.xfer)->exp100 = Expect100::AWAITING;  // waiting for it
  size_t used = 0;
  // Both heads and the body come in one block. After the empty line of the 100 the parser has to
  // go on with the next status line in the same call instead of stopping as it does after a final
  // head.
  ASSERT_EQ(r.feed(cont + fin + "ok", &used), VORNE_OK);
  EXPECT_EQ(used, cont.size() + fin.size());
  EXPECT_EQ(r.headers, cont + fin);
  EXPECT_EQ(r.xfer->info.httpcode, 200);
  EXPECT_EQ(http_transfer_of(r.xfer)->exp100, Expect100::SEND_DATA);
  // The 100 must also switch sending on again, otherwise the body held back would never go out.
  EXPECT_TRUE(r.xfer->req.keepon & KEEP_SEND);
  EXPECT_EQ(r.xfer->req.size, 2);
  // The 1xx header is stored with its own origin.
  VornHeader *h = nullptr;
  // The origin is part of the lookup: the same name is missing among the final response's headers
  // and found among those of the 1xx.
  EXPECT_EQ(vorn_easy_header(r.xfer, "X-1xx", 0, VORNH_HEADER, -1, &h), VORNHE_MISSING);
  EXPECT_EQ(vorn_easy_header(r.xfer, "X-1xx", 0, VORNH_1XX, -1, &h), VORNHE_OK);
}

TEST(ResponseHead, OnlyAContinueCountsAsNothingReceived) {
  RigWithErrors r;
  ASSERT_EQ(r.feed("HTTP/1.1 100 Continue\r\n\r\n"), VORNE_OK);
  EXPECT_TRUE(r.xfer->req.header_expected);
  // The interim head was parsed without error, but no final response followed, so finishing with
  // VORNE_OK is turned into an error here.
  EXPECT_EQ(http_protocol_done(r.xfer, VORNE_OK, false), VORNE_GOT_NOTHING);
  EXPECT_STREQ(r.error, "Empty reply from server");
}

// The received-header buffer holds at most 102399 bytes of one line; the
// per-response limit of 307200 bytes applies to whole heads.
TEST(ResponseHead, LineLengthLimit) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  auto line_of = [](size_t total) {
    // The 10 are the 8 bytes of "X-Long: " and the CR LF. The total must be at least 10, or the
    // unsigned subtraction wraps.
    return "X-Long: " + std::string(total - 10, 'a') + "\r\n";  // total bytes with CR LF
  };
  {
    RigWithErrors r;
    // Exactly at the limit, line end included, and still accepted; the next case is one byte
    // longer and fails.
    EXPECT_EQ(r.feed(status + line_of(102399) + "\r\n"), VORNE_OK) << r.error;
  }
  {
    RigWithErrors r;
    EXPECT_EQ(r.feed(status + line_of(102400)), VORNE_RECV_ERROR);
    EXPECT_STREQ(r.error, "Too large response headers: 102400 > 102399");
  }
  {
    // Split so that the line grows over several blocks.
    RigWithErrors r;
    std::string all = status + line_of(200000);
    // The status line takes 17 bytes, so this block holds 59983 bytes of the long line. That is
    // below the limit, and the line has no end yet, so the parser has to store it and wait.
    ASSERT_EQ(r.feed(all.substr(0, 60000)), VORNE_OK);
    // The limit applies to the stored part plus the new one, not to a single block.
    EXPECT_EQ(r.feed(all.substr(60000)), VORNE_RECV_ERROR);
  }
}

TEST(ResponseHead, WholeHeadLimit) {
  RigWithErrors r;
  std::string head = "HTTP/1.1 200 OK\r\n";
  std::string line = "X-Fill: " + std::string(99990, 'b') + "\r\n";  // 100000 bytes
  // Each line is below the limit for one line, so only the limit on the whole head can fail in
  // this test.
  head += line + line + line;  // 300017 bytes: within
  ASSERT_EQ(r.feed(head), VORNE_OK) << r.error;
  // Adds 8 + 8000 + 2 = 8010 bytes to the 300017 already counted, which gives the 308027 in the
  // message. The count has to carry over from the earlier call.
  EXPECT_EQ(r.feed("X-More: " + std::string(8000, 'c') + "\r\n"), VORNE_RECV_ERROR);
  EXPECT_STREQ(r.error, "Too large response headers: 308027 > 307200");
}

TEST(ResponseHead, BodylessResponsesIgnoreTheLength) {
  {
    RigWithErrors r;
    vorn_easy_setopt(r.xfer, VORNOPT_TIMECOND, static_cast<long>(VORN_TIMECOND_IFMODSINCE));
    vorn_easy_setopt(r.xfer, VORNOPT_TIMECOND_VALUE, vorn_off_t{1000});
    ASSERT_EQ(r.feed("HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"), VORNE_OK);
    // The length in a 304 describes the document, not this response. Taking it as 10 would leave
    // the transfer waiting for bytes that do not come.
    EXPECT_EQ(r.xfer->req.size, 0);
    EXPECT_TRUE(r.xfer->req.download_done);
    // Tells the application that the document was held back by the time condition it had set.
    EXPECT_TRUE(r.xfer->info.timecond);
  }
  {
    RigWithErrors r;
    ASSERT_EQ(r.feed("HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"), VORNE_OK);
    EXPECT_EQ(r.xfer->req.size, 0);
    EXPECT_TRUE(r.xfer->req.download_done);
  }
}

TEST(ResponseHead, ChunkedWinsOverLength) {
  RigWithErrors r;
  ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"),
            VORNE_OK);
  EXPECT_TRUE(http_transfer_of(r.xfer)->chunked);
  // The length line comes first and is already taken when the coding is seen, so the 10 has to be
  // undone in both fields. With chunked coding the end of the body is found in the chunks.
  EXPECT_EQ(r.xfer->req.size, -1);
  EXPECT_EQ(r.xfer->req.maxdownload, -1);
}

// Content-Length decides where the body ends: repeated identical values
// count once, and anything that could be read two ways is refused.
struct LengthCase {
  const char *name;
  std::string_view headers;  // the header lines after the status line
  vorn_off_t size;           // -1: refused
};

// Values are compared as numbers, so "42" and "042" agree, and leading zeros do not make a number
// octal. Empty list members are skipped, but at least one number must remain. In the last row the
// first value is too large to store; it must still count as a value, so that the 5 after it is a
// conflict and not the length.
const LengthCase kLengthCases[] = {
    {"plain", "Content-Length: 42\r\n", 42},
    {"blanks_around", "Content-Length: \t42 \t\r\n", 42},
    {"leading_zeros", "Content-Length: 0042\r\n", 42},
    {"zero", "Content-Length: 0\r\n", 0},
    {"repeated_same", "Content-Length: 42\r\nContent-Length: 42\r\n", 42},
    {"repeated_same_other_form", "Content-Length: 42\r\ncontent-length: 042\r\n", 42},
    {"list_of_same", "Content-Length: 42, 42,42\r\n", 42},
    {"empty_list_member", "Content-Length: 42, ,42\r\n", 42},
    {"bare_lf", "Content-Length: 42\n", 42},
    {"repeated_different", "Content-Length: 42\r\nContent-Length: 43\r\n", -1},
    {"list_of_different", "Content-Length: 42, 43\r\n", -1},
    {"list_then_different", "Content-Length: 42, 42\r\nContent-Length: 7\r\n", -1},
    {"inner_space", "Content-Length: 4 2\r\n", -1},
    {"trailing_junk", "Content-Length: 42abc\r\n", -1},
    {"trailing_semicolon", "Content-Length: 42;\r\n", -1},
    {"plus_sign", "Content-Length: +42\r\n", -1},
    {"hexadecimal", "Content-Length: 0x2a\r\n", -1},
    {"empty", "Content-Length: \r\n", -1},
    {"commas_only", "Content-Length: ,,\r\n", -1},
    {"inner_cr", "Content-Length: 4\r2\r\n", -1},
    {"huge_then_small", "Content-Length: 99999999999999999999\r\nContent-Length: 5\r\n", -1},
};

class LengthTest : public testing::TestWithParam<LengthCase> {};
INSTANTIATE_TEST_SUITE_P(Table, LengthTest, testing::ValuesIn(kLengthCases),
                         [](const testing::TestParamInfo<LengthCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_P(LengthTest, FramesTheBodyOrIsRefused) {
  const LengthCase &c = GetParam();
  RigWithErrors r;
  VornCode rc = r.feed("HTTP/1.1 200 OK\r\n" + std::string(c.headers) + "\r\n");
  // A refused length fails the whole response; it is not treated as an unknown length that would
  // let the body run until close.
  if (c.size < 0) {
    EXPECT_EQ(rc, VORNE_BAD_SERVER_REPLY);
    EXPECT_STREQ(r.error, "Invalid Content-Length: value");
    return;
  }
  ASSERT_EQ(rc, VORNE_OK) << r.error;
  EXPECT_EQ(r.xfer->req.size, c.size);
  // The read limit has to follow the length, so that bytes after the body are not taken as part of
  // it.
  EXPECT_EQ(r.xfer->req.maxdownload, c.size);
}

// Each response of a transfer has its own length: a 100 Continue and the
// answer after it, or two answers on one connection, never conflict.
TEST(ResponseHead, EachResponseHasItsOwnLength) {
  RigWithErrors r;
  // The lengths 9 and 5 would be refused as a conflict within one head. The value remembered for
  // that check therefore has to be reset when a new response starts.
  ASSERT_EQ(r.feed("HTTP/1.1 100 Continue\r\nContent-Length: 9\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"),
            VORNE_OK)
      << r.error;
  EXPECT_EQ(r.xfer->req.size, 5);
}

TEST(ResponseHead, HugeLengthIsIgnoredOrRefusedByTheLimit) {
  {
    RigWithErrors r;
    // The value does not fit in a signed 64-bit number. Alone it is no error: the length counts as
    // unknown and the body ends when the connection closes.
    ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"), VORNE_OK);
    EXPECT_EQ(r.xfer->req.size, -1);
    EXPECT_TRUE(r.conn->flags & CONN_FLAG_CLOSE);
  }
  {
    RigWithErrors r;
    vorn_easy_setopt(r.xfer, VORNOPT_MAXFILESIZE, vorn_off_t{100});
    // With a size limit set, a length too large to store is surely above it and cannot be passed
    // over as unknown.
    EXPECT_EQ(r.feed("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"),
              VORNE_FILESIZE_EXCEEDED);
  }
  {
    RigWithErrors r;
    vorn_easy_setopt(r.xfer, VORNOPT_MAXFILESIZE, vorn_off_t{100});
    // One byte above the limit; the failure comes from the header, before any body arrives.
    EXPECT_EQ(r.feed("HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n"), VORNE_FILESIZE_EXCEEDED);
    EXPECT_STREQ(r.error, "Maximum file size exceeded");
  }
}

TEST(ResponseHead, LocationAndFollow) {
  {
    RigWithErrors r;
    ASSERT_EQ(r.feed("HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"),
              VORNE_OK);
    // The second Location is ignored without an error, unlike a second Content-Length that
    // differs.
    EXPECT_STREQ(r.xfer->req.location, "/a");  // the first one counts
    EXPECT_EQ(r.xfer->req.newurl, nullptr);    // not following
  }
  {
    RigWithErrors r;
    vorn_easy_setopt(r.xfer, VORNOPT_LOCATION, 1L);
    // The blanks on both sides of the value are there to be removed; left in, they would become
    // part of the next URL.
    ASSERT_EQ(r.feed("HTTP/1.1 301 Moved\r\nLocation:  http://other/x \r\nContent-Length: 0\r\n\r\n"),
              VORNE_OK);
    EXPECT_STREQ(r.xfer->req.newurl, "http://other/x");
    EXPECT_TRUE(r.xfer->flags & XFER_FLAG_FOLLOWING);
  }
  {
    RigWithErrors r;
    vorn_easy_setopt(r.xfer, VORNOPT_LOCATION, 1L);
    ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"), VORNE_OK);
    EXPECT_EQ(r.xfer->req.location, nullptr);  // only 3xx answers redirect
  }
}

TEST(ResponseHead, RetryAfterSeconds) {
  RigWithErrors r;
  ASSERT_EQ(r.feed("HTTP/1.1 503 Busy\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n"), VORNE_OK);
  EXPECT_EQ(r.xfer->info.retry_after, 120);
}

TEST(ResponseHead, FailOnError) {
  {
    RigWithErrors r;
    vorn_easy_setopt(r.xfer, VORNOPT_FAIL, 1L);
    // The error is raised at the end of the head, so the "nop" in the same block must not be
    // delivered as body.
    EXPECT_EQ(r.feed("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop"),
              VORNE_HTTP_RETURNED_ERROR);
    EXPECT_STREQ(r.error, "The requested URL returned error: 404");
    EXPECT_EQ(r.body, "");
  }
  {
    RigWithErrors r;  // a resumed download answered 416 is no failure
    vorn_easy_setopt(r.xfer, VORNOPT_FAIL, 1L);
    // Set directly in the request state, as if the application had asked to resume at byte 10;
    // this is what separates the 416 from an ordinary error.
    r.xfer->req.resume_from = 10;
    ASSERT_EQ(r.feed("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 5\r\n\r\n"), VORNE_OK);
    // The five bytes are the server's error text and would damage the partly downloaded document
    // if they were delivered.
    EXPECT_TRUE(r.xfer->req.ignore_body);
  }
}

TEST(ResponseHead, ResumeIgnoredByTheServer) {
  {
    RigWithErrors r;
    r.xfer->req.resume_from = 10;
    // A 200 without Content-Range means the server sends the document from the start. The head
    // itself is valid, so the feed succeeds and the problem comes up in the check before the body.
    ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), VORNE_OK);
    bool done = false;
    EXPECT_EQ(http_check_body_start(r.xfer, r.conn, &done), VORNE_RANGE_ERROR);
    EXPECT_STREQ(r.error, "HTTP server doesn't seem to support byte ranges. Cannot resume.");
  }
  {
    RigWithErrors r;
    r.xfer->req.resume_from = 10;
    // The range starts at 10, just where the resume was asked for, so the body continues the
    // document and the check lets it through.
    ASSERT_EQ(r.feed("HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-99/100\r\nContent-Length: 90\r\n\r\n"),
              VORNE_OK);
    bool done = false;
    EXPECT_EQ(http_check_body_start(r.xfer, r.conn, &done), VORNE_OK);
    EXPECT_FALSE(done);
  }
  {
    RigWithErrors r;  // the document is already complete
    // The document has 100 bytes and 100 are already there, so nothing is left to fetch. The check
    // reports the transfer as done instead of failing, although the server ignored the range.
    r.xfer->req.resume_from = 100;
    ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), VORNE_OK);
    bool done = false;
    EXPECT_EQ(http_check_body_start(r.xfer, r.conn, &done), VORNE_OK);
    EXPECT_TRUE(done);
  }
}

TEST(ResponseHead, UnmetTimeConditionEndsBeforeTheBody) {
  RigWithErrors r;
  vorn_easy_setopt(r.xfer, VORNOPT_TIMECOND, static_cast<long>(VORN_TIMECOND_IFMODSINCE));
  // This time lies in 2033, long after the Last-Modified date of 1994, so the document counts as
  // unchanged.
  vorn_easy_setopt(r.xfer, VORNOPT_TIMECOND_VALUE, vorn_off_t{2000000000});
  ASSERT_EQ(r.feed("HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Length: 4\r\n\r\n"),
            VORNE_OK);
  bool done = false;
  ASSERT_EQ(http_check_body_start(r.xfer, r.conn, &done), VORNE_OK);
  EXPECT_TRUE(done);
  // The server answered 200, but the check changes the code to 304, so the application sees the
  // same result as from a server that honours the condition.
  EXPECT_EQ(r.xfer->info.httpcode, 304);
  EXPECT_TRUE(r.xfer->info.timecond);
}

TEST(ResponseHead, ExpectationFailedRepeatsWithoutExpect) {
  RigWithErrors r;
  HttpTransfer *http = http_transfer_of(r.xfer);
  // The request is not really sent by this test, so the state it would have left is set by hand: a
  // POST with an Expect header, still waiting for the answer.
  http->expect_sent = true;
  r.xfer->req.method = REQUEST_POST;
  http->exp100 = Expect100::AWAITING;
  vorn_easy_setopt(r.xfer, VORNOPT_URL, "http://example.test/up");
  r.xfer->url = const_cast<char *>("http://example.test/up");
  ASSERT_EQ(r.feed("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"), VORNE_OK);
  // The new URL equals the old one: the request is repeated through the same path that a redirect
  // uses.
  EXPECT_STREQ(r.xfer->req.newurl, "http://example.test/up");
  ASSERT_NE(http_op_state(r.xfer), nullptr);
  // Kept in the operation state so that the repeated request leaves out the header; otherwise it
  // could run into the same 417 again.
  EXPECT_TRUE(http_op_state(r.xfer)->expect_disabled);
  EXPECT_FALSE(r.conn->flags & CONN_FLAG_CLOSE);  // nothing of the body went out
  // The pointer refers to a string literal that the transfer does not own, so it is taken out
  // before the rig is destroyed.
  r.xfer->url = nullptr;
}

}  // namespace
