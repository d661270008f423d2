// md4.h: the MD4 digest (RFC 1320), which NTLM's NT hash needs.
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

// MD4 of `len` bytes at `data` into `out`, in one call; the running state is
// wiped before returning. Always VORNE_OK.
VornCode md4_digest(unsigned char out[16], const void *data, size_t len);
