// tool_fixture.h: what the tests of the tool's parsers share: a run record
// with one section, and a command line as main gets it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tool/settings.h"

namespace tool_fixture {

// A run record with one section, freed after the test.
class SectionTest : public testing::Test {
 protected:
  void SetUp() override {
    run_options_init(&run_);
    section_ = section_append(&run_);
    ASSERT_NE(section_, nullptr);
  }
  void TearDown() override {
    section_free(run_.last);
    run_options_free_texts(&run_);
  }
  RunOptions run_;
  SectionOptions *section_ = nullptr;
};

// Writable copies of the arguments and the argv array over them.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : store_(std::move(args)) {
    for (std::string &a : store_) {
      argv_.push_back(a.data());
    }
  }
  Argv(const Argv &) = delete;
  Argv &operator=(const Argv &) = delete;

  int argc() const { return static_cast<int>(argv_.size()); }
  char **argv() { return argv_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char *> argv_;
};

}  // namespace tool_fixture
