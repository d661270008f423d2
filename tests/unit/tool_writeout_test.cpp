// tool_writeout_test.cpp: the "--write-out" interpreter over a transfer
// handle that has not run: its escapes, forms, special names, the JSON
// object and the files of %output{}. The values after real transfers are
// checked end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/jobs.h"
#include "tool/settings.h"
#include "tool/writeout.h"
#include "vorn/vorn.h"

namespace {

std::string slurp(FILE *f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    text += static_cast<char>(c);
  }
  return text;
}

std::string file_text(const std::string &name) {
  FILE *f = std::fopen(name.c_str(), "rb");
  if (!f) {
    return "(missing)";
  }
  std::string text = slurp(f);
  std::fclose(f);
  return text;
}

class WriteOut : public testing::Test {
 protected:
  void SetUp() override {
    run_options_init(&run_);
    section_ = section_append(&run_);
    ASSERT_NE(section_, nullptr);
    job_ = TransferJob{};
    job_.section = section_;
    job_.handle = vorn_easy_init();
    ASSERT_NE(job_.handle, nullptr);
    job_.error_buffer = error_;
    set_url("https://user:secret@example.com/p");
    char tmpl[] = "/tmp/vorn-wo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    writeout_files_close(&run_);
    vorn_easy_cleanup(job_.handle);
    std::free(job_.url);
    section_free(run_.last);
    run_options_free_texts(&run_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void set_url(const char *url) {
    std::free(job_.url);
    job_.url = strdup(url);
  }
  // Runs the format; answers what went to standard output, and the message
  // stream's text in *messages.
  std::string run(const std::string &format, int result = 0, std::string *messages = nullptr,
                  bool files = false) {
    FILE *out = std::tmpfile();
    FILE *msg = std::tmpfile();
    writeout_run(format.c_str(), &run_, &job_, result, WriteOutStreams{out, msg, files});
    std::string text = slurp(out);
    if (messages) {
      *messages = slurp(msg);
    }
    std::fclose(out);
    std::fclose(msg);
    return text;
  }
  std::string path(const char *name) { return dir_ + "/" + name; }

  RunOptions run_;
  SectionOptions *section_ = nullptr;
  TransferJob job_;
  char error_[kJobErrorBufferSize] = "";
  std::string dir_;
};

struct FormatCase {
  const char *name;
  const char *format;
  int result;
  const char *url;  // NULL: the fixture's
  const char *out;
  const char *messages;
};

const FormatCase kFormatCases[] = {
    {"CodeBeforeAnyResponse", "%{http_code}\n", 0, nullptr, "000\n", ""},
    {"NamesIgnoreCase", "%{HTTP_Code}", 0, nullptr, "000", ""},
    {"UnknownName", "a%{http_codes}b", 0, nullptr, "ab",
     "vorn: unknown --write-out variable: 'http_codes'\n"},
    {"PercentPercent", "100%%", 0, nullptr, "100%", ""},
    {"PercentAtTheEnd", "a%", 0, nullptr, "a%", ""},
    {"PercentAndAnotherByte", "%z%", 0, nullptr, "%z%", ""},
    {"BackslashEscapes", "\\t\\r\\n\\x\\", 0, nullptr, "\t\r\n\\x\\", ""},
    {"OpenVariableWithoutClose", "%{url", 0, nullptr, "%{url", ""},
    {"OpenHeaderWithoutClose", "%header{x", 0, nullptr, "%header{x", ""},
    {"OpenOutputWithoutClose", "%output{x", 0, nullptr, "%output{x", ""},
    {"OnErrorStopsASuccess", "a%{onerror}b", 0, nullptr, "a", ""},
    {"OnErrorGoesOnAfterAFailure", "a%{onerror}b%{exitcode}", 7, nullptr, "ab7", ""},
    {"NoErrorTextForASuccess", "[%{errormsg}]", 0, nullptr, "[]", ""},
    {"DefaultPortOfTheScheme", "%{url.port}", 0, "https://h/x", "443", ""},
    {"WrittenPort", "%{url.port}", 0, "http://h:81/x", "81", ""},
    {"NoQuery", "[%{url.query}]", 0, "http://h/x", "[]", ""},
    {"UrlParts", "%{url.scheme} %{url.host} %{url.path} %{url.query} %{url.fragment}", 0,
     "http://h/a/b?q=1#f", "http h /a/b q=1 f", ""},
    {"AskedForThePasswordIsShown", "%{url.user}:%{url.password}", 0, nullptr, "user:secret", ""},
    {"NoUrlPartsOfAnUnparsableUrl", "[%{url.host}]", 0, "http://[bad/", "[]", ""},
    {"StderrAndBack", "a%{stderr}b%{stdout}c", 0, nullptr, "ac", "b"},
    {"TimeWithSixDecimals", "%{time_total}", 0, nullptr, "0.000000", ""},
    {"NoChain", "[%{certs}]%{num_certs}", 0, nullptr, "[]0", ""},
    {"HeaderOfAHandleThatDidNotRun", "[%header{Content-Type}]", 0, nullptr, "[]", ""},
    {"OutputFilesNotAllowedHere", "%output{x}y", 0, nullptr, "y", ""},
};

class WriteOutFormat : public WriteOut, public testing::WithParamInterface<FormatCase> {};
INSTANTIATE_TEST_SUITE_P(Table, WriteOutFormat, testing::ValuesIn(kFormatCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(WriteOutFormat, Prints) {
  const FormatCase &c = GetParam();
  if (c.url) {
    set_url(c.url);
  }
  std::string messages;
  EXPECT_EQ(run(c.format, c.result, &messages), c.out);
  EXPECT_EQ(messages, c.messages);
}

TEST_F(WriteOut, ErrorTextOfAFailure) {
  std::strcpy(error_, "Failed to connect to h port 1");
  EXPECT_EQ(run("%{onerror}%{errormsg}\n", 7), "Failed to connect to h port 1\n");
  error_[0] = '\0';  // without the transfer's own text, the result's
  EXPECT_EQ(run("%{errormsg}", 7), vorn_easy_strerror(VORNE_COULDNT_CONNECT));
}

TEST_F(WriteOut, JsonHoldsEveryNameOnceAndNoPassword) {
  std::string json = run("%{json}");
  EXPECT_EQ(json.rfind("{\"certs\":\"\",\"content_type\":null,", 0), 0u) << json;
  std::string version = std::string("\"vorn_version\":\"") + vorn_version() + "\"}";
  EXPECT_EQ(json.substr(json.size() - version.size()), version);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  for (const char *member : {"\"http_code\":0,", "\"errormsg\":null,", "\"url.password\":null,",
                             "\"urle.password\":null,", "\"url\":\"https://user@example.com/p\",",
                             "\"url.user\":\"user\","}) {
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json;
  }
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
  // The five special names are no members: 62 of them, then the version.
  size_t members = 0;
  for (size_t at = json.find("\":"); at != std::string::npos; at = json.find("\":", at + 1)) {
    ++members;
  }
  EXPECT_EQ(members, 63u);
  EXPECT_EQ(json.find("\"json\""), std::string::npos);
  EXPECT_EQ(json.find("\"onerror\""), std::string::npos);
}

TEST_F(WriteOut, AStringTooLongToQuoteIsNullAndTheObjectStaysWhole) {
  std::string name(150000, 'f');
  job_.body.name = name.data();
  std::string json = run("%{json}");
  // Written as it is outside the JSON object.
  bool plain_whole = run("%{filename_effective}") == name;
  job_.body.name = nullptr;
  EXPECT_NE(json.find("\"filename_effective\":null,\"ftp_entry_path\":"), std::string::npos);
  EXPECT_EQ(json.find("fff"), std::string::npos);
  EXPECT_TRUE(plain_whole);
}

TEST_F(WriteOut, HeaderJsonWithoutHeaders) { EXPECT_EQ(run("%{header_json}"), "{\n}"); }

TEST_F(WriteOut, OutputFilesAreOpenedOncePerRun) {
  std::string a = path("a.txt");
  std::string b = path("b.txt");
  FILE *f = std::fopen(b.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("old\n", f);
  std::fclose(f);
  std::string fmt = "%output{" + a + "}%{urlnum}\n%output{>>" + b + "}%{exitcode}\n%{stdout}end";
  EXPECT_EQ(run(fmt, 0, nullptr, true), "end");
  job_.url_number = 1;
  EXPECT_EQ(run(fmt, 6, nullptr, true), "end");
  EXPECT_TRUE(writeout_files_close(&run_));
  // The second write-out went on in the files the first one opened.
  EXPECT_EQ(file_text(a), "0\n1\n");
  EXPECT_EQ(file_text(b), "old\n0\n6\n");
}

TEST_F(WriteOut, AnOutputFileThatCannotBeOpenedLeavesTheOutputWhereItWas) {
  std::string messages;
  std::string bad = path("no/such/dir/x");
  EXPECT_EQ(run("%output{" + bad + "}text", 0, &messages, true), "text");
  EXPECT_EQ(run("%output{" + bad + "}again", 0, &messages, true), "again");
  std::string too_long(600, 'n');
  EXPECT_EQ(run("%output{" + too_long + "}long", 0, nullptr, true), "long");
  EXPECT_EQ(access(too_long.c_str(), F_OK), -1);
}

struct QuoteCase {
  const char *name;
  std::string in;
  bool lowercase;
  const char *out;
};

const QuoteCase kQuoteCases[] = {
    {"Plain", "abc", false, "abc"},
    {"QuoteAndBackslash", "a\"b\\c", false, "a\\\"b\\\\c"},
    {"NamedControls", "\b\f\n\r\t", false, "\\b\\f\\n\\r\\t"},
    {"OtherControls", std::string("\x01\x1f\0", 3), false, "\\u0001\\u001f\\u0000"},
    {"HighBytesAsTheyAre", "\xc3\xa9\x7f", false, "\xc3\xa9\x7f"},
    {"LowercasedName", "Set-Cookie", true, "set-cookie"},
    {"KeepsCaseOtherwise", "Set-Cookie", false, "Set-Cookie"},
};

class JsonQuote : public testing::TestWithParam<QuoteCase> {};
INSTANTIATE_TEST_SUITE_P(Table, JsonQuote, testing::ValuesIn(kQuoteCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(JsonQuote, Quotes) {
  const QuoteCase &c = GetParam();
  ToolBuffer buf;
  toolbuf_init(&buf, 1000);
  ASSERT_TRUE(toolbuf_append(&buf, "", 0));
  ASSERT_TRUE(json_quote_append(&buf, c.in.data(), c.in.size(), c.lowercase));
  EXPECT_EQ(std::string(buf.data, buf.len), c.out);
  toolbuf_reset(&buf);
}

TEST(JsonQuoteCap, FailsEmptyWhenTheCapIsReached) {
  ToolBuffer buf;
  toolbuf_init(&buf, 8);
  EXPECT_FALSE(json_quote_append(&buf, "\"\"\"\"", 4, false));
  EXPECT_EQ(buf.data, nullptr);
}

}  // namespace
