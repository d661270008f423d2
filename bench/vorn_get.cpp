// vorn_get.cpp: downloads each URL given (or URL_PREFIX0..N-1 with --many N
// PREFIX) with one transfer handle, so connections are reused, and throws the
// bodies away. Prints the bytes received; exits with the first failure code.
//
//   vorn_get [options] URL... | [options] --many N PREFIX
//   --cacert F      trust the CA certificates in F
//   --capath D      trust the CA directory D ("none": no directory)
//   --buffer N      receive buffer size (VORNOPT_BUFFERSIZE)
//   --fresh         a new connection for every transfer
//   --no-sessionid  no TLS session reuse
//   --show-tls      print "tls: <version> <suite>" of the first transfer to stderr
#include <mbedtls/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace {

long long g_total = 0;
TransferHandle *g_handle = nullptr;
bool g_show_tls = false;

void show_tls() {
  VornTlsSessionInfo *info = nullptr;
  if (vorn_easy_getinfo(g_handle, VORNINFO_TLS_SSL_PTR, &info) == VORNE_OK && info &&
      info->internals) {
    auto *ssl = static_cast<mbedtls_ssl_context *>(info->internals);
    std::fprintf(stderr, "tls: %s %s\n", mbedtls_ssl_get_version(ssl),
                 mbedtls_ssl_get_ciphersuite(ssl));
    g_show_tls = false;
  }
}

size_t discard(char *, size_t size, size_t count, void *) {
  if (g_show_tls) {
    show_tls();  // the connection is up while the body arrives
  }
  g_total += static_cast<long long>(size * count);
  return size * count;
}

int fetch(TransferHandle *h, const char *url) {
  vorn_easy_setopt(h, VORNOPT_URL, url);
  VornCode rc = vorn_easy_perform(h);
  if (rc != VORNE_OK) {
    std::fprintf(stderr, "%s: %d %s\n", url, rc, vorn_easy_strerror(rc));
  }
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  vorn_global_init(3);
  TransferHandle *h = vorn_easy_init();
  g_handle = h;
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, discard);
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cacert") == 0 && i + 1 < argc) {
      vorn_easy_setopt(h, VORNOPT_CACERT, argv[++i]);
    } else if (std::strcmp(argv[i], "--capath") == 0 && i + 1 < argc) {
      ++i;
      vorn_easy_setopt(h, VORNOPT_CAPATH, std::strcmp(argv[i], "none") == 0 ? nullptr : argv[i]);
    } else if (std::strcmp(argv[i], "--buffer") == 0 && i + 1 < argc) {
      vorn_easy_setopt(h, VORNOPT_BUFFERSIZE, std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--fresh") == 0) {
      vorn_easy_setopt(h, VORNOPT_FRESH_CONNECT, 1L);
    } else if (std::strcmp(argv[i], "--no-sessionid") == 0) {
      vorn_easy_setopt(h, VORNOPT_SESSIONID, 0L);
    } else if (std::strcmp(argv[i], "--show-tls") == 0) {
      g_show_tls = true;
    } else if (std::strcmp(argv[i], "--many") == 0 && i + 2 < argc) {
      int n = std::atoi(argv[i + 1]);
      std::string prefix = argv[i + 2];
      for (int k = 0; k < n; ++k) {
        urls.push_back(prefix + std::to_string(k));
      }
      i += 2;
    } else {
      urls.push_back(argv[i]);
    }
  }
  if (urls.empty()) {
    std::fprintf(stderr, "usage: vorn_get [options] URL... | [options] --many N PREFIX\n");
    return 2;
  }
  int rc = 0;
  for (size_t i = 0; i < urls.size() && rc == 0; ++i) {
    rc = fetch(h, urls[i].c_str());
  }
  vorn_easy_cleanup(h);
  vorn_global_cleanup();
  std::printf("%lld\n", g_total);
  return rc;
}
