// hash.h: descriptions of the hash functions the authentication code uses
// (MD5, SHA-256), a running-hash context over a description, and HMAC
// (RFC 2104) over MD5 and SHA-256. The primitives are mbed TLS's.
#pragma once

#include <cstddef>

#include "vorn/vorn.h"

// The largest digest and block any description below has; HMAC keeps its
// key and pad blocks on the stack within these sizes.
inline constexpr size_t kHashMaxDigest = 32;
inline constexpr size_t kHashMaxBlock = 64;

// One hash function. The operations work on `context_size` bytes of storage
// the caller provides.
struct HashParams {
  // Starts a running hash in `context`: VORNE_OK, or VORNE_OUT_OF_MEMORY when
  // the primitive refuses to start.
  VornCode (*init)(void *context);
  // Feeds `len` bytes. The software primitives cannot fail once started.
  void (*update)(void *context, const unsigned char *data, size_t len);
  // Writes `digest_size` bytes to `out`. The context must be started again
  // before further use.
  void (*finish)(unsigned char *out, void *context);
  size_t context_size;
  size_t digest_size;
};

// One hash function as HMAC uses it: the same operations plus its block size.
struct HmacParams {
  VornCode (*init)(void *context);
  void (*update)(void *context, const unsigned char *data, size_t len);
  void (*finish)(unsigned char *out, void *context);
  size_t context_size;
  size_t block_size;
  size_t digest_size;
};

extern const HashParams kMd5HashParams;      // digest 16 bytes
extern const HashParams kSha256HashParams;   // digest 32 bytes
extern const HmacParams kMd5HmacParams;      // block 64, digest 16
extern const HmacParams kSha256HmacParams;   // block 64, digest 32

struct HashContext {
  const HashParams *params;
  void *context;  // params->context_size bytes
};

// One allocation: this record, then the inner and the outer hash contexts,
// then a digest_size buffer.
struct HmacContext {
  const HmacParams *params;
  void *inner;
  void *outer;
  unsigned char *output;
};

// Allocates a context and starts the hash. NULL when an allocation or the
// start fails (nothing is left allocated); callers answer that with
// VORNE_OUT_OF_MEMORY.
HashContext *hash_context_create(const HashParams *params);
// Feeds `len` bytes; always VORNE_OK.
VornCode hash_context_update(HashContext *ctx, const void *data, size_t len);
// Writes the digest (params->digest_size bytes) to `out` and frees the
// context, wiping it first. A NULL `out` discards the digest, which is how an
// unfinished context is released. Accepts a NULL context. Always VORNE_OK.
VornCode hash_context_finish(HashContext *ctx, unsigned char *out);

// One-shot digests on a context on the stack: VORNE_OK, or
// VORNE_OUT_OF_MEMORY when the primitive refuses to start.
VornCode md5_digest(unsigned char out[16], const void *data, size_t len);
VornCode sha256_digest(unsigned char out[32], const void *data, size_t len);

// Starts an HMAC keyed with `key`; a key longer than the block size is hashed
// first and its digest used as the key. NULL when an allocation or a start
// fails (nothing is left allocated).
HmacContext *hmac_context_create(const HmacParams *params, const void *key, size_t key_len);
// Feeds `len` bytes of the message; always VORNE_OK.
VornCode hmac_context_update(HmacContext *ctx, const void *data, size_t len);
// Writes the MAC (params->digest_size bytes) to `out` and frees the context,
// wiping it first. A NULL `out` uses the buffer inside the context, so the
// MAC is discarded: that releases an unfinished context. Accepts a NULL
// context. Always VORNE_OK.
VornCode hmac_context_finish(HmacContext *ctx, unsigned char *out);

// One-shot HMAC of `data` under `key` into `out` (params->digest_size bytes):
// VORNE_OK or VORNE_OUT_OF_MEMORY, when `out` is left untouched.
VornCode hmac_digest(const HmacParams *params, unsigned char *out, const void *key,
                     size_t key_len, const void *data, size_t data_len);
