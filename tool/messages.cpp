// messages.cpp: the tool's message functions and small system helpers.
#include "tool/messages.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "tool/settings.h"
#include "util/charclass.h"
#include "vorn/vorn.h"

namespace {

// The message stream passes everything straight on to its target (standard
// error, standard output or the reopened standard error) and remembers
// whether the line written last is a progress line still open: one that a
// carriage return began redrawing and no newline has ended. The meters and
// the bar, the library's among them, write through it like every message.
struct MessageTarget {
  FILE *file;
  bool progress_line_open;
};

MessageTarget g_target{};
FILE *g_layer = nullptr;   // the layer over g_target.file, once made
FILE *g_stream = nullptr;  // the target; what messages go to without the layer

ssize_t target_write(void *cookie, const char *data, size_t len) {
  auto *target = static_cast<MessageTarget *>(cookie);
  size_t done = std::fwrite(data, 1, len, target->file);
  std::fflush(target->file);
  const char *line_end = static_cast<const char *>(memrchr(data, '\n', done));
  const char *rest = line_end ? line_end + 1 : data;
  if (line_end) {
    target->progress_line_open = false;
  }
  if (std::memchr(rest, '\r', static_cast<size_t>(data + done - rest))) {
    target->progress_line_open = true;
  }
  return static_cast<ssize_t>(done);
}

void target_set(FILE *file) {
  g_target = MessageTarget{file, false};
  g_stream = file;
}

// After "--stderr FILE": standard error as the run found it, to say there
// when the file failed to take the messages, and the file's name.
int g_first_stderr = -1;
char *g_stderr_file = nullptr;

// ASCII case folding, independent of the locale that the run sets.
int fold(char c) { return static_cast<unsigned char>(char_to_lower(c)); }

}  // namespace

FILE *message_stream() { return g_layer ? g_layer : g_stream ? g_stream : stderr; }

void message_stream_init() {
  target_set(stderr);
  if (!g_layer) {
    cookie_io_functions_t io{};
    io.write = target_write;
    g_layer = fopencookie(&g_target, "w", io);  // without it, messages go straight on
    if (g_layer) {
      std::setvbuf(g_layer, nullptr, _IONBF, 0);
    }
  }
}

void message_line_end(FILE *stream) {
  if (g_layer && stream == g_layer && g_target.progress_line_open) {
    std::fputc('\n', g_layer);
  }
}

void message_stream_set(RunOptions *run, const char *file_name) {
  if (std::strcmp(file_name, "-") == 0) {
    target_set(stdout);
    return;
  }
  // Open once as a test, so a bad name leaves standard error untouched.
  FILE *probe = std::fopen(file_name, "w");
  if (!probe) {
    warning_message(run, "Failed to open %s", file_name);
    return;
  }
  std::fclose(probe);
  char *name = strdup(file_name);
  int first = g_first_stderr >= 0 ? g_first_stderr : ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (std::freopen(file_name, "w", stderr)) {
    target_set(stderr);
    g_first_stderr = first;
    std::free(g_stderr_file);
    g_stderr_file = name;
    return;
  }
  std::free(name);
  if (first >= 0 && first != g_first_stderr) {
    ::close(first);
  }
}

void message_stream_finish(RunOptions *run) {
  if (g_first_stderr < 0) {
    return;
  }
  bool ok = std::fflush(stderr) == 0 && !std::ferror(stderr);
  FILE *first = ok ? nullptr : ::fdopen(g_first_stderr, "w");
  if (first) {
    target_set(first);
    warning_message(run, "Failed writing messages to %s", g_stderr_file ? g_stderr_file : "");
    std::fclose(first);
  } else {
    ::close(g_first_stderr);
  }
  target_set(stderr);
  g_first_stderr = -1;
  std::free(g_stderr_file);
  g_stderr_file = nullptr;
}

void message_write_wrapped(RunOptions *, const char *prefix, const char *format, va_list args) {
  char *text = vorn_vaprintf(format, args);
  if (!text) {
    return;
  }
  FILE *out = message_stream();
  message_line_end(out);
  size_t prefix_len = std::strlen(prefix);
  size_t width = prefix_len < 78 ? 79 - prefix_len : 1;
  const char *rest = text;
  size_t len = std::strlen(rest);
  while (len > 0) {
    if (len <= width) {
      std::fprintf(out, "%s%s\n", prefix, rest);
      break;
    }
    size_t cut = width - 1;
    for (size_t i = width - 1; i >= 1; --i) {
      if (char_is_blank(rest[i])) {
        cut = i;
        break;
      }
    }
    std::fprintf(out, "%s%.*s\n", prefix, static_cast<int>(cut + 1), rest);
    rest += cut + 1;
    len -= cut + 1;
  }
  vorn_free(text);
}

void note_message(RunOptions *run, const char *format, ...) {
  if (run->trace_kind == TRACE_NONE || run->silent) {
    return;
  }
  va_list args;
  va_start(args, format);
  message_write_wrapped(run, "Note: ", format, args);
  va_end(args);
}

void warning_message(RunOptions *run, const char *format, ...) {
  if (run->silent) {
    return;
  }
  va_list args;
  va_start(args, format);
  message_write_wrapped(run, "Warning: ", format, args);
  va_end(args);
}

void error_message(RunOptions *run, const char *format, ...) {
  if (run->silent && !run->show_error) {
    return;
  }
  va_list args;
  va_start(args, format);
  message_write_wrapped(run, "vorn: ", format, args);
  va_end(args);
}

void help_hint_message(FILE *stream, const char *format, ...) {
  message_line_end(stream);
  if (format) {
    va_list args;
    va_start(args, format);
    std::fputs("vorn: ", stream);
    vorn_vfprintf(stream, format, args);
    std::fputs("\n", stream);
    va_end(args);
  }
  std::fputs("vorn: try 'vorn --help' for more information\n", stream);
}

void set_binary_mode(FILE *) {}

void tool_sleep_ms(int64_t ms) { plat_sleep_ms(ms); }

ToolTime tool_clock_now() {
  PlatTime t = plat_time_now();
  return ToolTime{t.seconds, t.microseconds};
}

int32_t tool_clock_diff_ms(ToolTime newer, ToolTime older) {
  // Wraps like the 32-bit arithmetic it stands for; computed unsigned so the
  // wrap is defined.
  uint32_t s = static_cast<uint32_t>(newer.seconds - older.seconds) * 1000u;
  int32_t us = (newer.microseconds - older.microseconds) / 1000;
  return static_cast<int32_t>(s + static_cast<uint32_t>(us));
}

int string_compare_caseless(const char *a, const char *b) {
  if (!a && !b) {
    return 0;
  }
  if (!a) {
    return -1;
  }
  if (!b) {
    return 1;
  }
  for (;; ++a, ++b) {
    int d = fold(*a) - fold(*b);
    if (d != 0 || *a == '\0') {
      return d;
    }
  }
}

int string_sort_compare(const void *a, const void *b) {
  return string_compare_caseless(*static_cast<const char *const *>(a),
                                 *static_cast<const char *const *>(b));
}

bool is_pkcs11_uri(const char *text) { return vorn_strcase_equal_n(text, "pkcs11:", 7) == 1; }
