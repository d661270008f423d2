// form_option_parse.cpp: fuzzes the "--form" syntax. Each input line is one
// argument ("--form-string" when it starts with '!'). Checks that the tree
// hangs together (every child points back at its parent, the current node
// is in the tree), that only multipart nodes have children, and that the
// job's MIME tree can be made from whatever parsed, its size computed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tool/forms.h"
#include "tool/help.h"
#include "web/mime.h"

namespace {

bool consistent(const FormNode *node, const FormNode *current, bool *found, int depth) {
  if (depth > 10000) {
    return false;
  }
  if (node == current) {
    *found = true;
  }
  if (node->kind < FORM_PARTS || node->kind > FORM_STDIN_CONTENT) {
    return false;
  }
  if (node->kind != FORM_PARTS && node->last_child) {
    return false;
  }
  for (const FormNode *c = node->last_child; c; c = c->prev) {
    if (c->parent != node || !consistent(c, current, found, depth + 1)) {
      return false;
    }
  }
  return true;
}

// Names never carry a line break into the header lines.
bool lines_clean(const MimePart *part) {
  for (const StringList *h = part->prepared_headers; h; h = h->next) {
    if (std::string(h->data).find_first_of("\r\n") != std::string::npos) {
      return false;
    }
  }
  if (part->kind == MIME_PART_MULTIPART) {
    for (const MimePart *p = static_cast<const Mime *>(part->arg)->first; p; p = p->next) {
      if (!lines_clean(p)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    // "@-" and "<-" read standard input: give them an empty one.
    return std::freopen("/dev/null", "r", stdin) != nullptr && library_info_probe() == 0;
  }();
  if (!ready) {
    return 0;
  }
  std::string input(reinterpret_cast<const char *>(data), std::min(size, size_t{4096}));
  RunOptions run;
  run_options_init(&run);
  run.silent = true;
  SectionOptions *section = section_append(&run);
  if (!section) {
    return 0;
  }
  size_t start = 0;
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    std::string arg = input.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    bool literal = !arg.empty() && arg[0] == '!';
    int r = form_option_parse(section, arg.c_str() + (literal ? 1 : 0), &section->form_root,
                              &section->form_current, literal);
    if (r != 0 && r != 1) {
      __builtin_trap();
    }
    if (nl == std::string::npos) {
      break;
    }
    start = nl + 1;
  }
  if (section->form_root) {
    bool found = false;
    if (section->form_root->parent || !consistent(section->form_root, section->form_current,
                                                  &found, 0) ||
        !found) {
      __builtin_trap();
    }
    Mime *tree = nullptr;
    int rc = form_tree_to_mime(nullptr, section->form_root, &tree);
    if ((rc == 0) != (tree != nullptr)) {
      __builtin_trap();
    }
    if (tree) {
      MimePart top;
      mime_part_reset(&top);
      if (mime_part_attach_subparts(&top, tree, true) != VORNE_OK) {
        __builtin_trap();
      }
      if (mime_part_build_headers(nullptr, &top, "multipart/form-data", nullptr,
                                  MIME_STRATEGY_FORM) == VORNE_OK) {
        if (!lines_clean(&top)) {
          __builtin_trap();
        }
        mime_part_encoded_size(&top);
      }
      mime_part_release(&top);
    }
  }
  section_free(run.last);
  run_options_free_texts(&run);
  return 0;
}
