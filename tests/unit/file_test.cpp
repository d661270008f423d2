// file_test.cpp: the FILE handler through the public interface, on files in
// a temporary folder: the header lines it delivers, a read that fails in the
// middle of a file, paths it refuses and running out of memory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "vorn/vorn.h"

namespace {

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string make_file(const std::string &name, const std::string &content) {
    std::string path = dir_ + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  }

  std::string dir_;
};

size_t append_body(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// Every header write on its own, so the test sees how the lines were split.
size_t collect_header(char *data, size_t size, size_t count, void *user) {
  static_cast<std::vector<std::string> *>(user)->emplace_back(data, size * count);
  return size * count;
}

struct Result {
  int rc;
  std::string body;
  std::vector<std::string> headers;
  std::string error;
};

Result fetch(const std::string &url, bool no_body = false, long buffer_size = 0,
          vorn_write_callback write = append_body, void *write_data = nullptr) {
  Result run{};
  char errbuf[256] = "";
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, url.c_str());
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, write);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, write_data ? write_data : &run.body);
  vorn_easy_setopt(h, VORNOPT_HEADERFUNCTION, collect_header);
  vorn_easy_setopt(h, VORNOPT_HEADERDATA, &run.headers);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(h, VORNOPT_HEAD, no_body ? 1L : 0L);
  if (buffer_size) {
    vorn_easy_setopt(h, VORNOPT_BUFFERSIZE, buffer_size);
  }
  run.rc = vorn_easy_perform(h);
  run.error = errbuf;
  vorn_easy_cleanup(h);
  return run;
}

TEST_F(FileTest, HeaderOnlyRequestDeliversThreeSeparateLines) {
  std::string path = make_file("f.bin", std::string(1234, 'x'));
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};  // Tue, 14 Nov 2023 22:13:20
  ASSERT_EQ(utimes(path.c_str(), times), 0);
  Result head = fetch("file://" + path, true);
  ASSERT_EQ(head.rc, VORNE_OK) << head.error;
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers, (std::vector<std::string>{
                              "Content-Length: 1234\r\n",
                              "Accept-ranges: bytes\r\n",
                              "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n",
                          }));
  // With the body the header block ends in an empty line.
  Result full = fetch("file://" + path);
  ASSERT_EQ(full.rc, VORNE_OK) << full.error;
  ASSERT_EQ(full.headers.size(), 3u);
  EXPECT_EQ(full.headers[2], "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n");
  EXPECT_EQ(full.body, std::string(1234, 'x'));
}

TEST_F(FileTest, DirectoryDeliversOnlyItsTime) {
  Result run = fetch("file://" + dir_ + "/");
  ASSERT_EQ(run.rc, VORNE_OK) << run.error;
  ASSERT_EQ(run.headers.size(), 1u);
  EXPECT_EQ(run.headers[0].rfind("Last-Modified: ", 0), 0u) << run.headers[0];
  EXPECT_EQ(run.body, "");
}

// The write callback swaps the file's descriptor for a directory's after
// the first piece, so the next read of the file fails.
struct Saboteur {
  std::string path;
  std::string body;
  int calls = 0;
};

size_t break_file_after_first_piece(char *data, size_t size, size_t count, void *user) {
  auto *s = static_cast<Saboteur *>(user);
  s->body.append(data, size * count);
  if (s->calls++ == 0) {
    DIR *fds = opendir("/proc/self/fd");
    while (dirent *e = fds ? readdir(fds) : nullptr) {
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == s->path) {
        int dir = open("/", O_RDONLY | O_DIRECTORY);
        dup2(dir, std::atoi(e->d_name));
        close(dir);
      }
    }
    if (fds) {
      closedir(fds);
    }
  }
  return size * count;
}

TEST_F(FileTest, ReadErrorInTheMiddleFailsTheTransfer) {
  Saboteur s;
  s.path = make_file("big.bin", std::string(20000, 'r'));
  Result run = fetch("file://" + s.path, false, 1024, break_file_after_first_piece, &s);
  EXPECT_EQ(run.rc, VORNE_READ_ERROR);
  EXPECT_NE(run.error.find("Failed reading " + s.path), std::string::npos) << run.error;
  EXPECT_EQ(s.body, std::string(1024, 'r'));
}

struct RefusedCase {
  const char *name;
  const char *path;  // appended to the folder
  VornCode want;
  const char *message;
};

const RefusedCase kRefused[] = {
    {"EncodedNul", "/a%00b", VORNE_BAD_URL, ""},
    {"Missing", "/missing.txt", VORNE_FILE_READ_FAILED, "Couldn't open file "},
    // The message shows the path as the URL has it, still encoded.
    {"MissingEncoded", "/miss%20ing", VORNE_FILE_READ_FAILED, "/miss%20ing"},
};

class FileRefusedTest : public FileTest, public testing::WithParamInterface<RefusedCase> {};
INSTANTIATE_TEST_SUITE_P(Table, FileRefusedTest, testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(FileRefusedTest, FailsBeforeAnyData) {
  const RefusedCase &c = GetParam();
  Result run = fetch("file://" + dir_ + c.path);
  EXPECT_EQ(run.rc, c.want);
  EXPECT_NE(run.error.find(c.message), std::string::npos) << run.error;
  EXPECT_TRUE(run.headers.empty());
}

TEST_F(FileTest, ResumesPastTwoGibibytes) {
  std::string path = dir_ + "/sparse.bin";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const off_t size = off_t{3} << 30;
  ASSERT_EQ(pwrite(fd, "tail!", 5, size - 5), 5);
  close(fd);
  std::string body;
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, ("file://" + path).c_str());
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, append_body);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, &body);
  vorn_easy_setopt(h, VORNOPT_RESUME_FROM, static_cast<vorn_off_t>(size - 7));
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  vorn_easy_cleanup(h);
  EXPECT_EQ(body, std::string("\0\0tail!", 7));
}

TEST_F(FileTest, DownloadAndUploadLeakNothingWhenMemoryRunsOut) {
  std::string src = make_file("src.txt", "some file content\n");
  std::string dst = dir_ + "/dst.txt";
  long points = alloc_test::sweep([&] {
    std::string body;
    TransferHandle *h = vorn_easy_init();
    if (!h) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    int rc = vorn_easy_setopt(h, VORNOPT_URL, ("file://" + src).c_str());
    vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, append_body);
    vorn_easy_setopt(h, VORNOPT_WRITEDATA, &body);
    if (rc == VORNE_OK) {
      rc = vorn_easy_perform(h);
    }
    FILE *in = std::fopen(src.c_str(), "rb");
    if (rc == VORNE_OK) {
      rc = vorn_easy_setopt(h, VORNOPT_URL, ("file://" + dst).c_str());
      vorn_easy_setopt(h, VORNOPT_UPLOADFILE, 1L);
      vorn_easy_setopt(h, VORNOPT_READDATA, in);
    }
    if (rc == VORNE_OK) {
      rc = vorn_easy_perform(h);
    }
    std::fclose(in);
    vorn_easy_cleanup(h);
    return rc;
  });
  EXPECT_GT(points, 5);
}

}  // namespace
