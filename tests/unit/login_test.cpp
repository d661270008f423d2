// login_test.cpp: splitting login texts into user, password and options.
#include <gtest/gtest.h>

#include <cstring>

#include "alloc_fail.h"
#include "case_name.h"
#include "url/login.h"
#include "util/memory.h"

namespace {

struct LoginCase {
  const char *text;
  bool want_password;
  bool want_options;
  const char *user;
  const char *password;  // nullptr: none produced
  const char *options;   // nullptr: none produced
};

const LoginCase kLoginCases[] = {
    {"user", true, true, "user", nullptr, nullptr},
    {"", true, true, "", nullptr, nullptr},                  // the user is always produced
    {"user:pass", true, true, "user", "pass", nullptr},
    {"user:", true, true, "user", "", nullptr},              // an empty password is a password
    {":pass", true, true, "", "pass", nullptr},
    {"user;opt", true, true, "user", nullptr, "opt"},
    {"user;", true, true, "user", nullptr, nullptr},         // empty options are none
    {"user;opt:pass", true, true, "user", "pass", "opt"},    // both orders give the same parts
    {"user:pass;opt", true, true, "user", "pass", "opt"},
    {"u:p:q", true, true, "u", "p:q", nullptr},              // only the first ':' separates
    {"u;o:p;x", true, true, "u", "p;x", "o"},                // the later part runs to the end
    {"u:p;o:x", true, true, "u", "p", "o:x"},
    {"user:pass;opt", true, false, "user", "pass;opt", nullptr},  // ';' is text without options
    {"user;opt:pass", false, true, "user", nullptr, "opt:pass"},  // ':' is text without password
    {"user;opt:pass", false, false, "user;opt:pass", nullptr, nullptr},
};

class LoginTest : public testing::TestWithParam<LoginCase> {};
INSTANTIATE_TEST_SUITE_P(Table, LoginTest, testing::ValuesIn(kLoginCases),
                         case_name::Field<&LoginCase::text>{});

TEST_P(LoginTest, Splits) {
  const LoginCase &c = GetParam();
  char *user = nullptr;
  char *password = nullptr;
  char *options = nullptr;
  ASSERT_EQ(login_parse(c.text, std::strlen(c.text), &user, c.want_password ? &password : nullptr,
                        c.want_options ? &options : nullptr),
            VORNE_OK);
  EXPECT_STREQ(user, c.user);
  EXPECT_STREQ(password, c.password);
  EXPECT_STREQ(options, c.options);
  mem_free(user);
  mem_free(password);
  mem_free(options);
}

TEST(Login, ReplacesOnlyWhatItProduces) {
  char *user = mem_strdup("old-user");
  char *password = mem_strdup("old-pass");
  char *options = mem_strdup("old-opts");
  // The length, not a NUL, ends the text.
  ASSERT_EQ(login_parse("bob;x:secret", 3, &user, &password, &options), VORNE_OK);
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(password, "old-pass");
  EXPECT_STREQ(options, "old-opts");
  mem_free(user);
  mem_free(password);
  mem_free(options);
}

TEST(Login, OutOfMemoryLeavesOutputsAlone) {
  char *user = nullptr;
  char *password = nullptr;
  char *options = nullptr;
  alloc_test::sweep([&] {
    int rc = login_parse("u;o:p", 5, &user, &password, &options);
    if (rc != VORNE_OK) {
      EXPECT_EQ(user, nullptr);
      EXPECT_EQ(password, nullptr);
      EXPECT_EQ(options, nullptr);
    }
    mem_free_clear(user);
    mem_free_clear(password);
    mem_free_clear(options);
    return rc;
  });
}

}  // namespace
