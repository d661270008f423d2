// interim.h: form parsing, which comes with later work. Until then these
// stand-ins keep the option handling and the runs honest: a form part is
// refused.
#pragma once

#include "tool/settings.h"

// "--form": 0 on success, 1 on failure (after a message).
int form_option_parse(SectionOptions *section, const char *text, FormNode **root,
                      FormNode **current, bool literal);
void form_tree_free(FormNode *node);

// "--form": the job's own MIME tree made from the form tree. Until forms
// come, "--form" is refused while parsing, so this is never reached with a
// tree; it answers 4 (not built in).
int form_tree_to_mime(TransferHandle *handle, FormNode *root, Mime **out);
// Frees a job's MIME tree (NULL is accepted).
void form_mime_free(Mime *mime);
