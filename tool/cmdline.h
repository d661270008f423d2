// cmdline.h: applying one option word to the settings, and walking the
// command line. Both the command line and configuration files go through
// option_apply.
#pragma once

#include <cstddef>

#include "tool/option_table.h"
#include "tool/settings.h"

// Applies one option. `word` is as typed: "--" and a long name, "-" and a
// cluster of short options, or a bare long name from a configuration file.
// `next` is a private copy of the following argument or NULL; `raw_next` is
// that argument in the caller's vector (credentials are blanked there), NULL
// for configuration files. *used_next is set when the option took `next`.
OptionResult option_apply(const char *word, char *next, char *raw_next, bool *used_next,
                          RunOptions *run, SectionOptions *section);

// Walks argv from argv[1]. Prints the message of a failing option (with the
// hint line) and returns its code; results 5-8 are returned silently.
OptionResult cmdline_parse(RunOptions *run, int argc, char **argv);

// Opens a new section behind the current one for "--next" / "next".
// OPTION_OK, or OPTION_NO_MEMORY.
OptionResult section_next(RunOptions *run);
// The section's first UrlEntry carries a URL.
bool section_has_url(const SectionOptions *section);

// The handling of one found option (per-option rules): the row's store
// description or its handler (option_table.h). `spec` is the row found,
// `code` the letter code as typed (option_code; a short "-*" or "-$", the
// first half of a code alone, selects no behaviour), `arg` the argument or
// NULL, `on` the switch value for ARG_BOOL rows, `raw` the raw argument to
// blank (or NULL), `is_short` whether it came as a short option, `next` the
// following argument whatever the option takes.
struct OptionCall {
  const OptionSpec *spec;
  int code;
  char *arg;
  bool on;
  char *raw;
  bool is_short;
  char *next;  // the following argument, for options that only peek at it
};
OptionResult option_handle(const OptionCall &call, RunOptions *run, SectionOptions *section);
