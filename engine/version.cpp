// version.cpp: the version text and the version record.
#include <zlib.h>

#include <cstring>
#include <iterator>

#include "engine/handlers.h"
#include "tls/tls.h"
#include "vorn/vorn.h"

#ifndef VORN_BUILD_HOST
#error "VORN_BUILD_HOST must name the build host"
#endif

namespace {

constexpr const char kLibraryVersion[] = "8.5.0";
constexpr unsigned kLibraryVersionNum = 0x080500;

#define PROTOCOL_NAME(tag, name, bit, record, redirect) name,
const char *const kProtocols[] = {VORN_PROTOCOLS(PROTOCOL_NAME) nullptr};
#undef PROTOCOL_NAME

bool probe_secure_proxy() { return tls_backend_supports(nullptr, TLS_SUPPORTS_HTTPS_PROXY); }

struct Feature {
  const char *name;
  bool (*probe)();  // NULL: always present
  int bit;
};

const Feature kFeatures[] = {
    {"alt-svc", nullptr, VORN_VERSION_ALTSVC},
    {"HSTS", nullptr, VORN_VERSION_HSTS},
    {"HTTPS-proxy", probe_secure_proxy, VORN_VERSION_HTTPS_PROXY},
    {"libz", nullptr, VORN_VERSION_LIBZ},
    {"NTLM", nullptr, VORN_VERSION_NTLM},
    {"SSL", nullptr, VORN_VERSION_SSL},
};

// Appends part (with a blank before it unless it is the first) when it fits
// whole; answers false when it does not, which ends the text.
bool version_append(char *buf, size_t size, size_t *len, const char *part) {
  size_t part_len = std::strlen(part);
  size_t blank = *len ? 1 : 0;
  if (*len + blank + part_len >= size) {
    return false;
  }
  if (blank) {
    buf[(*len)++] = ' ';
  }
  std::memcpy(buf + *len, part, part_len + 1);
  *len += part_len;
  return true;
}

}  // namespace

extern "C" const char *vorn_version(void) noexcept {
  static char text[300];
  char tls[80];
  char zlib[64];
  tls_version_text(tls, sizeof(tls));
  vorn_snprintf(zlib, sizeof(zlib), "zlib/%s", zlibVersion());
  size_t len = 0;
  text[0] = '\0';
  const char *parts[] = {"libvorn/8.5.0", tls, zlib};
  for (const char *part : parts) {
    if (*part && !version_append(text, sizeof(text), &len, part)) {
      break;
    }
  }
  return text;
}

extern "C" VersionInfo *vorn_version_info(int) noexcept {
  static char tls[80];
  static const char *names[std::size(kFeatures) + 1];
  static VersionInfo info;
  tls_version_text(tls, sizeof(tls));
  info = VersionInfo{};
  info.age = VORNVERSION_NOW;
  info.version = kLibraryVersion;
  info.version_num = kLibraryVersionNum;
  info.host = VORN_BUILD_HOST;
  info.ssl_version = tls;
  info.ssl_version_num = 0;
  info.libz_version = zlibVersion();
  info.protocols = kProtocols;
  info.cainfo = kDefaultCaFile;
  info.capath = kDefaultCaPath;
  size_t n = 0;
  for (const Feature &f : kFeatures) {
    if (!f.probe || f.probe()) {
      names[n++] = f.name;
      info.features |= f.bit;
    }
  }
  names[n] = nullptr;
  info.feature_names = names;
  return &info;
}
