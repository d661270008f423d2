// tool_handling_test.cpp: what options do to the settings, through the same
// command-line walk the program uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "tool_fixture.h"
#include "temp_files.h"
#include "tool/cmdline.h"
#include "tool/help.h"
#include "tool/params.h"

namespace {

// Runs command-line words through cmdline_parse and checks the result code and what they leave in
// run_ and its last section. parse() puts a program name in front of the words, and s() reads the
// current section afterwards. Settings persist between parse() calls within one test, so a later
// call builds on what an earlier one stored; some tests count on this, others reset fields by hand
// first. ToolStore reuses the fixture to run a table of words, each row with its own predicate
// over the settings.
class ToolHandling : public tool_fixture::SectionTest {
 protected:
  // The probe comes before the base setup and before a test reads g_features. If it fails, the
  // ASSERT leaves SetUp at once and gtest skips the test body.
  void SetUp() override {
    ASSERT_EQ(library_info_probe(), 0);
    SectionTest::SetUp();
    run_.silent = true;  // keep the test output quiet; results are what count
  }
  // Takes the words by value so the program name can be inserted as argv[0]. The Argv object ends
  // with this call, while the tests go on reading the stored strings.
  OptionResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vorn");
    tool_fixture::Argv argv(std::move(args));
    return cmdline_parse(&run_, argv.argc(), argv.argv());
  }
  // Reads run_.last on each call instead of remembering it, so the answer follows whichever
  // section is current after the latest parse.
  SectionOptions *s() { return run_.last; }
  // Records the path as soon as the file exists, so the destructor removes it even when an ASSERT
  // ends the test early.
  std::string temp_file(const std::string &content) {
    files_.push_back(temp_files::write_new(content));
    return files_.back();
  }
  ~ToolHandling() override {
    for (const std::string &f : files_) {
      std::remove(f.c_str());
    }
  }
  // Uses pointer and length because the body may hold NUL bytes, which a plain C string comparison
  // would stop at. post_fields must be set before this is called.
  std::string body() { return std::string(s()->post_fields, s()->post_field_size); }
  std::vector<std::string> files_;
};

TEST_F(ToolHandling, DataPiecesAreJoined) {
  // The second piece is appended to the first with '&' between them, so two one-byte pieces give
  // three bytes.
  ASSERT_EQ(parse({"-d", "a", "-d", "b"}), OPTION_OK);
  EXPECT_EQ(body(), "a&b");
}

TEST_F(ToolHandling, JsonPiecesAreJoinedWithoutSeparator) {
  ASSERT_EQ(parse({"--json", "a", "--json", "b"}), OPTION_OK);
  EXPECT_EQ(body(), "ab");
  EXPECT_TRUE(s()->json_data);
}

TEST_F(ToolHandling, DataFromFiles) {
  std::string empty = temp_file("");
  // An empty file still counts as a piece: the separator goes in before it, so "x" followed by
  // nothing becomes "x&". A file that cannot be opened is an error, not an empty piece.
  ASSERT_EQ(parse({"-d", "x", "-d", "@" + empty}), OPTION_OK);
  EXPECT_EQ(body(), "x&");
  EXPECT_EQ(parse({"-d", "@/nonexistent/file"}), OPTION_READ_ERROR);
}

TEST_F(ToolHandling, DataKindsReadFilesDifferently) {
  // The explicit length of 7 counts a, CR, LF, b, NUL, c, LF. Without it the string would end at
  // the embedded NUL and the binary case would prove nothing.
  const std::string content("a\r\nb\0c\n", 7);
  std::string f = temp_file(content);
  ASSERT_EQ(parse({"--data-binary", "@" + f}), OPTION_OK);
  EXPECT_EQ(body(), content);  // every byte, NUL and line ends included
  // Drops the stored body so the next kind starts from nothing; otherwise its text would be joined
  // onto this one. The pointer must be cleared along with the free, or the next parse would take
  // freed memory for an existing body.
  std::free(s()->post_fields);
  s()->post_fields = nullptr;
  ASSERT_EQ(parse({"--data", "@" + f}), OPTION_OK);
  EXPECT_EQ(body(), "ab");  // lines cut at CR or LF (and at the NUL), joined
  std::free(s()->post_fields);
  s()->post_fields = nullptr;
  // With --data-raw the '@' has no special meaning, so the argument itself becomes the body and
  // the file is not read.
  ASSERT_EQ(parse({"--data-raw", "@" + f}), OPTION_OK);
  EXPECT_EQ(body(), "@" + f);
}

TEST_F(ToolHandling, OutputsMeetTheirUrls) {
  // Outputs and URLs are paired by position, whichever comes first. The two -o words open two
  // entries, the two URLs then fill the missing halves in order, and the last -o finds no entry
  // waiting for an output and opens a third.
  ASSERT_EQ(parse({"-o", "a", "-o", "b", "http://one/", "http://two/", "-o", "c"}), OPTION_OK);
  UrlEntry *e = s()->url_list;
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->url, "http://one/");
  EXPECT_STREQ(e->outfile, "a");
  ASSERT_NE(e->next, nullptr);
  EXPECT_STREQ(e->next->url, "http://two/");
  EXPECT_STREQ(e->next->outfile, "b");
  ASSERT_NE(e->next->next, nullptr);  // a third output opens an entry without URL
  EXPECT_EQ(e->next->next->url, nullptr);
  EXPECT_STREQ(e->next->next->outfile, "c");
  // Entries are numbered consecutively in list order.
  EXPECT_EQ(e->number + 1, e->next->number);
}

TEST_F(ToolHandling, RemoteNameAndUploads) {
  ASSERT_EQ(parse({"--no-remote-name"}), OPTION_OK);
  EXPECT_EQ(s()->url_list, nullptr);  // nothing to turn off: no entry made
  // All three words meet in one entry: -O sets the output side, -T the upload side and the plain
  // word the URL.
  ASSERT_EQ(parse({"-O", "-T", "", "http://h/"}), OPTION_OK);
  ASSERT_NE(s()->url_list, nullptr);
  // Compared for equality, so a stray extra flag fails as well. The empty -T argument marks the
  // upload side as settled and also records that nothing is to be uploaded.
  EXPECT_EQ(s()->url_list->flags, URL_FLAG_OUTFILE_SET | URL_FLAG_URL_SET | URL_FLAG_REMOTE_NAME |
                                      URL_FLAG_UPLOAD_SET | URL_FLAG_NO_UPLOAD);
}

TEST_F(ToolHandling, RateAndLocalPort) {
  // Two transfers a minute leave 60000 / 2 = 30000 ms for each.
  ASSERT_EQ(parse({"--rate", "2/m"}), OPTION_OK);
  EXPECT_EQ(run_.ms_per_transfer, 30000);
  EXPECT_EQ(parse({"--rate", "10/x"}), OPTION_BAD_USE);
  EXPECT_EQ(run_.ms_per_transfer, 30000);  // unchanged
  EXPECT_EQ(parse({"--rate", "0"}), OPTION_BAD_USE);
  // An hour has 3600000 ms, so 3600001 transfers would leave less than one millisecond for each.
  // The next line has 26 digits, more than a 64-bit number can hold, and gives the same result.
  EXPECT_EQ(parse({"--rate", "3600001/h"}), OPTION_NUMBER_TOO_LARGE);
  EXPECT_EQ(parse({"--rate", std::string(26, '1')}), OPTION_NUMBER_TOO_LARGE);
  // The default unit is the hour: 3600000 / 4 = 900000 ms.
  ASSERT_EQ(parse({"--rate", "4"}), OPTION_OK);
  EXPECT_EQ(run_.ms_per_transfer, 900000);  // per hour without a unit

  // A range whose end lies below its start is refused. A single port counts as a range of one.
  EXPECT_EQ(parse({"--local-port", "4000-3999"}), OPTION_BAD_USE);
  ASSERT_EQ(parse({"--local-port", "5000"}), OPTION_OK);
  EXPECT_EQ(s()->local_port, 5000);
  EXPECT_EQ(s()->local_port_range, 1);
  // Blanks around the dash are allowed, and both ends count: 5009 - 5000 + 1 = 10 ports.
  ASSERT_EQ(parse({"--local-port", "5000 - 5009"}), OPTION_OK);
  EXPECT_EQ(s()->local_port_range, 10);
  // 65535 is the highest port number, so this is the first value past the limit.
  EXPECT_EQ(parse({"--local-port", "65536"}), OPTION_BAD_USE);
  EXPECT_EQ(parse({"--local-port", "x"}), OPTION_BAD_USE);
}

TEST_F(ToolHandling, Ranges) {
  // A lone number gets a dash appended, which makes it an open range from that byte to the end.
  // Text that already has a dash is stored as given, and trailing letters are refused.
  ASSERT_EQ(parse({"--range", "100"}), OPTION_OK);
  EXPECT_STREQ(s()->range, "100-");
  EXPECT_EQ(parse({"--range", "100abc"}), OPTION_BAD_USE);
  ASSERT_EQ(parse({"--range", "0-9,20-"}), OPTION_OK);
  EXPECT_STREQ(s()->range, "0-9,20-");
}

TEST_F(ToolHandling, NumbersWithRules) {
  // Out-of-range values are adjusted rather than refused here: 0 becomes the default of 50, and
  // 1000 is cut to the ceiling of 300.
  ASSERT_EQ(parse({"--parallel-max", "0"}), OPTION_OK);
  EXPECT_EQ(run_.parallel_max, 50);
  ASSERT_EQ(parse({"--parallel-max", "1000"}), OPTION_OK);
  EXPECT_EQ(run_.parallel_max, 300);
  // -1 is stored as it stands, while the next lower number is refused.
  EXPECT_EQ(parse({"--max-redirs", "-2"}), OPTION_BAD_NUMBER);
  ASSERT_EQ(parse({"--max-redirs", "-1"}), OPTION_OK);
  EXPECT_EQ(s()->max_redirs, -1);
  // Giving a speed limit without a time also fills in the time, with 30 seconds.
  ASSERT_EQ(parse({"-Y", "100"}), OPTION_OK);
  EXPECT_EQ(s()->low_speed_time, 30);
  // Seconds may have a fraction: 1.25 * 1000 = 1250 ms. The rate suffix k multiplies by 1024, and
  // the one option sets both directions.
  ASSERT_EQ(parse({"-m", "1.25", "--limit-rate", "2k"}), OPTION_OK);
  EXPECT_EQ(s()->timeout_ms, 1250);
  EXPECT_EQ(s()->recv_per_second, 2048);
  EXPECT_EQ(s()->send_per_second, 2048);
  // Seconds are kept as 32-bit milliseconds; 2147484 * 1000 is above 2147483647, so the value is
  // refused before it could overflow.
  EXPECT_EQ(parse({"--retry-delay", "2147484"}), OPTION_NUMBER_TOO_LARGE);
}

TEST_F(ToolHandling, SwitchesThatOnlyTurnOn) {
  // The "no-" form is accepted for these two, yet both fields end up true.
  ASSERT_EQ(parse({"--no-cert-status", "--no-tcp-fastopen"}), OPTION_OK);
  EXPECT_TRUE(s()->verify_status);
  EXPECT_TRUE(s()->tcp_fastopen);
  // These fields hold the negative sense, so "--no-epsv" stores true in disable_epsv. Giving
  // "--buffer" afterwards clears no_buffer again, so this pair works in both directions.
  ASSERT_EQ(parse({"--no-epsv", "--no-keepalive", "-N"}), OPTION_OK);
  EXPECT_TRUE(s()->disable_epsv);
  EXPECT_TRUE(s()->no_keepalive);
  EXPECT_TRUE(s()->no_buffer);
  ASSERT_EQ(parse({"--buffer"}), OPTION_OK);
  EXPECT_FALSE(s()->no_buffer);
}

TEST_F(ToolHandling, FailAndFailWithBodyExcludeEachOther) {
  EXPECT_EQ(parse({"--fail", "--fail-with-body"}), OPTION_BAD_USE);
  // Clears what the first parse left, so the second order is judged by itself. With a leftover
  // flag, the first word alone could cause the refusal.
  run_.last->fail_on_error = false;
  run_.last->fail_with_body = false;
  EXPECT_EQ(parse({"--fail-with-body", "--fail"}), OPTION_BAD_USE);
}

TEST_F(ToolHandling, RequestKinds) {
  EXPECT_EQ(parse({"-X", "POST", "-d", "x"}), OPTION_OK);
  EXPECT_EQ(parse({"-I", "--no-head"}), OPTION_BAD_USE);  // HEAD, then GET
  // The refused second choice leaves the first one in place.
  EXPECT_EQ(s()->request_kind, TOOL_REQUEST_HEAD);
}

TEST_F(ToolHandling, Credentials) {
  // An MD5 fingerprint is 32 hex digits, so 31 characters are refused.
  EXPECT_EQ(parse({"--hostpubmd5", std::string(31, 'a')}), OPTION_BAD_USE);
  ASSERT_EQ(parse({"--hostpubmd5", std::string(32, 'a')}), OPTION_OK);
  // After C++ escaping the word is c\:d.pem:secret. The escaped colon stays in the file name
  // without its backslash, and the first plain colon starts the password.
  ASSERT_EQ(parse({"-E", "c\\:d.pem:secret"}), OPTION_OK);
  EXPECT_STREQ(s()->cert, "c:d.pem");
  EXPECT_STREQ(s()->key_passwd, "secret");
  ASSERT_EQ(parse({"--oauth2-bearer", "tok"}), OPTION_OK);
  // Masked because other authentication bits may be set in the same field. --anyauth below
  // replaces the whole value, and is therefore compared without a mask.
  EXPECT_EQ(s()->auth_types & TOOL_AUTH_BEARER, TOOL_AUTH_BEARER);
  EXPECT_EQ(parse({"--tlsuser", "u"}), OPTION_NOT_BUILT_IN);  // no TLS-SRP here
  ASSERT_EQ(parse({"--anyauth"}), OPTION_OK);
  EXPECT_EQ(s()->auth_types, TOOL_AUTH_ANY);
  ASSERT_EQ(parse({"--no-basic"}), OPTION_OK);
  EXPECT_EQ(s()->auth_types & TOOL_AUTH_BASIC, 0u);
}

TEST_F(ToolHandling, HeadersFromAFileSkipEmptyLines) {
  // Covers a CRLF line, an empty line, an LF line and a last line without any line end. Headers
  // from the file keep their order, and the later -H is appended behind them.
  std::string f = temp_file("A: 1\r\n\r\nB: 2\nC: 3");
  ASSERT_EQ(parse({"-H", "@" + f, "-H", "D: 4"}), OPTION_OK);
  std::vector<std::string> got;
  for (StringList *l = s()->headers; l; l = l->next) {
    got.push_back(l->data);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A: 1", "B: 2", "C: 3", "D: 4"}));
  EXPECT_EQ(parse({"-H", "@/nonexistent/x"}), OPTION_READ_ERROR);
}

TEST_F(ToolHandling, CookiesReferersAndQuotes) {
  // A -b argument with '=' is cookie text and one without names a file, but a leading '@' forces
  // the file meaning, so "@x=y" is a file called x=y. For -Q, '+' selects the prequote list and
  // '-' the postquote list, and the sign is removed.
  ASSERT_EQ(parse({"-b", "a=b", "-b", "jar.txt", "-b", "@x=y", "-e", "http://r/;auto",
                   "-Q", "+PRE", "-Q", "-POST", "-Q", "MID"}),
            OPTION_OK);
  EXPECT_STREQ(s()->cookies->data, "a=b");
  EXPECT_STREQ(s()->cookie_files->data, "jar.txt");
  EXPECT_STREQ(s()->cookie_files->next->data, "x=y");
  EXPECT_STREQ(s()->referer, "http://r/");
  EXPECT_TRUE(s()->auto_referer);
  EXPECT_STREQ(s()->prequote->data, "PRE");
  EXPECT_STREQ(s()->postquote->data, "POST");
  EXPECT_STREQ(s()->quote->data, "MID");
  // Nothing stands before ";auto", so the earlier referer is dropped and no empty string takes its
  // place.
  ASSERT_EQ(parse({"-e", ";auto"}), OPTION_OK);
  EXPECT_EQ(s()->referer, nullptr);
}

TEST_F(ToolHandling, TimeCondition) {
  // The leading '-' selects condition 2 and is not part of the date. The expected value is that
  // date in seconds since 1970.
  ASSERT_EQ(parse({"-z", "-Sun, 06 Nov 1994 08:49:37 GMT"}), OPTION_OK);
  EXPECT_EQ(s()->time_cond, 2);
  EXPECT_EQ(s()->time_cond_value, 784111777);
  std::string f = temp_file("x");
  // An argument that names an existing file takes the file's modification time. The file was
  // written a moment ago, so its time must be later than the 1994 date stored before.
  ASSERT_EQ(parse({"-z", f}), OPTION_OK);
  EXPECT_EQ(s()->time_cond, 1);
  EXPECT_GT(s()->time_cond_value, 784111777);
  // Text that is neither a date nor a file still parses as OK, but it switches the condition off.
  ASSERT_EQ(parse({"-z", "not a date"}), OPTION_OK);
  EXPECT_EQ(s()->time_cond, 0);
}

TEST_F(ToolHandling, TraceKindsOverrideEachOther) {
  // The later word wins: -v replaces the binary trace and its file name.
  ASSERT_EQ(parse({"--trace", "t.bin", "-v"}), OPTION_OK);
  EXPECT_EQ(run_.trace_kind, TRACE_PLAIN);
  EXPECT_STREQ(run_.trace_file, "%");
  ASSERT_EQ(parse({"--no-verbose"}), OPTION_OK);
  EXPECT_EQ(run_.trace_kind, TRACE_NONE);
  // Items apply from left to right, so the final "+all" turns time back on after "-time" turned it
  // off.
  ASSERT_EQ(parse({"--trace-config", "ids,-time,+all"}), OPTION_OK);
  EXPECT_TRUE(run_.trace_ids);
  EXPECT_TRUE(run_.trace_time);
}

TEST_F(ToolHandling, ProtocolOptions) {
  // "-all" empties the set before https is added, while '=' replaces the set in one step.
  ASSERT_EQ(parse({"--proto", "-all,https", "--proto-redir", "=http"}), OPTION_OK);
  EXPECT_STREQ(s()->proto_list, "https");
  EXPECT_STREQ(s()->proto_redir_list, "http");
  EXPECT_EQ(parse({"--proto-redir", "!x"}), OPTION_BAD_USE);
  // The default scheme is checked against known protocol names while parsing, so a bad one fails
  // here rather than at transfer time.
  EXPECT_EQ(parse({"--proto-default", "gopher"}), OPTION_OK);
  EXPECT_EQ(parse({"--proto-default", "nosuch"}), OPTION_PROTOCOL_UNSUPPORTED);
}

TEST_F(ToolHandling, RequestsWithoutTransfer) {
  // Requests for information come back as result codes of their own, which lets the caller tell
  // them from OPTION_OK and from errors.
  EXPECT_EQ(parse({"--help", "all"}), OPTION_HELP_REQUESTED);
  EXPECT_STREQ(run_.help_category, "all");
  EXPECT_EQ(parse({"-V", "--nosuch"}), OPTION_VERSION_REQUESTED);  // stops at once
  EXPECT_EQ(parse({"--engine", "LIST"}), OPTION_ENGINES_REQUESTED);
}

// One option (or two) for each way a table row can be stored: what the
// words leave in the settings, and the result when a value does not read.
struct StoreCase {
  // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  std::vector<std::string> args;
  OptionResult want;
  // Checked whatever the result is, so a failing row states what must have stayed as it was.
  std::function<bool(const RunOptions &, const SectionOptions &)> holds;
};

// Ends each item with ';', so the lists {"ab"} and {"a", "b"} give different text. A null list
// gives an empty string.
std::string list_text(const StringList *l) {
  std::string out;
  for (; l; l = l->next) {
    out += std::string(l->data) + ";";
  }
  return out;
}

// Each row runs in a new fixture, so its words must build the whole state its predicate looks at.
// The rows with two words for one field show whether the second replaces, appends or is refused:
// "--retry -1" fails and leaves the 2. The file mode is read as octal, so "1000" is 512, one above
// the limit of 0777 (511).
const StoreCase kStoreCases[] = {
    {"flag", {"-i"}, OPTION_OK, [](auto &, auto &s) { return s.show_headers; }},
    {"flag_turned_off", {"-i", "--no-include"}, OPTION_OK,
     [](auto &, auto &s) { return !s.show_headers; }},
    {"run_flag_and_inverted", {"-Z", "--no-progress-meter"}, OPTION_OK,
     [](auto &r, auto &) { return r.parallel && r.no_progress; }},
    {"inverted", {"--no-alpn", "--no-sessionid", "--eprt"}, OPTION_OK,
     [](auto &, auto &s) { return s.no_alpn && s.no_session_id && !s.disable_eprt; }},
    {"bits_set_and_cleared",
     {"--basic", "--digest", "--no-basic", "--socks5-gssapi", "--form-escape"}, OPTION_OK,
     [](auto &, auto &s) {
       // Basic and digest are both set, then only basic is cleared. Equality also shows that no
       // other authentication bit is left over.
       return s.auth_types == TOOL_AUTH_DIGEST && s.socks5_auth == TOOL_SOCKS5_AUTH_GSSAPI &&
              s.mime_options == 1u;
     }},
    {"values", {"--tlsv1.2", "-6", "--proxy-tlsv1"}, OPTION_OK,
     [](auto &, auto &s) {
       return s.ssl_version == VORN_SSLVERSION_TLSV1_2 && s.ip_version == VORN_IPRESOLVE_V6 &&
              s.proxy_ssl_version == VORN_SSLVERSION_TLSV1;
     }},
    {"text_replaced", {"-A", "a", "--user-agent", "b"}, OPTION_OK,
     [](auto &, auto &s) { return std::string(s.user_agent) == "b"; }},
    {"alias_same_field", {"--socks5-gssapi-service", "a", "--proxy-service-name", "b"}, OPTION_OK,
     [](auto &, auto &s) { return std::string(s.proxy_service_name) == "b"; }},
    {"list_appended", {"--mail-rcpt", "a", "--mail-rcpt", "b"}, OPTION_OK,
     [](auto &, auto &s) { return list_text(s.mail_rcpt) == "a;b;"; }},
    {"seconds", {"--connect-timeout", "0.5"}, OPTION_OK,
     [](auto &, auto &s) { return s.connect_timeout_ms == 500; }},
    {"count_refuses_negative", {"--retry", "2", "--retry", "-1"}, OPTION_NEGATIVE_NUMBER,
     [](auto &, auto &s) { return s.retries == 2; }},
    {"octal", {"--create-file-mode", "0640"}, OPTION_OK,
     [](auto &, auto &s) { return s.create_file_mode == 0640; }},
    {"octal_over_its_limit", {"--create-file-mode", "1000"}, OPTION_NUMBER_TOO_LARGE,
     [](auto &, auto &s) { return s.create_file_mode == 0; }},
    {"tls_max", {"--tls-max", "1.2"}, OPTION_OK,
     [](auto &, auto &s) { return s.ssl_version_max == VORN_SSLVERSION_MAX_TLSV1_2; }},
    {"tls_max_unknown", {"--tls-max", "1.4"}, OPTION_BAD_USE,
     [](auto &, auto &s) { return s.ssl_version_max == 0; }},
    {"ignored", {"--random-file", "x", "--egd-file", "y", "-q"}, OPTION_OK,
     [](auto &, auto &) { return true; }},
    // Without an asynchronous resolver these are never stored.
    {"no_resolver", {"--dns-servers", "127.0.0.1"}, OPTION_NOT_BUILT_IN,
     [](auto &, auto &s) { return s.dns_servers == nullptr; }},
    {"handler_with_row_field", {"--proxy-header", "A: 1", "-H", "B: 2"}, OPTION_OK,
     [](auto &, auto &s) {
       // Both options take header lines, but each must fill its own list and leave the other
       // alone.
       return list_text(s.proxy_headers) == "A: 1;" && list_text(s.headers) == "B: 2;";
     }},
    {"handler_with_row_value", {"--socks4a", "h:1"}, OPTION_OK,
     [](auto &, auto &s) { return s.proxy_type == VORNPROXY_SOCKS4A; }},
};

// ToolHandling is a plain fixture, so the parameter interface is added beside it to provide
// GetParam().
class ToolStore : public ToolHandling, public testing::WithParamInterface<StoreCase> {};
INSTANTIATE_TEST_SUITE_P(Table, ToolStore, testing::ValuesIn(kStoreCases),
                         case_name::Field<&StoreCase::name>{});

TEST_P(ToolStore, LeavesTheSettings) {
  const StoreCase &c = GetParam();
  // An EXPECT, so the settings are still examined when the result code is wrong.
  EXPECT_EQ(parse(c.args), c.want);
  EXPECT_TRUE(c.holds(run_, *s()));
}

// Turning an option on needs its feature; turning it off never does. A few
// are taken and ignored when the feature is missing.
TEST_F(ToolHandling, FeaturesOfTheLibrary) {
  // The expected values follow g_features, so the test holds for library builds with and without
  // each feature. A refused option must leave its bit unset.
  EXPECT_EQ(parse({"--negotiate"}), g_features.spnego ? OPTION_OK : OPTION_NOT_BUILT_IN);
  EXPECT_EQ(s()->auth_types, g_features.spnego ? TOOL_AUTH_NEGOTIATE : 0u);
  EXPECT_EQ(parse({"--no-negotiate"}), OPTION_OK);
  EXPECT_EQ(s()->auth_types, 0u);
  EXPECT_EQ(parse({"--tlsauthtype", "SRP"}),
            g_features.tls_srp ? OPTION_OK : OPTION_NOT_BUILT_IN);
  EXPECT_EQ(parse({"--http2"}), g_features.http2 ? OPTION_OK : OPTION_NOT_BUILT_IN);
  // Both words succeed either way; whether they were stored shows only in the fields, which must
  // equal g_features.ssl.
  EXPECT_EQ(parse({"--ssl-allow-beast", "--ssl-no-revoke"}), OPTION_OK);
  EXPECT_EQ(s()->ssl_allow_beast, g_features.ssl);
  EXPECT_EQ(s()->ssl_no_revoke, g_features.ssl);
}

}  // namespace
