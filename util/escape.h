// escape.h: percent encoding and decoding of URL parts. The public
// vorn_escape/vorn_unescape family is declared in vorn/vorn.h.
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

// Which decoded bytes percent_decode accepts. The policy applies to every
// output byte, whether it came from an escape or was copied as it was.
enum UnescapePolicy {
  UNESCAPE_ALLOW_ALL = 2,       // every byte
  UNESCAPE_REJECT_CONTROL = 3,  // 0x00-0x1f fail; 0x7f and 0x80 up pass
  UNESCAPE_REJECT_NUL = 4,      // only 0x00 fails
};

// Decodes length bytes of text (0 means strlen(text)): "%" and two
// hexadecimal digits of either case become one byte, everything else is
// copied. On VORNE_OK *out holds a new NUL-terminated block and *out_len
// (when out_len is not NULL) its length without the NUL. A byte the policy
// refuses gives VORNE_BAD_URL, a failed allocation VORNE_OUT_OF_MEMORY; on
// either *out is NULL and *out_len untouched.
VornCode percent_decode(const char *text, size_t length, char **out, size_t *out_len,
                        UnescapePolicy policy);
