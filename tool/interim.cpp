// interim.cpp: stand-ins for variables and form parsing until they come.
#include "tool/interim.h"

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
