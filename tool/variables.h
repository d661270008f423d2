// variables.h: "--variable" definitions and the expansion of {{name}}
// references in the arguments of "--expand-" options. A value comes from
// the command line ('name=text'), a file ('name@file', "-" for standard
// input) or the environment ('%NAME', with an optional default after it).
// A reference may pass the value through functions: '{{name:trim:url}}'.
//
// The list lives in RunOptions.variables for the whole run; new entries go
// in front, so a name defined twice finds the later value. Allocated with
// the C library.
#pragma once

#include <cstddef>

#include "tool/settings.h"

struct VariableEntry {
  VariableEntry *next;
  char *name;     // owned
  char *content;  // owned; `length` bytes (may hold NULs) and a NUL after them
  size_t length;
};

// Names are ASCII letters, digits and '_': up to this long in a definition,
// one fewer in a reference.
inline constexpr size_t kVariableNameMax = 128;
// The most bytes an expanded text or a function's result may have.
inline constexpr size_t kVariableExpandCap = 10000000;

// Defines a variable from an argument. OPTION_OK (also after a warning that
// skipped a faulty definition), OPTION_NO_MEMORY, OPTION_READ_ERROR (a file
// that cannot be opened or read) or OPTION_EXPAND_ERROR (an environment
// variable that is not set and has no default).
OptionResult variable_set(RunOptions *run, const char *arg);
// Expands the references in text. OPTION_OK with *replaced true and *out a
// new text (free() it); with *replaced false nothing changed and *out is
// NULL. OPTION_EXPAND_ERROR for an unknown function or a value holding a
// NUL byte, OPTION_NO_MEMORY when memory or the size cap runs out.
OptionResult variable_expand(RunOptions *run, const char *text, char **out, bool *replaced);
// The latest definition of the name (exactly `length` bytes), or NULL.
VariableEntry *variable_find(RunOptions *run, const char *name, size_t length);
// Frees every entry and leaves the list empty.
void variables_free(RunOptions *run);
// A copy of `length` bytes with a NUL after them, or NULL.
char *memdup_terminated(const char *bytes, size_t length);
