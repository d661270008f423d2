// hash.cpp: MD5 and SHA-256 descriptions over mbed TLS, running hash
// contexts and HMAC.
#include "auth/hash.h"

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cassert>
#include <cstring>

#include "util/memory.h"

namespace {

VornCode md5_init(void *context) {
  auto *c = static_cast<mbedtls_md5_context *>(context);
  mbedtls_md5_init(c);
  return mbedtls_md5_starts_ret(c) == 0 ? VORNE_OK : VORNE_OUT_OF_MEMORY;
}

void md5_update(void *context, const unsigned char *data, size_t len) {
  (void)mbedtls_md5_update_ret(static_cast<mbedtls_md5_context *>(context), data, len);
}

void md5_finish(unsigned char *out, void *context) {
  (void)mbedtls_md5_finish_ret(static_cast<mbedtls_md5_context *>(context), out);
}

VornCode sha256_init(void *context) {
  auto *c = static_cast<mbedtls_sha256_context *>(context);
  mbedtls_sha256_init(c);
  return mbedtls_sha256_starts_ret(c, 0) == 0 ? VORNE_OK : VORNE_OUT_OF_MEMORY;  // 0: not SHA-224
}

void sha256_update(void *context, const unsigned char *data, size_t len) {
  (void)mbedtls_sha256_update_ret(static_cast<mbedtls_sha256_context *>(context), data, len);
}

void sha256_finish(unsigned char *out, void *context) {
  (void)mbedtls_sha256_finish_ret(static_cast<mbedtls_sha256_context *>(context), out);
}

// Offsets inside the one HMAC allocation keep each hash context aligned for
// the primitive's own structure.
constexpr size_t align_up(size_t n) {
  constexpr size_t a = alignof(std::max_align_t);
  return (n + a - 1) / a * a;
}

}  // namespace

const HashParams kMd5HashParams = {
    .init = md5_init,
    .update = md5_update,
    .finish = md5_finish,
    .context_size = sizeof(mbedtls_md5_context),
    .digest_size = 16,
};

const HashParams kSha256HashParams = {
    .init = sha256_init,
    .update = sha256_update,
    .finish = sha256_finish,
    .context_size = sizeof(mbedtls_sha256_context),
    .digest_size = 32,
};

const HmacParams kMd5HmacParams = {
    .init = md5_init,
    .update = md5_update,
    .finish = md5_finish,
    .context_size = sizeof(mbedtls_md5_context),
    .block_size = 64,
    .digest_size = 16,
};

const HmacParams kSha256HmacParams = {
    .init = sha256_init,
    .update = sha256_update,
    .finish = sha256_finish,
    .context_size = sizeof(mbedtls_sha256_context),
    .block_size = 64,
    .digest_size = 32,
};

HashContext *hash_context_create(const HashParams *params) {
  assert(params->digest_size <= kHashMaxDigest);
  auto *ctx = static_cast<HashContext *>(mem_malloc(sizeof(HashContext)));
  if (!ctx) {
    return nullptr;
  }
  ctx->params = params;
  ctx->context = mem_malloc(params->context_size);
  if (!ctx->context || params->init(ctx->context) != VORNE_OK) {
    mem_free(ctx->context);
    mem_free(ctx);
    return nullptr;
  }
  return ctx;
}

VornCode hash_context_update(HashContext *ctx, const void *data, size_t len) {
  ctx->params->update(ctx->context, static_cast<const unsigned char *>(data), len);
  return VORNE_OK;
}

VornCode hash_context_finish(HashContext *ctx, unsigned char *out) {
  if (!ctx) {
    return VORNE_OK;
  }
  unsigned char discard[kHashMaxDigest];
  ctx->params->finish(out ? out : discard, ctx->context);
  // The state may have run over a password.
  mbedtls_platform_zeroize(ctx->context, ctx->params->context_size);
  mbedtls_platform_zeroize(discard, sizeof(discard));
  mem_free(ctx->context);
  mem_free(ctx);
  return VORNE_OK;
}

VornCode md5_digest(unsigned char out[16], const void *data, size_t len) {
  mbedtls_md5_context c;
  VornCode rc = md5_init(&c);
  if (rc == VORNE_OK) {
    md5_update(&c, static_cast<const unsigned char *>(data), len);
    md5_finish(out, &c);
  }
  mbedtls_md5_free(&c);  // wipes the state
  return rc;
}

VornCode sha256_digest(unsigned char out[32], const void *data, size_t len) {
  mbedtls_sha256_context c;
  VornCode rc = sha256_init(&c);
  if (rc == VORNE_OK) {
    sha256_update(&c, static_cast<const unsigned char *>(data), len);
    sha256_finish(out, &c);
  }
  mbedtls_sha256_free(&c);
  return rc;
}

HmacContext *hmac_context_create(const HmacParams *params, const void *key, size_t key_len) {
  assert(params->digest_size <= kHashMaxDigest && params->block_size <= kHashMaxBlock &&
         params->digest_size <= params->block_size);
  size_t head = align_up(sizeof(HmacContext));
  size_t slot = align_up(params->context_size);
  size_t total = head + 2 * slot + params->digest_size;
  auto *block = static_cast<unsigned char *>(mem_malloc(total));
  if (!block) {
    return nullptr;
  }
  auto *ctx = reinterpret_cast<HmacContext *>(block);
  ctx->params = params;
  ctx->inner = block + head;
  ctx->outer = block + head + slot;
  ctx->output = block + head + 2 * slot;

  const auto *k = static_cast<const unsigned char *>(key);
  unsigned char hashed_key[kHashMaxDigest];
  unsigned char pad[kHashMaxBlock];
  bool ok = true;
  if (key_len > params->block_size) {
    ok = params->init(ctx->inner) == VORNE_OK;
    if (ok) {
      params->update(ctx->inner, k, key_len);
      params->finish(hashed_key, ctx->inner);
      k = hashed_key;
      key_len = params->digest_size;
    }
  }
  ok = ok && params->init(ctx->inner) == VORNE_OK && params->init(ctx->outer) == VORNE_OK;
  if (ok) {
    memset(pad, 0x36, params->block_size);
    for (size_t i = 0; i < key_len; ++i) {
      pad[i] ^= k[i];
    }
    params->update(ctx->inner, pad, params->block_size);
    memset(pad, 0x5c, params->block_size);
    for (size_t i = 0; i < key_len; ++i) {
      pad[i] ^= k[i];
    }
    params->update(ctx->outer, pad, params->block_size);
  }
  // Both hold key material.
  mbedtls_platform_zeroize(pad, sizeof(pad));
  mbedtls_platform_zeroize(hashed_key, sizeof(hashed_key));
  if (!ok) {
    mbedtls_platform_zeroize(block, total);
    mem_free(block);
    return nullptr;
  }
  return ctx;
}

VornCode hmac_context_update(HmacContext *ctx, const void *data, size_t len) {
  ctx->params->update(ctx->inner, static_cast<const unsigned char *>(data), len);
  return VORNE_OK;
}

VornCode hmac_context_finish(HmacContext *ctx, unsigned char *out) {
  if (!ctx) {
    return VORNE_OK;
  }
  const HmacParams *params = ctx->params;
  if (!out) {
    out = ctx->output;
  }
  params->finish(out, ctx->inner);
  params->update(ctx->outer, out, params->digest_size);
  params->finish(out, ctx->outer);
  // The inner and outer states are as good as the key.
  mbedtls_platform_zeroize(ctx, align_up(sizeof(HmacContext)) +
                                    2 * align_up(params->context_size) + params->digest_size);
  mem_free(ctx);
  return VORNE_OK;
}

VornCode hmac_digest(const HmacParams *params, unsigned char *out, const void *key,
                     size_t key_len, const void *data, size_t data_len) {
  HmacContext *ctx = hmac_context_create(params, key, key_len);
  if (!ctx) {
    return VORNE_OUT_OF_MEMORY;
  }
  hmac_context_update(ctx, data, data_len);
  return hmac_context_finish(ctx, out);
}
