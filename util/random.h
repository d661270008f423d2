// random.h: random words, bytes, hexadecimal and alphanumeric text.
// Every function returns VORNE_OK or the failing source's code; after a
// failure the buffer's content is undefined.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/vorn.h"

struct TransferHandle;

// A random source asked before the fallback: fills len bytes and returns
// VORNE_OK, a failure code, or VORNE_NOT_BUILT_IN when it has no source, in
// which case the kernel's generator answers. NULL while nothing provides one.
using RandomSource = VornCode (*)(TransferHandle *handle, unsigned char *out, size_t len);
extern RandomSource g_random_source;

// One random 32-bit word.
VornCode random_word(TransferHandle *handle, uint32_t *out);

// Fills len bytes, 4 per word, low byte first. len 0 is a bad argument.
VornCode random_bytes(TransferHandle *handle, unsigned char *buf, size_t len);

// (size - 1) / 2 random bytes as size - 1 lower-case hexadecimal digits and a
// NUL. size must be odd and below 256 (and at least 3).
VornCode random_hex(TransferHandle *handle, char *buf, size_t size);

// size - 1 characters of A-Z, a-z, 0-9, each equally likely, and a NUL.
// size must be at least 1.
VornCode random_alnum(TransferHandle *handle, char *buf, size_t size);
