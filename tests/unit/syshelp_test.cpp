// syshelp_test.cpp: number parsing, narrowing, sleeping and socket waits,
// saving through a temporary file, line reading, byte order, wildcards and
// byte ranges.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/syshelp.h"

namespace {

// One row of the table. The value column is what the output must hold afterwards on failure too:
// the invalid and overflow rows expect 0.
struct OffsetCase {
  const char *in;
  int want;
  vorn_off_t value;
  size_t end;  // offset of the end pointer
};

// The last column shows how far the text was read. "\t 9x" stops at 3, on the x. In "  -1" the two
// blanks are passed but not the minus, so it stops at 2. "+-3" stops at 0, because a plus without
// a digit after it is not consumed. The overflowing number is read through all 20 digits before it
// is reported.
const OffsetCase kOffsetCases[] = {
    {" 42", OFFSET_PARSE_OK, 42, 3},
    {"\t 9x", OFFSET_PARSE_OK, 9, 3},
    {"+7", OFFSET_PARSE_OK, 7, 2},
    {"9223372036854775807", OFFSET_PARSE_OK, INT64_MAX, 19},
    {"-1", OFFSET_PARSE_INVALID, 0, 0},
    {"  -1", OFFSET_PARSE_INVALID, 0, 2},
    {"\n42", OFFSET_PARSE_INVALID, 0, 0},  // strtoll would have skipped it
    {"\r42", OFFSET_PARSE_INVALID, 0, 0},
    {"x", OFFSET_PARSE_INVALID, 0, 0},
    {"", OFFSET_PARSE_INVALID, 0, 0},
    {"+-3", OFFSET_PARSE_INVALID, 0, 0},
    {"12345678901234567890", OFFSET_PARSE_OVERFLOW, 0, 20},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OffsetCase. Without it the row would be printed as raw bytes, pointers included. PrintToString
// quotes and escapes, which keeps tabs and line ends visible.
void PrintTo(const OffsetCase &c, std::ostream *os) {
  *os << testing::PrintToString(std::string(c.in));
}

class OffsetParseTest : public testing::TestWithParam<OffsetCase> {};
INSTANTIATE_TEST_SUITE_P(Table, OffsetParseTest, testing::ValuesIn(kOffsetCases),
                         case_name::Printed{});

TEST_P(OffsetParseTest, Parses) {
  const OffsetCase &c = GetParam();
  // No row expects 77, so a failing row passes when the call has written 0 and not when it has
  // left the output alone.
  vorn_off_t value = 77;
  const char *end = nullptr;
  EXPECT_EQ(offset_parse(c.in, &end, 10, &value), c.want) << c.in;
  EXPECT_EQ(value, c.value);
  // Checked for failing rows as well, so the end pointer has to be set whatever the result is.
  EXPECT_EQ(static_cast<size_t>(end - c.in), c.end);
}

// In base 16 "ff" is 15 * 16 + 15 = 255. A null end pointer means the caller does not want to know
// where the number stopped.
TEST(OffsetParse, BaseAndNoEndPointer) {
  vorn_off_t value = 0;
  EXPECT_EQ(offset_parse("ff", nullptr, 16, &value), OFFSET_PARSE_OK);
  EXPECT_EQ(value, 255);
}

// Two kinds of conversion are pinned here. Those to u16 and u8 keep the low bits, so 0x12345
// becomes 0x2345 and -1 becomes 0xffff. The others clamp to the range of the target, so a negative
// long or offset becomes 0 and a value that is too large becomes the maximum.
TEST(Narrowing, ClampsOrKeepsLowBits) {
  EXPECT_EQ(narrow_ulong_to_u16(0x12345UL), 0x2345);
  EXPECT_EQ(narrow_int_to_u16(-1), 0xffff);
  EXPECT_EQ(narrow_ulong_to_u8(0x1ffUL), 0xff);
  // A masked 2^31 would be 0: clamped it stays the largest value.
  EXPECT_EQ(narrow_size_to_int(size_t{1} << 31), INT_MAX);
  EXPECT_EQ(narrow_size_to_int(SIZE_MAX), INT_MAX);
  EXPECT_EQ(narrow_size_to_int(17), 17);
  EXPECT_EQ(narrow_long_to_int(-5), 0);
  EXPECT_EQ(narrow_long_to_int(LONG_MAX), INT_MAX);
  // The low 32 bits of this value are all zero, so plain truncation would give 0 where the largest
  // int is expected. The shift needs a 64-bit long.
  EXPECT_EQ(narrow_long_to_int(1L << 32), INT_MAX);
  EXPECT_EQ(narrow_size_to_ssize(SIZE_MAX), SSIZE_MAX);
  EXPECT_EQ(narrow_size_to_off(SIZE_MAX), INT64_MAX);
  EXPECT_EQ(narrow_size_to_off(5), 5);
  EXPECT_EQ(narrow_off_to_size(-1), 0u);
  // Above 32 bits but within range, so it must come through unchanged. An intermediate 32-bit type
  // would lose it.
  EXPECT_EQ(narrow_off_to_size(vorn_off_t{5} << 32), size_t{5} << 32);
  // 1500 ms split into 1 whole second and a rest of 500 ms, which is 500 * 1000 microseconds.
  TimeValue tv = timeval_from_ms(1500);
  EXPECT_EQ(tv.seconds, 1);
  EXPECT_EQ(tv.microseconds, 500000);
  // INT64_MAX ms is about 9.2e15 seconds, far more than an int holds, so the seconds are clamped.
  EXPECT_EQ(timeval_from_ms(INT64_MAX).seconds, INT_MAX);
}

// A zero sleep succeeds, while a negative one is an argument error and is not rounded up to zero.
TEST(Sleep, ZeroAndNegative) {
  EXPECT_EQ(sleep_ms(0), 0);
  // Cleared first, so that the EINVAL below must come from this call and cannot be left over from
  // an earlier one.
  errno = 0;
  EXPECT_EQ(sleep_ms(-1), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Records with descriptor -1 take no part in the wait, so the call turns into a plain sleep for
// the timeout and returns 0.
TEST(SocketPoll, UnusedRecordsOnlySleep) {
  struct pollfd records[2] = {{-1, POLLIN, 0}, {-1, POLLOUT, 0}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socket_poll(records, 2, 50), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // Allows 5 ms less than the 50 asked for, so that timer granularity does not fail the test.
  // There is no upper bound, as a loaded machine may wake late.
  EXPECT_GE(waited, std::chrono::milliseconds(45));

  errno = 0;
  EXPECT_EQ(socket_poll(records, 2, -1), -1);  // would sleep forever
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // No array at all is treated like an array of unused records: with a negative timeout nothing
  // could end the wait.
  EXPECT_EQ(socket_poll(nullptr, 0, -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A socketpair closed at the far end.
class SocketPairTest : public testing::Test {
 protected:
  // If this fails, GoogleTest skips the test body but still runs TearDown, which passes over
  // entries that are still -1.
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  // Marks the slot as closed, so TearDown does not close the same number twice. By then it could
  // belong to another descriptor.
  void close_peer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPairTest, HangUpAlsoReportsReadable) {
  close_peer();
  // Asking for neither POLLIN nor POLLOUT: the hang-up still shows as POLLIN.
  struct pollfd records[2] = {{-1, 0, 0}, {fds_[0], POLLPRI, 0}};
  // The result counts records with events, not records passed: one of the two here. The unused
  // record in front must neither be counted nor pick up any event bits.
  ASSERT_EQ(socket_poll(records, 2, 1000), 1);
  EXPECT_TRUE(records[1].revents & POLLHUP);
  EXPECT_TRUE(records[1].revents & POLLIN);
  EXPECT_EQ(records[0].revents, 0);
}

// Shows what the three socket arguments mean: the first two wait for reading and report IN and
// IN2, the third waits for writing and reports OUT. An argument of -1 is left out of the wait.
TEST_F(SocketPairTest, WaitReadyBits) {
  EXPECT_EQ(sockets_wait_ready(fds_[0], -1, -1, 0), 0);  // nothing to read yet
  // A fresh pair has room in its send buffer, so this returns at once and the 1000 ms is just an
  // upper limit.
  EXPECT_EQ(sockets_wait_ready(-1, -1, fds_[0], 1000), VORN_CSELECT_OUT);
  ASSERT_EQ(::write(fds_[1], "x", 1), 1);
  EXPECT_EQ(sockets_wait_ready(fds_[0], -1, -1, 1000), VORN_CSELECT_IN);
  // The byte written above is never read, so the socket stays readable for this call and the next.
  EXPECT_EQ(sockets_wait_ready(-1, fds_[0], -1, 1000), VORN_CSELECT_IN2);
  // One end is readable and the other writable at the same time, and both bits come back from a
  // single call.
  EXPECT_EQ(sockets_wait_ready(fds_[0], -1, fds_[1], 1000), VORN_CSELECT_IN | VORN_CSELECT_OUT);
}

TEST(SocketWaitReady, InvalidDescriptorIsAnError) {
  int bad = 1000;
  // The test needs a descriptor number that is not open. F_GETFD fails on such a number, so this
  // stops the test if 1000 happens to be in use.
  ASSERT_EQ(::fcntl(bad, F_GETFD), -1);
  // A closed descriptor must show up as an error in the read and in the write position. A result
  // of 0 would look like a timeout to the caller.
  EXPECT_EQ(sockets_wait_ready(bad, -1, -1, 0), VORN_CSELECT_ERR);
  EXPECT_EQ(sockets_wait_ready(-1, -1, bad, 0), VORN_CSELECT_ERR);
}

TEST(SocketWaitReady, NoSocketsOnlySleeps) {
  EXPECT_EQ(sockets_wait_ready(-1, -1, -1, 0), 0);
  errno = 0;
  // With nothing to wait for, an endless timeout could never finish, so it is refused the way
  // socket_poll refuses it.
  EXPECT_EQ(sockets_wait_ready(-1, -1, -1, -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Uses a real loopback TCP connection, where the close reaches the client as an end of stream,
// instead of the local pair used above.
TEST(SocketWaitReady, ClosedTcpPeerIsReadable) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, so bind picks a free one and parallel runs do not
  // collide.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Writes the port that bind chose back into addr, which the connect below needs.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // The kernel completes the handshake through the listen backlog, so this blocking connect
  // returns before accept is called and one thread is enough.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  // Done after the connect, which would otherwise return before it is complete. It also keeps the
  // recv further down from blocking if no end of stream is there.
  ASSERT_EQ(socket_set_nonblocking(client, true), 0);
  EXPECT_TRUE(::fcntl(client, F_GETFL) & O_NONBLOCK);

  EXPECT_EQ(sockets_wait_ready(client, -1, -1, 0), 0);
  ::close(server);
  // Masked, because further bits may be reported along with the hang-up. The timeout gives the
  // close time to arrive.
  EXPECT_EQ(sockets_wait_ready(client, -1, -1, 2000) & VORN_CSELECT_IN, VORN_CSELECT_IN);
  char c;
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);  // and the read sees the end
  ::close(client);
  ::close(listener);
}

// A fresh temporary directory per test, removed with what is left in it.
class SaveFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vorn-save-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  static void write_file(const std::string &p, const std::string &content) {
    // The stream is a temporary that is destroyed at the end of this statement, so the content is
    // flushed and the file closed on return.
    std::ofstream(p, std::ios::binary) << content;
  }
  // A missing file reads as an empty string, just like an empty one. Tests that care whether a
  // file exists ask entries() too.
  static std::string read_file(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The names in the directory itself, not below it. Comparing the whole set is how the tests
  // notice a temporary file left behind.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    DIR *d = ::opendir(dir_.c_str());
    // When the directory could not be opened, the loop ends at once and the set stays empty.
    while (struct dirent *e = d ? ::readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.insert(n);
      }
    }
    if (d) {
      ::closedir(d);
    }
    return names;
  }

  std::string dir_;
};

TEST_F(SaveFileTest, WritesBesideTargetAndRenamesAtTheEnd) {
  std::string target = path("jar");
  write_file(target, "old");
  FILE *out = nullptr;
  char *tmp = nullptr;
  ASSERT_EQ(file_open_for_save(nullptr, target.c_str(), &out, &tmp), VORNE_OK);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(tmp, nullptr);
  // Copied, because tmp is not used again once it has been handed to file_finish_save.
  std::string name = tmp;
  // Directory, slash, 40 generated characters and the 4 of ".tmp". Sharing the target's directory
  // keeps the final rename within one file system.
  ASSERT_EQ(name.size(), dir_.size() + 1 + 40 + 4);
  EXPECT_EQ(name.substr(0, dir_.size() + 1), dir_ + "/");
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  // strspn stops at the first character outside the set, which is the dot of ".tmp", so 40 means
  // that the whole generated part is letters and digits.
  EXPECT_EQ(std::strspn(name.c_str() + dir_.size() + 1,
                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            40u);
  struct stat st;
  ASSERT_EQ(::stat(tmp, &st), 0);
  // No access for group or others, so the content cannot be read by them while it is being
  // written.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(target), "old");  // untouched while the new one is written

  std::fputs("new", out);
  EXPECT_EQ(file_finish_save(out, tmp, target.c_str(), VORNE_OK), VORNE_OK);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(), std::set<std::string>{"jar"});
}

// The last argument of file_finish_save is the result of the writing so far. Anything but VORNE_OK
// makes it discard the temporary file instead of renaming it over the target.
TEST_F(SaveFileTest, FailedSaveKeepsOldTargetAndRemovesTemp) {
  std::string target = path("jar");
  write_file(target, "old");
  FILE *out = nullptr;
  char *tmp = nullptr;
  ASSERT_EQ(file_open_for_save(nullptr, target.c_str(), &out, &tmp), VORNE_OK);
  std::fputs("half", out);
  // The caller's own failure passes through unchanged.
  EXPECT_EQ(file_finish_save(out, tmp, target.c_str(), VORNE_OUT_OF_MEMORY), VORNE_OUT_OF_MEMORY);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(), std::set<std::string>{"jar"});
}

TEST_F(SaveFileTest, FailedRenameRemovesTemp) {
  std::string target = path("jar");
  FILE *out = nullptr;
  char *tmp = nullptr;
  // The target does not exist yet, so opening succeeds and the failure can only come at the end.
  ASSERT_EQ(file_open_for_save(nullptr, target.c_str(), &out, &tmp), VORNE_OK);
  // The target becomes a non-empty directory meanwhile: rename cannot replace it.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  write_file(path("jar/keep"), "k");
  std::fputs("new", out);
  EXPECT_EQ(file_finish_save(out, tmp, target.c_str(), VORNE_OK), VORNE_WRITE_ERROR);
  EXPECT_EQ(entries(), std::set<std::string>{"jar"});
  // entries() does not look into directories, so the content of the one in the way is checked
  // separately.
  EXPECT_EQ(read_file(path("jar/keep")), "k");
}

TEST_F(SaveFileTest, NameWithoutDirectoryUsesTheCurrentOne) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  // The working directory belongs to the whole process. Until it is restored below, no ASSERT may
  // leave the test, which is why the result is collected in rc and checked afterwards.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  FILE *out = nullptr;
  char *tmp = nullptr;
  VornCode rc = file_open_for_save(nullptr, "plain", &out, &tmp);
  std::string name = tmp ? tmp : "";
  if (rc == VORNE_OK) {
    std::fputs("x", out);
    rc = file_finish_save(out, tmp, "plain", VORNE_OK);
  }
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_EQ(rc, VORNE_OK);
  // 40 generated characters plus ".tmp", with no directory part put in front.
  EXPECT_EQ(name.size(), 44u);
  EXPECT_EQ(name.find('/'), std::string::npos);
  EXPECT_EQ(read_file(path("plain")), "x");
  EXPECT_EQ(entries(), std::set<std::string>{"plain"});
}

TEST_F(SaveFileTest, MissingDirectoryFails) {
  // Both outputs start as non-null junk that is never dereferenced, so the null checks below prove
  // that a failed open clears them.
  FILE *out = reinterpret_cast<FILE *>(0x1);
  char *tmp = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(file_open_for_save(nullptr, path("no/such/jar").c_str(), &out, &tmp),
            VORNE_WRITE_ERROR);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tmp, nullptr);
}

// Unlike a directory that appears later, one that is already there is refused at the opening,
// before any temporary file is left beside it.
TEST_F(SaveFileTest, DirectoryTargetRefused) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
  FILE *out = nullptr;
  char *tmp = nullptr;
  EXPECT_EQ(file_open_for_save(nullptr, path("d").c_str(), &out, &tmp), VORNE_WRITE_ERROR);
  EXPECT_EQ(entries(), std::set<std::string>{"d"});
}

// Renaming a file over a device would replace the device node with a regular file. So no temporary
// name is handed out, and the check for a character device at the end confirms that the node
// survived.
TEST_F(SaveFileTest, DeviceIsWrittenInPlace) {
  FILE *out = nullptr;
  char *tmp = reinterpret_cast<char *>(0x1);
  ASSERT_EQ(file_open_for_save(nullptr, "/dev/null", &out, &tmp), VORNE_OK);
  EXPECT_EQ(tmp, nullptr);
  std::fputs("gone", out);
  EXPECT_EQ(file_finish_save(out, tmp, "/dev/null", VORNE_OK), VORNE_OK);
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A full device: the failure shows at the close and is reported.
  if (::access("/dev/full", W_OK) == 0) {
    ASSERT_EQ(file_open_for_save(nullptr, "/dev/full", &out, &tmp), VORNE_OK);
    // Four bytes fit into the stdio buffer, so this call does not yet notice that the device is
    // full.
    std::fputs("data", out);
    EXPECT_EQ(file_finish_save(out, tmp, "/dev/full", VORNE_OK), VORNE_WRITE_ERROR);
  }
}

TEST_F(SaveFileTest, AllocationFailuresLeaveNothingBehind) {
  std::string target = path("jar");
  write_file(target, "old");
  // The lambda opens, writes and finishes a complete save and returns the result as an int, so the
  // sweep can tell a failed run from a complete one.
  alloc_test::sweep([&] {
    FILE *out = nullptr;
    char *tmp = nullptr;
    VornCode rc = file_open_for_save(nullptr, target.c_str(), &out, &tmp);
    if (rc != VORNE_OK) {
      // A failed open must not leave its temporary file, whichever allocation was the one that
      // failed.
      EXPECT_EQ(entries(), std::set<std::string>{"jar"});
      return static_cast<int>(rc);
    }
    std::fputs("new", out);
    return static_cast<int>(file_finish_save(out, tmp, target.c_str(), VORNE_OK));
  });
  // The new content proves that at least one run got all the way through the rename.
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(), std::set<std::string>{"jar"});
}

TEST(FileRename, ZeroOrOne) {
  char tmpl[] = "/tmp/vorn-rename-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string moved = std::string(tmpl) + ".moved";
  // Success is 0 and failure is 1, not the -1 that rename itself returns.
  EXPECT_EQ(file_rename(tmpl, moved.c_str()), 0);
  EXPECT_EQ(file_rename(tmpl, moved.c_str()), 1);  // gone now
  ::unlink(moved.c_str());
}

// Reads every line of `content` with a buffer of `size` bytes, at most
// `cap` bytes of it; *exceeded tells whether the cap cut it short.
std::string read_lines(const std::string &content, size_t size, size_t cap = SIZE_MAX,
                       bool *exceeded = nullptr) {
  FILE *f = std::tmpfile();
  // Written by length, so content with NUL bytes reaches the file whole.
  std::fwrite(content.data(), 1, content.size(), f);
  // A stream open for both needs repositioning between writing and reading, and this also goes
  // back to the start.
  std::rewind(f);
  std::string buf(size, '\0');
  std::string lines;
  ReadBudget budget{cap, false};
  while (file_read_line(buf.data(), size, f, &budget)) {
    // c_str() ends at the first NUL, so a line holding one shows up cut there. The bar marks where
    // each call ended, which makes a missing line end or two joined lines visible.
    lines += std::string(buf.c_str()) + "|";
  }
  std::fclose(f);
  if (exceeded) {
    *exceeded = budget.exceeded;
  }
  return lines;
}

TEST(FileReadLine, LongLinesAreSkipped) {
  std::string long_line(300, 'x');
  // The 300 characters do not fit into 256 bytes, and the line is dropped as a whole instead of
  // arriving in pieces. The final "last" has no line end in the file but is delivered with one.
  EXPECT_EQ(read_lines("one\n" + long_line + "\nnext\nlast", 256), "one\n|next\n|last\n|");
  EXPECT_EQ(read_lines(long_line + "\n" + long_line + "\nafter\n", 256), "after\n|");
  // A last line that leaves no room for the added line end is dropped.
  EXPECT_EQ(read_lines("a\n" + std::string(255, 'y'), 256), "a\n|");
  // The longest last line that fits: 254 characters, the added line end and the terminating NUL
  // make 256.
  EXPECT_EQ(read_lines("a\n" + std::string(254, 'y'), 256), "a\n|" + std::string(254, 'y') + "\n|");
  EXPECT_EQ(read_lines("a\n" + long_line, 256), "a\n|");
  EXPECT_EQ(read_lines("", 256), "");
  EXPECT_EQ(read_lines("\n\n", 256), "\n|\n|");
  // A NUL byte inside a line must not cost the following line.
  EXPECT_EQ(read_lines(std::string("a\0b\nc\n", 6), 256), "a|c\n|");
}

TEST(FileReadLine, TheBudgetEndsTheReading) {
  bool exceeded = true;
  // A file that ends right at the cap was read whole.
  EXPECT_EQ(read_lines("ab\ncd\n", 256, 6, &exceeded), "ab\n|cd\n|");
  EXPECT_FALSE(exceeded);
  // Exactly 5 bytes are in the file. The line end added to "cd" is not read from it and does not
  // count against the cap.
  EXPECT_EQ(read_lines("ab\ncd", 256, 5, &exceeded), "ab\n|cd\n|");
  EXPECT_FALSE(exceeded);
  // One byte more: the line the cap cut is dropped, not taken as the last.
  EXPECT_EQ(read_lines("ab\ncd\n", 256, 5, &exceeded), "ab\n|");
  EXPECT_TRUE(exceeded);
  // The cap ends on a line boundary, so both lines count as complete, yet more data follows and
  // the cut is reported.
  EXPECT_EQ(read_lines("ab\ncd\nef\n", 256, 6, &exceeded), "ab\n|cd\n|");
  EXPECT_TRUE(exceeded);
  // Bytes of a skipped long line count too.
  EXPECT_EQ(read_lines(std::string(300, 'x') + "\nnext\n", 256, 302, &exceeded), "");
  // The long line and its end use 301 of the 302 bytes. The one left covers just the "n" of
  // "next", so that line is cut and dropped.
  EXPECT_TRUE(exceeded);
}

// Both devices deliver NUL bytes without end and never a line end, so to the reader they are one
// endless line. The budget is what makes the loop finish.
TEST(FileReadLine, AnEndlessDeviceStopsAtTheBudget) {
  for (const char *device : {"/dev/zero", "/dev/full"}) {
    FILE *f = std::fopen(device, "r");
    ASSERT_NE(f, nullptr) << device;
    char buf[64];
    ReadBudget budget{1 << 20, false};
    int lines = 0;
    while (file_read_line(buf, sizeof buf, f, &budget)) {
      ++lines;
    }
    std::fclose(f);
    EXPECT_EQ(lines, 0) << device;
    // The whole 1048576 bytes were used up in the search for a line end.
    EXPECT_EQ(budget.left, 0u) << device;
    EXPECT_TRUE(budget.exceeded) << device;
  }
}

TEST(MemFindLast, LastWithinBound) {
  const char text[] = "abcabc";
  EXPECT_EQ(mem_find_last(text, 'b', 6), text + 4);
  // The bound covers just "ab", so the c at index 2 is out of reach.
  EXPECT_EQ(mem_find_last(text, 'c', 2), nullptr);
  EXPECT_EQ(mem_find_last(text, 'a', 0), nullptr);
  const unsigned char high[] = {0xff, 0x00, 0xff, 0x01};
  // The search goes past the zero byte in the middle and compares as unsigned bytes, so 0xff is
  // found where char is signed too.
  EXPECT_EQ(mem_find_last(high, 0xff, 4), high + 2);
}

TEST(Bytes, ByteOrders) {
  const unsigned char b[] = {0x01, 0x02, 0x03, 0xf4, 0xfe};
  EXPECT_EQ(bytes_get_le16(b), 0x0201);
  // The fourth byte, 0xf4, ends up on top with its high bit set, so the result has to be unsigned.
  EXPECT_EQ(bytes_get_le32(b), 0xf4030201u);
  EXPECT_EQ(bytes_get_be16(b), 0x0102);
  EXPECT_EQ(bytes_get_be16(b + 3), 0xf4fe);       // no sign extension
  EXPECT_EQ(bytes_get_le32(b + 1), 0xfef40302u);  // unaligned
}

TEST(Wildcard, MatchNoMatchFailure) {
  // The results are 0 for a match, 1 for no match and 2 for a failure, which a null pattern or a
  // null name gives.
  EXPECT_EQ(wildcard_fnmatch_default(nullptr, "*.txt", "a.txt"), 0);
  EXPECT_EQ(wildcard_fnmatch_default(nullptr, "*.txt", "a.bin"), 1);
  EXPECT_EQ(wildcard_fnmatch_default(nullptr, "[ab]?", "bz"), 0);
  EXPECT_EQ(wildcard_fnmatch_default(nullptr, nullptr, "a"), 2);
  EXPECT_EQ(wildcard_fnmatch_default(nullptr, "a", nullptr), 2);
}

// The limit is a count of bytes, not an end position, so "0-99" gives 100. A negative start counts
// from the end.
struct RangeCase {
  const char *text;
  VornCode want;
  vorn_off_t from;
  vorn_off_t limit;
};

constexpr vorn_off_t kUnset = 777;  // both outputs start here

// For a closed range the count is last - first + 1: "7-7" gives 1 and " 2 - 4" gives 3. From 1 up
// to INT64_MAX the count just fits into vorn_off_t, while from 0 it is one too many.
const RangeCase kRangeCases[] = {
    {"0-99", VORNE_OK, 0, 100},
    {"100-", VORNE_OK, 100, kUnset},  // open at the end: limit left alone
    {"-500", VORNE_OK, -500, 500},    // the last 500 bytes
    {"5-3", VORNE_RANGE_ERROR, kUnset, kUnset},
    {"7-7", VORNE_OK, 7, 1},
    {" 2 - 4", VORNE_OK, 2, 3},
    {"", VORNE_OK, 0, 1},  // nothing readable: the byte at 0
    {"0-9223372036854775807", VORNE_RANGE_ERROR, kUnset, kUnset},  // 2^63 bytes
    {"1-9223372036854775807", VORNE_OK, 1, INT64_MAX},
    {"99999999999999999999-", VORNE_RANGE_ERROR, kUnset, kUnset},
    {"1-99999999999999999999", VORNE_RANGE_ERROR, kUnset, kUnset},
};

void PrintTo(const RangeCase &c, std::ostream *os) {
  *os << testing::PrintToString(std::string(c.text));
}

class RangeTest : public testing::TestWithParam<RangeCase> {};
INSTANTIATE_TEST_SUITE_P(Table, RangeTest, testing::ValuesIn(kRangeCases),
                         case_name::Printed{});

TEST_P(RangeTest, Parses) {
  const RangeCase &c = GetParam();
  // Rows that fail expect both outputs to hold this value still. In "1-99999999999999999999" the
  // start is readable, but it must not be stored when the end overflows.
  vorn_off_t from = kUnset;
  vorn_off_t limit = kUnset;
  EXPECT_EQ(range_parse(c.text, &from, &limit), c.want) << c.text;
  EXPECT_EQ(from, c.from) << c.text;
  EXPECT_EQ(limit, c.limit) << c.text;
}

}  // namespace
