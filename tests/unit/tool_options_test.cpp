// tool_options_test.cpp: the long-option table and how option words are
// found in it. The per-row checks are generated from the table itself.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tool/cmdline.h"
#include "tool_fixture.h"
#include "tool/help.h"
#include "tool/option_table.h"

namespace {

// Checks the option table, the lookup that turns a typed word into a row, and the help rows made
// from the same table. The table-wide tests loop over kOptionTable and derive the expected answer
// from each row, so a new row is covered without new test code. The fixed counts beside them catch
// a row that was added, lost or changed in kind. apply() sends one word through option_apply, and
// its effects on run_ carry over to later calls in the same test, so the loops judge result codes
// rather than settings.
class ToolOptions : public tool_fixture::SectionTest {
 protected:
  // Copies the argument into a writable string because option_apply takes a non-const pointer. A
  // null next means that no word follows, which differs from an empty argument. The original
  // argument is passed as null, so there is nothing to blank out.
  OptionResult apply(const std::string &word, const char *next = nullptr) {
    std::string copy = next ? next : "";
    bool used = false;
    return option_apply(word.c_str(), next ? copy.data() : nullptr, nullptr, &used, &run_,
                        run_.last);
  }
};

// Changes only ASCII letters, so the result does not depend on the locale.
std::string upper(std::string s) {
  for (char &c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

TEST(ToolOptionTable, CountsOfRowsKindsAndShortForms) {
  size_t kinds[4] = {};
  size_t shorts = 0;
  std::set<std::string> names;
  for (const OptionSpec &row : kOptionTable) {
    // The kind is used as an index, so its values must stay within 0 to 3 or the array must grow.
    ++kinds[row.kind];
    // A code of a single character is a short form; the other rows carry a longer code that cannot
    // be typed after one dash.
    shorts += row.letter[1] == '\0';
    // insert() reports false for a name already present, which exposes duplicate rows.
    EXPECT_TRUE(names.insert(row.long_name).second) << row.long_name;
  }
  // The four kinds add up to the total: 17 + 111 + 114 + 23 = 265. A row that changes kind
  // therefore shifts two of the numbers while the total stays.
  EXPECT_EQ(kNumOptions, 265u);
  EXPECT_EQ(kinds[ARG_NONE], 17u);
  EXPECT_EQ(kinds[ARG_BOOL], 111u);
  EXPECT_EQ(kinds[ARG_STRING], 114u);
  EXPECT_EQ(kinds[ARG_FILENAME], 23u);
  EXPECT_EQ(shorts, 59u);
}

// For every row: its name (in any case) finds it; its short form, if any,
// maps to it; and its kind shows in how "--name", "--no-name" and
// "--expand-name" behave without an argument.
TEST_F(ToolOptions, EveryRowIsFoundAndBehavesAsItsKind) {
  for (const OptionSpec &row : kOptionTable) {
    const std::string name = row.long_name;
    const OptionSpec *found = nullptr;
    ASSERT_EQ(option_find_long(name, false, &found), OPTION_OK) << name;
    // Compares addresses, so the lookup must return this very row and not another one with similar
    // text.
    EXPECT_EQ(found, &row) << name;
    ASSERT_EQ(option_find_long(upper(name), false, &found), OPTION_OK) << name;
    EXPECT_EQ(found, &row) << name;
    if (row.letter[1] == '\0') {
      EXPECT_EQ(option_find_short(row.letter[0]), &row) << name;
    }
    switch (row.kind) {
      // Without an argument both the plain and the "expand-" form must ask for one. "no-" is
      // refused before that matters, because these rows are not switches.
      case ARG_STRING:
      case ARG_FILENAME:
        EXPECT_EQ(apply("--" + name), OPTION_REQUIRES_PARAMETER) << name;
        EXPECT_EQ(apply("--expand-" + name), OPTION_REQUIRES_PARAMETER) << name;
        EXPECT_EQ(apply("--no-" + name), OPTION_NO_PREFIX_NOT_BOOL) << name;
        if (row.letter[1] == '\0') {
          EXPECT_EQ(apply(std::string("-") + row.letter), OPTION_REQUIRES_PARAMETER) << name;
        }
        break;
      case ARG_NONE:
        EXPECT_EQ(apply("--no-" + name), OPTION_NO_PREFIX_NOT_BOOL) << name;
        EXPECT_EQ(apply("--expand-" + name), OPTION_EXPAND_ERROR) << name;
        break;
      case ARG_BOOL:
        // Only the prefix error is ruled out, because the option itself may still fail for other
        // reasons, such as a feature the library lacks.
        EXPECT_NE(apply("--no-" + name), OPTION_NO_PREFIX_NOT_BOOL) << name;
        EXPECT_EQ(apply("--expand-" + name), OPTION_EXPAND_ERROR) << name;
        break;
    }
  }
}

// Every prefix of every name: taken when it is a whole name or matches only
// one row, ambiguous when it begins several names and equals none.
TEST(ToolOptionTable, EveryPrefixIsResolvedOrAmbiguous) {
  std::vector<std::string> names;
  for (const OptionSpec &row : kOptionTable) {
    names.push_back(row.long_name);
  }
  for (const std::string &name : names) {
    for (size_t len = 1; len <= name.size(); ++len) {
      std::string prefix = name.substr(0, len);
      const OptionSpec *exact = nullptr;
      size_t matching = 0;
      for (const OptionSpec &row : kOptionTable) {
        // Comparing len characters counts the rows that begin with the prefix, including a row
        // that equals it.
        if (std::strncmp(row.long_name, prefix.c_str(), len) == 0) {
          ++matching;
          if (!exact && row.long_name == prefix) {
            exact = &row;
          }
        }
      }
      const OptionSpec *found = nullptr;
      OptionResult r = option_find_long(prefix, false, &found);
      // A whole name wins even when longer names begin with it, as "proxy" does, so this is tested
      // before the number of matches.
      if (exact) {
        ASSERT_EQ(r, OPTION_OK) << prefix;
        EXPECT_EQ(found, exact) << prefix;
      } else if (matching == 1) {
        ASSERT_EQ(r, OPTION_OK) << prefix;
        // The single matching row must be the one the prefix was cut from, so its text is compared
        // with name.
        EXPECT_EQ(found->long_name, name) << prefix;
      } else {
        EXPECT_EQ(r, OPTION_AMBIGUOUS) << prefix;
      }
      // After "no-" or "expand-" only a whole name is taken.
      if (!exact) {
        // With the flag set a partial name is unknown, even where it would otherwise be unique or
        // ambiguous.
        EXPECT_EQ(option_find_long(prefix, true, &found), OPTION_UNKNOWN) << prefix;
      }
    }
  }
}

struct WordCase {
  const char *word;
  // NULL when nothing follows the word, which is how the rows expecting OPTION_REQUIRES_PARAMETER
  // are set up.
  const char *next;
  OptionResult want;
};

// In a cluster such as "-sSo" the switch letters are handled one by one until a letter needs an
// argument. That letter then takes the next word, or fails when there is none, as "-sSQ" does.
const WordCase kWordCases[] = {
    {"--verb", nullptr, OPTION_OK},          // unique prefix of verbose
    {"--pro", nullptr, OPTION_AMBIGUOUS},
    {"--proxy", "h", OPTION_OK},             // exact, though many names begin with it
    {"--VERBOSE", nullptr, OPTION_OK},
    {"--no-verbose", nullptr, OPTION_OK},
    {"--no-verb", nullptr, OPTION_UNKNOWN},  // a prefix needs the whole name
    {"--No-verbose", nullptr, OPTION_UNKNOWN},  // "no-" only in lower case
    {"--no-proxy", nullptr, OPTION_NO_PREFIX_NOT_BOOL},
    {"--expand-verbose", nullptr, OPTION_EXPAND_ERROR},
    {"--expand-url", "http://x/", OPTION_OK},
    {"--output=x", nullptr, OPTION_UNKNOWN},
    {"-", nullptr, OPTION_UNKNOWN},
    {"-o", nullptr, OPTION_REQUIRES_PARAMETER},
    {"-sS", nullptr, OPTION_OK},
    {"-sSo", "file", OPTION_OK},
    {"-sSQ", nullptr, OPTION_REQUIRES_PARAMETER},
    {"-%", nullptr, OPTION_UNKNOWN},
    {"-*", "x", OPTION_OK},                  // first half of a code: does nothing
    {"-$", nullptr, OPTION_OK},
    {"--libvorn", "x", OPTION_UNKNOWN},      // disabled at build time
    {"--", nullptr, OPTION_AMBIGUOUS},       // an empty name begins every name
};

TEST_F(ToolOptions, WordCases) {
  for (const WordCase &c : kWordCases) {
    EXPECT_EQ(apply(c.word, c.next), c.want) << c.word;
  }
}

TEST_F(ToolOptions, ShortClusterTakesTheRestAsArgument) {
  // Once 'o' is reached, the remaining letters are its argument, so no following word is needed
  // and "file" is not read as four more options.
  ASSERT_EQ(apply("-sSofile"), OPTION_OK);
  EXPECT_TRUE(run_.silent);
  EXPECT_TRUE(run_.show_error);
  ASSERT_NE(section_->url_list, nullptr);
  EXPECT_STREQ(section_->url_list->outfile, "file");
}

TEST_F(ToolOptions, CredentialArgumentIsBlankedOnlyWhenItWasTheNextArgument) {
  // raw plays the part of the real argv word and copy is the text the option reads. They are
  // separate buffers so that wiping one cannot damage the value being stored.
  char raw[] = "alice:secret";
  std::string copy = raw;
  bool used = false;
  ASSERT_EQ(option_apply("-u", copy.data(), raw, &used, &run_, section_), OPTION_OK);
  EXPECT_TRUE(used);
  EXPECT_STREQ(section_->userpwd, "alice:secret");
  // Each of the 12 characters becomes a blank, and the length stays the same.
  EXPECT_STREQ(raw, "            ");
  // Here the credential is attached to the option word itself, so there is no next argument to
  // blank and null is passed for it.
  ASSERT_EQ(option_apply("-ubob:pw", nullptr, nullptr, &used, &run_, section_), OPTION_OK);
  EXPECT_STREQ(section_->userpwd, "bob:pw");
}

// Options with a handler of their own are blanked alike, and so is a
// credential option refused for a missing feature.
TEST_F(ToolOptions, CredentialsOfEveryKindAreBlanked) {
  const struct {
    const char *word;
    bool blanked;
  } kCases[] = {
      {"--cert", true}, {"--oauth2-bearer", true}, {"--proxy-pass", true},
      {"--tlspassword", true}, {"--cacert", false},
  };
  for (const auto &c : kCases) {
    char raw[] = "secret";
    std::string copy = raw;
    bool used = false;
    // The result is not checked, because some of these options are refused in builds without the
    // feature. The argument must be counted as used and blanked all the same.
    option_apply(c.word, copy.data(), raw, &used, &run_, section_);
    EXPECT_TRUE(used) << c.word;
    EXPECT_STREQ(raw, c.blanked ? "      " : "secret") << c.word;
  }
}

// The rows that only report something each have their message.
TEST_F(ToolOptions, EveryReportingRowSaysSomething) {
  size_t rows = 0;
  for (const OptionSpec &row : kOptionTable) {
    // Picks the rows by their handler, so no list of names has to be kept here.
    if (row.store.handler != opt_report) {
      continue;
    }
    ++rows;
    // Each capture must be closed by GetCapturedStderr before the next one starts, so both calls
    // stay inside the loop.
    testing::internal::CaptureStderr();
    apply(std::string("--") + row.long_name, "x");
    EXPECT_NE(testing::internal::GetCapturedStderr(), "") << row.long_name;
  }
  // Guards against an empty pass: if no row used this handler, the loop would check nothing and
  // still succeed.
  EXPECT_EQ(rows, 6u);
}

TEST(ToolHelpRows, MadeFromTheTable) {
  size_t count = 0;
  const HelpRow *rows = help_rows(&count);
  // Seven fewer than the 265 options, so the help does not have a row for every option.
  ASSERT_EQ(count, 258u);
  std::vector<std::string> important;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      // Strictly less, which proves both the order and that no sort name occurs twice.
      EXPECT_LT(std::string(rows[i - 1].sort_name), std::string(rows[i].sort_name));
    }
    if (rows[i].categories & HELP_CAT_IMPORTANT) {
      important.push_back(rows[i].synopsis);
    }
  }
  // Listed in order of the long name, not of the short letter, which is why -T comes before -u and
  // -A after it.
  const std::vector<std::string> want = {
      "-d, --data <data>",        "-f, --fail",         "-h, --help <category>",
      "-i, --include",            "-o, --output <file>", "-O, --remote-name",
      "-s, --silent",             "-T, --upload-file <file>", "-u, --user <user:password>",
      "-A, --user-agent <name>",  "-v, --verbose",      "-V, --version",
  };
  EXPECT_EQ(important, want);
}

TEST(ToolHelpRows, CategorySizes) {
  const struct {
    uint32_t bit;
    size_t want;
  } kSizes[] = {
      {HELP_CAT_AUTH, 34},   {HELP_CAT_CONNECTION, 28}, {HELP_CAT_VORN, 35},
      {HELP_CAT_DNS, 10},    {HELP_CAT_FILE, 3},        {HELP_CAT_FTP, 23},
      {HELP_CAT_HTTP, 58},   {HELP_CAT_IMAP, 2},        {HELP_CAT_MISC, 5},
      {HELP_CAT_OUTPUT, 6},  {HELP_CAT_POP3, 2},        {HELP_CAT_POST, 10},
      {HELP_CAT_PROXY, 45},  {HELP_CAT_SCP, 6},         {HELP_CAT_SFTP, 10},
      {HELP_CAT_SMTP, 7},    {HELP_CAT_SSH, 3},         {HELP_CAT_TELNET, 1},
      {HELP_CAT_TFTP, 2},    {HELP_CAT_TLS, 64},        {HELP_CAT_UPLOAD, 13},
      {HELP_CAT_VERBOSE, 13},
  };
  size_t count = 0;
  const HelpRow *rows = help_rows(&count);
  for (const auto &k : kSizes) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
      n += (rows[i].categories & k.bit) != 0;
    }
    EXPECT_EQ(n, k.want) << std::hex << k.bit;
  }
}

}  // namespace
