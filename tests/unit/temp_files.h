// temp_files.h: scratch files for tests that read and write real files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace temp_files {

// A path in the test's temporary folder, unique to this process.
inline std::string path(const std::string &name) {
  return testing::TempDir() + "/vorn-" + std::to_string(getpid()) + "-" + name;
}

// The whole file ("" when it cannot be read).
inline std::string read(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new file holding content, under a unique name; its path. The caller
// removes it.
inline std::string write_new(const std::string &content) {
  std::string name = testing::TempDir() + "/vorn-test-XXXXXX";
  int fd = mkstemp(name.data());
  EXPECT_GE(fd, 0);
  FILE *f = fdopen(fd, "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return name;
}

}  // namespace temp_files
