// formdata.cpp: the legacy form list: the builder vorn_form_add, its free
// and serialise calls, and the conversion into a MIME part that a form post
// sends.
#include "web/formdata.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/memory.h"
#include "util/text.h"
#include "web/mime.h"

namespace {

// ---- Conversion ----

size_t stdin_read(char *buffer, size_t size, size_t count, void *) {
  size_t n = std::fread(buffer, size, count, stdin);
  return n == 0 && std::ferror(stdin) ? MIME_READ_ERROR : n;
}

int stdin_seek(void *, vorn_off_t offset, int origin) {
  return fseeko(stdin, offset, origin) == 0 ? VORN_SEEK_OK : VORN_SEEK_CANTSEEK;
}

// The content of one node (the field itself or one of its further files).
VornCode node_content(MimePart *part, const FormPost *node, vorn_read_callback read) {
  long flags = node->flags;
  if (flags & (FORM_NODE_FILE | FORM_NODE_READ_FILE)) {
    VornCode rc;
    if (node->contents && std::strcmp(node->contents, "-") == 0) {
      rc = vorn_mime_part_set_callbacks(part, -1, stdin_read, stdin_seek, nullptr, nullptr);
    } else {
      rc = vorn_mime_part_set_file(part, node->contents);
      if (rc == VORNE_READ_ERROR) {
        rc = VORNE_OK;  // reported when the file is read
      }
    }
    if (rc == VORNE_OK && (flags & FORM_NODE_READ_FILE)) {
      rc = vorn_mime_part_set_filename(part, nullptr);
    }
    return rc;
  }
  if (flags & FORM_NODE_BUFFER) {
    return vorn_mime_part_set_data(part, node->buffer,
                                   node->buffer_length ? static_cast<size_t>(node->buffer_length)
                                                       : VORN_ZERO_TERMINATED);
  }
  if (flags & FORM_NODE_CALLBACK) {
    vorn_off_t size = (flags & FORM_NODE_LARGE_LENGTH) ? node->contents_length_large
                                                       : node->contents_length;
    return vorn_mime_part_set_callbacks(part, size ? size : -1, read, nullptr, nullptr,
                                        node->userp);
  }
  return vorn_mime_part_set_data(part, node->contents,
                                 node->contents_length ? static_cast<size_t>(node->contents_length)
                                                       : VORN_ZERO_TERMINATED);
}

VornCode add_field(TransferHandle *xfer, Mime *top, const FormPost *field,
                   vorn_read_callback read) {
  Mime *tree = top;
  bool several = field->more != nullptr;
  if (several) {
    // One part for the field whose content is a multipart of its files.
    MimePart *holder = vorn_mime_add_part(top);
    if (!holder) {
      return VORNE_OUT_OF_MEMORY;
    }
    VornCode rc = mime_part_set_name_bytes(
        holder, field->name,
        field->name_length ? static_cast<size_t>(field->name_length)
                           : (field->name ? std::strlen(field->name) : 0));
    if (rc != VORNE_OK) {
      return rc;
    }
    tree = vorn_mime_create(xfer);
    if (!tree) {
      return VORNE_OUT_OF_MEMORY;
    }
    rc = mime_part_attach_subparts(holder, tree, true);
    if (rc != VORNE_OK) {
      vorn_mime_free(tree);
      return rc;
    }
  }
  for (const FormPost *node = field; node; node = node->more) {
    MimePart *part = vorn_mime_add_part(tree);
    if (!part) {
      return VORNE_OUT_OF_MEMORY;
    }
    VornCode rc = vorn_mime_part_set_headers(part, node->content_header, 0);
    if (rc == VORNE_OK) {
      rc = vorn_mime_part_set_type(part, node->content_type);
    }
    if (rc == VORNE_OK && !several && field->name) {
      rc = mime_part_set_name_bytes(part, field->name,
                                    field->name_length ? static_cast<size_t>(field->name_length)
                                                       : std::strlen(field->name));
    }
    if (rc == VORNE_OK) {
      rc = node_content(part, node, read);
    }
    if (rc == VORNE_OK && node->show_filename &&
        (several || (node->flags & (FORM_NODE_FILE | FORM_NODE_BUFFER | FORM_NODE_CALLBACK)))) {
      rc = vorn_mime_part_set_filename(part, node->show_filename);
    }
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return VORNE_OK;
}

// ---- Builder ----

// One entry of the field being built: the field itself, then each further
// file.
struct Entry {
  Entry *more;
  const char *name;  // as given; copied at the end unless borrowed
  long name_length;
  const char *value;  // as given (a copied file name for files)
  bool value_copied;  // value is our copy (files)
  long value_length;
  vorn_off_t value_length_large;
  long flags;
  const char *buffer;
  long buffer_length;
  char *content_type;  // copied
  StringList *headers;
  char *show_filename;  // copied
  void *userp;
  bool has_name_length, has_value_length, has_buffer_length, has_headers, has_userp;
};

Entry *entry_new(Entry *parent) {
  auto *e = static_cast<Entry *>(mem_calloc(1, sizeof(Entry)));
  if (e && parent) {
    parent->more = e;
  }
  return e;
}

void entries_free(Entry *e) {
  while (e) {
    Entry *more = e->more;
    if (e->value_copied) {
      mem_free(const_cast<char *>(e->value));
    }
    mem_free(e->content_type);
    mem_free(e->show_filename);
    mem_free(e);
    e = more;
  }
}

char *copy_text(const char *text, VornFormCode *code) {
  if (!text) {
    *code = FORMADD_NULL_VALUE;
    return nullptr;
  }
  char *copy = mem_strdup(text);
  if (!copy) {
    *code = FORMADD_NO_MEMORY;
  }
  return copy;
}

// A text argument the caller keeps (copied at the end where the flags say);
// given twice it is an error.
VornFormCode take_text(const char **field, const char *value) {
  if (*field) {
    return FORMADD_REPEATED;
  }
  if (!value) {
    return FORMADD_NULL_VALUE;
  }
  *field = value;
  return FORMADD_OK;
}

VornFormCode take_number(bool *given, long *field, long value) {
  if (*given) {
    return FORMADD_REPEATED;
  }
  *given = true;
  *field = value;
  return FORMADD_OK;
}

// A file name or type that the entry has already starts a further file of
// the field, when the entry is a file; otherwise it is given twice.
VornFormCode further_file(Entry **cur) {
  if (!((*cur)->flags & FORM_NODE_FILE)) {
    return FORMADD_REPEATED;
  }
  Entry *next = entry_new(*cur);
  if (!next) {
    return FORMADD_NO_MEMORY;
  }
  *cur = next;
  return FORMADD_OK;
}

// Reads the options into the entries. Arguments come from the variable list
// or, after FORMADD_OPTION_ARRAY, from the array.
VornFormCode read_options(Entry *first, va_list args) {
  Entry *cur = first;
  const FormAddItem *array = nullptr;
  for (;;) {
    int option;
    const char *value = nullptr;
    long number = 0;
    vorn_off_t number64 = 0;
    if (array) {
      option = array->option;
      value = array->value;
      number = static_cast<long>(reinterpret_cast<intptr_t>(value));
      number64 = number;
      ++array;
      if (option == FORMADD_END) {
        array = nullptr;
        continue;  // back to the variable list
      }
    } else {
      option = va_arg(args, int);
      switch (option) {
        case FORMADD_NAME_LENGTH:
        case FORMADD_VALUE_LENGTH:
        case FORMADD_BUFFER_LENGTH:
          number = va_arg(args, long);
          break;
        case FORMADD_VALUE_LENGTH64:
          number64 = va_arg(args, vorn_off_t);
          break;
        case FORMADD_END:
          return FORMADD_OK;
        case FORMADD_HEADERS:
        case FORMADD_USER_STREAM:
        case FORMADD_OPTION_ARRAY:
        default:
          value = va_arg(args, const char *);
          break;
      }
    }
    VornFormCode code = FORMADD_OK;
    switch (option) {
      case FORMADD_OPTION_ARRAY:
        if (array) {
          return FORMADD_NESTED_ARRAY;
        }
        array = reinterpret_cast<const FormAddItem *>(value);
        if (!array) {
          return FORMADD_NULL_VALUE;
        }
        break;
      case FORMADD_NAME_BORROW:
      case FORMADD_NAME_COPY:
        code = take_text(&cur->name, value);
        if (option == FORMADD_NAME_BORROW) {
          cur->flags |= FORM_NODE_NAME_BORROWED;
        }
        break;
      case FORMADD_NAME_LENGTH:
        code = take_number(&cur->has_name_length, &cur->name_length, number);
        break;
      case FORMADD_VALUE_BORROW:
      case FORMADD_VALUE_COPY:
        code = take_text(&cur->value, value);
        if (option == FORMADD_VALUE_BORROW) {
          cur->flags |= FORM_NODE_CONTENTS_BORROWED;
        }
        break;
      case FORMADD_VALUE_LENGTH:
      case FORMADD_VALUE_LENGTH64:
        if (cur->has_value_length) {
          return FORMADD_REPEATED;
        }
        cur->has_value_length = true;
        if (option == FORMADD_VALUE_LENGTH64) {
          cur->value_length_large = number64;
          cur->flags |= FORM_NODE_LARGE_LENGTH;
        } else {
          cur->value_length = number;
        }
        break;
      case FORMADD_VALUE_FROM_FILE:
        if (cur->value || (cur->flags & (FORM_NODE_CONTENTS_BORROWED | FORM_NODE_READ_FILE))) {
          return FORMADD_REPEATED;
        }
        cur->value = copy_text(value, &code);
        if (!cur->value) {
          return code;
        }
        cur->value_copied = true;
        cur->flags |= FORM_NODE_READ_FILE;
        break;
      case FORMADD_UPLOAD_FILE:
        if (cur->value && (code = further_file(&cur)) != FORMADD_OK) {
          return code;
        }
        cur->value = copy_text(value, &code);
        if (!cur->value) {
          return code;
        }
        cur->value_copied = true;
        cur->flags |= FORM_NODE_FILE;
        break;
      case FORMADD_BUFFER_DATA:
        code = take_text(&cur->buffer, value);
        cur->flags |= FORM_NODE_BUFFER | FORM_NODE_BUFFER_BORROWED;
        break;
      case FORMADD_BUFFER_LENGTH:
        code = take_number(&cur->has_buffer_length, &cur->buffer_length, number);
        break;
      case FORMADD_TYPE:
        if (!value) {
          return FORMADD_NULL_VALUE;
        }
        if (cur->content_type && (code = further_file(&cur)) != FORMADD_OK) {
          return code;
        }
        cur->content_type = copy_text(value, &code);
        if (!cur->content_type) {
          return code;
        }
        break;
      case FORMADD_HEADERS:
        if (cur->has_headers) {
          return FORMADD_REPEATED;
        }
        cur->has_headers = true;
        cur->headers = reinterpret_cast<StringList *>(const_cast<char *>(value));
        break;
      case FORMADD_SHOWN_NAME:
      case FORMADD_SHOWN_NAME_ALIAS:
        if (cur->show_filename) {
          return FORMADD_REPEATED;
        }
        cur->show_filename = copy_text(value, &code);
        if (!cur->show_filename) {
          return code;
        }
        break;
      case FORMADD_USER_STREAM:
        if (cur->has_userp) {
          return FORMADD_REPEATED;
        }
        cur->has_userp = true;
        cur->userp = const_cast<char *>(value);
        cur->flags |= FORM_NODE_CALLBACK;
        break;
      default:
        return FORMADD_UNKNOWN_CODE;
    }
    if (code != FORMADD_OK) {
      return code;
    }
  }
}

bool entry_has_value(const Entry *e) {
  return e->value || (e->flags & (FORM_NODE_BUFFER | FORM_NODE_CALLBACK));
}

VornFormCode check_entries(const Entry *first) {
  for (const Entry *e = first; e; e = e->more) {
    long f = e->flags;
    if ((e == first && (!e->name || !entry_has_value(e))) ||
        (e->has_value_length && (f & FORM_NODE_FILE)) ||
        ((f & FORM_NODE_FILE) && (f & FORM_NODE_CONTENTS_BORROWED)) ||
        ((f & FORM_NODE_BUFFER_BORROWED) && !e->buffer) ||
        ((f & FORM_NODE_READ_FILE) && (f & FORM_NODE_CONTENTS_BORROWED))) {
      return FORMADD_INCOMPLETE;
    }
  }
  if (first->has_name_length && first->name_length > 0 &&
      std::memchr(first->name, '\0', static_cast<size_t>(first->name_length))) {
    return FORMADD_NULL_VALUE;
  }
  return FORMADD_OK;
}

void nodes_free(FormPost *node);

// The node of one entry; texts copied as the flags say.
FormPost *node_from_entry(Entry *e, const Entry *first, const char *prev_type,
                          VornFormCode *code) {
  auto *node = static_cast<FormPost *>(mem_calloc(1, sizeof(FormPost)));
  if (!node) {
    *code = FORMADD_NO_MEMORY;
    return nullptr;
  }
  long f = e->flags;
  node->flags = f;
  const char *type = e->content_type;
  if (!type && (f & (FORM_NODE_FILE | FORM_NODE_BUFFER))) {
    type = mime_type_for_filename((f & FORM_NODE_BUFFER) ? e->show_filename : e->value);
    if (!type) {
      type = prev_type ? prev_type : "application/octet-stream";
    }
  }
  bool ok = true;
  if (type) {
    node->content_type = mem_strdup(type);
    ok = node->content_type != nullptr;
  }
  if (ok && e == first) {
    if (f & FORM_NODE_NAME_BORROWED) {
      node->name = const_cast<char *>(e->name);
    } else {
      size_t n = e->name_length > 0 ? static_cast<size_t>(e->name_length) : std::strlen(e->name);
      node->name = str_duplicate_view(std::string_view(e->name, n));
      ok = node->name != nullptr;
    }
    node->name_length = e->name_length;
  }
  if (ok) {
    if (e->value_copied) {
      node->contents = const_cast<char *>(e->value);  // taken over
      e->value_copied = false;
    } else if (f & FORM_NODE_CALLBACK) {
      node->contents = static_cast<char *>(e->userp);
    } else if ((f & FORM_NODE_CONTENTS_BORROWED) || !e->value) {
      node->contents = const_cast<char *>(e->value);
    } else {
      size_t n = e->value_length > 0 ? static_cast<size_t>(e->value_length)
                                     : std::strlen(e->value);
      if (f & FORM_NODE_LARGE_LENGTH) {
        n = e->value_length_large > 0 ? static_cast<size_t>(e->value_length_large)
                                      : std::strlen(e->value);
      }
      node->contents = static_cast<char *>(mem_malloc(n + 1));
      ok = node->contents != nullptr;
      if (ok) {
        std::memcpy(node->contents, e->value, n);
        node->contents[n] = '\0';
      }
    }
  }
  if (ok && e->show_filename) {
    node->show_filename = e->show_filename;  // taken over
    e->show_filename = nullptr;
  }
  if (!ok) {
    nodes_free(node);
    *code = FORMADD_NO_MEMORY;
    return nullptr;
  }
  node->contents_length = e->value_length;
  node->contents_length_large = e->value_length_large;
  node->buffer = const_cast<char *>(e->buffer);
  node->buffer_length = e->buffer_length;
  node->content_header = e->headers;
  node->userp = e->userp;
  return node;
}

void nodes_free(FormPost *node) {
  while (node) {
    FormPost *next = node->next;
    nodes_free(node->more);
    if (!(node->flags & FORM_NODE_NAME_BORROWED)) {
      mem_free(node->name);
    }
    if (!(node->flags & (FORM_NODE_CONTENTS_BORROWED | FORM_NODE_BUFFER | FORM_NODE_CALLBACK))) {
      mem_free(node->contents);
    }
    mem_free(node->content_type);
    mem_free(node->show_filename);
    mem_free(node);
    node = next;
  }
}

VornFormCode form_add(FormPost **first, FormPost **last, va_list args) {
  Entry *entries = entry_new(nullptr);
  if (!entries) {
    return FORMADD_NO_MEMORY;
  }
  VornFormCode code = read_options(entries, args);
  if (code == FORMADD_OK) {
    code = check_entries(entries);
  }
  FormPost *field = nullptr;
  FormPost *tail = nullptr;
  const char *prev_type = nullptr;
  for (Entry *e = entries; e && code == FORMADD_OK; e = e->more) {
    FormPost *node = node_from_entry(e, entries, prev_type, &code);
    if (!node) {
      break;
    }
    prev_type = node->content_type;
    if (!field) {
      field = node;
    } else {
      tail->more = node;
    }
    tail = node;
  }
  entries_free(entries);
  if (code != FORMADD_OK) {
    nodes_free(field);
    return code;
  }
  if (*last) {
    (*last)->next = field;
  } else {
    *first = field;
  }
  *last = field;
  return FORMADD_OK;
}

}  // namespace

VornCode form_list_to_mime(TransferHandle *xfer, MimePart *dst, const FormPost *list,
                           vorn_read_callback read) {
  mime_part_release(dst);
  if (!list) {
    return VORNE_OK;
  }
  Mime *top = vorn_mime_create(xfer);
  if (!top) {
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = mime_part_attach_subparts(dst, top, true);
  if (rc != VORNE_OK) {
    vorn_mime_free(top);
    return rc;
  }
  for (const FormPost *field = list; field && rc == VORNE_OK; field = field->next) {
    rc = add_field(xfer, top, field, read);
  }
  if (rc != VORNE_OK) {
    mime_part_release(dst);
  }
  return rc;
}

extern "C" VornFormCode vorn_form_add(FormPost **first, FormPost **last, ...) noexcept {
  if (!first || !last) {
    return FORMADD_NULL_VALUE;
  }
  va_list args;
  va_start(args, last);
  VornFormCode code = form_add(first, last, args);
  va_end(args);
  return code;
}

extern "C" void vorn_form_free(FormPost *list) noexcept { nodes_free(list); }

extern "C" VornCode vorn_form_get(FormPost *list, void *arg,
                                  vorn_formget_callback append) noexcept {
  MimePart part;
  mime_part_reset(&part);
  VornCode rc = form_list_to_mime(nullptr, &part, list, nullptr);
  if (rc == VORNE_OK) {
    rc = mime_part_build_headers(nullptr, &part, "multipart/form-data", nullptr,
                                 MIME_STRATEGY_FORM);
  }
  if (rc == VORNE_OK) {
    rc = mime_part_rewind(&part);
  }
  char buffer[8192];
  while (rc == VORNE_OK) {
    size_t n = mime_read(buffer, 1, sizeof(buffer), &part);
    if (n == 0) {
      break;
    }
    if (n == VORN_READ_ABORT) {
      rc = VORNE_ABORTED_BY_CALLBACK;
    } else if (n > sizeof(buffer) || append(arg, buffer, n) != n) {
      rc = VORNE_READ_ERROR;  // a read error, a pause, or a piece not taken
    }
  }
  mime_part_release(&part);
  return rc;
}
