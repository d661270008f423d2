// cipher_speed.cpp: how fast mbed TLS itself seals and opens TLS records with
// the AEAD cipher of one cipher suite: full 16 KiB records, a 13-byte
// additional-data header and a fresh nonce per record, the way a TLS 1.2
// connection uses it. This is the floor of a bulk HTTPS download: a client
// cannot open the records faster than this.
//
//   cipher_speed SUITE [BYTES]     SUITE as mbed TLS names it, for example
//                                  TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384
//
// Prints "cipher=NAME", then "open_seconds=S open_mbps=R" and the same for
// sealing; exits non-zero for a suite that is unknown or not AEAD.
#include <mbedtls/cipher.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kRecord = 16384;
constexpr size_t kTagMax = 16;

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void nonce_for(unsigned char *iv, unsigned long long seq) {
  std::memset(iv, 0x5a, 4);  // the implicit part from the key block
  for (int i = 0; i < 8; ++i) {
    iv[4 + i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cipher_speed SUITE [BYTES]\n");
    return 2;
  }
  const mbedtls_ssl_ciphersuite_t *suite = mbedtls_ssl_ciphersuite_from_string(argv[1]);
  if (!suite) {
    std::fprintf(stderr, "unknown suite %s\n", argv[1]);
    return 1;
  }
  const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_type(suite->cipher);
  if (!info || (info->mode != MBEDTLS_MODE_GCM && info->mode != MBEDTLS_MODE_CCM &&
                info->mode != MBEDTLS_MODE_CHACHAPOLY)) {
    std::fprintf(stderr, "%s has no AEAD cipher; not measured\n", argv[1]);
    return 1;
  }
  const size_t tag_len = (suite->flags & MBEDTLS_CIPHERSUITE_SHORT_TAG) ? 8 : kTagMax;
  const unsigned long long bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1ull << 30;
  if (bytes == 0) {
    std::fprintf(stderr, "BYTES must be a positive number\n");
    return 2;
  }
  const unsigned long long records = (bytes + kRecord - 1) / kRecord;

  unsigned char key[32];
  for (size_t i = 0; i < sizeof(key); ++i) {
    key[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  mbedtls_cipher_context_t seal, open;
  mbedtls_cipher_init(&seal);
  mbedtls_cipher_init(&open);
  if (mbedtls_cipher_setup(&seal, info) != 0 || mbedtls_cipher_setup(&open, info) != 0 ||
      mbedtls_cipher_setkey(&seal, key, static_cast<int>(info->key_bitlen), MBEDTLS_ENCRYPT) != 0 ||
      mbedtls_cipher_setkey(&open, key, static_cast<int>(info->key_bitlen), MBEDTLS_DECRYPT) != 0) {
    std::fprintf(stderr, "cipher set-up failed\n");
    return 1;
  }
  static unsigned char plain[kRecord];
  static unsigned char sealed[kRecord + kTagMax];
  static unsigned char opened[kRecord];
  for (size_t i = 0; i < kRecord; ++i) {
    plain[i] = static_cast<unsigned char>(i * 7);
  }
  unsigned char ad[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, kRecord >> 8, kRecord & 0xff};
  unsigned char iv[12];
  size_t out_len = 0;

  // Sealing: a fresh nonce per record.
  double t0 = now_seconds();
  for (unsigned long long r = 0; r < records; ++r) {
    nonce_for(iv, r);
    if (mbedtls_cipher_auth_encrypt_ext(&seal, iv, sizeof(iv), ad, sizeof(ad), plain, kRecord,
                                        sealed, sizeof(sealed), &out_len, tag_len) != 0) {
      std::fprintf(stderr, "seal failed\n");
      return 1;
    }
  }
  double seal_s = now_seconds() - t0;

  // Opening: the same sealed record over and over, so the tag checks; the
  // nonce is the one it was sealed with.
  nonce_for(iv, records - 1);
  const size_t sealed_len = out_len;
  t0 = now_seconds();
  for (unsigned long long r = 0; r < records; ++r) {
    if (mbedtls_cipher_auth_decrypt_ext(&open, iv, sizeof(iv), ad, sizeof(ad), sealed, sealed_len,
                                        opened, sizeof(opened), &out_len, tag_len) != 0) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
  }
  double open_s = now_seconds() - t0;
  if (std::memcmp(opened, plain, kRecord) != 0) {
    std::fprintf(stderr, "opened record differs\n");
    return 1;
  }
  const double total = static_cast<double>(records * kRecord);
  std::printf("cipher=%s\n", info->name);
  std::printf("open_seconds=%.4f open_mbps=%.1f\n", open_s, total / open_s / 1e6);
  std::printf("seal_seconds=%.4f seal_mbps=%.1f\n", seal_s, total / seal_s / 1e6);
  mbedtls_cipher_free(&seal);
  mbedtls_cipher_free(&open);
  return 0;
}
