// growbuf.cpp: the growable buffer and the buffer holder.
#include "util/growbuf.h"

#include <cstdint>

#include "util/memory.h"

namespace {

constexpr size_t kFirstAllocation = 32;

}  // namespace

void growbuf_init(GrowBuffer *buf, size_t cap) {
  buf->data = nullptr;
  buf->length = 0;
  buf->allocated = 0;
  buf->cap = cap;
}

void growbuf_free(GrowBuffer *buf) {
  mem_free(buf->data);
  buf->data = nullptr;
  buf->length = 0;
  buf->allocated = 0;
}

namespace {

// Makes room for bytes_len more bytes and the NUL. *bytes, when it points
// into the buffer's own content, is moved along with it. Any failure frees
// the buffer.
VornCode grow_for(GrowBuffer *buf, size_t bytes_len, const void **bytes) {
  // Written so that no sum can wrap: length < cap whenever data is set.
  if (buf->cap == 0 || bytes_len > buf->cap - 1 - buf->length) {
    growbuf_free(buf);
    return VORNE_OUT_OF_MEMORY;
  }
  size_t needed = buf->length + bytes_len + 1;
  size_t size;
  if (!buf->data) {
    size = needed > kFirstAllocation ? needed : kFirstAllocation;
  } else {
    size = buf->allocated;
    while (size < needed) {
      if (size > SIZE_MAX / 2) {
        size = SIZE_MAX;
        break;
      }
      size *= 2;
    }
  }
  if (size > buf->cap) {
    size = buf->cap;
  }
  if (size != buf->allocated || !buf->data) {
    // Bytes taken from our own content must be found again after a move.
    const char *src = bytes ? static_cast<const char *>(*bytes) : nullptr;
    bool inside = src && buf->data && src >= buf->data && src < buf->data + buf->allocated;
    size_t src_offset = inside ? static_cast<size_t>(src - buf->data) : 0;
    void *grown = mem_realloc(buf->data, size);
    if (!grown) {
      growbuf_free(buf);
      return VORNE_OUT_OF_MEMORY;
    }
    buf->data = static_cast<char *>(grown);
    buf->allocated = size;
    if (inside) {
      *bytes = buf->data + src_offset;
    }
  }
  return VORNE_OK;
}

}  // namespace

VornCode growbuf_append_core(GrowBuffer *buf, const void *bytes, size_t bytes_len) {
  VornCode rc = grow_for(buf, bytes_len, &bytes);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (bytes_len) {
    std::memcpy(buf->data + buf->length, bytes, bytes_len);
  }
  buf->length += bytes_len;
  buf->data[buf->length] = '\0';
  return VORNE_OK;
}

VornCode growbuf_append_parts(GrowBuffer *buf, std::initializer_list<std::string_view> parts) {
  size_t total = 0;
  for (std::string_view part : parts) {
    if (buf->data && part.data() >= buf->data && part.data() < buf->data + buf->allocated) {
      // A part of the content itself: one part after the other keeps it valid.
      for (std::string_view p : parts) {
        VornCode rc = growbuf_append(buf, p.data(), p.size());
        if (rc != VORNE_OK) {
          return rc;
        }
      }
      return VORNE_OK;
    }
    if (part.size() > SIZE_MAX - total) {
      growbuf_free(buf);
      return VORNE_OUT_OF_MEMORY;
    }
    total += part.size();
  }
  if (!buf->data || total >= buf->allocated - buf->length) {
    VornCode rc = grow_for(buf, total, nullptr);
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  for (std::string_view part : parts) {
    if (!part.empty()) {
      std::memcpy(buf->data + buf->length, part.data(), part.size());
      buf->length += part.size();
    }
  }
  buf->data[buf->length] = '\0';
  return VORNE_OK;
}

VornCode growbuf_append_str(GrowBuffer *buf, const char *text) {
  if (!text) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  return growbuf_append(buf, text, std::strlen(text));
}

VornCode growbuf_keep_tail(GrowBuffer *buf, size_t n) {
  if (n > buf->length) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (n == buf->length) {
    return VORNE_OK;
  }
  if (n == 0) {
    growbuf_reset(buf);
    return VORNE_OK;
  }
  std::memmove(buf->data, buf->data + buf->length - n, n);
  buf->length = n;
  buf->data[n] = '\0';
  return VORNE_OK;
}

VornCode growbuf_set_length(GrowBuffer *buf, size_t n) {
  if (n > buf->length) {
    return VORNE_BAD_FUNCTION_ARGUMENT;
  }
  if (buf->data) {
    buf->length = n;
    buf->data[n] = '\0';
  }
  return VORNE_OK;
}

void bufholder_init(BufferHolder *holder) {
  holder->free_fn = nullptr;
  holder->ptr = nullptr;
  holder->length = 0;
}

void bufholder_free(BufferHolder *holder) {
  if (holder->ptr && holder->free_fn) {
    holder->free_fn(holder->ptr);
  }
  bufholder_init(holder);
}

void bufholder_set(BufferHolder *holder, void *ptr, size_t len, BufferFreeFunction free_fn) {
  // Handing back the block already held must not free it under the caller.
  if (ptr != holder->ptr || !ptr) {
    bufholder_free(holder);
  }
  holder->free_fn = free_fn;
  holder->ptr = static_cast<unsigned char *>(ptr);
  holder->length = len;
}

VornCode bufholder_copy(BufferHolder *holder, const void *src, size_t len) {
  unsigned char *copy = nullptr;
  if (src) {
    if (len == SIZE_MAX) {
      return VORNE_OUT_OF_MEMORY;
    }
    copy = static_cast<unsigned char *>(mem_malloc(len + 1));
    if (!copy) {
      return VORNE_OUT_OF_MEMORY;
    }
    if (len) {
      std::memcpy(copy, src, len);
    }
    copy[len] = '\0';
  }
  bufholder_set(holder, copy, len, vorn_free);
  return VORNE_OK;
}
