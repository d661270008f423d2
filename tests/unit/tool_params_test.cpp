// tool_params_test.cpp: the tool's number, seconds and size readers with
// their 32-bit limits, and the small parsers that option handling shares.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/cmdline.h"
#include "tool/config.h"
#include "tool/help.h"
#include "tool/params.h"

namespace {

// Checks the readers that turn option arguments, config lines and typed passwords into values,
// calling them directly instead of through a command line. The table tests pair a text with its
// expected result and value. Where a failed read must leave the output alone, the output is first
// loaded with a marker that no row expects. The password test runs its prompt in a child process,
// and the IPFS tests steer the gateway search through environment variables that they clear again,
// because those are shared by the whole process.
struct NumberCase {
  const char *text;
  OptionResult want;
  int32_t value;
};

// The rows sit on both sides of the 32-bit limits, so an accepted number and its refused neighbour
// differ by one. The value column counts only where the result is OPTION_OK.
const NumberCase kNumberCases[] = {
    {"0", OPTION_OK, 0},
    {"2147483647", OPTION_OK, 2147483647},
    {"2147483648", OPTION_NUMBER_TOO_LARGE, 0},    // above 2^31-1, whatever long is
    {"-2147483648", OPTION_OK, INT32_MIN},
    {"-2147483649", OPTION_NUMBER_TOO_LARGE, 0},
    {"99999999999999999999999", OPTION_NUMBER_TOO_LARGE, 0},
    {"", OPTION_BAD_NUMBER, 0},
    {"12a", OPTION_BAD_NUMBER, 0},
    {"x", OPTION_BAD_NUMBER, 0},
    {"-5", OPTION_OK, -5},
};

TEST(ToolNumbers, AnyNumber) {
  for (const NumberCase &c : kNumberCases) {
    // No row expects 12345, so any write made before a failure is noticed shows up.
    int32_t v = 12345;
    EXPECT_EQ(number_parse(c.text, &v), c.want) << c.text;
    EXPECT_EQ(v, c.want == OPTION_OK ? c.value : 12345) << c.text;  // untouched on failure
  }
}

TEST(ToolNumbers, NonNegativeAndMaximum) {
  int32_t v = 0;
  EXPECT_EQ(number_parse_nonneg("-1", &v), OPTION_NEGATIVE_NUMBER);
  EXPECT_EQ(number_parse_nonneg("2147483648", &v), OPTION_NUMBER_TOO_LARGE);
  // 2147483 is the largest whole number of seconds whose milliseconds fit in 32 bits: 2147483000
  // is below 2147483647, while 2147484000 is above it.
  EXPECT_EQ(number_parse_nonneg_max("2147483", 2147483, &v), OPTION_OK);
  EXPECT_EQ(v, 2147483);
  EXPECT_EQ(number_parse_nonneg_max("2147484", 2147483, &v), OPTION_NUMBER_TOO_LARGE);
  // The limit is inclusive. In octal "0777" is 511 and "1000" is 512, one too many; "8" is not an
  // octal digit at all.
  EXPECT_EQ(number_parse_octal_max("0777", 0777, &v), OPTION_OK);
  EXPECT_EQ(v, 0777);
  EXPECT_EQ(number_parse_octal_max("1000", 0777, &v), OPTION_NUMBER_TOO_LARGE);
  EXPECT_EQ(number_parse_octal_max("8", 0777, &v), OPTION_BAD_NUMBER);
  EXPECT_EQ(number_parse_octal_max("-1", 0777, &v), OPTION_NEGATIVE_NUMBER);
}

TEST(ToolNumbers, SecondsAsMilliseconds) {
  // 2147483.647 seconds is exactly the 32-bit maximum in milliseconds, and one more millisecond is
  // refused. Infinity and a number beyond the range of double count as too large.
  const NumberCase kCases[] = {
      {"1.5", OPTION_OK, 1500},
      {"0.0019", OPTION_OK, 1},  // truncated
      {"2147483.647", OPTION_OK, 2147483647},
      {"2147483.648", OPTION_NUMBER_TOO_LARGE, 0},
      {"1e400", OPTION_NUMBER_TOO_LARGE, 0},
      {"inf", OPTION_NUMBER_TOO_LARGE, 0},
      {"nan", OPTION_BAD_NUMBER, 0},  // would otherwise become an undefined cast
      {"-1", OPTION_NEGATIVE_NUMBER, 0},
      {"1s", OPTION_BAD_NUMBER, 0},
      {"", OPTION_BAD_NUMBER, 0},
  };
  for (const NumberCase &c : kCases) {
    // Negative input is refused, so -7 can only be the untouched marker.
    int32_t v = -7;
    EXPECT_EQ(seconds_parse_ms(c.text, &v), c.want) << c.text;
    EXPECT_EQ(v, c.want == OPTION_OK ? c.value : -7) << c.text;
  }
}

TEST(ToolNumbers, OffsetsAndSizes) {
  int64_t v = 0;
  // This is 2^63 - 1, the largest signed 64-bit value, and the next call tries one more.
  EXPECT_EQ(offset_parse_nonneg("9223372036854775807", &v), OPTION_OK);
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_EQ(offset_parse_nonneg("9223372036854775808", &v), OPTION_NUMBER_TOO_LARGE);
  EXPECT_EQ(offset_parse_nonneg("-5", &v), OPTION_NEGATIVE_NUMBER);
  EXPECT_EQ(offset_parse_nonneg("5x", &v), OPTION_BAD_NUMBER);

  RunOptions run;
  run_options_init(&run);
  run.silent = true;
  // The limit applies after the unit: 8589934591 is 2^33 - 1 and still fits when multiplied by
  // 2^30, while 2^33 * 2^30 reaches 2^63 and does not. In the same way 9007199254740992 is 2^53,
  // and K multiplies it by 2^10. A unit must be a single known letter, so "kb" is refused.
  const struct {
    const char *text;
    OptionResult want;
    int64_t value;
  } kSizes[] = {
      {"10k", OPTION_OK, 10240},
      {"5", OPTION_OK, 5},
      {"3M", OPTION_OK, 3 << 20},
      {"2g", OPTION_OK, 2LL << 30},
      {"7B", OPTION_OK, 7},
      {"8589934591G", OPTION_OK, 8589934591LL << 30},
      {"8589934592G", OPTION_NUMBER_TOO_LARGE, 0},  // would overflow 64 bits
      {"9007199254740992K", OPTION_NUMBER_TOO_LARGE, 0},
      {"10kb", OPTION_BAD_USE, 0},
      {"10x", OPTION_BAD_USE, 0},
      {"-1", OPTION_BAD_USE, 0},
  };
  for (const auto &c : kSizes) {
    // No accepted size is negative, so -3 shows that a failure wrote nothing.
    int64_t size = -3;
    EXPECT_EQ(size_with_unit_parse(&run, c.text, "max-filesize", &size), c.want) << c.text;
    EXPECT_EQ(size, c.want == OPTION_OK ? c.value : -3) << c.text;
  }
}

TEST(ToolParams, CertificateArgument) {
  // A backslash is removed only before a colon or another backslash; in c\xd it stays. Only the
  // first plain colon splits, so "pw:more" is one password. A pkcs11: text is taken whole, because
  // its colon belongs to the name.
  const struct {
    const char *text;
    const char *cert;
    const char *password;
  } kCases[] = {
      {"file.pem", "file.pem", "old"},
      {"file.pem:pw", "file.pem", "pw"},
      {"c\\:d.pem:pw:more", "c:d.pem", "pw:more"},  // escaped colon, then a plain one
      {"c\\\\d:pw", "c\\d", "pw"},
      {"c\\xd", "c\\xd", "old"},
      {"name:", "name", "old"},  // an empty password keeps the old one
      {"pkcs11:token=a;pin=b", "pkcs11:token=a;pin=b", "old"},
  };
  for (const auto &c : kCases) {
    char *cert = nullptr;
    // Allocated with strdup because the parser may replace it, and the test frees whatever is
    // there afterwards. Starting from "old" shows whether it was replaced.
    char *password = strdup("old");
    ASSERT_TRUE(cert_option_parse(c.text, &cert, &password));
    EXPECT_STREQ(cert, c.cert) << c.text;
    EXPECT_STREQ(password, c.password) << c.text;
    std::free(cert);
    std::free(password);
  }
}

class ToolProtocolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The probe comes first because the tests go on to read library_protocols().
    ASSERT_EQ(library_info_probe(), 0);
    run_options_init(&run_);
    run_.silent = true;
  }
  RunOptions run_;
};

TEST_F(ToolProtocolsTest, Lists) {
  // Items apply from left to right to a working set, and the list is replaced only when all of
  // them were accepted: "http,!x" starts well but still leaves the old text. An emptied set is
  // stored as an empty string, not as null.
  const struct {
    const char *arg;
    OptionResult want;
    const char *list;
  } kCases[] = {
      {"-all,https", OPTION_OK, "https"},
      {"=ftp", OPTION_OK, "ftp"},
      {"-all,+HTTP,+ftp", OPTION_OK, "ftp,http"},   // sorted, library spelling
      {"=foo", OPTION_OK, ""},                      // unknown with '=' empties the set
      {"-all,https,-https", OPTION_OK, ""},
      {"http,!x", OPTION_BAD_USE, "unchanged"},
  };
  for (const auto &c : kCases) {
    char *list = strdup("unchanged");
    EXPECT_EQ(proto_list_parse(&run_, library_protocols(), library_protocol_count(), &list,
                               c.arg),
              c.want)
        << c.arg;
    EXPECT_STREQ(list, c.list) << c.arg;
    std::free(list);
  }
  // Starts from a null list. Adding an unknown name must still give the full set, and since that
  // depends on the library build, only two neighbouring names are looked for.
  char *all = nullptr;
  ASSERT_EQ(proto_list_parse(&run_, library_protocols(), library_protocol_count(), &all,
                             "+foo"),
            OPTION_OK);
  EXPECT_NE(std::strstr(all, "http,https"), nullptr);  // unknown name: nothing changes
  std::free(all);
}

TEST(ToolParams, UrlEncodedPieces) {
  RunOptions run;
  run_options_init(&run);
  // Text before '=' is a name and is copied as it is; only the part after it is encoded. With an
  // empty name the '=' is dropped, and without any '=' the whole text is encoded, so '&' becomes
  // %26.
  const struct {
    const char *arg;
    const char *want;
  } kCases[] = {
      {"a=b c", "a=b+c"},
      {"=x y", "x+y"},
      {"plain&text", "plain%26text"},
      {"n=", "n="},
      {"", ""},
  };
  for (const auto &c : kCases) {
    // Starts as null, so an empty argument must still produce an allocated empty string to match
    // "".
    char *out = nullptr;
    size_t len = 0;
    ASSERT_EQ(data_urlencode_piece(&run, c.arg, &out, &len), OPTION_OK) << c.arg;
    EXPECT_STREQ(out, c.want) << c.arg;
    EXPECT_EQ(len, std::strlen(c.want));
    std::free(out);
  }
}

struct LineCase {
  const char *line;
  // Also true for a line with nothing but white space.
  bool comment;
  const char *word;
  const char *value;  // NULL: no value
  // Set when more text follows an unquoted value, as in "url a b". A comment or white space after
  // the value does not count.
  bool trailing_warning;
};

// Blanks, '=' and ':' separate the word from its value, except that '=' stays inside a word that
// starts with a dash. Within quotes \t becomes a tab, \" a quote, and an unknown escape such as \q
// just loses its backslash. A missing closing quote ends at the line end.
const LineCase kLineCases[] = {
    {"# comment\n", true, "", nullptr, false},
    {"   /also\n", true, "", nullptr, false},
    {"*star\n", true, "", nullptr, false},
    {"\t\n", true, "", nullptr, false},
    {"output = out.txt\n", false, "output", "out.txt", false},
    {"output:out.txt", false, "output", "out.txt", false},
    {"--output=out.txt\n", false, "--output=out.txt", nullptr, false},  // '=' is in the word
    {"--output out.txt\n", false, "--output", "out.txt", false},
    {"verbose\n", false, "verbose", nullptr, false},
    {"data \"a b\\tc\\\"d\\q\"  ignored\n", false, "data", "a b\tc\"dq", false},
    {"data \"unclosed\r\n", false, "data", "unclosed", false},
    {"data \"end\\", false, "data", "end", false},  // a final backslash is dropped
    {"user-agent \"\"\n", false, "user-agent", "", false},
    {"url a b\n", false, "url", "a", true},
    {"url a   # note\n", false, "url", "a", false},
    {"url a \r\n", false, "url", "a", false},
};

TEST(ToolConfigLine, Parses) {
  for (const LineCase &c : kLineCases) {
    ConfigLine cl;
    // A comment line is a successful parse too; its word and value are then not compared.
    ASSERT_TRUE(config_line_parse(c.line, &cl)) << c.line;
    EXPECT_EQ(cl.comment, c.comment) << c.line;
    if (!c.comment) {
      EXPECT_EQ(std::string(cl.word), c.word) << c.line;
      if (c.value) {
        ASSERT_NE(cl.value, nullptr) << c.line;
        EXPECT_STREQ(cl.value, c.value) << c.line;
      } else {
        // Null means no value was given, which differs from the empty string that a pair of quotes
        // produces.
        EXPECT_EQ(cl.value, nullptr) << c.line;
      }
      EXPECT_EQ(cl.unquoted_trailing, c.trailing_warning) << c.line;
    }
    // The value belongs to the caller. free() accepts null, so lines without a value need no
    // special case.
    std::free(cl.value);
  }
}

// Runs password_prompt in a child without a controlling terminal, so the
// password comes from standard input, and returns the credential it built.
std::string prompted_credential(const std::string &typed) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    return "pipe failed";
  }
  pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal. Without this, a run from an interactive shell
    // could wait for the keyboard instead of reading the pipe.
    setsid();
    dup2(in[0], 0);
    // While the child held its own copy of the write end it would never see the end of input, and
    // the cases without a line end would hang.
    close(in[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);  // the prompt
    char *credential = strdup("alice");
    int r = password_prompt("host", 0, true, &credential);
    std::string result = r == 0 ? credential : "failed";
    ssize_t ignored = write(out[1], result.data(), result.size());
    (void)ignored;
    // Leaves without running exit handlers or flushing output buffers copied from the parent, so
    // the test report is not printed twice.
    _exit(0);
  }
  close(in[0]);
  // The read loop below ends only when every write end is closed, so the parent must give up its
  // copy.
  close(out[1]);
  ssize_t ignored = write(in[1], typed.data(), typed.size());
  (void)ignored;
  // Signals the end of input, which is what finishes a password typed without a line end.
  close(in[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // Reaps the child, so no finished process is left behind after each call.
  waitpid(pid, nullptr, 0);
  return got;
}

// CR LF is removed as one line end, and empty input gives an empty password after the colon rather
// than a failure.
TEST(ToolPassword, OnlyALineEndIsStripped) {
  EXPECT_EQ(prompted_credential("pw\n"), "alice:pw");
  EXPECT_EQ(prompted_credential("pw\r\n"), "alice:pw");
  EXPECT_EQ(prompted_credential("pw"), "alice:pw");  // no line end: nothing is lost
  EXPECT_EQ(prompted_credential(""), "alice:");
}

TEST(ToolMessages, ResultTexts) {
  EXPECT_STREQ(option_result_text(OPTION_AMBIGUOUS), "is ambiguous");
  // Numbers without a text of their own, whether a gap or past the end, give a fixed string and
  // not null.
  EXPECT_STREQ(option_result_text(16), "unknown error");  // no code 16
  EXPECT_STREQ(option_result_text(99), "unknown error");
}

}  // namespace

namespace {

// Rewrites `url` through ipfs_rewrite with the given gateway option; returns
// the new URL text, or "error N".
std::string ipfs(const char *url, const char *gateway_option) {
  SectionOptions section{};
  section_init(&section);
  RunOptions run;
  run_options_init(&run);
  section.run = &run;
  // A null option makes the rewrite look elsewhere for a gateway: in the environment or in the
  // IPFS directory.
  section.ipfs_gateway = gateway_option ? strdup(gateway_option) : nullptr;
  UrlHandle *u = vorn_url_new();
  std::string result;
  if (vorn_url_set(u, VORNUPART_URL, url, VORNU_NON_SUPPORT_SCHEME) != VORNUE_OK) {
    // No test expects this text, so a URL that does not parse shows up as a mismatch.
    result = "unparsed";
  } else {
    // Must be heap memory, since ipfs_rewrite receives its address and puts the new URL there; the
    // test frees what it finds afterwards.
    char *text = strdup(url);
    char *scheme = nullptr;
    vorn_url_get(u, VORNUPART_SCHEME, &scheme, 0);
    int r = ipfs_rewrite(u, scheme, &text, &section);
    result = r == 0 ? std::string(text) : "error " + std::to_string(r);
    // The scheme came from the library and is released by the library's own function, unlike the
    // strdup copies.
    vorn_free(scheme);
    std::free(text);
  }
  vorn_url_free(u);
  std::free(section.ipfs_gateway);
  return result;
}

TEST(ToolIpfs, RewritesToTheGateway) {
  // Clears a value inherited from the surrounding environment before the cases begin.
  unsetenv("IPFS_GATEWAY");
  EXPECT_EQ(ipfs("ipfs://bafycid/p", "http://gw.example:8080"),
            "http://gw.example:8080/ipfs/bafycid/p");
  // The gateway's own path is kept in front, and the final slash of the ipns URL is dropped.
  EXPECT_EQ(ipfs("ipns://name.example/", "https://gw.example/base"),
            "https://gw.example/base/ipns/name.example");
  // A gateway that carries a query is refused, because the rewritten path could not simply be
  // added to it.
  EXPECT_EQ(ipfs("ipfs://bafycid/p", "http://gw.example/?q=1"), "error 3");
  setenv("IPFS_GATEWAY", "http://envgw:9000", 1);
  EXPECT_EQ(ipfs("ipfs://cid/a/b", nullptr), "http://envgw:9000/ipfs/cid/a/b");
  unsetenv("IPFS_GATEWAY");
}

TEST(ToolIpfs, GatewayFromTheIpfsDirectory) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/vorn-ipfs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/gateway";
  FILE *f = std::fopen(file.c_str(), "w");
  // Only the first line names the gateway; the second one shows that the rest of the file is not
  // used.
  std::fputs("http://filegw:7000\nignored\n", f);
  std::fclose(f);
  // IPFS_GATEWAY must be absent so that the search gets as far as the file in IPFS_PATH.
  unsetenv("IPFS_GATEWAY");
  setenv("IPFS_PATH", dir, 1);
  EXPECT_EQ(ipfs("ipfs://cid/", nullptr), "http://filegw:7000/ipfs/cid");
  std::remove(file.c_str());
  // IPFS_PATH still names the directory, but the gateway file is gone, so each source has now
  // failed.
  EXPECT_EQ(ipfs("ipfs://cid/", nullptr), "error 37");  // no gateway anywhere
  unsetenv("IPFS_PATH");
  // rmdir removes only an empty directory, so the gateway file has to be deleted before it.
  rmdir(dir);
}

}  // namespace
