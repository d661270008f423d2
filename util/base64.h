// base64.h: base64 in the standard alphabet (padded) and the URL-safe one
// (unpadded). Results are new blocks for mem_free/vorn_free.
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

// 64 letters, then the pad character ('\0' when the alphabet writes none).
extern const char kBase64Standard[];
extern const char kBase64Url[];

// Encodes length bytes of data (0 means strlen(data)) into a new
// NUL-terminated text; *out_len excludes the NUL. VORNE_OUT_OF_MEMORY for a
// length above 0x3fffffff or a failed allocation. On failure *out is NULL and
// *out_len 0.
VornCode base64_encode(const char *data, size_t length, char **out, size_t *out_len);
VornCode base64_url_encode(const char *data, size_t length, char **out, size_t *out_len);
VornCode base64_encode_with(const char *alphabet, const char *data, size_t length, char **out,
                            size_t *out_len);

// Decodes strict standard base64: the text must be non-empty, a multiple of
// 4 long, made of the standard letters only, with at most two '=' and only
// at its end; anything else is VORNE_BAD_CONTENT_ENCODING. The result holds
// *out_len bytes followed by an uncounted NUL. On failure *out is NULL and
// *out_len 0.
VornCode base64_decode(const char *text, unsigned char **out, size_t *out_len);
