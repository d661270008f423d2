// interim.cpp: stand-ins for variables, globbing and the write-out
// until they come.
#include "tool/interim.h"

#include <cstring>

#include "tool/messages.h"

OptionResult variable_set(RunOptions *, const char *) { return OPTION_NOT_BUILT_IN; }

OptionResult variable_expand(RunOptions *, const char *, char **out, bool *replaced) {
  *out = nullptr;
  *replaced = false;
  return OPTION_OK;
}

void variables_free(RunOptions *run) { run->variables = nullptr; }

int glob_parse(GlobExpansion **out, const char *, int64_t *count, FILE *) {
  *out = nullptr;
  *count = 1;
  return 0;
}

int glob_advance(char **out, GlobExpansion *) {
  *out = nullptr;
  return 0;
}

int glob_output_name(char **out, const char *name_template, GlobExpansion *) {
  *out = strdup(name_template);
  return *out ? 0 : 27;
}

void glob_free(GlobExpansion *) {}

void writeout_print(SectionOptions *, TransferJob *, int) {}
