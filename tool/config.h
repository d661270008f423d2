// config.h: configuration files. The default ".vornrc" is read once at start
// unless the first argument forbids it; "-K" reads a file at the moment it is
// met. Each line holds one option and its value and is applied like a
// command-line option, except that errors only warn.
#pragma once

#include <cstddef>
#include <string_view>

struct RunOptions;

// A newly allocated (free()) path of an existing file, searched under
// VORN_HOME, XDG_CONFIG_HOME, HOME, their ".config" directories (the name
// without its dot, when `dot_rule` is on) and the account's home; or NULL.
char *config_file_find(const char *name, bool dot_rule);
// "dir/name" (free()) when that file opens for reading, else NULL.
char *config_path_try(const char *dir, const char *name);

// Reads a configuration file: NULL means the default file, "-" standard
// input. 0 when read, 1 when it could not be found, opened or fully read.
// At most 16 MiB of a file are read: a device, a FIFO or a file that goes on
// past that stops with the warning "Stopped reading the config file %s after
// 16 MiB" and 1, the lines before applied; so does a line longer than 10 MiB,
// with "Stopped reading the config file %s: line %d is over 10 MiB".
// Files named by "config" inside files nest at most kConfigMaxDepth deep;
// deeper nesting stops every enclosing read with an error.
inline constexpr int kConfigMaxDepth = 16;
int config_file_read(const char *file_name, RunOptions *run);
// Set while a too-deep nesting unwinds, so enclosing reads stop quietly.
bool config_nesting_failed();
int config_depth();

// One parsed line.
struct ConfigLine {
  bool comment;            // empty, or begins with '#', '/' or '*'
  std::string_view word;   // the option word
  bool has_value;          // a non-empty value was given
  bool quoted;             // the value was in double quotes
  char *value;             // malloc()ed value (a quoted one may be empty), or NULL
  bool unquoted_trailing;  // an unquoted value was followed by more text
};
// Splits one line (without or with its line end). False only when out of
// memory; *out->value is then NULL. The caller free()s out->value.
bool config_line_parse(std::string_view line, ConfigLine *out);
