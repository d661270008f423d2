// tool_variables_test.cpp: "--variable" definitions and the expansion of
// {{name}} references, with their messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool/cmdline.h"
#include "tool/variables.h"

namespace {

// A file whose bytes include NULs, for the '@' definitions.
const std::string kBinary("a\0b\0c", 5);

// One row is run as a whole: HOME is set or removed, the definitions are applied in order up to
// the first failure, and the text is expanded if none failed. So want is either the failing
// definition's result or that of the expansion. A null expanded means that the replaced flag stays
// false and no text is returned.
struct VariableCase {
  const char *name;
  std::vector<std::string> definitions;  // "--variable" arguments, in order
  const char *home;                      // HOME for the run; NULL unset
  const char *text;                      // what is expanded
  OptionResult want;
  const char *expanded;  // NULL: nothing replaced
  const char *message;   // a text the message stream must show, or ""
};

// Functions apply from left to right: "  a b \t" is trimmed to "a b" and then encoded as "a%20b".
// An undefined name counts as replaced by nothing, but a malformed reference is left as it stands
// with a message and OPTION_OK, and a good one after it is still expanded. An unknown function, or
// a NUL byte in a value used without a function, fails the whole expansion.
const VariableCase kCases[] = {
    {"PlainValue", {"name=value"}, nullptr, "x={{name}}", OPTION_OK, "x=value", ""},
    {"TrimThenUrl", {"name=  a b \t"}, nullptr, "{{name:trim:url}}", OPTION_OK, "a%20b", ""},
    {"JsonQuotesWithoutLowering", {"v=A\"b\\\n\x01"}, nullptr, "[{{v:json}}]", OPTION_OK,
     "[A\\\"b\\\\\\n\\u0001]", ""},
    {"Base64OfAFileWithNulBytes", {"f@BINARY"}, nullptr, "{{f:b64}}", OPTION_OK, "YQBiAGM=", ""},
    {"NulBytesNeedAFunction", {"f@BINARY"}, nullptr, "{{f}}", OPTION_EXPAND_ERROR, nullptr,
     "variable contains null byte"},
    {"ALaterDefinitionWins", {"a=1", "a=2"}, nullptr, "{{a}}", OPTION_OK, "2", ""},
    {"UndefinedIsEmpty", {}, nullptr, "<{{nothing}}>", OPTION_OK, "<>", ""},
    {"FunctionsOnAnEmptyValue", {"e="}, nullptr, "<{{e:trim:b64:url}}>", OPTION_OK, "<>", ""},
    {"EscapedBraces", {"name=v"}, nullptr, "\\{{name}} {{name}}", OPTION_OK, "{{name}} v", ""},
    {"OnlyAnEscape", {}, nullptr, "a\\{{b", OPTION_OK, "a{{b", ""},
    {"NoReference", {"name=v"}, nullptr, "plain {text}", OPTION_OK, nullptr, ""},
    {"MissingClose", {"name=v"}, nullptr, "x{{name", OPTION_OK, nullptr,
     "missing close '}}' in 'x{{name'"},
    {"BadNameCharacter", {"name=v"}, nullptr, "{{na-me}}{{name}}", OPTION_OK, "{{na-me}}v",
     "bad variable name: na-me"},
    {"EmptyName", {}, nullptr, "{{}}", OPTION_OK, nullptr, "bad variable name length '{{}}'"},
    {"UnknownFunction", {"name=v"}, nullptr, "{{name:trim:shout}}", OPTION_EXPAND_ERROR, nullptr,
     "unknown variable function in ':trim:shout'"},
    {"HomeSet", {"%HOME"}, "/home/x", "{{HOME}}", OPTION_OK, "/home/x", ""},
    {"HomeSetIgnoresTheDefault", {"%HOME=none"}, "/home/x", "{{HOME}}", OPTION_OK, "/home/x", ""},
    {"HomeUnsetTakesTheDefault", {"%HOME=none"}, nullptr, "{{HOME}}", OPTION_OK, "none", ""},
    {"HomeUnsetWithoutDefault", {"%HOME"}, nullptr, "", OPTION_EXPAND_ERROR, nullptr,
     "Variable 'HOME' import fail, not set"},
    {"HomeEmptyCountsAsUnset", {"%HOME"}, "", "", OPTION_EXPAND_ERROR, nullptr,
     "Variable 'HOME' import fail, not set"},
    {"BadSyntaxIsSkipped", {"name:value"}, nullptr, "<{{name}}>", OPTION_OK, "<>",
     "Bad --variable syntax, skipping: name:value"},
    {"EmptyDefinitionName", {"=x"}, nullptr, "", OPTION_OK, nullptr,
     "Bad variable name length (0), skipping"},
    {"MissingFile", {"f@/nonexistent/vorn-file"}, nullptr, "", OPTION_READ_ERROR, nullptr,
     "Failed to open /nonexistent/vorn-file"},
};

// Serves both the table and the plain TEST_F cases below. The latter have no row, so neither SetUp
// nor TearDown may call GetParam.
class VariableTest : public testing::TestWithParam<VariableCase> {
 protected:
  void SetUp() override {
    run_options_init(&run_);
    section_ = section_append(&run_);
    ASSERT_NE(section_, nullptr);
    const char *home = std::getenv("HOME");
    // Copied at once, because a later setenv may invalidate the pointer from getenv. The separate
    // flag keeps an unset HOME apart from an empty one, so that TearDown can restore either.
    saved_home_ = home ? std::string(home) : std::string();
    had_home_ = home != nullptr;
    char pattern[] = "/tmp/vorn-vars-XXXXXX";
    // mkstemp fills in the name in place and creates the file, which then gets kBinary's five
    // bytes, NULs included, by explicit length.
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kBinary.data(), kBinary.size()), static_cast<ssize_t>(kBinary.size()));
    close(fd);
    binary_ = pattern;
  }
  void TearDown() override {
    if (had_home_) {
      setenv("HOME", saved_home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    variables_free(&run_);
    section_free(run_.last);
    run_options_free_texts(&run_);
    unlink(binary_.c_str());
  }
  RunOptions run_;
  SectionOptions *section_ = nullptr;
  std::string saved_home_;
  bool had_home_ = false;
  std::string binary_;
};

INSTANTIATE_TEST_SUITE_P(Table, VariableTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(VariableTest, DefinesAndExpands) {
  const VariableCase &c = GetParam();
  // This has to come before the definitions: "%HOME" is read from the environment when the
  // variable is defined, not when it is expanded.
  if (c.home) {
    setenv("HOME", c.home, 1);
  } else {
    unsetenv("HOME");
  }
  testing::internal::CaptureStderr();
  OptionResult r = OPTION_OK;
  for (const std::string &d : c.definitions) {
    std::string arg = d;
    // The file's name is not known until SetUp has run, so the table holds the word BINARY and
    // "f@BINARY" becomes "f@" plus the real path here.
    if (size_t at = arg.find("BINARY"); at != std::string::npos) {
      arg.replace(at, 6, binary_);
    }
    r = variable_set(&run_, arg.c_str());
    // Stopping here keeps the failing result in r; a later successful definition would overwrite
    // it.
    if (r != OPTION_OK) {
      break;
    }
  }
  char *out = nullptr;
  bool replaced = false;
  if (r == OPTION_OK) {
    r = variable_expand(&run_, c.text, &out, &replaced);
  }
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, c.want);
  EXPECT_EQ(replaced, c.expanded != nullptr);
  if (c.expanded) {
    EXPECT_STREQ(out, c.expanded);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  std::free(out);
  EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  // An empty message is found in any text, so the check above proves nothing for such rows; they
  // must leave the stream entirely empty.
  if (!*c.message) {
    EXPECT_EQ(messages, "");
  }
}

TEST_F(VariableTest, NameLengthLimits) {
  std::string longest(128, 'n');
  std::string too_long(129, 'n');
  testing::internal::CaptureStderr();
  EXPECT_EQ(variable_set(&run_, (longest + "=v").c_str()), OPTION_OK);
  // A name one byte too long is skipped with a message and still returns OPTION_OK, so the lookup
  // further down is what shows that nothing was stored.
  EXPECT_EQ(variable_set(&run_, (too_long + "=v").c_str()), OPTION_OK);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(variable_find(&run_, longest.data(), longest.size()), nullptr);
  EXPECT_EQ(variable_find(&run_, too_long.data(), too_long.size()), nullptr);
  EXPECT_NE(messages.find("Bad variable name length (129), skipping"), std::string::npos);

  // A reference takes one byte fewer than a definition.
  std::string ref127 = "{{" + std::string(127, 'm') + "}}";
  // This name is defined, so its failure comes from the length of the reference. A merely
  // undefined name would be replaced by nothing and set the flag.
  std::string ref128 = "{{" + longest + "}}";
  ASSERT_EQ(variable_set(&run_, (std::string(127, 'm') + "=short").c_str()), OPTION_OK);
  char *out = nullptr;
  bool replaced = false;
  EXPECT_EQ(variable_expand(&run_, ref127.c_str(), &out, &replaced), OPTION_OK);
  EXPECT_TRUE(replaced);
  EXPECT_STREQ(out, "short");
  std::free(out);
  testing::internal::CaptureStderr();
  EXPECT_EQ(variable_expand(&run_, ref128.c_str(), &out, &replaced), OPTION_OK);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(replaced);
  // The message is wrapped to the terminal width; its start is enough.
  EXPECT_NE(messages.find("bad variable name length"), std::string::npos) << messages;
}

TEST_F(VariableTest, TheExpandedTextHasACap) {
  // Half the cap plus one: a single use fits, and two uses come to at least one byte over the cap,
  // whether the cap is even or odd.
  std::string big(kVariableExpandCap / 2 + 1, 'x');
  ASSERT_EQ(variable_set(&run_, ("big=" + big).c_str()), OPTION_OK);
  char *out = nullptr;
  bool replaced = false;
  EXPECT_EQ(variable_expand(&run_, "{{big}}", &out, &replaced), OPTION_OK);
  std::free(out);
  EXPECT_EQ(variable_expand(&run_, "{{big}}{{big}}", &out, &replaced), OPTION_NO_MEMORY);
  // out still held the freed address from the first call, so null here shows that a failing
  // expansion resets it.
  EXPECT_EQ(out, nullptr);
  // Every byte of the url function may become three.
  EXPECT_EQ(variable_expand(&run_, "{{big:url}}", &out, &replaced), OPTION_NO_MEMORY);
}

TEST_F(VariableTest, TheExpandPrefixOfAnOptionUsesThem) {
  ASSERT_EQ(variable_set(&run_, "host=example.org"), OPTION_OK);
  std::string arg = "http://{{host}}/x";
  bool used = false;
  // Goes through the option layer instead of calling variable_expand: the "--expand-" prefix has
  // the argument expanded first, and the option "url" then receives the finished text.
  ASSERT_EQ(option_apply("--expand-url", arg.data(), nullptr, &used, &run_, section_),
            OPTION_OK);
  ASSERT_NE(section_->url_list, nullptr);
  EXPECT_STREQ(section_->url_list->url, "http://example.org/x");
}

}  // namespace
