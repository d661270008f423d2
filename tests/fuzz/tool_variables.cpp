// tool_variables.cpp: fuzzes the variable expander. The input's first line
// holds "--variable" definitions separated by ';', the rest is the text to
// expand. It checks that a text without "{{" is never replaced, that a
// replaced text is the same on a second run, and that the result stays
// within the cap and holds no NUL before its end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/settings.h"
#include "tool/variables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), std::min(size, size_t{4096}));
  input.resize(std::strlen(input.c_str()));
  size_t nl = input.find('\n');
  std::string definitions = input.substr(0, nl);
  std::string text = nl == std::string::npos ? "" : input.substr(nl + 1);

  RunOptions run;
  run_options_init(&run);
  run.silent = true;
  for (size_t start = 0; start <= definitions.size();) {
    size_t end = definitions.find(';', start);
    std::string one = definitions.substr(start, end == std::string::npos ? end : end - start);
    // Only values and the environment: no files are read here.
    if (one.find('@') == std::string::npos) {
      variable_set(&run, one.c_str());
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  char *out = nullptr;
  bool replaced = false;
  OptionResult r = variable_expand(&run, text.c_str(), &out, &replaced);
  if (r != OPTION_OK && r != OPTION_EXPAND_ERROR && r != OPTION_NO_MEMORY) {
    __builtin_trap();
  }
  if ((replaced != (out != nullptr)) || (r != OPTION_OK && (replaced || out))) {
    __builtin_trap();
  }
  if (replaced && text.find("{{") == std::string::npos) {
    __builtin_trap();
  }
  if (out) {
    if (std::strlen(out) >= kVariableExpandCap) {
      __builtin_trap();
    }
    char *again = nullptr;
    bool replaced_again = false;
    if (variable_expand(&run, text.c_str(), &again, &replaced_again) != OPTION_OK ||
        !replaced_again || std::strcmp(again, out) != 0) {
      __builtin_trap();
    }
    std::free(again);
  }
  std::free(out);
  variables_free(&run);
  return 0;
}
