// tls_cert_ip.cpp: the walk over a certificate's subject-alternative names
// that finds iPAddress entries. Input: a DER certificate.
#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <cstring>

#include "tls/mbedtls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) {
    return 0;
  }
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  if (mbedtls_x509_crt_parse_der(&crt, data, size) == 0) {
    // A match needs an iPAddress name of those four bytes in the certificate.
    static const unsigned char kName[] = {0x87, 4, 127, 0, 0, 1};
    if (tls_mbed_cert_names_ip(&crt, "127.0.0.1") &&
        !memmem(crt.raw.p, crt.raw.len, kName, sizeof(kName))) {
      __builtin_trap();
    }
    (void)tls_mbed_cert_names_ip(&crt, "10.1.2.3");
  }
  mbedtls_x509_crt_free(&crt);
  return 0;
}
