// http_headers.cpp: HttpRequest, HeaderList and the HTTP/1 head writer.
#include "web/http_headers.h"

#include <cstring>

#include "util/memory.h"
#include "util/text.h"

namespace {

// One block: the record, then the name and the value, each with a NUL. A
// NULL value leaves value_len zero bytes for the caller to fill.
HeaderEntry *entry_make(const char *name, size_t name_len, const char *value, size_t value_len,
                        bool lower) {
  size_t size = sizeof(HeaderEntry) + name_len + 1 + value_len + 1;
  auto *e = static_cast<HeaderEntry *>(mem_calloc(1, size));
  if (!e) {
    return nullptr;
  }
  e->name = reinterpret_cast<char *>(e + 1);
  e->value = e->name + name_len + 1;
  e->name_len = name_len;
  e->value_len = value_len;
  if (name_len) {
    std::memcpy(e->name, name, name_len);
  }
  if (value && value_len) {
    std::memcpy(e->value, value, value_len);
  }
  if (lower) {
    for (size_t i = 0; i < name_len; ++i) {
      e->name[i] = char_to_lower(e->name[i]);
    }
  }
  return e;
}

// Room for one more pointer: count + 16 slots, at most the entry limit.
VornCode entries_reserve(HeaderList *list) {
  if (list->count + 1 < list->allocated) {
    return VORNE_OK;
  }
  size_t want = list->count + 16;
  if (list->entry_limit && want > list->entry_limit) {
    want = list->entry_limit;
  }
  if (want <= list->allocated) {
    // Capped by the entry limit: what is there must do.
    return list->count < list->allocated ? VORNE_OK : VORNE_OUT_OF_MEMORY;
  }
  auto *grown = static_cast<HeaderEntry **>(mem_calloc(want, sizeof(HeaderEntry *)));
  if (!grown) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (list->count) {
    std::memcpy(grown, list->entries, list->count * sizeof(HeaderEntry *));
  }
  mem_free(list->entries);
  list->entries = grown;
  list->allocated = want;
  return VORNE_OK;
}

// The value of an HTTP/1 line ends before CR, else before LF, else at the end.
size_t value_end(const char *p, size_t len) {
  const void *cr = std::memchr(p, '\r', len);
  if (cr) {
    return static_cast<size_t>(static_cast<const char *>(cr) - p);
  }
  const void *lf = std::memchr(p, '\n', len);
  if (lf) {
    return static_cast<size_t>(static_cast<const char *>(lf) - p);
  }
  return len;
}

VornCode copy_part(char **slot, const char *text, size_t len) {
  if (!text) {
    return VORNE_OK;
  }
  *slot = str_duplicate_bounded(text, len);
  return *slot ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

}  // namespace

void header_list_init(HeaderList *list, size_t entry_limit, size_t byte_limit) {
  *list = HeaderList{};
  list->entry_limit = entry_limit;
  list->byte_limit = byte_limit;
}

void header_list_free(HeaderList *list) {
  for (size_t i = 0; i < list->count; ++i) {
    mem_free(list->entries[i]);
  }
  mem_free_clear(list->entries);
  list->count = 0;
  list->allocated = 0;
  list->total_bytes = 0;
}

VornCode header_list_add(HeaderList *list, const char *name, size_t name_len, const char *value,
                         size_t value_len) {
  if (list->entry_limit && list->count >= list->entry_limit) {
    return VORNE_OUT_OF_MEMORY;
  }
  // Checked piecewise so that no sum can wrap.
  if (name_len > list->byte_limit || value_len > list->byte_limit - name_len ||
      list->total_bytes > list->byte_limit - name_len - value_len) {
    return VORNE_OUT_OF_MEMORY;
  }
  HeaderEntry *e = entry_make(name, name_len, value, value_len,
                              (list->options & HEADER_LIST_LOWER_NAMES) != 0);
  if (!e) {
    return VORNE_OUT_OF_MEMORY;
  }
  if (entries_reserve(list) != VORNE_OK) {
    mem_free(e);
    return VORNE_OUT_OF_MEMORY;
  }
  list->entries[list->count++] = e;
  list->total_bytes += name_len + value_len;
  return VORNE_OK;
}

VornCode header_list_add_text(HeaderList *list, const char *name, const char *value) {
  return header_list_add(list, name, name ? std::strlen(name) : 0, value,
                         value ? std::strlen(value) : 0);
}

VornCode header_list_add_http1_line(HeaderList *list, const char *line, size_t len) {
  if (!line || len == 0) {
    return VORNE_OK;
  }
  if (char_is_blank(line[0])) {
    if (list->count == 0) {
      return VORNE_BAD_FUNCTION_ARGUMENT;
    }
    size_t i = 0;
    while (i < len && char_is_blank(line[i])) {
      ++i;
    }
    if (i == len) {
      return VORNE_BAD_FUNCTION_ARGUMENT;
    }
    // The continuation's own line end is not part of the value: a CR LF
    // inside a value would end the head early once the list is written.
    HeaderEntry *old = list->entries[list->count - 1];
    size_t rest = value_end(line + i, len - i);
    if (rest >= list->byte_limit || list->total_bytes > list->byte_limit - rest - 1) {
      return VORNE_OUT_OF_MEMORY;
    }
    HeaderEntry *e =
        entry_make(old->name, old->name_len, nullptr, old->value_len + 1 + rest, false);
    if (!e) {
      return VORNE_OUT_OF_MEMORY;
    }
    std::memcpy(e->value, old->value, old->value_len);
    e->value[old->value_len] = ' ';
    std::memcpy(e->value + old->value_len + 1, line + i, rest);
    list->total_bytes += 1 + rest;
    list->entries[list->count - 1] = e;
    mem_free(old);
    return VORNE_OK;
  }
  const void *colon = std::memchr(line, ':', len);
  if (!colon) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  size_t name_len = static_cast<size_t>(static_cast<const char *>(colon) - line);
  size_t i = name_len + 1;
  while (i < len && char_is_blank(line[i])) {
    ++i;
  }
  return header_list_add(list, line, name_len, line + i, value_end(line + i, len - i));
}

VornCode header_list_add_http1_text(HeaderList *list, const char *text) {
  return text ? header_list_add_http1_line(list, text, std::strlen(text)) : VORNE_OK;
}

VornCode header_list_write_http1(const HeaderList *list, GrowBuffer *buf) {
  for (size_t i = 0; i < list->count; ++i) {
    const HeaderEntry *e = list->entries[i];
    VornCode rc = growbuf_append(buf, e->name, e->name_len);
    if (rc == VORNE_OK) {
      rc = growbuf_append(buf, ": ", 2);
    }
    if (rc == VORNE_OK) {
      rc = growbuf_append(buf, e->value, e->value_len);
    }
    if (rc == VORNE_OK) {
      rc = growbuf_append(buf, "\r\n", 2);
    }
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  return VORNE_OK;
}

VornCode http1_head_write(const HttpRequest *req, int minor_version, GrowBuffer *buf) {
  VornCode rc = growbuf_append_printf(buf, "%s %s%s%s%s HTTP/1.%d\r\n", req->method,
                                      req->scheme ? req->scheme : "", req->scheme ? "://" : "",
                                      req->authority ? req->authority : "",
                                      req->path ? req->path : "", minor_version);
  if (rc == VORNE_OK) {
    rc = header_list_write_http1(&req->headers, buf);
  }
  if (rc == VORNE_OK) {
    rc = growbuf_append(buf, "\r\n", 2);
  }
  return rc;
}

VornCode http_request_create(HttpRequest **out, const char *method, size_t method_len,
                             const char *scheme, size_t scheme_len, const char *authority,
                             size_t authority_len, const char *path, size_t path_len) {
  *out = nullptr;
  if (!method || method_len > kHttpMethodMax) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  auto *req = static_cast<HttpRequest *>(mem_calloc(1, sizeof(HttpRequest)));
  if (!req) {
    return VORNE_OUT_OF_MEMORY;
  }
  // A length-limited copy: the method ends at its first NUL.
  size_t n = 0;
  while (n < method_len && method[n]) {
    req->method[n] = method[n];
    ++n;
  }
  header_list_init(&req->headers, 0, kHttpRequestHeaderBytesMax);
  header_list_init(&req->trailers, 0, kHttpRequestHeaderBytesMax);
  if (copy_part(&req->scheme, scheme, scheme_len) != VORNE_OK ||
      copy_part(&req->authority, authority, authority_len) != VORNE_OK ||
      copy_part(&req->path, path, path_len) != VORNE_OK) {
    http_request_destroy(req);
    return VORNE_OUT_OF_MEMORY;
  }
  *out = req;
  return VORNE_OK;
}

void http_request_destroy(HttpRequest *req) {
  if (!req) {
    return;
  }
  mem_free(req->scheme);
  mem_free(req->authority);
  mem_free(req->path);
  header_list_free(&req->headers);
  header_list_free(&req->trailers);
  mem_free(req);
}
