// tls_pin_test.cpp: public-key pinning: hash lists and key files (DER and
// PEM), and every way a pin file can be unusable.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <fstream>
#include <string>

#include "alloc_fail.h"
#include "util/base64.h"
#include "util/memory.h"
#include "tls/tls.h"
#include "tls_fixture.h"

namespace {

// Checks tls_pinned_key_check() against the public key of the fixture's server certificate. The
// helpers turn that key, or another one, into the accepted pin forms: a base64 SHA-256 hash, a DER
// file or a PEM file. Table rows pass the pin through check(), which keeps the presented key
// fixed, so only the pin varies. The sweep tests repeat a matching pin under alloc_test::sweep().
const std::string &key() { return tlsfix::pki().server.pubkey_der; }
const unsigned char *key_bytes() { return reinterpret_cast<const unsigned char *>(key().data()); }

std::string b64(const std::string &bytes) {
  char *text = nullptr;
  size_t len = 0;
  EXPECT_EQ(base64_encode(bytes.data(), bytes.size(), &text, &len), VORNE_OK);
  std::string out(text, len);
  // The encoder allocates the text, so it is copied into a string and released here.
  mem_free(text);
  return out;
}

std::string hash_of(const std::string &bytes) {
  unsigned char digest[32];
  // The final 0 selects SHA-256 rather than SHA-224. Its 32 bytes encode to 44 base64 characters,
  // the last one being "=" padding.
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest,
                     0);
  return b64(std::string(reinterpret_cast<char *>(digest), 32));
}

VornCode check(const std::string &pinned) {
  return tls_pinned_key_check(nullptr, pinned.c_str(), key_bytes(), key().size());
}

std::string pem_of(const std::string &der, const char *eol = "\n") {
  std::string body = b64(der);
  std::string out = std::string("-----BEGIN PUBLIC KEY-----") + eol;
  // Wraps the body at 64 characters. A 91-byte key gives 124 characters, so one line of 64 and one
  // of 60.
  for (size_t i = 0; i < body.size(); i += 64) {
    out += body.substr(i, 64) + eol;
  }
  return out + "-----END PUBLIC KEY-----" + eol;
}

TEST(TlsPin, NothingPinnedPasses) {
  EXPECT_EQ(tls_pinned_key_check(nullptr, nullptr, key_bytes(), key().size()), VORNE_OK);
  // With a pin set, a missing key must fail rather than pass.
  EXPECT_EQ(tls_pinned_key_check(nullptr, "sha256//x", nullptr, 0), VORNE_PINNED_KEY_MISMATCH);
}

TEST(TlsPin, HashLists) {
  // Dropping the last character of this pin in the table below removes just the "=" padding, and
  // that must already break the match.
  const std::string good = "sha256//" + hash_of(key());
  const std::string other = "sha256//" + hash_of(key() + "x");
  struct Row {
    std::string pinned;
    VornCode want;
  } rows[] = {
      {good, VORNE_OK},
      {other, VORNE_PINNED_KEY_MISMATCH},
      {other + ";" + good, VORNE_OK},  // either item may match
      {good + ";" + other, VORNE_OK},
      {other + ";" + other, VORNE_PINNED_KEY_MISMATCH},
      {good + "A", VORNE_PINNED_KEY_MISMATCH},  // the whole item must match
      {good.substr(0, good.size() - 1), VORNE_PINNED_KEY_MISMATCH},
      {"SHA256//" + hash_of(key()), VORNE_PINNED_KEY_MISMATCH},  // a file name, not a hash
  };
  for (const Row &r : rows) {
    EXPECT_EQ(check(r.pinned), r.want) << r.pinned;
  }
}

TEST(TlsPin, HashSweep) {
  // Built outside the lambda, so creating the certificates and the hash is not part of the swept
  // work.
  const std::string pinned = "sha256//" + hash_of(key());
  alloc_test::sweep([&] { return static_cast<int>(check(pinned)); });
}

// Each row differs from a usable file in one respect. pem_no_end keeps 80 characters: the 27 of
// the begin line with its newline, and 53 of the body. pem_bad_base64 has a body of 204
// characters, a multiple of four, so its length is fine and the "!" characters are what is wrong.
TEST(TlsPin, KeyFiles) {
  std::string other = tlsfix::pki().other.pubkey_der;
  struct Row {
    const char *name;
    std::string content;
    VornCode want;
  } rows[] = {
      {"der", key(), VORNE_OK},
      {"der_other", other, VORNE_PINNED_KEY_MISMATCH},
      {"pem", pem_of(key()), VORNE_OK},
      {"pem_crlf", pem_of(key(), "\r\n"), VORNE_OK},
      {"pem_after_text", std::string("comment line\n").append(pem_of(key())), VORNE_OK},
      {"pem_other", pem_of(other), VORNE_PINNED_KEY_MISMATCH},
      // The begin marker must open a line.
      {"pem_marker_inside", std::string("x").append(pem_of(key())), VORNE_PINNED_KEY_MISMATCH},
      {"pem_no_end", pem_of(key()).substr(0, 80), VORNE_PINNED_KEY_MISMATCH},
      {"pem_bad_base64",
       std::string("-----BEGIN PUBLIC KEY-----\n!!!!")
           .append(200, 'A')
           .append("\n-----END PUBLIC KEY-----\n"),
       VORNE_PINNED_KEY_MISMATCH},
      {"too_small", key().substr(0, key().size() - 1), VORNE_PINNED_KEY_MISMATCH},
      {"too_large", std::string(2 * 1024 * 1024, 'A').append(pem_of(key())),
       VORNE_PINNED_KEY_MISMATCH},
  };
  for (const Row &r : rows) {
    std::string file = tlsfix::temp_file("pin", r.content);
    EXPECT_EQ(check(file), r.want) << r.name;
  }
  // A file that cannot be opened has to count as a mismatch, not as if nothing were pinned.
  EXPECT_EQ(check("/nonexistent/pin.pem"), VORNE_PINNED_KEY_MISMATCH);
}

// A failed allocation in the file branch is a mismatch, never a match.
TEST(TlsPin, FileSweep) {
  std::string file = tlsfix::temp_file("pin.pem", pem_of(key()));
  alloc_test::sweep([&] {
    VornCode rc = check(file);
    // Only a mismatch that coincides with an injected fault is turned into success. A mismatch
    // without one is returned as it is, so a wrong verdict on this matching file still shows.
    if (rc == VORNE_PINNED_KEY_MISMATCH && alloc_test::fault_hit()) {
      return 0;
    }
    return static_cast<int>(rc);
  });
}

}  // namespace
