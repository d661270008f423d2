// statefile_test.cpp: the cap on reading the cookie, HSTS and alt-svc files,
// which all go through the same line reader: a device that never ends or a
// file grown past any real size is read up to the cap, with a warning.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "temp_files.h"
#include "util/llist.h"
#include "vorn/vorn.h"
#include "web/altsvc.h"
#include "web/cookie.h"
#include "web/hsts.h"
#include "web/statefile.h"
#include "web/webstate.h"

namespace {

// Loads `file` as one kind of state file and answers how many entries it
// gave.
using Loader = size_t (*)(TransferHandle *xfer, const char *file);

struct CapCase {
  const char *name;
  const char *kind;  // as the warning names it
  const char *line;  // one valid line of the file
  Loader load;
};

size_t load_cookies(TransferHandle *xfer, const char *file) {
  CookieJar *jar = cookie_jar_create_or_load(xfer, file, nullptr, false);
  size_t n = jar ? jar->count : 0;
  cookie_jar_destroy(jar);
  return n;
}

size_t load_hsts(TransferHandle *xfer, const char *file) {
  HstsStore *s = hsts_store_create();
  EXPECT_EQ(hsts_store_load_file(xfer, s, file), VORNE_OK);
  size_t n = list_count(&s->entries);
  hsts_store_destroy(&s);
  return n;
}

size_t load_altsvc(TransferHandle *xfer, const char *file) {
  AltSvcStore *s = altsvc_store_create();
  EXPECT_EQ(altsvc_store_load_file(xfer, s, file), VORNE_OK);
  size_t n = list_count(&s->entries);
  altsvc_store_destroy(&s);
  return n;
}

const CapCase kCapCases[] = {
    {"Cookies", "cookie", "a.example\tFALSE\t/\tFALSE\t4102444800\tname\tvalue\n", load_cookies},
    {"Hsts", "HSTS", "a.example \"unlimited\"\n", load_hsts},
    {"AltSvc", "alt-svc", "h1 a.example 443 h1 b.example 8443 \"20991231 00:00:00\" 0 0\n",
     load_altsvc},
};

class StateFileCapTest : public testing::TestWithParam<CapCase> {
 protected:
  void SetUp() override {
    messages_ = std::tmpfile();
    ASSERT_NE(messages_, nullptr);
    xfer_ = vorn_easy_init();
    ASSERT_NE(xfer_, nullptr);
    // Warnings reach the error stream while the meter is on.
    vorn_easy_setopt(xfer_, VORNOPT_NOPROGRESSMETER, 0L);
    vorn_easy_setopt(xfer_, VORNOPT_STDERR, messages_);
    path_ = temp_files::path(std::string("cap-") + GetParam().name);
  }
  void TearDown() override {
    vorn_easy_cleanup(xfer_);
    std::fclose(messages_);
    std::remove(path_.c_str());
  }
  // What the loads so far warned.
  std::string messages() {
    std::fflush(messages_);
    std::rewind(messages_);
    std::string text;
    for (int c; (c = std::fgetc(messages_)) != EOF;) {
      text.push_back(static_cast<char>(c));
    }
    return text;
  }
  FILE *messages_ = nullptr;
  TransferHandle *xfer_ = nullptr;
  std::string path_;
};
INSTANTIATE_TEST_SUITE_P(Kinds, StateFileCapTest, testing::ValuesIn(kCapCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(StateFileCapTest, AFileGrownPastTheCapKeepsWhatCameBefore) {
  const CapCase &c = GetParam();
  {
    std::ofstream(path_, std::ios::binary) << c.line;
  }
  // The rest of it is a hole of NUL bytes that never makes a line.
  ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(kStateFileMax) + 1), 0);
  EXPECT_EQ(c.load(xfer_, path_.c_str()), 1u);
  std::string want = std::string("Warning: Stopped reading the ") + c.kind + " file " + path_ +
                     " after 64 MiB\n";
  EXPECT_EQ(messages(), want);
}

TEST_P(StateFileCapTest, ADeviceThatNeverEndsStopsAtTheCap) {
  const CapCase &c = GetParam();
  EXPECT_EQ(c.load(xfer_, "/dev/zero"), 0u);
  EXPECT_EQ(messages(),
            std::string("Warning: Stopped reading the ") + c.kind + " file /dev/zero after 64 MiB\n");
  // A caller that keeps the library quiet hears nothing; the reading is
  // capped all the same.
  vorn_easy_setopt(xfer_, VORNOPT_NOPROGRESSMETER, 1L);
  EXPECT_EQ(c.load(xfer_, "/dev/full"), 0u);
  EXPECT_EQ(messages(),
            std::string("Warning: Stopped reading the ") + c.kind + " file /dev/zero after 64 MiB\n");
}

}  // namespace
