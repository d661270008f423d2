// temp_files.h: scratch files for tests that read and write real files.
#pragma once

#include <unistd.h>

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

}  // namespace temp_files
