// interim.cpp: stand-ins for forms until they come.
#include "tool/interim.h"

#include "tool/messages.h"

// Refuses every form option with an error message, and answers a request for a MIME tree with NULL
// and code 4.
int form_option_parse(SectionOptions *section, const char *, FormNode **, FormNode **, bool) {
  error_message(section->run, "--form is not supported in this build yet");
  return 1;
}

void form_tree_free(FormNode *) {}

int form_tree_to_mime(TransferHandle *, FormNode *, Mime **out) {
  *out = nullptr;
  return 4;
}

void form_mime_free(Mime *) {}
