// tool_run_test.cpp: the tool's run step and its serial and parallel drivers
// over the fake protocol, so that no network is needed: outputs, exit
// statuses, the parallel limit and the finishing of every job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool_fixture.h"
#include "fakes.h"
#include "tool/entry.h"
#include "tool/help.h"
#include "tool/jobs.h"
#include "tool/settings.h"

namespace {

class ToolRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(library_info_probe(), 0);
    char pattern[] = "/tmp/vorn-run-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fake::transport().response = "fake body\n";
    fake::handler().size = 10;
  }
  void TearDown() override {
    EXPECT_EQ(g_jobs.head, nullptr);
    EXPECT_EQ(g_jobs.live, 0);
    EXPECT_EQ(g_jobs.added, 0);
    std::string rm = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
  }
  // Runs the tool's run step as main would, messages captured.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), {"vorn", "-q"});
    tool_fixture::Argv argv(std::move(args));
    RunOptions options;
    run_options_init(&options);
    SectionOptions *first = section_append(&options);
    EXPECT_NE(first, nullptr);
    testing::internal::CaptureStderr();
    int status = tool_run(&options, argv.argc(), argv.argv());
    err_ = testing::internal::GetCapturedStderr();
    section_free(options.last);
    run_options_free_texts(&options);
    return status;
  }
  std::string path(int i) const { return dir_ + "/out" + std::to_string(i); }
  static std::string read(const std::string &name) {
    FILE *f = std::fopen(name.c_str(), "rb");
    if (!f) {
      return "<missing>";
    }
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
      s.append(buf, n);
    }
    std::fclose(f);
    return s;
  }

  fake::Scope scope_;
  std::string dir_;
  std::string err_;
};

TEST_F(ToolRun, SerialJobsWriteTheirOwnFiles) {
  EXPECT_EQ(run({"-o", path(1), "fake://example.test/1", "-o", path(2), "fake://example.test/2"}),
            0)
      << err_;
  EXPECT_EQ(read(path(1)), "fake body\n");
  EXPECT_EQ(read(path(2)), "fake body\n");
}

TEST_F(ToolRun, ParallelJobsAllFinish) {
  std::vector<std::string> args = {"-Z"};
  for (int i = 1; i <= 5; ++i) {
    args.push_back("-o");
    args.push_back(path(i));
    args.push_back("fake://example.test/" + std::to_string(i));
  }
  EXPECT_EQ(run(args), 0) << err_;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(read(path(i)), "fake body\n") << i;
  }
  // They ran at once: none could wait for another's connection.
  EXPECT_EQ(fake::transport().connections, 5);
}

TEST_F(ToolRun, ParallelMaxOneRunsOneAtATime) {
  std::vector<std::string> args = {"-Z", "--parallel-max", "1"};
  for (int i = 1; i <= 3; ++i) {
    args.push_back("-o");
    args.push_back(path(i));
    args.push_back("fake://example.test/" + std::to_string(i));
  }
  EXPECT_EQ(run(args), 0) << err_;
  // One at a time, each finds the connection the one before left behind.
  EXPECT_EQ(fake::transport().connections, 1);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(read(path(i)), "fake body\n") << i;
  }
}

TEST_F(ToolRun, AFailedTransferGivesItsCodeAndMessageAndNoFile) {
  fake::transport().connect_result = VORNE_COULDNT_CONNECT;
  EXPECT_EQ(run({"-o", path(1), "fake://example.test/"}), VORNE_COULDNT_CONNECT);
  EXPECT_NE(err_.find("vorn: (7) "), std::string::npos) << err_;
  EXPECT_EQ(read(path(1)), "<missing>");  // files are made as late as possible
}

TEST_F(ToolRun, ParallelFailuresGiveTheStatusToo) {
  fake::transport().connect_result = VORNE_COULDNT_CONNECT;
  EXPECT_EQ(run({"-Z", "fake://example.test/1", "fake://example.test/2"}), VORNE_COULDNT_CONNECT);
  // Each failed transfer is reported once.
  size_t first = err_.find("vorn: (7) ");
  ASSERT_NE(first, std::string::npos) << err_;
  size_t second = err_.find("vorn: (7) ", first + 1);
  ASSERT_NE(second, std::string::npos) << err_;
  EXPECT_EQ(err_.find("vorn: (7) ", second + 1), std::string::npos) << err_;
}

TEST_F(ToolRun, AnEmptySuccessfulDownloadStillMakesItsFile) {
  fake::transport().response.clear();
  fake::handler().size = 0;
  EXPECT_EQ(run({"-o", path(1), "fake://example.test/"}), 0) << err_;
  EXPECT_EQ(read(path(1)), "");
}

TEST_F(ToolRun, AnUploadFileThatCannotBeOpened) {
  EXPECT_EQ(run({"-T", dir_ + "/missing", "fake://example.test/"}), VORNE_READ_ERROR);
  EXPECT_NE(err_.find("Can't open '" + dir_ + "/missing'"), std::string::npos) << err_;
  // The tool's own message is the only one.
  EXPECT_EQ(err_.find("vorn: (26)"), std::string::npos) << err_;
}

TEST_F(ToolRun, ARetryCutsThePartOfTheFileBack) {
  // Every attempt writes the body and then times out.
  fake::handler().size = -1;
  fake::transport().recv_error = VORNE_OPERATION_TIMEDOUT;
  EXPECT_EQ(run({"-v", "--retry", "1", "-o", path(1), "fake://example.test/"}),
            VORNE_OPERATION_TIMEDOUT);
  EXPECT_NE(err_.find("Warning: Problem : timeout. Will retry in 1 seconds. 1 retries left."),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("Note: Throwing away 10 bytes"), std::string::npos) << err_;
  EXPECT_EQ(read(path(1)), "fake body\n");  // not twice
}

TEST_F(ToolRun, NoUrlGivesTwo) { EXPECT_EQ(run({"-s"}), 2); }

}  // namespace
