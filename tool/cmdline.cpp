// cmdline.cpp: finding an option word in the table, applying it, and walking
// the command line.
#include "tool/cmdline.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "tool/messages.h"
#include "tool/params.h"
#include "tool/variables.h"
#include "vorn/vorn.h"

namespace {

// Long names sort as bytes; every name is in lower case, so a word folded to
// lower case ASCII compares with them as the search asks.
char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

consteval bool names_in_lower_case() {
  for (const OptionSpec &row : kOptionTable) {
    for (const char *p = row.long_name; *p; ++p) {
      if (*p >= 'A' && *p <= 'Z') {
        return false;
      }
    }
  }
  return true;
}
static_assert(names_in_lower_case(), "long names are looked up in lower case");

// Below 0, 0 or above 0 as the row's name sorts before, equal to or after
// the folded word; `prefix` compares only as far as the word goes.
int name_compare(const char *name, std::string_view word, bool prefix) {
  for (char w : word) {
    unsigned char a = static_cast<unsigned char>(*name);
    unsigned char b = static_cast<unsigned char>(folded(w));
    if (a != b) {
      return a < b ? -1 : 1;  // a name that ends sorts before (its NUL is least)
    }
    ++name;
  }
  return (prefix || *name == '\0') ? 0 : 1;
}

// The rows in the order of their long names, for a binary search.
constexpr auto kRowsByName = [] {
  std::array<uint16_t, kNumOptions> order{};
  for (size_t i = 0; i < kNumOptions; ++i) {
    order[i] = static_cast<uint16_t>(i);
  }
  std::sort(order.begin(), order.end(), [](uint16_t a, uint16_t b) {
    return std::string_view(kOptionTable[a].long_name) <
           std::string_view(kOptionTable[b].long_name);
  });
  return order;
}();

// For each first character of a letter code, the first row with it, plus
// one; 0 when none.
constexpr auto kShortIndex = [] {
  std::array<uint16_t, 256> index{};
  for (size_t i = kNumOptions; i-- > 0;) {
    index[static_cast<unsigned char>(kOptionTable[i].letter[0])] = static_cast<uint16_t>(i + 1);
  }
  return index;
}();

}  // namespace

OptionResult option_find_long(std::string_view name, bool full_only, const OptionSpec **out) {
  // The first row that does not sort before the word: the word itself when
  // it is a name, and then every name the word begins, one after another.
  auto first = std::lower_bound(
      kRowsByName.begin(), kRowsByName.end(), name, [](uint16_t row, std::string_view word) {
        return name_compare(kOptionTable[row].long_name, word, false) < 0;
      });
  auto end = kRowsByName.end();
  if (first == end || name_compare(kOptionTable[*first].long_name, name, true) != 0) {
    return OPTION_UNKNOWN;
  }
  const OptionSpec *row = &kOptionTable[*first];
  if (name_compare(row->long_name, name, false) == 0) {
    *out = row;  // an exact name wins over any number of prefix matches
    return OPTION_OK;
  }
  if (full_only) {
    return OPTION_UNKNOWN;
  }
  if (first + 1 != end && name_compare(kOptionTable[first[1]].long_name, name, true) == 0) {
    return OPTION_AMBIGUOUS;
  }
  *out = row;
  return OPTION_OK;
}

const OptionSpec *option_find_short(char c) {
  if (c == '\0') {
    return nullptr;
  }
  uint16_t slot = kShortIndex[static_cast<unsigned char>(c)];
  return slot ? &kOptionTable[slot - 1] : nullptr;
}

bool section_has_url(const SectionOptions *section) {
  return section->url_list && section->url_list->url;
}

OptionResult section_next(RunOptions *run) {
  return section_append(run) ? OPTION_OK : OPTION_NO_MEMORY;
}

namespace {

bool wants_argument(ArgKind kind) { return kind == ARG_STRING || kind == ARG_FILENAME; }

void warn_flag_like_file_name(RunOptions *run, ArgKind kind, const char *arg) {
  if (kind == ARG_FILENAME && arg[0] == '-' && arg[1] != '\0') {
    warning_message(run, "The file name argument '%s' looks like a flag.", arg);
  }
}

OptionResult apply_long(const char *name, char *next, char *raw_next, bool *used_next,
                        RunOptions *run, SectionOptions *section) {
  bool on = true;
  bool expand = false;
  const char *stripped = name;
  // The prefixes are recognised in lower case only; after one of them only
  // the full long name matches.
  if (std::strncmp(name, "no-", 3) == 0) {
    stripped = name + 3;
    on = false;
  } else if (std::strncmp(name, "expand-", 7) == 0) {
    stripped = name + 7;
    expand = true;
  }
  bool prefixed = stripped != name;
  const OptionSpec *spec = nullptr;
  OptionResult r = option_find_long(std::string_view(stripped, std::strlen(stripped)), prefixed,
                                    &spec);
  if (r != OPTION_OK) {
    return r;
  }
  if (!on && spec->kind != ARG_BOOL) {
    return OPTION_NO_PREFIX_NOT_BOOL;
  }
  char *expanded = nullptr;
  if (expand) {
    if (!wants_argument(spec->kind)) {
      return OPTION_EXPAND_ERROR;
    }
    if (next) {
      bool replaced = false;
      r = variable_expand(run, next, &expanded, &replaced);
      if (r != OPTION_OK) {
        return r;
      }
      if (replaced) {
        next = expanded;
      }
    }
  }
  OptionCall call{spec, option_code_of(spec), nullptr, on, nullptr, false, next};
  if (wants_argument(spec->kind)) {
    if (!next) {
      std::free(expanded);
      return OPTION_REQUIRES_PARAMETER;
    }
    *used_next = true;
    call.arg = next;
    call.raw = raw_next;
    warn_flag_like_file_name(run, spec->kind, next);
  }
  r = option_handle(call, run, section);
  std::free(expanded);
  return r;
}

OptionResult apply_short_cluster(const char *cluster, char *next, char *raw_next,
                                 bool *used_next, RunOptions *run, SectionOptions *section) {
  if (*cluster == '\0') {
    return OPTION_UNKNOWN;  // a lone "-"
  }
  for (const char *p = cluster; *p; ++p) {
    const OptionSpec *spec = option_find_short(*p);
    if (!spec) {
      return OPTION_UNKNOWN;
    }
    // The second letter of a short option is always empty, so "-*" and "-$"
    // select no behaviour.
    OptionCall call{spec, option_code(*p), nullptr, true, nullptr, true, next};
    if (wants_argument(spec->kind)) {
      if (p[1] != '\0') {
        call.arg = const_cast<char *>(p + 1);  // -ofile
      } else if (next) {
        call.arg = next;
        call.raw = raw_next;
        *used_next = true;
      } else {
        return OPTION_REQUIRES_PARAMETER;
      }
      warn_flag_like_file_name(run, spec->kind, call.arg);
      return option_handle(call, run, section);
    }
    OptionResult r = option_handle(call, run, section);
    if (r != OPTION_OK || *used_next) {
      return r;
    }
  }
  return OPTION_OK;
}

}  // namespace

OptionResult option_apply(const char *word, char *next, char *raw_next, bool *used_next,
                          RunOptions *run, SectionOptions *section) {
  *used_next = false;
  if (word[0] != '-') {
    return apply_long(word, next, raw_next, used_next, run, section);
  }
  if (word[1] == '-') {
    return apply_long(word + 2, next, raw_next, used_next, run, section);
  }
  // The attached argument of a short option must be writable like `next`;
  // option handling only reads it, but keep a private copy all the same.
  char *cluster = strdup(word + 1);
  if (!cluster) {
    return OPTION_NO_MEMORY;
  }
  OptionResult r = apply_short_cluster(cluster, next, raw_next, used_next, run, section);
  std::free(cluster);
  return r;
}

OptionResult cmdline_parse(RunOptions *run, int argc, char **argv) {
  bool options_on = true;
  OptionResult r = OPTION_OK;
  const char *failed_word = nullptr;
  char *word = nullptr;
  for (int i = 1; i < argc && r == OPTION_OK; ++i) {
    SectionOptions *section = run->last;
    word = strdup(argv[i]);
    if (!word) {
      r = OPTION_NO_MEMORY;
      break;
    }
    bool used_next = false;
    if (options_on && word[0] == '-') {
      if (std::strcmp(word, "--") == 0) {
        options_on = false;
        std::free(word);
        word = nullptr;
        continue;
      }
      char *next = nullptr;
      if (i + 1 < argc) {
        next = strdup(argv[i + 1]);
        if (!next) {
          r = OPTION_NO_MEMORY;
          break;
        }
      }
      r = option_apply(word, next, i + 1 < argc ? argv[i + 1] : nullptr, &used_next, run,
                       section);
      std::free(next);
    } else {
      r = option_apply("--url", word, nullptr, &used_next, run, section);
      used_next = false;
    }
    if (r == OPTION_NEXT_SECTION) {
      // Options may have opened sections (a "-K" file), so ask the run.
      if (!section_has_url(run->last)) {
        error_message(run, "missing URL before --next");
        r = OPTION_BAD_USE;
      } else {
        r = section_next(run);
      }
    }
    if (r != OPTION_OK) {
      failed_word = argv[i];
      break;
    }
    if (used_next) {
      ++i;
    }
    std::free(word);
    word = nullptr;
  }
  if (r == OPTION_OK) {
    SectionOptions *last = run->last;
    if (last->content_disposition && last->show_headers) {
      r = OPTION_HEADERS_WITH_CONTENT_DISPOSITION;
    } else if (last->content_disposition && last->resume_from_current) {
      r = OPTION_RESUME_WITH_CONTENT_DISPOSITION;
    }
    if (r != OPTION_OK) {
      help_hint_message(message_stream(), "%s", option_result_text(r));
    }
  } else if (!option_result_is_request(r)) {
    if (failed_word) {
      help_hint_message(message_stream(), "option %s: %s", failed_word, option_result_text(r));
    } else {
      help_hint_message(message_stream(), "%s", option_result_text(r));
    }
  }
  std::free(word);
  return r;
}
