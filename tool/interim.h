// interim.h: variables, globbing and the write-out, which come with later
// work. Until then these stand-ins keep the option handling and the runs
// honest: a variable cannot be defined (so expansion never finds one), a URL
// pattern stands for itself and the write-out prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tool/settings.h"

struct ToolBuffer;

// "--variable": refused as not available yet.
OptionResult variable_set(RunOptions *run, const char *arg);
// Expands {{name}} references; with no variables defined nothing is replaced
// (*replaced false, *out NULL).
OptionResult variable_expand(RunOptions *run, const char *text, char **out, bool *replaced);
void variables_free(RunOptions *run);

// URL and upload-name patterns. Until globbing comes, a pattern stands for
// itself: glob_parse makes no expansion (*out NULL) and counts 1, and the job
// set-up then uses the text as it is.
int glob_parse(GlobExpansion **out, const char *pattern, int64_t *count, FILE *error_stream);
// The next text of the expansion (malloc()ed), or NULL when there is none.
int glob_advance(char **out, GlobExpansion *glob);
// The template with "#N" replaced from the expansion (malloc()ed).
int glob_output_name(char **out, const char *name_template, GlobExpansion *glob);
void glob_free(GlobExpansion *glob);

struct TransferJob;
// "--write-out" after a finished job. Until the write-out comes this prints
// nothing.
void writeout_print(SectionOptions *section, TransferJob *job, int result);
