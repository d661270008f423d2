// netrc_test.cpp: reading credentials from netrc texts and files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/memory.h"
#include "url/netrc.h"

namespace {

// Checks how a login and password for a host are found in netrc text, first in memory and then
// through files. Both strings go in and come out through pointers to heap strings that the test
// frees. A table drives one parameterised test that seeds the strings from a row, parses, and
// compares the result code and both strings; separate tests take over-long lines and NUL bytes.
// The file tests share a fixture with a scratch directory that puts HOME back afterwards, since a
// lookup without a file name goes by HOME. The last test runs the parser under allocation
// failures.
struct NetrcCase {
  const char *text;
  const char *host;
  const char *login;     // given by the caller (nullptr: none)
  const char *password;  // given by the caller
  int rc;
  // Not looked at in rows that expect NETRC_ERROR: there the test wants the caller's own strings
  // back, so both wanted values stay nullptr.
  const char *want_login;  // after the call
  const char *want_password;
};

// When a given login matches no entry, the answer depends on the host: login "c" on a listed
// machine gives NETRC_FOUND with both strings as given, while login "u" on a machine that is
// absent gives NETRC_NOT_FOUND.
const NetrcCase kNetrcCases[] = {
    {"machine h login u password p\n", "h", nullptr, nullptr, NETRC_FOUND, "u", "p"},
    {"machine h login u password p\n", "x", nullptr, nullptr, NETRC_NOT_FOUND, nullptr, nullptr},
    {"", "h", nullptr, nullptr, NETRC_NOT_FOUND, nullptr, nullptr},
    {"MACHINE H LOGIN u PASSWORD p", "h", nullptr, nullptr, NETRC_FOUND, "u", "p"},
    {"machine h\r\nlogin u\r\npassword p\r\n", "h", nullptr, nullptr, NETRC_FOUND, "u", "p"},
    {"machine h\tlogin\n\nu password\np", "h", nullptr, nullptr, NETRC_FOUND, "u", "p"},
    // A machine entry and the default entry.
    {"machine h login u password p\ndefault login d password dp\n", "h", nullptr, nullptr,
     NETRC_FOUND, "u", "p"},
    {"machine h login u password p\ndefault login d password dp\n", "x", nullptr, nullptr,
     NETRC_FOUND, "d", "dp"},
    {"machine h login u\ndefault login d password dp\n", "h", nullptr, nullptr, NETRC_FOUND, "u",
     nullptr},  // the default entry is for hosts without their own
    {"machine a login x password y machine h login u password p", "h", nullptr, nullptr,
     NETRC_FOUND, "u", "p"},
    // Quoting and comments.
    {"machine h login u password \"a b\\\"c\\\\d\\n\\t\\r\\x\"", "h", nullptr, nullptr,
     NETRC_FOUND, "u", "a b\"c\\d\n\t\rx"},
    {"machine h login \"\" password p", "h", nullptr, nullptr, NETRC_FOUND, "", "p"},
    {"machine h login u password \"abc\nmore\"", "h", nullptr, nullptr, NETRC_ERROR, nullptr,
     nullptr},  // a quote must close on its line
    {"machine h login u password \"abc\\", "h", nullptr, nullptr, NETRC_ERROR, nullptr, nullptr},
    {"# machine h login bad password bad\nmachine h login u # a comment\npassword p", "h",
     nullptr, nullptr, NETRC_FOUND, "u", "p"},
    {"machine h login u password p#x", "h", nullptr, nullptr, NETRC_FOUND, "u", "p#x"},
    // Macros are skipped up to the next empty line, wherever they stand.
    {"macdef init\nmachine h login evil password evil\n\nmachine h login u password p", "h",
     nullptr, nullptr, NETRC_FOUND, "u", "p"},
    {"machine h login u macdef m\npassword evil\n\npassword p", "h", nullptr, nullptr,
     NETRC_FOUND, "u", "p"},
    // A login given by the caller selects the entry.
    {"machine h login a password pa\nmachine h login b password pb", "h", "b", nullptr,
     NETRC_FOUND, "b", "pb"},
    {"machine h login a password pa\nmachine h login b password pb", "h", "c", "keep",
     NETRC_FOUND, "c", "keep"},
    {"machine h login u password p", "h", "U", nullptr, NETRC_FOUND, "U", nullptr},  // exact case
    {"machine h password p", "h", "u", "keep", NETRC_FOUND, "u", "keep"},
    {"machine h password p", "h", "", nullptr, NETRC_FOUND, "", "p"},  // an empty login selects nothing
    {"machine h login u", "h", nullptr, "keep", NETRC_FOUND, "u", "keep"},
    {"machine x login u password p", "h", "u", "keep", NETRC_NOT_FOUND, "u", "keep"},
};

class NetrcTest : public testing::TestWithParam<NetrcCase> {};
INSTANTIATE_TEST_SUITE_P(Table, NetrcTest, testing::ValuesIn(kNetrcCases),
                         case_name::Field<&NetrcCase::text>{});

// The strings are heap copies because whatever the pointers hold after the call goes to mem_free,
// which a literal from the table could not.
TEST_P(NetrcTest, Reads) {
  const NetrcCase &c = GetParam();
  char *login = c.login ? mem_strdup(c.login) : nullptr;
  char *password = c.password ? mem_strdup(c.password) : nullptr;
  EXPECT_EQ(netrc_parse_text(c.host, &login, &password, c.text, std::strlen(c.text)), c.rc)
      << c.text;
  // EXPECT_STREQ takes two null pointers as equal but a null and an empty text as different, so
  // the rows with an empty login also check that it does not come back as none.
  EXPECT_STREQ(login, c.rc == NETRC_ERROR ? c.login : c.want_login) << c.text;
  EXPECT_STREQ(password, c.rc == NETRC_ERROR ? c.password : c.want_password) << c.text;
  mem_free(login);
  mem_free(password);
}

// The first line is 5030 characters long and names the same host, while the expected u and p stand
// only on the second, so the long line must contribute nothing.
TEST(Netrc, LongLinesAreSkipped) {
  std::string text = "machine h login evil password " + std::string(5000, 'x') + "\n" +
                     "machine h login u password p\n";
  char *login = nullptr;
  char *password = nullptr;
  EXPECT_EQ(netrc_parse_text("h", &login, &password, text.data(), text.size()), NETRC_FOUND);
  EXPECT_STREQ(login, "u");
  EXPECT_STREQ(password, "p");
  mem_free(login);
  mem_free(password);
}

TEST(Netrc, NulBytes) {
  // A NUL separates tokens; inside quotes it is an error, never a cut text.
  const char plain[] = "machine h login u\0x password p";
  const char quoted[] = "machine h login u password \"a\0b\"";
  char *login = nullptr;
  char *password = nullptr;
  // sizeof minus 1 drops just the terminator and keeps the NUL inside the text; strlen would end
  // at "machine h login u" and lose the password.
  EXPECT_EQ(netrc_parse_text("h", &login, &password, plain, sizeof(plain) - 1), NETRC_FOUND);
  EXPECT_STREQ(login, "u");
  EXPECT_STREQ(password, "p");
  // The pointers still hold u and p from the call before, as if the caller had given them. They
  // are freed once, below, so a failing parse must leave them valid.
  EXPECT_EQ(netrc_parse_text("h", &login, &password, quoted, sizeof(quoted) - 1), NETRC_ERROR);
  mem_free(login);
  mem_free(password);
}

class NetrcFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/netrc_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char *home = std::getenv("HOME");
    had_home_ = home != nullptr;
    // Copied, because a later setenv may invalidate the pointer that getenv returned.
    old_home_ = home ? home : "";
  }
  // rmdir takes only an empty directory, so the files go first. A test that writes under another
  // name needs that name removed here too.
  void TearDown() override {
    std::remove((dir_ + "/.netrc").c_str());
    std::remove((dir_ + "/other").c_str());
    rmdir(dir_.c_str());
    if (had_home_) {
      setenv("HOME", old_home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a lookup reads it. A second write to the same name replaces the first.
  void write(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
  std::string old_home_;
  // Tells an unset HOME from an empty one, since old_home_ is empty in both cases.
  bool had_home_ = false;
};

TEST_F(NetrcFileTest, DefaultFileInHome) {
  write(".netrc", "machine h login u password \"p w\"\n");
  setenv("HOME", dir_.c_str(), 1);
  char *login = nullptr;
  char *password = nullptr;
  EXPECT_EQ(netrc_lookup("h", &login, &password, nullptr), NETRC_FOUND);
  EXPECT_STREQ(login, "u");
  EXPECT_STREQ(password, "p w");
  mem_free(login);
  mem_free(password);
}

TEST_F(NetrcFileTest, GivenFile) {
  write("other", "default login d password dp\n");
  setenv("HOME", dir_.c_str(), 1);  // holds no .netrc
  char *login = nullptr;
  char *password = nullptr;
  EXPECT_EQ(netrc_lookup("h", &login, &password, nullptr), NETRC_NOT_FOUND);
  EXPECT_EQ(netrc_lookup("h", &login, &password, (dir_ + "/other").c_str()), NETRC_FOUND);
  EXPECT_STREQ(login, "d");
  EXPECT_STREQ(password, "dp");
  EXPECT_EQ(netrc_parse_file("h", &login, &password, (dir_ + "/missing").c_str()),
            NETRC_NOT_FOUND);
  mem_free(login);
  mem_free(password);
}

TEST_F(NetrcFileTest, ReadingStopsAtTheCap) {
  // An entry within the cap is found however large the file; past the cap,
  // or in a device that never ends, the lookup fails and changes nothing.
  std::string filler = std::string(kNetrcFileMax, '#') + "\n";
  // The entry's 29 bytes come first and the filler alone is one byte over the cap, so the entry
  // must be used before the size is held against the file.
  write("other", "machine h login u password p\n" + filler);
  char *login = nullptr;
  char *password = nullptr;
  EXPECT_EQ(netrc_parse_file("h", &login, &password, (dir_ + "/other").c_str()), NETRC_FOUND);
  EXPECT_STREQ(password, "p");
  mem_free(login);
  mem_free(password);
  // The failing lookups below must leave both pointers null, which is checked after the loop; the
  // freed ones must not be passed in again.
  login = nullptr;
  password = nullptr;
  write("other", filler + "machine h login u password p\n");
  EXPECT_EQ(netrc_parse_file("h", &login, &password, (dir_ + "/other").c_str()),
            NETRC_TOO_LARGE);
  // The line the cap cuts is not read as the file's last.
  write("other", std::string(kNetrcFileMax - 28, '\n') + "machine h login u password pw\n");
  // The newlines leave 28 bytes below the cap, which is exactly "machine h login u password p".
  // Taken as a whole line, the cut entry would yield the wrong password p instead of pw.
  EXPECT_EQ(netrc_parse_file("h", &login, &password, (dir_ + "/other").c_str()),
            NETRC_TOO_LARGE);
  // On Linux both devices give zero bytes without end when read, so only the cap can stop the
  // reading.
  for (const char *device : {"/dev/zero", "/dev/full"}) {
    EXPECT_EQ(netrc_parse_file("h", &login, &password, device), NETRC_TOO_LARGE) << device;
  }
  EXPECT_EQ(login, nullptr);
  EXPECT_EQ(password, nullptr);
  // Exactly at the cap the file was read whole.
  std::string entry = "machine h login u password p\n";
  write("other", std::string(kNetrcFileMax - entry.size(), '\n') + entry);
  EXPECT_EQ(netrc_parse_file("h", &login, &password, (dir_ + "/other").c_str()), NETRC_FOUND);
  mem_free(login);
  mem_free(password);
}

TEST(NetrcMemory, FailuresLeakNothing) {
  const char text[] = "macdef x\ny\n\nmachine a login b\nmachine h login u password p\n";
  long points = alloc_test::sweep(
      [&] {
        char *login = nullptr;
        char *password = mem_strdup("old");
        // This copy can fail as well. The cast makes both returns of the lambda an int, as its
        // deduced return type requires.
        if (!password) {
          return static_cast<int>(NETRC_ERROR);
        }
        int rc = netrc_parse_text("h", &login, &password, text, sizeof(text) - 1);
        if (rc == NETRC_ERROR) {
          // The parser may replace the caller's password only once nothing can fail any more.
          EXPECT_STREQ(password, "old");
        }
        mem_free(login);
        mem_free(password);
        return rc;
      },
      NETRC_ERROR);
  EXPECT_GT(points, 2);
}

}  // namespace
