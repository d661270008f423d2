// scheme_test.cpp: the scheme table, its one-probe lookup and the handler
// records of every scheme.
#include <gtest/gtest.h>

#include <cstring>

#include "case_name.h"
#include "engine/handlers.h"
#include "engine/protocol.h"

namespace {

// protocol is the scheme's own bit, while family is shared by the plain and the TLS form: ftps has
// the bit VORNPROTO_FTPS but the family VORNPROTO_FTP.
struct SchemeCase {
  const char *scheme;
  int port;
  uint32_t protocol;
  uint32_t family;
  uint32_t flags;
};

// Short names for flag sets that several rows share. The test compares the whole flags word, so an
// extra flag in a record fails just as a missing one does.
constexpr uint32_t kTls = PROTO_FLAG_TLS;
constexpr uint32_t kNoQuery = PROTO_FLAG_NO_QUERY;
constexpr uint32_t kLine = PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_URL_OPTIONS;
// PROTO_FLAG_PROXY_AS_HTTP is kept out of this set because only the ftp row has it; adding it here
// would give it to ftps too.
constexpr uint32_t kFtp = PROTO_FLAG_DUAL | PROTO_FLAG_CLOSE_ACTION | PROTO_FLAG_NEEDS_PASSWORD |
                          PROTO_FLAG_NO_QUERY | PROTO_FLAG_WILDCARD;
constexpr uint32_t kWeb = PROTO_FLAG_CREDS_PER_REQUEST | PROTO_FLAG_CTRL_IN_CREDS;

const SchemeCase kSchemes[] = {
    {"dict", 2628, VORNPROTO_DICT, VORNPROTO_DICT, kNoQuery},
    {"file", 0, VORNPROTO_FILE, VORNPROTO_FILE, PROTO_FLAG_NO_NETWORK | kNoQuery},
    {"ftp", 21, VORNPROTO_FTP, VORNPROTO_FTP, kFtp | PROTO_FLAG_PROXY_AS_HTTP},
    {"ftps", 990, VORNPROTO_FTPS, VORNPROTO_FTP, kFtp | kTls},  // no PROXY_AS_HTTP
    {"gopher", 70, VORNPROTO_GOPHER, VORNPROTO_GOPHER, 0},
    {"gophers", 70, VORNPROTO_GOPHERS, VORNPROTO_GOPHER, kTls},  // keeps port 70
    {"http", 80, VORNPROTO_HTTP, VORNPROTO_HTTP, kWeb},
    {"https", 443, VORNPROTO_HTTPS, VORNPROTO_HTTP, kWeb | kTls | PROTO_FLAG_ALPN},
    {"imap", 143, VORNPROTO_IMAP, VORNPROTO_IMAP, kLine},
    {"imaps", 993, VORNPROTO_IMAPS, VORNPROTO_IMAP, kLine | kTls},
    {"mqtt", 1883, VORNPROTO_MQTT, VORNPROTO_MQTT, 0},
    {"pop3", 110, VORNPROTO_POP3, VORNPROTO_POP3, kLine | kNoQuery},
    {"pop3s", 995, VORNPROTO_POP3S, VORNPROTO_POP3, kLine | kNoQuery | kTls},
    {"rtsp", 554, VORNPROTO_RTSP, VORNPROTO_RTSP, 0},
    {"smb", 445, VORNPROTO_SMB, VORNPROTO_SMB, 0},
    {"smbs", 445, VORNPROTO_SMBS, VORNPROTO_SMB, kTls},
    {"smtp", 25, VORNPROTO_SMTP, VORNPROTO_SMTP, kLine | kNoQuery},
    {"smtps", 465, VORNPROTO_SMTPS, VORNPROTO_SMTP, kLine | kNoQuery | kTls},
    {"telnet", 23, VORNPROTO_TELNET, VORNPROTO_TELNET, kNoQuery},
    {"tftp", 69, VORNPROTO_TFTP, VORNPROTO_TFTP, kNoQuery | PROTO_FLAG_NO_TUNNEL},
};

class SchemeTest : public testing::TestWithParam<SchemeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, SchemeTest, testing::ValuesIn(kSchemes),
                         case_name::Field<&SchemeCase::scheme>{});

TEST_P(SchemeTest, RecordCarriesItsSchemeData) {
  const SchemeCase &c = GetParam();
  const ProtocolHandler *h = scheme_lookup(c.scheme);
  ASSERT_NE(h, nullptr) << c.scheme;
  // The table's names are lower case and the records' are upper case, so the comparison must
  // ignore case. The loop below then checks the record's own letters.
  EXPECT_TRUE(vorn_strcase_equal(h->scheme, c.scheme));
  for (const char *p = h->scheme; *p; ++p) {
    EXPECT_FALSE(*p >= 'a' && *p <= 'z') << "scheme names are upper case: " << h->scheme;
  }
  EXPECT_EQ(h->default_port, c.port);
  EXPECT_EQ(h->protocol, c.protocol);
  EXPECT_EQ(h->family, c.family);
  EXPECT_EQ(h->flags, c.flags);
  ASSERT_NE(h->do_request, nullptr);
}

// Each row of the protocol list finds its own record, and the record
// carries the row's bit (the records fill theirs in apart from the list).
TEST(ProtocolList, EveryRowFindsItsRecordWithItsBit) {
  struct Row {
    const char *name;
    uint32_t bit;
    const ProtocolHandler *record;
  };
// VORN_PROTOCOLS calls ROW once for each of its rows, and the comma at the end of ROW separates
// the array entries. All five columns must be accepted, though only name, bit and record are used
// here. A row added to the list is therefore tested without a change in this file.
#define ROW(tag, name, bit, record, redirect) {name, bit, &record},
  const Row kRows[] = {VORN_PROTOCOLS(ROW)};
#undef ROW
  for (const Row &r : kRows) {
    EXPECT_EQ(scheme_lookup(r.name), r.record) << r.name;
    EXPECT_EQ(r.record->protocol, r.bit) << r.name;
  }
}

// n is given apart from the text, so a case can end in the middle of a string, as a scheme does
// inside a URL.
struct LookupCase {
  const char *text;
  size_t n;
  const ProtocolHandler *want;
};

// A match needs exactly n characters, neither a prefix of a record's name nor a name with more
// behind it: "http" with n = 3 finds nothing, and neither does "httpz" with n = 5. In the last row
// n = 5 takes in s, m, b, the NUL and x, so a lookup that stopped at the NUL would wrongly find
// smb.
const LookupCase kLookups[] = {
    {"HtTpS", 5, &kHttpsHandler},      // case is ignored
    {"FTPS", 4, &kFtpsHandler},
    {"ftps://host", 4, &kFtpsHandler},  // only n characters count
    {"http", 3, nullptr},               // the record's name is longer
    {"https", 4, &kHttpHandler},        // four characters of "https" are "http"
    {"ldap", 4, nullptr},               // no such record
    {"gophersx", 8, nullptr},           // longer than any scheme
    {"", 0, nullptr},
    {"htt", 3, nullptr},
    {"httpz", 5, nullptr},
    {"smb\0x", 5, nullptr},             // a NUL inside n is no match
};

class LookupTest : public testing::TestWithParam<LookupCase> {};
INSTANTIATE_TEST_SUITE_P(Table, LookupTest, testing::ValuesIn(kLookups),
                         case_name::Field<&LookupCase::text>{});

TEST_P(LookupTest, FindsExactlyN) {
  const LookupCase &c = GetParam();
  EXPECT_EQ(scheme_lookup_n(c.text, c.n), c.want) << c.text << " n=" << c.n;
}

// A null text finds no record in either form, even with a length of 4. Without a length the whole
// text must match, so "telnets" does not find telnet.
TEST(SchemeLookup, NullAndWholeText) {
  EXPECT_EQ(scheme_lookup(nullptr), nullptr);
  EXPECT_EQ(scheme_lookup_n(nullptr, 4), nullptr);
  EXPECT_EQ(scheme_lookup("Telnet"), &kTelnetHandler);
  EXPECT_EQ(scheme_lookup("telnets"), nullptr);
}

TEST(SchemeLookup, UrlResultsMapToTransferResults) {
  // Only three results keep a meaning of their own: no memory, unknown scheme and user not
  // allowed. The others listed become VORNE_BAD_URL, and so does VORNUE_OK, so a caller has to
  // test for success before it maps the result.
  const struct {
    VornUcode in;
    VornCode out;
  } kMap[] = {
      {VORNUE_OUT_OF_MEMORY, VORNE_OUT_OF_MEMORY},
      {VORNUE_UNSUPPORTED_SCHEME, VORNE_UNSUPPORTED_PROTOCOL},
      {VORNUE_USER_NOT_ALLOWED, VORNE_LOGIN_DENIED},
      {VORNUE_NO_HOST, VORNE_BAD_URL},  // a missing host is a bad URL, not a memory shortage
      {VORNUE_MALFORMED_INPUT, VORNE_BAD_URL},
      {VORNUE_BAD_PORT_NUMBER, VORNE_BAD_URL},
      {VORNUE_OK, VORNE_BAD_URL},
  };
  for (const auto &m : kMap) {
    EXPECT_EQ(url_result_to_transfer_result(m.in), m.out) << m.in;
  }
}

}  // namespace
