// variables.cpp: defining variables and expanding references to them.
#include "tool/variables.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tool/messages.h"
#include "tool/params.h"
#include "tool/toolbuf.h"
#include "tool/writeout.h"
#include "util/charclass.h"
#include "vorn/vorn.h"

namespace {

bool is_name_byte(char c) { return char_is_alnum(c) || c == '_'; }

// The value a reference works on: borrowed from the entry until a function
// makes a new one.
struct Value {
  const char *data;
  size_t len;
  char *owned;  // malloc()ed, or NULL

  // Takes over malloc()ed bytes and drops the previous result. The new bytes must be complete
  // before the call, because they are usually built from data, which may point into the block
  // freed here.
  void replace(char *bytes, size_t n) {
    std::free(owned);
    owned = bytes;
    data = bytes;
    len = n;
  }
};

// Reads the definition's value from a file ("-": standard input).
OptionResult value_from_file(RunOptions *run, const char *name, char **out, size_t *out_len) {
  bool from_stdin = std::strcmp(name, "-") == 0;
  FILE *file = from_stdin ? stdin : std::fopen(name, "rb");
  if (!file) {
    error_message(run, "Failed to open %s", name);
    return OPTION_READ_ERROR;
  }
  if (from_stdin) {
    set_binary_mode(stdin);
  }
  char *data = nullptr;
  size_t len = 0;
  OptionResult r = file_read_all(file, &data, &len);
  if (!from_stdin) {
    std::fclose(file);
  }
  if (r != OPTION_OK) {
    return r;
  }
  // An empty input leaves data NULL. It becomes an allocated empty string here, so that a stored
  // entry has content that can be searched and freed like any other.
  if (!data) {
    data = memdup_terminated("", 0);
    if (!data) {
      return OPTION_NO_MEMORY;
    }
  }
  *out = data;
  *out_len = len;
  return OPTION_OK;
}

// Standard base64 with padding. The library's encoder is not part of its
// public interface, which is all the tool links against.
char *base64_text(const char *data, size_t len, size_t *out_len) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four letters for each started group of three bytes: 1 byte gives (1 + 2) / 3 * 4 = 4, and 4
  // bytes give 8. The sum cannot wrap because function_apply has bounded len.
  size_t n = (len + 2) / 3 * 4;
  auto *out = static_cast<char *>(std::malloc(n + 1));
  if (!out) {
    return nullptr;
  }
  auto *in = reinterpret_cast<const unsigned char *>(data);
  char *o = out;
  for (size_t i = 0; i < len; i += 3) {
    // Three bytes fill 24 bits from the top, and a missing byte counts as zero. The single byte
    // 'A' (0x41) gives 0x410000, whose first two 6-bit groups are both 16, so the text is QQ==.
    uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < len) {
      bits |= static_cast<uint32_t>(in[i + 1]) << 8;
    }
    if (i + 2 < len) {
      bits |= in[i + 2];
    }
    *o++ = kLetters[bits >> 18 & 63];
    *o++ = kLetters[bits >> 12 & 63];
    *o++ = i + 1 < len ? kLetters[bits >> 6 & 63] : '=';
    *o++ = i + 2 < len ? kLetters[bits & 63] : '=';
  }
  *o = '\0';
  *out_len = n;
  return out;
}

enum class Function { Trim, Json, Url, Base64 };

// Exact, case-sensitive match on the whole name. The text is not terminated at len, hence the
// length test before the bytes are compared; an empty name matches no row.
bool function_named(const char *name, size_t len, Function *out) {
  struct Row {
    const char *name;
    Function function;
  };
  static constexpr Row kFunctions[] = {
      {"trim", Function::Trim},
      {"json", Function::Json},
      {"url", Function::Url},
      {"b64", Function::Base64},
  };
  for (const Row &row : kFunctions) {
    if (std::strlen(row.name) == len && std::memcmp(row.name, name, len) == 0) {
      *out = row.function;
      return true;
    }
  }
  return false;
}

// Runs one function over a non-empty value. OPTION_NO_MEMORY when memory or
// the size cap runs out.
OptionResult function_apply(Function f, Value *v) {
  // On failure v is left as it was, since replace() comes after the last check of each case.
  switch (f) {
    case Function::Trim: {
      const char *start = v->data;
      const char *end = v->data + v->len;
      while (start < end && char_is_space(*start)) {
        ++start;
      }
      while (end > start && char_is_space(end[-1])) {
        --end;
      }
      size_t n = static_cast<size_t>(end - start);
      char *copy = memdup_terminated(start, n);
      if (!copy) {
        return OPTION_NO_MEMORY;
      }
      v->replace(copy, n);
      return OPTION_OK;
    }
    case Function::Json: {
      ToolBuffer buf;
      toolbuf_init(&buf, kVariableExpandCap);
      // Escapes only: no quotes are put around the result, so a"b becomes a\"b, and letters keep
      // their case.
      if (!json_quote_append(&buf, v->data, v->len, false)) {
        return OPTION_NO_MEMORY;
      }
      size_t n = buf.len;
      char *text = buf.data ? toolbuf_take(&buf) : memdup_terminated("", 0);
      if (!text) {
        return OPTION_NO_MEMORY;
      }
      v->replace(text, n);
      return OPTION_OK;
    }
    case Function::Url: {
      // Every byte may become three.
      if (v->len > kVariableExpandCap / 3) {
        return OPTION_NO_MEMORY;
      }
      char *escaped = vorn_escape(nullptr, v->data, static_cast<int>(v->len));
      // Value releases its bytes with free(), while the escaped text belongs to vorn_free, so a
      // malloc()ed copy is kept.
      char *copy = escaped ? memdup_terminated(escaped, std::strlen(escaped)) : nullptr;
      vorn_free(escaped);
      if (!copy) {
        return OPTION_NO_MEMORY;
      }
      v->replace(copy, std::strlen(copy));
      return OPTION_OK;
    }
    case Function::Base64: {
      // An upper bound for the encoded length, checked before anything is allocated: 4 for 1 byte,
      // and 8 for 3 bytes although these need just 4.
      if (v->len / 3 * 4 + 4 >= kVariableExpandCap) {
        return OPTION_NO_MEMORY;
      }
      size_t n = 0;
      char *encoded = base64_text(v->data, v->len, &n);
      if (!encoded) {
        return OPTION_NO_MEMORY;
      }
      v->replace(encoded, n);
      return OPTION_OK;
    }
  }
  return OPTION_EXPAND_ERROR;
}

// The value of one reference (the text between "{{" and "}}", whose name is
// `name_len` bytes long and valid), appended to out.
OptionResult reference_expand(RunOptions *run, const char *ref, size_t ref_len, size_t name_len,
                              ToolBuffer *out) {
  // An undefined name is not an error: it stands for an empty value, so a{{nope}}b becomes ab.
  const VariableEntry *entry = variable_find(run, ref, name_len);
  Value v{entry ? entry->content : "", entry ? entry->length : 0, nullptr};
  const char *end = ref + ref_len;
  const char *f = ref + name_len;  // at ':' or at the end
  OptionResult r = OPTION_OK;
  // f stands on a ':' at the start of each round. For v:trim:url the rounds see trim and then url,
  // and each function works on the result of the one before. A trailing ':' gives an empty
  // function name, which ends in the error below.
  while (f < end && r == OPTION_OK) {
    ++f;  // the ':'
    const char *colon = static_cast<const char *>(std::memchr(f, ':', static_cast<size_t>(end - f)));
    const char *name_end = colon ? colon : end;
    Function function;
    if (!function_named(f, static_cast<size_t>(name_end - f), &function)) {
      const char *first = ref + name_len;
      error_message(run, "unknown variable function in '%.*s'", static_cast<int>(end - first),
                    first);
      r = OPTION_EXPAND_ERROR;
      break;
    }
    // An empty value skips the function but not the check of its name. Trimming a value of blanks
    // therefore leaves nothing for a later function to work on.
    if (v.len) {
      r = function_apply(function, &v);
    }
    f = name_end;
  }
  // Tested after the functions have run, so a value holding a NUL is accepted when b64 has turned
  // it into letters.
  if (r == OPTION_OK && std::memchr(v.data, '\0', v.len)) {
    // A NUL would cut the option's argument short without a word.
    error_message(run, "variable contains null byte");
    r = OPTION_EXPAND_ERROR;
  }
  if (r == OPTION_OK && !toolbuf_append(out, v.data, v.len)) {
    r = OPTION_NO_MEMORY;
  }
  std::free(v.owned);
  return r;
}

}  // namespace

char *memdup_terminated(const char *bytes, size_t length) {
  // length + 1 would wrap to 0 here and the copy would overrun the block.
  if (length == SIZE_MAX) {
    return nullptr;
  }
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (!copy) {
    return nullptr;
  }
  if (length) {
    std::memcpy(copy, bytes, length);
  }
  copy[length] = '\0';
  return copy;
}

VariableEntry *variable_find(RunOptions *run, const char *name, size_t length) {
  for (VariableEntry *v = run->variables; v; v = v->next) {
    if (std::strlen(v->name) == length && std::memcmp(v->name, name, length) == 0) {
      return v;
    }
  }
  return nullptr;
}

void variables_free(RunOptions *run) {
  VariableEntry *v = run->variables;
  while (v) {
    VariableEntry *next = v->next;
    std::free(v->name);
    std::free(v->content);
    std::free(v);
    v = next;
  }
  run->variables = nullptr;
}

OptionResult variable_set(RunOptions *run, const char *arg) {
  bool from_env = arg[0] == '%';
  const char *name = from_env ? arg + 1 : arg;
  size_t name_len = 0;
  while (is_name_byte(name[name_len])) {
    ++name_len;
  }
  if (name_len == 0 || name_len > kVariableNameMax) {
    warning_message(run, "Bad variable name length (%zd), skipping",
                    static_cast<ssize_t>(name_len));
    return OPTION_OK;
  }
  const char *rest = name + name_len;
  char *name_copy = memdup_terminated(name, name_len);
  if (!name_copy) {
    return OPTION_NO_MEMORY;
  }
  char *content = nullptr;
  size_t content_len = 0;
  OptionResult r = OPTION_OK;
  if (from_env) {
    // What follows the name is the default for an unset variable.
    char *value = vorn_getenv(name_copy);
    // A variable that is set wins, even with an empty value, and the rest of the argument is then
    // ignored: %HOME=/tmp yields /tmp only when HOME is unset.
    if (value) {
      content_len = std::strlen(value);
      content = memdup_terminated(value, content_len);
      vorn_free(value);
      if (!content) {
        r = OPTION_NO_MEMORY;
      }
    } else if (!*rest) {
      error_message(run, "Variable '%s' import fail, not set", name_copy);
      r = OPTION_EXPAND_ERROR;
    }
  }
  // Reached with no content by a plain definition and by an unset environment variable with a
  // default, so the default may be text or a file too: %NAME=text or %NAME@file.
  if (r == OPTION_OK && !content) {
    if (*rest == '@') {
      r = value_from_file(run, rest + 1, &content, &content_len);
    } else if (*rest == '=') {
      content_len = std::strlen(rest + 1);
      content = memdup_terminated(rest + 1, content_len);
      if (!content) {
        r = OPTION_NO_MEMORY;
      }
    } else {
      warning_message(run, "Bad --variable syntax, skipping: %s", arg);
      std::free(name_copy);
      return OPTION_OK;
    }
  }
  VariableEntry *entry = nullptr;
  if (r == OPTION_OK) {
    entry = static_cast<VariableEntry *>(std::calloc(1, sizeof(VariableEntry)));
    if (!entry) {
      r = OPTION_NO_MEMORY;
    }
  }
  // The list is still untouched here, so a failure leaves earlier definitions as they were.
  // content may be NULL, which free() accepts.
  if (r != OPTION_OK) {
    std::free(name_copy);
    std::free(content);
    return r;
  }
  // Looked up before the new entry is linked, or it would find itself. The older entry stays in
  // the list, hidden by the newer one, until variables_free.
  if (variable_find(run, name_copy, name_len)) {
    note_message(run, "Overwriting variable '%s'", name_copy);
  }
  entry->name = name_copy;
  entry->content = content;
  entry->length = content_len;
  entry->next = run->variables;
  run->variables = entry;
  return OPTION_OK;
}

OptionResult variable_expand(RunOptions *run, const char *text, char **out, bool *replaced) {
  *out = nullptr;
  *replaced = false;
  ToolBuffer buf;
  toolbuf_init(&buf, kVariableExpandCap);
  bool any = false;
  const char *copied = text;  // everything before this is in buf (when any)
  const char *scan = text;
  OptionResult r = OPTION_OK;
  // Appends the pending text from copied to end and moves copied along. After a failure it appends
  // nothing more, so callers need not check between steps.
  auto copy_up_to = [&](const char *end) {
    if (r == OPTION_OK && !toolbuf_append(&buf, copied, static_cast<size_t>(end - copied))) {
      r = OPTION_NO_MEMORY;
    }
    copied = end;
  };
  while (r == OPTION_OK) {
    const char *open = std::strstr(scan, "{{");
    if (!open) {
      break;
    }
    // The first test keeps open[-1] from reading before the text. For a\{{b}} this copies a, skips
    // the backslash and copies {{; scanning goes on behind the braces, so b}} is left as plain
    // text and the result is a{{b}}.
    if (open > copied && open[-1] == '\\') {
      copy_up_to(open - 1);
      copied = open;  // the backslash is dropped, the braces stay as text
      copy_up_to(open + 2);
      scan = open + 2;
      any = true;
      continue;
    }
    const char *close = std::strstr(open + 2, "}}");
    if (!close) {
      // Replacements already made still count: the tail from copied onward is added after the
      // loop.
      warning_message(run, "missing close '}}' in '%s'", text);
      break;
    }
    const char *ref = open + 2;
    size_t ref_len = static_cast<size_t>(close - ref);
    const char *colon = static_cast<const char *>(std::memchr(ref, ':', ref_len));
    size_t name_len = colon ? static_cast<size_t>(colon - ref) : ref_len;
    scan = close + 2;
    if (name_len == 0 || name_len >= kVariableNameMax) {
      warning_message(run, "bad variable name length '%s'", text);
      // A faulty reference is kept as written. any stays as it was, so a text with nothing else to
      // change ends with *replaced false.
      copy_up_to(scan);
      continue;
    }
    bool good = true;
    for (size_t i = 0; i < name_len; ++i) {
      good = good && is_name_byte(ref[i]);
    }
    if (!good) {
      warning_message(run, "bad variable name: %.*s", static_cast<int>(name_len), ref);
      copy_up_to(scan);
      continue;
    }
    copy_up_to(open);
    if (r == OPTION_OK) {
      r = reference_expand(run, ref, ref_len, name_len, &buf);
    }
    copied = scan;
    any = true;
  }
  if (r == OPTION_OK && any) {
    copy_up_to(copied + std::strlen(copied));
  }
  if (r != OPTION_OK || !any) {
    toolbuf_reset(&buf);
    return r;
  }
  *out = buf.data ? toolbuf_take(&buf) : memdup_terminated("", 0);
  if (!*out) {
    return OPTION_NO_MEMORY;
  }
  *replaced = true;
  return OPTION_OK;
}
