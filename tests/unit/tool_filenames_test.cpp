// tool_filenames_test.cpp: local file names from URLs and Content-disposition
// headers, directory creation and file times.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "case_name.h"
#include "tool/callbacks.h"
#include "tool/filenames.h"
#include "tool/settings.h"

namespace {

struct SanitizeCase {
  const char *in;
  SanitizeMode mode;
  bool long_names;
  int want;
  const char *out;
};

const SanitizeCase kSanitizeCases[] = {
    {"a:b*c", SANITIZE_FILE_NAME, true, SANITIZE_OK, "a_b_c"},
    {"name. . .", SANITIZE_FILE_NAME, true, SANITIZE_OK, "name"},
    {"...", SANITIZE_FILE_NAME, true, SANITIZE_OK, ""},  // only dots: nothing left
    {"..", SANITIZE_FILE_NAME, true, SANITIZE_OK, ""},   // never the parent directory
    {"a/b\\c", SANITIZE_FILE_NAME, true, SANITIZE_OK, "a_b_c"},
    {"x\x01y\x1f|<>\"?*", SANITIZE_FILE_NAME, true, SANITIZE_OK, "x_y_______"},
    // With long names '.', '+', ',', ' ', ';', '=', '[', ']' stay.
    {"my file.c++;[1]=x,y", SANITIZE_FILE_NAME, true, SANITIZE_OK, "my file.c++;[1]=x,y"},
    {".hidden", SANITIZE_FILE_NAME, true, SANITIZE_OK, ".hidden"},
    // Short names.
    {"archive.tar.gz", SANITIZE_FILE_NAME, false, SANITIZE_OK, "archive.tar-gz"},
    {"a.b.c", SANITIZE_FILE_NAME, false, SANITIZE_OK, "a_b.c"},
    {"my file.c++", SANITIZE_FILE_NAME, false, SANITIZE_OK, "my_file.cxx"},
    {"x++y", SANITIZE_FILE_NAME, false, SANITIZE_OK, "xxxy"},
    {"ab++", SANITIZE_FILE_NAME, false, SANITIZE_OK, "abplus"},
    {"c++", SANITIZE_FILE_NAME, false, SANITIZE_OK, "cxx"},
    {".profile", SANITIZE_FILE_NAME, false, SANITIZE_OK, "_profile"},
    {"a+b,c;d=e[f]", SANITIZE_FILE_NAME, false, SANITIZE_OK, "a_b_c_d_e_f_"},
    // Device names.
    {"con", SANITIZE_FILE_NAME, true, SANITIZE_OK, "_con"},
    {"CON.txt", SANITIZE_FILE_NAME, true, SANITIZE_OK, "CON_txt"},
    {"com1", SANITIZE_FILE_NAME, true, SANITIZE_OK, "_com1"},
    {"COM", SANITIZE_FILE_NAME, true, SANITIZE_OK, "_COM"},
    {"lpt9  .x", SANITIZE_FILE_NAME, true, SANITIZE_OK, "lpt9  _x"},
    {"CLOCK$", SANITIZE_FILE_NAME, true, SANITIZE_OK, "_CLOCK$"},
    {"CONFIG", SANITIZE_FILE_NAME, true, SANITIZE_OK, "CONFIG"},
    {"nul:", SANITIZE_FILE_NAME, true, SANITIZE_OK, "nul_"},  // ':' was replaced first
    // Path mode keeps drive, separators and "../"; device names stay.
    {"C:\\out/../x", SANITIZE_PATH, true, SANITIZE_OK, "C:\\out/../x"},
    {"con", SANITIZE_PATH, true, SANITIZE_OK, "con"},
    {"../d/.e/f", SANITIZE_PATH, false, SANITIZE_OK, "../d/_e/f"},
    {"d/a|b", SANITIZE_PATH, true, SANITIZE_OK, "d/a_b"},
};

class SanitizeTest : public testing::TestWithParam<SanitizeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, SanitizeTest, testing::ValuesIn(kSanitizeCases),
                         case_name::Field<&SanitizeCase::in>{});

TEST_P(SanitizeTest, Sanitizes) {
  const SanitizeCase &c = GetParam();
  char *out = nullptr;
  ASSERT_EQ(sanitize_file_name_names(&out, c.in, c.mode, c.long_names), c.want) << c.in;
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, c.out) << c.in;
  std::free(out);
}

TEST(Sanitize, LimitsAndArguments) {
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(sanitize_file_name(nullptr, "x", SANITIZE_FILE_NAME), SANITIZE_BAD_ARGUMENT);
  EXPECT_EQ(sanitize_file_name(&out, nullptr, SANITIZE_FILE_NAME), SANITIZE_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  std::string name(255, 'a');
  ASSERT_EQ(sanitize_file_name(&out, name.c_str(), SANITIZE_FILE_NAME), SANITIZE_OK);
  std::free(out);
  name += 'a';
  EXPECT_EQ(sanitize_file_name(&out, name.c_str(), SANITIZE_FILE_NAME), SANITIZE_INVALID_PATH);
  EXPECT_EQ(out, nullptr);
  // A path is refused only when no system call would take it.
  std::string path(PATH_MAX - 1, 'p');
  ASSERT_EQ(sanitize_file_name(&out, path.c_str(), SANITIZE_PATH), SANITIZE_OK);
  std::free(out);
  path += 'p';
  EXPECT_EQ(sanitize_file_name(&out, path.c_str(), SANITIZE_PATH), SANITIZE_INVALID_PATH);
  // A 255-byte device-like name that grows by its '_' still fits the file-name
  // limit check only when it stays within 255 bytes.
  std::string dev = "con" + std::string(252, ' ');
  EXPECT_EQ(sanitize_file_name(&out, dev.c_str(), SANITIZE_FILE_NAME), SANITIZE_OK);
  std::free(out);
}

struct UrlNameCase {
  const char *url;
  int want;
  const char *name;
};

const UrlNameCase kUrlNameCases[] = {
    {"http://example.com/dir/file.txt", 0, "file.txt"},
    {"http://example.com/dir/", 0, ""},  // ends in '/': empty, no error
    {"http://example.com", 0, ""},
    {"example.com/a/b.bin?x=1", 0, "b.bin"},  // scheme guessed; the query is no part of it
    {"http://example.com/a/..%2F..%2Fetc%2Fpasswd", 0, "..%2F..%2Fetc%2Fpasswd"},  // not decoded
    {"http://example.com/a\\b\\c.txt", 0, "c.txt"},
    {"http://example.com/x/con", 0, "_con"},
    {"http://example.com/x/a%3Cb", 0, "a%3Cb"},
    {"http://[::1", VORNE_BAD_URL, nullptr},
};

class UrlNameTest : public testing::TestWithParam<UrlNameCase> {};
INSTANTIATE_TEST_SUITE_P(Table, UrlNameTest, testing::ValuesIn(kUrlNameCases),
                         case_name::Field<&UrlNameCase::url>{});

TEST_P(UrlNameTest, Derives) {
  const UrlNameCase &c = GetParam();
  char *name = nullptr;
  ASSERT_EQ(url_file_name(&name, c.url), c.want) << c.url;
  if (c.name) {
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name) << c.url;
  } else {
    EXPECT_EQ(name, nullptr);
  }
  std::free(name);
}

struct DispositionCase {
  const char *line;
  const char *name;  // NULL: no name
};

const DispositionCase kDispositionCases[] = {
    {"Content-Disposition: attachment; filename=\"report.pdf\"\r\n", "report.pdf"},
    {"content-disposition: attachment; filename=plain.txt\r\n", "plain.txt"},
    {"Content-Disposition: attachment; filename='single.txt'\r\n", "single.txt"},
    {"Content-Disposition: attachment; filename=a.txt; size=3\r\n", "a.txt"},
    {"Content-Disposition: attachment; name=x; filename=b.txt\r\n", "b.txt"},
    // Hostile names: only the last path element, inside the output directory.
    {"Content-Disposition: attachment; filename=\"../../x\"\r\n", "x"},
    {"Content-Disposition: attachment; filename=\"/etc/x\"\r\n", "x"},
    {"Content-Disposition: attachment; filename=/etc/passwd\r\n", "passwd"},
    {"Content-Disposition: attachment; filename=\"C:\\\\win\\\\..\\\\evil.exe\"\r\n", "evil.exe"},
    {"Content-Disposition: attachment; filename=\"a\\b/c\\d\"\r\n", "d"},
    {"Content-Disposition: attachment; filename=\"..\"\r\n", nullptr},
    {"Content-Disposition: attachment; filename=\".\"\r\n", nullptr},
    {"Content-Disposition: attachment; filename=\"dir/\"\r\n", nullptr},  // ends in '/'
    {"Content-Disposition: attachment; filename=\"dir\\\\\"\r\n", nullptr},
    {"Content-Disposition: attachment; filename=\"\"\r\n", nullptr},
    {"Content-Disposition: attachment\r\n", nullptr},           // no filename=
    {"Content-Disposition: attachment; FILENAME=x\r\n", nullptr},  // exact case only
    {"Content-Disposition: attachment; filename=x\x01y|z\r\n", "x_y_z"},
    {"Content-Disposition: attachment; filename=\"unterminated\r\n", "unterminated"},
    {"Content-Disposition: attachment; filename=\"a\rb.txt\"\r\n", "a"},  // cut at CR
};

class DispositionTest : public testing::TestWithParam<DispositionCase> {};
INSTANTIATE_TEST_SUITE_P(Table, DispositionTest, testing::ValuesIn(kDispositionCases),
                         case_name::Field<&DispositionCase::line>{});

TEST_P(DispositionTest, Name) {
  const DispositionCase &c = GetParam();
  char *name = content_disposition_file_name(c.line, std::strlen(c.line));
  if (c.name) {
    ASSERT_NE(name, nullptr) << c.line;
    EXPECT_STREQ(name, c.name) << c.line;
  } else {
    EXPECT_EQ(name, nullptr) << c.line << " gave " << (name ? name : "");
  }
  std::free(name);
}

TEST(UrlHelpers, ErrorMappingAndPredicates) {
  EXPECT_EQ(url_error_to_result(VORNUE_OUT_OF_MEMORY), VORNE_OUT_OF_MEMORY);
  EXPECT_EQ(url_error_to_result(VORNUE_UNSUPPORTED_SCHEME), VORNE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(url_error_to_result(VORNUE_LACKS_IDN), VORNE_NOT_BUILT_IN);
  EXPECT_EQ(url_error_to_result(VORNUE_BAD_HANDLE), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(url_error_to_result(VORNUE_MALFORMED_INPUT), VORNE_BAD_URL);
  EXPECT_TRUE(output_expected("ftp://x/", nullptr));
  EXPECT_TRUE(output_expected("HTTPS://x/", "up"));
  EXPECT_FALSE(output_expected("ftp://x/", "up"));
  EXPECT_TRUE(is_stdin_name("-"));
  EXPECT_TRUE(is_stdin_name("."));
  EXPECT_FALSE(is_stdin_name("./x"));
  EXPECT_FALSE(is_stdin_name(nullptr));
}

struct AddNameCase {
  const char *url;
  const char *upload;
  const char *want;
};

const AddNameCase kAddNameCases[] = {
    {"http://h/dir/", "local/my file.txt", "http://h/dir/my%20file.txt"},
    {"http://h", "a\\b\\c.bin", "http://h/c.bin"},
    {"http://h/dir/name", "up.txt", "http://h/dir/name"},  // names a file already
    {"http://h/dir/?q=1", "up.txt", "http://h/dir/?q=1"},  // has a query
};

class AddNameTest : public testing::TestWithParam<AddNameCase> {};
INSTANTIATE_TEST_SUITE_P(Table, AddNameTest, testing::ValuesIn(kAddNameCases),
                         case_name::Field<&AddNameCase::url>{});

TEST_P(AddNameTest, Appends) {
  const AddNameCase &c = GetParam();
  char *url = strdup(c.url);
  ASSERT_EQ(url_add_file_name(nullptr, &url, c.upload), 0);
  EXPECT_STREQ(url, c.want);
  std::free(url);
}

class DirTest : public testing::Test {
 protected:
  void SetUp() override {
    run_options_init(&run_);
    run_.silent = true;
    char tmpl[] = "/tmp/vorn-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  RunOptions run_;
  std::string root_;
};

TEST_F(DirTest, CreatesEachDirectoryWithItsMode) {
  std::string path = root_ + "/d1//d2/file";
  ASSERT_EQ(create_dir_hierarchy(path.c_str(), &run_), 0);
  mode_t mask = umask(0);
  umask(mask);
  for (const char *d : {"/d1", "/d1/d2"}) {
    struct stat st;
    ASSERT_EQ(stat((root_ + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask) << d;
  }
  struct stat st;
  EXPECT_NE(stat((root_ + "/d1/d2/file").c_str(), &st), 0);  // the file itself is not made
  // Existing directories pass.
  EXPECT_EQ(create_dir_hierarchy(path.c_str(), &run_), 0);
}

TEST_F(DirTest, FileInTheWayFails) {
  std::string blocker = root_ + "/f";
  FILE *f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::string path = blocker + "/sub/file";
  EXPECT_EQ(create_dir_hierarchy(path.c_str(), &run_), VORNE_WRITE_ERROR);
}

TEST_F(DirTest, RelativePathAndDrive) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  EXPECT_EQ(create_dir_hierarchy("rel/x/file", &run_), 0);
  // A drive is taken over without being made: "C:" is skipped, "C:/out" made.
  ASSERT_EQ(mkdir("C:", 0750), 0);
  EXPECT_EQ(create_dir_hierarchy("C:\\out\\file", &run_), 0);
  struct stat st;
  EXPECT_EQ(stat("rel/x", &st), 0);
  EXPECT_EQ(stat("C:/out", &st), 0);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(DirTest, FileTimes) {
  std::string name = root_ + "/t";
  FILE *f = std::fopen(name.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  file_time_set(1000000000, name.c_str(), &run_);
  int64_t t = 0;
  ASSERT_EQ(file_time_get(name.c_str(), &run_, &t), 0);
  EXPECT_EQ(t, 1000000000);
  file_time_set(-1, name.c_str(), &run_);  // unknown: left alone
  ASSERT_EQ(file_time_get(name.c_str(), &run_, &t), 0);
  EXPECT_EQ(t, 1000000000);
  EXPECT_EQ(file_time_get((root_ + "/missing").c_str(), &run_, &t), 1);
}

}  // namespace
