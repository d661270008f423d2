// config.cpp: finding and reading configuration files.
#include "tool/config.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "tool/cmdline.h"
#include "tool/messages.h"
#include "tool/params.h"
#include "tool/settings.h"
#include "tool/toolbuf.h"
#include "util/charclass.h"
#include "vorn/vorn.h"

namespace {

struct ConfigLocation {
  const char *variable;
  const char *suffix;  // NULL: the directory itself
  bool without_dot;    // look for the name without its leading dot
};

constexpr ConfigLocation kConfigLocations[] = {
    {"VORN_HOME", nullptr, false},  {"XDG_CONFIG_HOME", nullptr, false},
    {"HOME", nullptr, false},       {"VORN_HOME", "/.config", true},
    {"HOME", "/.config", true},
};

constexpr size_t kLineCap = 0xa00000;
constexpr size_t kPieceSize = 4096;
// The most of one file that is read: room for the longest line and far
// beyond any real file, and the end of a device, a FIFO or a runaway file
// that never ends.
constexpr size_t kFileCap = 16 * 1024 * 1024;

int g_depth = 0;              // config_file_read calls under way
bool g_nesting_failed = false;

char *join_path(const char *dir, const char *name) {
  char *text = vorn_aprintf("%s/%s", dir, name);
  char *copy = text ? strdup(text) : nullptr;
  vorn_free(text);
  return copy;
}

}  // namespace

char *config_path_try(const char *dir, const char *name) {
  char *path = join_path(dir, name);
  if (!path) {
    return nullptr;
  }
  FILE *f = std::fopen(path, "r");
  if (!f) {
    std::free(path);
    return nullptr;
  }
  std::fclose(f);
  return path;
}

char *config_file_find(const char *name, bool dot_rule) {
  if (!name || !*name) {
    return nullptr;
  }
  bool xdg_set = false;
  for (const ConfigLocation &loc : kConfigLocations) {
    // The environment itself, not the library's copy: a variable set to an
    // empty text still counts as set here.
    const char *value = std::getenv(loc.variable);
    if (!value) {
      continue;
    }
    if (std::strcmp(loc.variable, "XDG_CONFIG_HOME") == 0) {
      xdg_set = true;
    }
    if (!*value) {
      continue;
    }
    const char *file = name;
    if (loc.without_dot) {
      if (!dot_rule || xdg_set) {
        continue;
      }
      file = name + 1;
      dot_rule = false;  // at most one of these rows is tried
    }
    char *dir = nullptr;
    if (loc.suffix) {
      dir = join_path(value, loc.suffix + 1);
      if (!dir) {
        return nullptr;
      }
    }
    char *path = config_path_try(dir ? dir : value, file);
    std::free(dir);
    if (path) {
      return path;
    }
  }
  const char *home = plat_user_home();
  if (home && *home) {
    return config_path_try(home, name);
  }
  return nullptr;
}

bool config_nesting_failed() { return g_nesting_failed; }
int config_depth() { return g_depth; }

bool config_line_parse(std::string_view line, ConfigLine *out) {
  *out = ConfigLine{};
  // The line end is not part of the line, not even of an unclosed quote.
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
  }
  size_t i = 0;
  while (i < line.size() && char_is_space(line[i])) {
    ++i;
  }
  if (i == line.size() || line[i] == '#' || line[i] == '/' || line[i] == '*' ||
      line[i] == '\0') {
    out->comment = true;
    return true;
  }
  size_t word_start = i;
  bool dashed = line[i] == '-';
  while (i < line.size() && line[i] != '\0' && !char_is_space(line[i]) &&
         (dashed || (line[i] != '=' && line[i] != ':'))) {
    ++i;
  }
  out->word = line.substr(word_start, i - word_start);
  while (i < line.size() &&
         (char_is_space(line[i]) || (!dashed && (line[i] == '=' || line[i] == ':')))) {
    ++i;
  }
  if (i == line.size() || line[i] == '\0') {
    return true;  // the word ran to the end of the line
  }
  std::string_view rest = line.substr(i);
  size_t len = 0;
  char *value = static_cast<char *>(std::malloc(rest.size() + 1));
  if (!value) {
    return false;
  }
  if (rest[0] == '"') {
    out->quoted = true;
    for (size_t k = 1; k < rest.size() && rest[k] != '\0'; ++k) {
      char c = rest[k];
      if (c == '"') {
        break;  // text after the closing quote is ignored
      }
      if (c == '\\') {
        if (k + 1 >= rest.size() || rest[k + 1] == '\0') {
          break;  // a backslash at the very end is dropped
        }
        char e = rest[++k];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          case 'v':
            c = '\v';
            break;
          default:
            c = e;
            break;
        }
      }
      value[len++] = c;
    }
  } else {
    size_t k = 0;
    while (k < rest.size() && rest[k] != '\0' && !char_is_space(rest[k])) {
      value[len++] = rest[k++];
    }
    while (k < rest.size() && char_is_blank(rest[k])) {
      ++k;
    }
    if (k < rest.size() && rest[k] != '\0' && rest[k] != '\n' && rest[k] != '\r' &&
        rest[k] != '#') {
      out->unquoted_trailing = true;
    }
  }
  value[len] = '\0';
  if (len == 0 && !out->quoted) {
    std::free(value);  // an empty unquoted value counts as none
    return true;
  }
  out->value = value;
  out->has_value = len > 0;
  return true;
}

namespace {

// Reads one line into buf, in pieces, until a newline or the end of input.
// Every byte counts against *left, a NUL byte too (which a text reader would
// lose, with the line end after it). 1 line read, 0 end of input, -1 the line
// does not fit the line cap, -2 the file goes on past *left, -3 out of memory.
int read_line(FILE *file, ToolBuffer *buf, size_t *left) {
  toolbuf_reset(buf);
  char piece[kPieceSize];
  size_t n = 0;
  size_t line_len = 0;
  bool got = false;
  for (;;) {
    int c = *left > 0 ? std::getc(file) : EOF;
    if (c == EOF) {
      if (*left == 0 && std::getc(file) != EOF) {
        return -2;
      }
      break;
    }
    --*left;
    got = true;
    ++line_len;
    piece[n++] = static_cast<char>(c);
    if (c == '\n' || n == sizeof piece) {
      if (!toolbuf_append(buf, piece, n)) {
        return line_len >= kLineCap ? -1 : -3;
      }
      n = 0;
      if (c == '\n') {
        return 1;
      }
    }
  }
  if (n > 0 && !toolbuf_append(buf, piece, n)) {
    return line_len >= kLineCap ? -1 : -3;
  }
  return got ? 1 : 0;
}

// Applies one parsed line; warnings name the file and line.
void apply_line(RunOptions *run, const char *shown, int line_no, ConfigLine *cl) {
  char *word = strndup(cl->word.data(), cl->word.size());
  if (!word) {
    return;
  }
  if (cl->unquoted_trailing) {
    warning_message(run, "%s:%d: warning: '%s' uses unquoted whitespace", shown, line_no, word);
    warning_message(run, "This may cause side-effects. Consider using double quotes?");
  }
  bool used = false;
  OptionResult r = option_apply(word, cl->value, nullptr, &used, run, run->last);
  if (r == OPTION_OK && cl->has_value && !used) {
    r = OPTION_EXTRA_PARAMETER;
  }
  if (r == OPTION_NEXT_SECTION) {
    // "next" before any URL of the section is ignored.
    if (section_has_url(run->last)) {
      r = section_next(run);
    } else {
      r = OPTION_OK;
    }
  }
  if (r != OPTION_OK && !option_result_is_request(r) &&
      !(g_nesting_failed && r == OPTION_READ_ERROR)) {
    warning_message(run, "%s:%d: warning: '%s' %s", shown, line_no, word,
                    option_result_text(r));
  }
  std::free(word);
}

}  // namespace

int config_file_read(const char *file_name, RunOptions *run) {
  char *found = nullptr;
  FILE *file = nullptr;
  const char *shown = file_name;
  if (!file_name) {
    found = config_file_find(".vornrc", true);
    if (!found) {
      return 1;
    }
    file = std::fopen(found, "r");
    shown = found;
  } else if (std::strcmp(file_name, "-") == 0) {
    file = stdin;
    shown = "<stdin>";
  } else {
    file = std::fopen(file_name, "r");
  }
  if (!file) {
    std::free(found);
    return 1;
  }
  if (g_depth >= kConfigMaxDepth) {
    // A file that names itself, or a longer loop, would recurse forever.
    error_message(run, "config files nested more than %d deep at '%s'", kConfigMaxDepth, shown);
    g_nesting_failed = true;
    if (file != stdin) {
      std::fclose(file);
    }
    std::free(found);
    return 1;
  }
  ++g_depth;
  int result = 0;
  int line_no = 0;
  ToolBuffer buf;
  toolbuf_init(&buf, kLineCap);
  size_t left = kFileCap;
  for (;;) {
    int got = read_line(file, &buf, &left);
    if (got == -1) {
      warning_message(run, "Stopped reading the config file %s: line %d is over %zu MiB",
                      shown, line_no + 1, kLineCap >> 20);
    } else if (got == -2) {
      warning_message(run, "Stopped reading the config file %s after %zu MiB", shown,
                      kFileCap >> 20);
    }
    if (got < 0) {
      result = 1;
      break;
    }
    if (got == 0) {
      break;
    }
    ++line_no;
    ConfigLine cl;
    if (!config_line_parse(std::string_view(buf.data, buf.len), &cl)) {
      result = 1;
      break;
    }
    if (!cl.comment) {
      apply_line(run, shown, line_no, &cl);
    }
    std::free(cl.value);
    if (g_nesting_failed) {
      result = 1;
      break;
    }
  }
  toolbuf_reset(&buf);
  if (file != stdin) {
    std::fclose(file);
  }
  std::free(found);
  --g_depth;
  if (g_depth == 0) {
    g_nesting_failed = false;
  }
  return result;
}
