// forms.cpp: parsing of "--form" and "--form-string" into the section's form
// tree, and the MIME tree each job builds from it.
#include "tool/forms.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/messages.h"
#include "tool/params.h"
#include "util/charclass.h"

namespace {

// Drops the blanks before end (not before start).
char *trim_end(char *start, char *end) {
  while (end > start && char_is_blank(end[-1])) {
    --end;
  }
  return end;
}

bool starts_caseless(const char *text, const char *prefix) {
  return vorn_strcase_equal_n(text, prefix, std::strlen(prefix));
}

// "major/minor" at the start of text, each 1 to 127 characters.
bool type_well_formed(const char *text) {
  size_t major = std::strcspn(text, "/ ");
  if (major == 0 || major > 127 || text[major] != '/') {
    return false;
  }
  size_t minor = std::strcspn(text + major + 1, ";, \n");
  return minor > 0 && minor <= 127;
}

// The parameter names that end a type being read.
bool ends_type(const char *p) {
  return starts_caseless(p, "filename=") || starts_caseless(p, "headers=") ||
         starts_caseless(p, "encoder=");
}

// A word that is a parameter's value: terminated, unquoted ones without
// their trailing blanks. *sep gets the character after it.
char *param_value(SectionOptions *section, char **p, char end_char, char *sep) {
  char *at = *p;
  char *end;
  char *word = form_param_word(section, p, &end, end_char);
  if (word == at) {
    end = trim_end(word, end);
  }
  *sep = **p;
  *end = '\0';
  return word;
}

// The lines of a header file, each without its surrounding blanks and CRs.
// -1 after an error message, else 0.
int read_header_file(SectionOptions *section, const char *name, StringList **headers) {
  FILE *f = std::fopen(name, "r");
  if (!f) {
    warning_message(section->run, "Cannot read from %s: %s", name, std::strerror(errno));
    return 0;  // the parameter is ignored
  }
  constexpr size_t kMaxHeaderLine = 998;
  std::string line;
  int line_number = 0;
  bool truncated = false;
  int c;
  bool done = false;
  while (!done) {
    c = std::fgetc(f);
    if (c != EOF && c != '\n') {
      if (c == '\r') {
        continue;
      }
      if (line.size() < kMaxHeaderLine) {
        line += static_cast<char>(c);
      } else {
        truncated = true;
      }
      continue;
    }
    if (c == EOF) {
      if (std::ferror(f)) {
        error_message(section->run, "Header file %s read error: %s", name, std::strerror(errno));
        std::fclose(f);
        return -1;
      }
      done = true;
      if (line.empty() && !truncated) {
        break;
      }
    }
    ++line_number;
    if (truncated) {
      warning_message(section->run, "File %s line %d: header too long (truncated)", name,
                      line_number);
    }
    size_t first = line.find_first_not_of(" \t");
    size_t last = line.find_last_not_of(" \t");
    std::string header = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    line.clear();
    truncated = false;
    // A comment, and an empty line, which can be no header line.
    if (header.empty() || header[0] == '#') {
      continue;
    }
    if (list_append_checked(headers, header.c_str()) != OPTION_OK) {
      error_message(section->run, "Out of memory for field headers");
      std::fclose(f);
      return -1;
    }
  }
  std::fclose(f);
  return 0;
}

FormNode *node_add(FormNode *parent, FormNodeKind kind, RunOptions *run) {
  auto *node = static_cast<FormNode *>(std::calloc(1, sizeof(FormNode)));
  if (!node) {
    return nullptr;
  }
  node->kind = kind;
  node->run = run;
  node->size = -1;
  node->parent = parent;
  if (parent) {
    node->prev = parent->last_child;
    parent->last_child = node;
  }
  return node;
}

bool copy_into(char **field, const char *text) {
  if (!text) {
    return true;
  }
  *field = strdup(text);
  return *field != nullptr;
}

// Standard input for "@-" and "<-": a regular file is read when the body is
// sent; anything else is read now, so that the part can be sent again.
bool stdin_setup(FormNode *node, RunOptions *run) {
  set_binary_mode(stdin);
  node->run = run;
  node->position = 0;
  int fd = fileno(stdin);
  off_t pos = fd >= 0 ? ftello(stdin) : -1;
  struct stat st;
  if (fd >= 0 && pos >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    node->origin = pos;
    node->size = st.st_size > pos ? st.st_size - pos : 0;
    return true;
  }
  char *data = nullptr;
  size_t len = 0;
  OptionResult r = file_read_all(stdin, &data, &len);
  if (r == OPTION_NO_MEMORY) {
    return false;
  }
  node->origin = 0;
  if (r != OPTION_OK) {
    // Discarded: the content is read from standard input when it is sent.
    std::free(data);
    node->data = nullptr;
    node->size = -1;
    return true;
  }
  node->data = data ? data : strdup("");
  node->size = static_cast<int64_t>(len);
  return node->data != nullptr;
}

// What one MIME part reads of a stdin node: each job keeps its own place.
struct StdinReader {
  FormNode *node;
  int64_t position;
};

size_t stdin_read(char *buffer, size_t size, size_t count, void *arg) {
  auto *reader = static_cast<StdinReader *>(arg);
  FormNode *node = reader->node;
  size_t n = size * count;
  if (node->size >= 0) {
    if (reader->position >= node->size) {
      return 0;
    }
    if (static_cast<uint64_t>(node->size - reader->position) < n) {
      n = static_cast<size_t>(node->size - reader->position);
    }
  }
  if (node->data) {
    std::memcpy(buffer, node->data + reader->position, n);
  } else {
    // Another part or job may have moved the shared stream.
    off_t want = static_cast<off_t>(node->origin + reader->position);
    if (node->size >= 0 && ftello(stdin) != want) {
      fseeko(stdin, want, SEEK_SET);
    }
    n = std::fread(buffer, 1, n, stdin);
    if (n == 0 && std::ferror(stdin)) {
      if (node->run) {
        warning_message(node->run, "stdin: %s", std::strerror(errno));
        node->run = nullptr;
      }
      return VORN_READ_ABORT;
    }
  }
  reader->position += static_cast<int64_t>(n);
  return n;
}

int stdin_seek(void *arg, vorn_off_t offset, int origin) {
  auto *reader = static_cast<StdinReader *>(arg);
  FormNode *node = reader->node;
  int64_t pos = offset;
  if (origin == SEEK_CUR) {
    pos += reader->position;
  } else if (origin == SEEK_END) {
    pos += node->size;
  }
  if (pos < 0) {
    return VORN_SEEK_CANTSEEK;
  }
  if (!node->data && fseeko(stdin, static_cast<off_t>(node->origin + pos), SEEK_SET) != 0) {
    return VORN_SEEK_CANTSEEK;
  }
  reader->position = pos;
  return VORN_SEEK_OK;
}

void stdin_reader_free(void *arg) { std::free(arg); }

VornCode add_children(TransferHandle *handle, Mime *tree, const FormNode *parent);

VornCode add_node(TransferHandle *handle, Mime *tree, const FormNode *node) {
  MimePart *part = vorn_mime_add_part(tree);
  if (!part) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = VORNE_OK;
  bool filename_done = false;
  switch (node->kind) {
    case FORM_PARTS: {
      Mime *sub = vorn_mime_create(handle);
      if (!sub) {
        return VORNE_OUT_OF_MEMORY;
      }
      rc = add_children(handle, sub, node);
      if (rc == VORNE_OK) {
        rc = vorn_mime_part_set_subparts(part, sub);
      }
      if (rc != VORNE_OK) {
        vorn_mime_free(sub);
      }
      break;
    }
    case FORM_DATA:
      rc = vorn_mime_part_set_data(part, node->data, VORN_ZERO_TERMINATED);
      break;
    case FORM_FILE:
      rc = vorn_mime_part_set_file(part, node->data);
      break;
    case FORM_FILE_CONTENT:
      rc = vorn_mime_part_set_file(part, node->data);
      if (rc == VORNE_OK) {
        rc = vorn_mime_part_set_filename(part, node->filename);
      }
      filename_done = true;
      break;
    case FORM_STDIN:
    case FORM_STDIN_CONTENT: {
      auto *reader = static_cast<StdinReader *>(std::calloc(1, sizeof(StdinReader)));
      if (!reader) {
        return VORNE_OUT_OF_MEMORY;
      }
      reader->node = const_cast<FormNode *>(node);
      reader->position = node->position;
      rc = vorn_mime_part_set_callbacks(part, node->size, stdin_read, stdin_seek,
                                        stdin_reader_free, reader);
      if (rc == VORNE_OK) {
        const char *shown = node->filename;
        if (!shown && node->kind == FORM_STDIN) {
          shown = "-";
        }
        rc = vorn_mime_part_set_filename(part, shown);
      } else {
        std::free(reader);
      }
      filename_done = true;
      break;
    }
  }
  if (rc == VORNE_OK && !filename_done && node->filename) {
    rc = vorn_mime_part_set_filename(part, node->filename);
  }
  if (rc == VORNE_OK && node->type) {
    rc = vorn_mime_part_set_type(part, node->type);
  }
  if (rc == VORNE_OK && node->headers) {
    rc = vorn_mime_part_set_headers(part, node->headers, 0);
  }
  if (rc == VORNE_OK && node->encoder) {
    rc = vorn_mime_part_set_encoder(part, node->encoder);
  }
  if (rc == VORNE_OK && node->name) {
    rc = vorn_mime_part_set_name(part, node->name);
  }
  // Running out of memory says enough by its code.
  if (rc == VORNE_READ_ERROR) {
    error_message(node->run, "Failed to open %s", node->data);
  } else if (rc == VORNE_BAD_FUNCTION_ARGUMENT) {
    error_message(node->run, "Form part %s: bad encoder, or a line break in its type or headers",
                  node->name ? node->name : "without a name");
  }
  return rc;
}

VornCode add_children(TransferHandle *handle, Mime *tree, const FormNode *parent) {
  // Siblings are chained newest first; parts go in oldest first.
  std::vector<const FormNode *> children;
  for (const FormNode *n = parent->last_child; n; n = n->prev) {
    children.push_back(n);
  }
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    VornCode rc = add_node(handle, tree, *it);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return VORNE_OK;
}

// The parts of one option before they go into a node.
struct Parsed {
  char *value = nullptr;
  char *type = nullptr;
  char *filename = nullptr;
  char *encoder = nullptr;
  StringList *headers = nullptr;
};

// Gives the node copies of the parameters (the header list is handed over).
bool node_take(FormNode *node, Parsed *p) {
  node->headers = p->headers;
  p->headers = nullptr;
  return copy_into(&node->filename, p->filename) && copy_into(&node->type, p->type) &&
         copy_into(&node->encoder, p->encoder);
}

}  // namespace

char *form_param_word(SectionOptions *section, char **text, char **word_end, char end_char) {
  char *start = *text;
  if (*start == '"') {
    // Find the closing quote first: without one the word is not quoted.
    char *q = start + 1;
    while (*q && *q != '"') {
      q += (*q == '\\' && (q[1] == '\\' || q[1] == '"')) ? 2 : 1;
    }
    if (*q == '"') {
      char *word = start + 1;
      char *out = word;
      for (char *in = word; in < q; ++in) {
        if (*in == '\\' && (in[1] == '\\' || in[1] == '"')) {
          ++in;
        }
        *out++ = *in;
      }
      *word_end = out;
      char *after = q + 1;
      bool trailing = false;
      while (*after && *after != ';' && *after != end_char) {
        trailing = trailing || !char_is_blank(*after);
        ++after;
      }
      if (trailing) {
        warning_message(section->run, "Trailing data after quoted form parameter");
      }
      *text = after;
      return word;
    }
  }
  char *p = start;
  while (*p && *p != ';' && *p != end_char) {
    ++p;
  }
  *text = p;
  *word_end = p;
  return start;
}

int form_param_part(SectionOptions *section, char end_char, char **text, char **value,
                    char **type, char **filename, char **encoder, StringList **headers) {
  RunOptions *run = section->run;
  Parsed got;
  char *p = text_skip_blanks(*text);
  char sep;
  got.value = param_value(section, &p, end_char, &sep);
  char *type_end = nullptr;  // while a type is being read: where it ends so far
  auto end_type = [&] {
    if (type_end) {
      *trim_end(got.type, type_end) = '\0';
      type_end = nullptr;
    }
  };
  auto fail = [&] {
    vorn_strlist_free_all(got.headers);
    return -1;
  };
  while (sep == ';') {
    p = text_skip_blanks(p + 1);
    if (type_end) {
      if (!ends_type(p)) {
        // Anything else after a type is part of it (a charset, say).
        while (*p && *p != ';' && *p != end_char) {
          ++p;
        }
        type_end = p;
        sep = *p;
        continue;
      }
      end_type();
    }
    if (!got.type && starts_caseless(p, "type=")) {
      p = text_skip_blanks(p + 5);
      if (!type_well_formed(p)) {
        warning_message(run, "Illegally formatted content-type field");
        return fail();
      }
      got.type = p;
      while (*p && *p != ';' && *p != end_char) {
        ++p;
      }
      type_end = p;
      sep = *p;
    } else if (starts_caseless(p, "filename=")) {
      p = text_skip_blanks(p + 9);
      got.filename = param_value(section, &p, end_char, &sep);
    } else if (starts_caseless(p, "headers=")) {
      p += 8;
      if (*p == '@' || *p == '<') {
        p = text_skip_blanks(p + 1);
        char *file = param_value(section, &p, end_char, &sep);
        if (read_header_file(section, file, &got.headers) < 0) {
          return fail();
        }
      } else {
        p = text_skip_blanks(p);
        char *header = param_value(section, &p, end_char, &sep);
        if (list_append_checked(&got.headers, header) != OPTION_OK) {
          error_message(run, "Out of memory for field header");
          return fail();
        }
      }
    } else if (starts_caseless(p, "encoder=")) {
      p = text_skip_blanks(p + 8);
      got.encoder = param_value(section, &p, end_char, &sep);
    } else {
      char *word = param_value(section, &p, end_char, &sep);
      if (*word) {
        warning_message(run, "skip unknown form field: %s", word);
      }
    }
  }
  end_type();
  if (got.type && !type) {
    warning_message(run, "Field content type not allowed here: %s", got.type);
    got.type = nullptr;
  }
  if (got.filename && !filename) {
    warning_message(run, "Field file name not allowed here: %s", got.filename);
    got.filename = nullptr;
  }
  if (got.encoder && !encoder) {
    warning_message(run, "Field encoder not allowed here: %s", got.encoder);
    got.encoder = nullptr;
  }
  if (got.headers && !headers) {
    warning_message(run, "Field headers not allowed here: %s", got.headers->data);
    vorn_strlist_free_all(got.headers);
    got.headers = nullptr;
  }
  *value = got.value;
  if (type) {
    *type = got.type;
  }
  if (filename) {
    *filename = got.filename;
  }
  if (encoder) {
    *encoder = got.encoder;
  }
  if (headers) {
    *headers = got.headers;
  }
  *text = p;
  return static_cast<unsigned char>(sep);
}

int form_option_parse(SectionOptions *section, const char *text, FormNode **root,
                      FormNode **current, bool literal) {
  RunOptions *run = section->run;
  if (!*current) {
    *root = node_add(nullptr, FORM_PARTS, run);
    if (!*root) {
      return 1;
    }
    *current = *root;
  }
  char *copy = strdup(text);
  if (!copy) {
    return 1;
  }
  char *eq = std::strchr(copy, '=');
  if (!eq) {
    warning_message(run, "Illegally formatted input field");
    std::free(copy);
    return 1;
  }
  *eq = '\0';
  const char *name = *copy ? copy : nullptr;
  char *content = eq + 1;
  Parsed got;
  FormNode *node = nullptr;  // the part that gets the parameters and the name
  bool ok = true;
  if (*content == '(' && !literal) {
    ++content;
    ok = form_param_part(section, '\0', &content, &got.value, &got.type, nullptr, nullptr,
                         &got.headers) >= 0;
    if (ok) {
      node = node_add(*current, FORM_PARTS, run);
      ok = node && node_take(node, &got);
      if (node) {
        *current = node;
      }
    }
  } else if (!name && !literal && std::strcmp(content, ")") == 0) {
    if (*current == *root) {
      warning_message(run, "no multipart to terminate");
      ok = false;
    } else {
      *current = (*current)->parent;
    }
  } else if (*content == '@' && !literal) {
    FormNode *holder = nullptr;  // a multipart for several files
    int sep;
    do {
      ++content;  // past '@' or ','
      Parsed file;
      sep = form_param_part(section, ',', &content, &file.value, &file.type, &file.filename,
                            &file.encoder, &file.headers);
      if (sep < 0) {
        ok = false;
        break;
      }
      if (!holder && sep == ',') {
        holder = node_add(*current, FORM_PARTS, run);
        if (!holder) {
          vorn_strlist_free_all(file.headers);
          ok = false;
          break;
        }
      }
      bool from_stdin = std::strcmp(file.value, "-") == 0;
      FormNode *f = node_add(holder ? holder : *current, from_stdin ? FORM_STDIN : FORM_FILE, run);
      ok = f && node_take(f, &file) &&
           (from_stdin ? stdin_setup(f, run) : copy_into(&f->data, file.value));
      vorn_strlist_free_all(file.headers);
      if (!ok) {
        break;
      }
    } while (sep == ',');
    if (ok && name) {
      ok = copy_into(&(*current)->last_child->name, name);
    }
  } else {
    int sep = 0;
    bool content_of_file = *content == '<' && !literal;
    if (literal) {
      got.value = content;
    } else if (content_of_file) {
      ++content;
      sep = form_param_part(section, '\0', &content, &got.value, &got.type, nullptr,
                            &got.encoder, &got.headers);
    } else {
      sep = form_param_part(section, '\0', &content, &got.value, &got.type, &got.filename,
                            &got.encoder, &got.headers);
    }
    ok = sep >= 0;
    if (ok && sep != 0) {
      warning_message(run, "garbage at end of field specification: %s", content);
    }
    if (ok) {
      FormNodeKind kind = FORM_DATA;
      bool from_stdin = content_of_file && std::strcmp(got.value, "-") == 0;
      if (content_of_file) {
        kind = from_stdin ? FORM_STDIN_CONTENT : FORM_FILE_CONTENT;
      }
      node = node_add(*current, kind, run);
      ok = node && node_take(node, &got) &&
           (from_stdin ? stdin_setup(node, run) : copy_into(&node->data, got.value));
    }
  }
  if (ok && node && name) {
    ok = copy_into(&node->name, name);
  }
  vorn_strlist_free_all(got.headers);
  std::free(copy);
  return ok ? 0 : 1;
}

void form_tree_free(FormNode *node) {
  while (node) {
    FormNode *prev = node->prev;
    form_tree_free(node->last_child);
    std::free(node->data);
    std::free(node->name);
    std::free(node->filename);
    std::free(node->type);
    std::free(node->encoder);
    vorn_strlist_free_all(node->headers);
    std::free(node);
    node = prev;
  }
}

int form_tree_to_mime(TransferHandle *handle, FormNode *root, Mime **out) {
  *out = nullptr;
  Mime *tree = vorn_mime_create(handle);
  if (!tree) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = root ? add_children(handle, tree, root) : VORNE_OK;
  if (rc != VORNE_OK) {
    vorn_mime_free(tree);
    return rc;
  }
  *out = tree;
  return 0;
}

void form_mime_free(Mime *mime) { vorn_mime_free(mime); }
