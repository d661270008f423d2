// version_test.cpp: the version text and the version record.
#include <gtest/gtest.h>

#include <mbedtls/version.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace {

// The TLS library's own version, as the linked library reports it.
std::string mbedtls_text() {
  // The call takes no buffer size, so the array must be large enough from the start; 32 bytes
  // leave ample room for three numbers and the final zero.
  char buf[32];
  mbedtls_version_get_string(buf);
  return std::string("mbedTLS/") + buf;
}

TEST(Version, TextNamesLibraryTlsAndZlib) {
  std::string v = vorn_version();
  // The TLS and zlib versions are asked from the linked libraries, so changing those does not
  // break the test. The library's own number is fixed here and in RecordFields and has to be
  // raised in both.
  EXPECT_EQ(v, "libvorn/8.5.0 " + mbedtls_text() + " zlib/" + zlibVersion());
}

TEST(Version, RecordFields) {
  const VersionInfo *info = vorn_version_info(VORNVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->age, 10);
  EXPECT_STREQ(info->version, "8.5.0");
  // One byte for each number: 8, 5 and 0 give 0x080500.
  EXPECT_EQ(info->version_num, 0x080500u);
#ifdef VORN_BUILD_HOST
  EXPECT_STREQ(info->host, VORN_BUILD_HOST);
#else
  // The build host, never the original platform's text.
  ASSERT_NE(info->host, nullptr);
  EXPECT_NE(std::string(info->host), "");
  EXPECT_NE(std::string(info->host), "i386-pc-msdosdjgpp");
#endif
  EXPECT_EQ(info->ssl_version, mbedtls_text());
  EXPECT_EQ(info->ssl_version_num, 0);
  EXPECT_STREQ(info->libz_version, zlibVersion());
  EXPECT_STREQ(info->cainfo, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_STREQ(info->capath, "/etc/ssl/certs");
  for (const char *t : info->component_texts) {
    EXPECT_EQ(t, nullptr);
  }
}

TEST(Version, ProtocolsInOrder) {
  const VersionInfo *info = vorn_version_info(VORNVERSION_NOW);
  std::vector<std::string> got;
  // The list carries no length and ends at a null pointer.
  for (const char *const *p = info->protocols; *p; ++p) {
    got.emplace_back(*p);
  }
  // The comparison is exact and in alphabetical order, so a new protocol needs its entry at the
  // right place.
  const std::vector<std::string> want = {"dict",  "file",  "ftp",  "ftps", "gopher",
                                         "gophers", "http", "https", "imap", "imaps",
                                         "mqtt",  "pop3",  "pop3s", "rtsp", "smb",
                                         "smbs",  "smtp",  "smtps", "telnet", "tftp"};
  EXPECT_EQ(got, want);
}

TEST(Version, FeaturesInTableOrderWithTheirBits) {
  const VersionInfo *info = vorn_version_info(VORNVERSION_NOW);
  std::vector<std::string> names;
  for (const char *const *p = info->feature_names; *p; ++p) {
    names.emplace_back(*p);
  }
  // The TLS backend can reach HTTPS proxies, so "HTTPS-proxy" is there.
  const std::vector<std::string> want = {"alt-svc", "HSTS", "HTTPS-proxy", "libz", "NTLM", "SSL"};
  EXPECT_EQ(names, want);
  // Equality, not a mask test: a bit without its name in the list above fails as well.
  EXPECT_EQ(info->features, VORN_VERSION_ALTSVC | VORN_VERSION_HSTS | VORN_VERSION_HTTPS_PROXY |
                                VORN_VERSION_LIBZ | VORN_VERSION_NTLM | VORN_VERSION_SSL);
}

TEST(Version, RebuiltOnEveryCall) {
  VersionInfo *a = vorn_version_info(VORNVERSION_NOW);
  a->features = 0;  // a caller scribbling on the record
  VersionInfo *b = vorn_version_info(VORNVERSION_NOW);
  // Both calls return the same record, so a caller must not free it, and a pointer kept from
  // before sees the new values. The zero written through a is gone, which shows that the second
  // call filled the field again.
  EXPECT_EQ(a, b);
  EXPECT_NE(b->features, 0);
}

}  // namespace
