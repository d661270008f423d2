// toolbuf.h: the tool's own growable, NUL-terminated byte buffer with a hard
// size cap. It allocates from the C library (the tool's memory is its own,
// not the transfer library's). The first allocation is the larger of 32 bytes
// and the size needed; each growth doubles, up to the cap. Going past the cap
// or failing to allocate frees the buffer and reports failure, so a caller
// never holds half a result.
#pragma once

#include <cstdarg>
#include <cstddef>

struct ToolBuffer {
  char *data;    // NULL until the first append; always NUL-terminated after
  size_t len;    // bytes held, not counting the NUL
  size_t alloc;  // bytes allocated
  size_t cap;    // most bytes the buffer may hold, the NUL included
};

void toolbuf_init(ToolBuffer *buf, size_t cap);
// Appends n bytes (which may hold NULs). False when the cap or memory ran out;
// the buffer is then freed and empty.
bool toolbuf_append(ToolBuffer *buf, const void *bytes, size_t n);
bool toolbuf_append_text(ToolBuffer *buf, const char *text);
// Formats with the library's printf engine and appends the result.
bool toolbuf_printf(ToolBuffer *buf, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool toolbuf_vprintf(ToolBuffer *buf, const char *format, va_list args);
// Hands the bytes to the caller (free() them); the buffer is left empty.
// Returns NULL when nothing was ever appended.
char *toolbuf_take(ToolBuffer *buf);
void toolbuf_reset(ToolBuffer *buf);  // frees the bytes, keeps the cap
