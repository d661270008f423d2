// interim.cpp: stand-ins for variables, forms, globbing and the write-out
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

int form_option_parse(SectionOptions *section, const char *, FormNode **, FormNode **, bool) {
  error_message(section->run, "--form is not supported in this build yet");
  return 1;
}

void form_tree_free(FormNode *) {}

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

int form_tree_to_mime(TransferHandle *, FormNode *, Mime **out) {
  *out = nullptr;
  return 4;
}

void form_mime_free(Mime *) {}

void writeout_print(SectionOptions *, TransferJob *, int) {}
