// interim.cpp: stand-ins for variables, forms, globbing and the write-out
// until they come.
#include "tool/interim.h"

#include <cstring>

#include "tool/messages.h"
#include "vorn/vorn.h"

namespace {

// The length of a bracketed piece that globbing takes as text: "[]", or a
// '[' ... ']' of at most 127 bytes that the URL API takes as a URL (an IPv6
// address). 0 when the '[' would start a range.
size_t bracket_text_length(const char *open) {
  const void *close = std::memchr(open, ']', strnlen(open, 127));
  if (!close) {
    return 0;
  }
  size_t len = static_cast<size_t>(static_cast<const char *>(close) - open) + 1;
  if (len == 2) {
    return len;
  }
  char text[128];
  std::memcpy(text, open, len);
  text[len] = '\0';
  UrlHandle *u = vorn_url_new();
  bool url = u && vorn_url_set(u, VORNUPART_URL, text, VORNU_GUESS_SCHEME) == VORNUE_OK;
  vorn_url_free(u);
  return url ? len : 0;
}

// Whether globbing would read anything in the text as a list or a range (or
// drop an escaping backslash).
bool glob_pattern_in(const char *text) {
  for (const char *p = text; *p; ++p) {
    if (*p == '[') {
      size_t len = bracket_text_length(p);
      if (!len) {
        return true;
      }
      p += len - 1;
    } else if (*p == '{' || *p == '}' || *p == ']') {
      return true;
    }
  }
  return false;
}

}  // namespace

OptionResult variable_set(RunOptions *run, const char *) {
  // not built yet: no variable can be defined.
  error_message(run, "--variable is not supported in this build yet");
  return OPTION_BAD_USE;
}

OptionResult variable_expand(RunOptions *run, const char *text, char **out, bool *replaced) {
  *out = nullptr;
  *replaced = false;
  // not built yet: a reference would stay in the text as it stands. A text
  // without one is what expansion gives back unchanged.
  if (std::strstr(text, "{{")) {
    error_message(run, "variable expansion is not supported in this build yet");
    return OPTION_EXPAND_ERROR;
  }
  return OPTION_OK;
}

void variables_free(RunOptions *run) { run->variables = nullptr; }

int form_option_parse(SectionOptions *section, const char *, FormNode **, FormNode **, bool) {
  error_message(section->run, "--form is not supported in this build yet");
  return 1;
}

void form_tree_free(FormNode *) {}

int glob_parse(GlobExpansion **out, const char *pattern, int64_t *count, FILE *error_stream) {
  *out = nullptr;
  *count = 1;
  // not built yet: a pattern would go out as it stands.
  if (glob_pattern_in(pattern)) {
    if (error_stream) {
      std::fprintf(error_stream,
                   "vorn: URL globbing is not supported in this build yet; "
                   "--globoff takes \"%s\" as it stands\n",
                   pattern);
    }
    return kGlobNotBuilt;
  }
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
