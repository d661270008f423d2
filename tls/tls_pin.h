// tls_pin.h: the public-key pinning check a backend runs on the peer's key
// after the handshake, and the release of the certificate information a
// transfer collected.
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

// Checks a peer's DER public key against the pinned setting: either
// "sha256//<base64>" items joined by ";", or the name of a file holding the
// key as DER or PEM. VORNE_OK when nothing is pinned or it matches,
// VORNE_PINNED_KEY_MISMATCH otherwise (also for an unusable pin file),
// VORNE_OUT_OF_MEMORY.
VornCode tls_pinned_key_check(TransferHandle *xfer, const char *pinned, const unsigned char *key,
                              size_t key_len);
// The pin file's test on its content: the DER key itself (same length), or
// a PEM public-key block holding it.
bool tls_pin_data_matches(const char *data, size_t len, const unsigned char *key, size_t key_len);
// Empties the transfer's certificate information.
void tls_certinfo_free(TransferHandle *xfer);
