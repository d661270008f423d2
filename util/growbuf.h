// growbuf.h: GrowBuffer, a NUL-terminated byte buffer that grows on demand up
// to a hard cap fixed by its owner, and BufferHolder, a byte block carried
// together with the function that frees it.
//
// GrowBuffer invariants: while data is not NULL, data[length] is NUL and
// length + 1 <= allocated <= cap. The content may hold NUL bytes itself.
// Any failed growth (past the cap or out of memory) frees the buffer, so after
// VORNE_OUT_OF_MEMORY data is NULL and length 0; it may be appended to again.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "vorn/vorn.h"

struct GrowBuffer {
  char *data;        // NULL until the first growth and after growbuf_free
  size_t length;     // content bytes, not counting the terminating NUL
  size_t allocated;  // size of the block behind data, 0 while data is NULL
  size_t cap;        // hard maximum for allocated
};

// Empty buffer with the given cap; allocates nothing.
void growbuf_init(GrowBuffer *buf, size_t cap);
// Releases the content; the cap stays, so the buffer may be used again.
void growbuf_free(GrowBuffer *buf);

// The growing path behind every append: VORNE_OK, or VORNE_OUT_OF_MEMORY with
// the buffer freed when the content would pass the cap or the allocation fails.
VornCode growbuf_append_core(GrowBuffer *buf, const void *bytes, size_t bytes_len);

// Appends bytes_len bytes. Appending zero bytes to a buffer without storage
// still allocates it, so the content then reads as "" rather than NULL.
inline VornCode growbuf_append(GrowBuffer *buf, const void *bytes, size_t bytes_len) {
  // Byte-at-a-time appends from the formatter stay in this branch.
  if (buf->data && bytes_len < buf->allocated - buf->length) {
    if (bytes_len) {
      std::memcpy(buf->data + buf->length, bytes, bytes_len);
    }
    buf->length += bytes_len;
    buf->data[buf->length] = '\0';
    return VORNE_OK;
  }
  return growbuf_append_core(buf, bytes, bytes_len);
}

// Appends the parts one after another, growing the buffer at most once.
// Failures as for growbuf_append.
VornCode growbuf_append_parts(GrowBuffer *buf, std::initializer_list<std::string_view> parts);

// Appends text without its NUL. NULL text is VORNE_BAD_FUNCTION_ARGUMENT.
VornCode growbuf_append_str(GrowBuffer *buf, const char *text);

// Appends formatted text in the library's own format language. Any failure
// gives VORNE_OUT_OF_MEMORY with the buffer freed.
VornCode growbuf_append_vprintf(GrowBuffer *buf, const char *format, va_list args);
VornCode growbuf_append_printf(GrowBuffer *buf, const char *format, ...);

// Empties the content and keeps the allocation for reuse.
inline void growbuf_reset(GrowBuffer *buf) {
  buf->length = 0;
  if (buf->data) {
    buf->data[0] = '\0';
  }
}

// Keeps only the last `n` content bytes, moved to the front. n == length
// changes nothing, n == 0 resets; n > length is VORNE_BAD_FUNCTION_ARGUMENT and
// leaves the buffer as it was.
VornCode growbuf_keep_tail(GrowBuffer *buf, size_t n);
// Shortens the content to `n` bytes. n > length is VORNE_BAD_FUNCTION_ARGUMENT
// and changes nothing; n == 0 on a buffer without storage is a no-op.
VornCode growbuf_set_length(GrowBuffer *buf, size_t n);

inline char *growbuf_data(const GrowBuffer *buf) { return buf->data; }
inline unsigned char *growbuf_data_unsigned(const GrowBuffer *buf) {
  return reinterpret_cast<unsigned char *>(buf->data);
}
inline size_t growbuf_length(const GrowBuffer *buf) { return buf->length; }

// A block of bytes and the function that releases it (NULL: not ours to free).
using BufferFreeFunction = void (*)(void *ptr);

struct BufferHolder {
  BufferFreeFunction free_fn;
  unsigned char *ptr;
  size_t length;
};

void bufholder_init(BufferHolder *holder);
// Calls the free function on the block when both are set, then clears all.
void bufholder_free(BufferHolder *holder);
// Releases the old block as bufholder_free does, then holds the new one.
// Setting the block already held does not free it.
void bufholder_set(BufferHolder *holder, void *ptr, size_t len, BufferFreeFunction free_fn);
inline unsigned char *bufholder_ptr(const BufferHolder *holder) { return holder->ptr; }
inline size_t bufholder_len(const BufferHolder *holder) { return holder->length; }
// Holds a NUL-terminated copy of `len` bytes of `src` (freed with vorn_free),
// or a NULL pointer with length `len` when src is NULL. On
// VORNE_OUT_OF_MEMORY the holder is unchanged.
VornCode bufholder_copy(BufferHolder *holder, const void *src, size_t len);
