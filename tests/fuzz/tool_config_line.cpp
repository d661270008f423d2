// tool_config_line.cpp: fuzzes the configuration-file line parser and checks
// what a parse promises: a word without blanks that lies inside the line, a
// value no longer than the line, an unquoted value without white space, and
// the same answer when the line end is left off.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tool/config.h"

namespace {

bool has_blank(std::string_view s) {
  return s.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line(reinterpret_cast<const char *>(data), std::min(size, size_t{4096}));
  // The reader hands over one line: at most one newline, at its end.
  if (size_t nl = line.find('\n'); nl != std::string::npos) {
    line.resize(nl + 1);
  }
  ConfigLine cl;
  if (!config_line_parse(line, &cl)) {
    return 0;  // out of memory only
  }
  const char *begin = line.data();
  if (cl.comment) {
    if (cl.value || !cl.word.empty()) {
      __builtin_trap();  // a comment carries nothing
    }
    return 0;
  }
  size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (cl.word.empty() && first != std::string::npos && (line[first] == '=' || line[first] == ':')) {
    // A line beginning with a separator has an empty word; applying it is
    // answered like any unknown word.
  } else if (cl.word.empty() || has_blank(cl.word) || cl.word.data() < begin ||
      cl.word.data() + cl.word.size() > begin + line.size()) {
    __builtin_trap();  // the word is a non-empty run of the line without blanks
  }
  if (!cl.word.empty() && cl.word[0] != '-' &&
      cl.word.find_first_of("=:") != std::string_view::npos) {
    __builtin_trap();  // '=' and ':' end a word that does not begin with '-'
  }
  if (cl.value) {
    size_t len = std::strlen(cl.value);
    if (len > line.size() || (!cl.quoted && (len == 0 || has_blank(cl.value)))) {
      __builtin_trap();
    }
    if (cl.has_value != (len > 0)) {
      __builtin_trap();
    }
  } else if (cl.has_value || cl.quoted) {
    __builtin_trap();
  }
  // The line end never changes what a line says. (A CR before it belongs to
  // the line end too, so lines whose text ends in CR are left out here.)
  std::string bare = line;
  if (!bare.empty() && bare.back() == '\n') {
    bare.pop_back();
  } else {
    bare += '\n';
  }
  std::string_view text = std::string_view(line).substr(0, std::min(bare.size(), line.size()));
  bool cr_end = !text.empty() && text.back() == '\r';
  ConfigLine again{};
  if (!cr_end && config_line_parse(bare, &again)) {
    bool same_value = (!cl.value && !again.value) ||
                      (cl.value && again.value && std::strcmp(cl.value, again.value) == 0);
    if (again.comment != cl.comment || again.word != cl.word || !same_value ||
        again.unquoted_trailing != cl.unquoted_trailing) {
      __builtin_trap();
    }
  }
  std::free(again.value);
  std::free(cl.value);
  return 0;
}
