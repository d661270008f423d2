// des.cpp: one DES-ECB block under a 7-byte key, through mbed TLS.
#include "auth/des.h"

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

#include <cstring>

bool ntlm_des_encrypt(const unsigned char key[7], const unsigned char block[8],
                      unsigned char out[8]) {
  // Each key byte carries 7 key bits in its top bits; the lowest bit is
  // parity, which DES ignores but the key schedule expects to be odd.
  unsigned char k[MBEDTLS_DES_KEY_SIZE];
  k[0] = key[0];
  for (int i = 1; i < 7; ++i) {
    k[i] = static_cast<unsigned char>((key[i - 1] << (8 - i)) | (key[i] >> i));
  }
  k[7] = static_cast<unsigned char>(key[6] << 1);
  mbedtls_des_key_set_parity(k);

  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  bool ok = mbedtls_des_setkey_enc(&ctx, k) == 0 && mbedtls_des_crypt_ecb(&ctx, block, out) == 0;
  mbedtls_des_free(&ctx);  // wipes the key schedule
  mbedtls_platform_zeroize(k, sizeof(k));
  if (!ok) {
    memset(out, 0, 8);
  }
  return ok;
}
