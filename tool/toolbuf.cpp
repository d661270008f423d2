// toolbuf.cpp: the tool's growable buffer.
#include "tool/toolbuf.h"

#include <cstdlib>
#include <cstring>

#include "vorn/vorn.h"

void toolbuf_init(ToolBuffer *buf, size_t cap) {
  buf->data = nullptr;
  buf->len = 0;
  buf->alloc = 0;
  buf->cap = cap;
}

void toolbuf_reset(ToolBuffer *buf) {
  std::free(buf->data);
  buf->data = nullptr;
  buf->len = 0;
  buf->alloc = 0;
}

bool toolbuf_append(ToolBuffer *buf, const void *bytes, size_t n) {
  // Room for the bytes plus the NUL, checked before any arithmetic overflows.
  if (n >= buf->cap || buf->len >= buf->cap - n) {
    toolbuf_reset(buf);
    return false;
  }
  size_t need = buf->len + n + 1;
  if (need > buf->alloc) {
    size_t size = buf->alloc ? buf->alloc : 32;
    while (size < need) {
      size = size > buf->cap / 2 ? buf->cap : size * 2;
    }
    if (size > buf->cap) {
      size = buf->cap;
    }
    char *grown = static_cast<char *>(std::realloc(buf->data, size));
    if (!grown) {
      toolbuf_reset(buf);
      return false;
    }
    buf->data = grown;
    buf->alloc = size;
  }
  if (n) {
    std::memcpy(buf->data + buf->len, bytes, n);
  }
  buf->len += n;
  buf->data[buf->len] = '\0';
  return true;
}

bool toolbuf_append_text(ToolBuffer *buf, const char *text) {
  return toolbuf_append(buf, text, std::strlen(text));
}

bool toolbuf_vprintf(ToolBuffer *buf, const char *format, va_list args) {
  char *text = vorn_vaprintf(format, args);
  if (!text) {
    toolbuf_reset(buf);
    return false;
  }
  bool ok = toolbuf_append_text(buf, text);
  vorn_free(text);
  return ok;
}

bool toolbuf_printf(ToolBuffer *buf, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = toolbuf_vprintf(buf, format, args);
  va_end(args);
  return ok;
}

char *toolbuf_take(ToolBuffer *buf) {
  char *data = buf->data;
  buf->data = nullptr;
  buf->len = 0;
  buf->alloc = 0;
  return data;
}
