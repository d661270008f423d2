// interim.h: variables and form parsing, which come with later work. Until
// then these stand-ins keep the option handling honest: a variable cannot
// be defined (so expansion never finds one), and a form part is refused.
#pragma once

#include <cstddef>

#include "tool/settings.h"

struct ToolBuffer;

// "--variable": refused as not available yet.
OptionResult variable_set(RunOptions *run, const char *arg);
// Expands {{name}} references; with no variables defined nothing is replaced
// (*replaced false, *out NULL).
OptionResult variable_expand(RunOptions *run, const char *text, char **out, bool *replaced);
void variables_free(RunOptions *run);
// "--form": 0 on success, 1 on failure (after a message).
int form_option_parse(SectionOptions *section, const char *text, FormNode **root,
                      FormNode **current, bool literal);
void form_tree_free(FormNode *node);
