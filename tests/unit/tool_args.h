// tool_args.h: a command line for the tool's parsers, as main gets it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tool_args {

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

}  // namespace tool_args
