// interim.h: variables, form parsing, globbing and the write-out, which come
// with later work. Until then these stand-ins keep the option handling and
// the runs honest: a variable cannot be defined and a reference to one is
// refused, a form part is refused, a URL pattern is refused (a URL without
// one stands for itself) and the write-out prints nothing ("--write-out" is
// refused while parsing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tool/settings.h"

struct ToolBuffer;

// "--variable": refused (OPTION_BAD_USE) after a message.
OptionResult variable_set(RunOptions *run, const char *arg);
// Expands {{name}} references. Nothing is ever replaced (*replaced false,
// *out NULL); a text holding "{{" is refused with OPTION_EXPAND_ERROR after
// a message.
OptionResult variable_expand(RunOptions *run, const char *text, char **out, bool *replaced);
void variables_free(RunOptions *run);
// "--form": 0 on success, 1 on failure (after a message).
int form_option_parse(SectionOptions *section, const char *text, FormNode **root,
                      FormNode **current, bool literal);
void form_tree_free(FormNode *node);

// URL and upload-name patterns. Until globbing comes, glob_parse makes no
// expansion (*out NULL) and counts 1, and the job set-up uses the text as it
// is. A text that globbing would expand ('{', '}', '[' or ']' other than a
// bracketed IPv6 address or "[]") is refused with kGlobNotBuilt, after a
// message on `error_stream` when one is given.
constexpr int kGlobNotBuilt = 2;
int glob_parse(GlobExpansion **out, const char *pattern, int64_t *count, FILE *error_stream);
// The next text of the expansion (malloc()ed), or NULL when there is none.
int glob_advance(char **out, GlobExpansion *glob);
// The template with "#N" replaced from the expansion (malloc()ed).
int glob_output_name(char **out, const char *name_template, GlobExpansion *glob);
void glob_free(GlobExpansion *glob);

// "--form": the job's own MIME tree made from the form tree. Until forms
// come, "--form" is refused while parsing, so this is never reached with a
// tree; it answers 4 (not built in).
int form_tree_to_mime(TransferHandle *handle, FormNode *root, Mime **out);
// Frees a job's MIME tree (NULL is accepted).
void form_mime_free(Mime *mime);

struct TransferJob;
// "--write-out" after a finished job. Until the write-out comes this prints
// nothing, so the option is refused while parsing (not built yet).
constexpr bool kWriteOutBuilt = false;
void writeout_print(SectionOptions *section, TransferJob *job, int result);
