// tls_get.cpp: fetches a URL over the public interface with the TLS options
// given on the command line and writes the body to standard output.
// Failures print "vorn: (<code>) <message>" on standard error and exit with
// the code. With --show-tls the negotiated version and suite go to standard
// error ("tls: <version> <suite>"), read while the body arrives.
//
//   drv_tls_get [options] URL
//   --cacert F  --capath D|none  --cacert-none  --insecure  --no-verifyhost
//   --pinnedpubkey P  --cert F  --key F  --pass P  --crlfile F
//   --sslversion N (the long value)  --ciphers L  --curves L  --no-sessionid
//   --count N (transfers of the URL on one handle, each on a fresh connection)
//   --show-tls  --verbose
#include <mbedtls/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/vorn.h"

namespace {

struct Output {
  TransferHandle *handle = nullptr;
  bool show_tls = false;
  bool shown = false;
};

size_t write_body(char *data, size_t size, size_t count, void *user) {
  auto *out = static_cast<Output *>(user);
  if (out->show_tls && !out->shown) {
    VornTlsSessionInfo *info = nullptr;
    if (vorn_easy_getinfo(out->handle, VORNINFO_TLS_SSL_PTR, &info) == VORNE_OK && info &&
        info->internals) {
      auto *ssl = static_cast<mbedtls_ssl_context *>(info->internals);
      std::fprintf(stderr, "tls: %s %s\n", mbedtls_ssl_get_version(ssl),
                   mbedtls_ssl_get_ciphersuite(ssl));
      out->shown = true;
    }
  }
  return std::fwrite(data, size, count, stdout) * size;
}

}  // namespace

int main(int argc, char **argv) {
  if (vorn_global_init(3) != VORNE_OK) {
    return 2;
  }
  TransferHandle *h = vorn_easy_init();
  char errbuf[256] = {0};
  Output out;
  out.handle = h;
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, write_body);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, &out);
  long count = 1;
  const char *url = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    VornCode rc = VORNE_OK;
    bool takes_value = true;
    if (a == "--cacert") {
      rc = vorn_easy_setopt(h, VORNOPT_CACERT, v);
    } else if (a == "--cacert-none") {
      rc = vorn_easy_setopt(h, VORNOPT_CACERT, static_cast<char *>(nullptr));
      takes_value = false;
    } else if (a == "--capath") {
      rc = vorn_easy_setopt(h, VORNOPT_CAPATH,
                            std::strcmp(v ? v : "", "none") == 0 ? nullptr : v);
    } else if (a == "--pinnedpubkey") {
      rc = vorn_easy_setopt(h, VORNOPT_PINNEDPUBKEY, v);
    } else if (a == "--cert") {
      rc = vorn_easy_setopt(h, VORNOPT_CERT, v);
    } else if (a == "--key") {
      rc = vorn_easy_setopt(h, VORNOPT_KEY, v);
    } else if (a == "--pass") {
      rc = vorn_easy_setopt(h, VORNOPT_PASS, v);
    } else if (a == "--crlfile") {
      rc = vorn_easy_setopt(h, VORNOPT_CRLFILE, v);
    } else if (a == "--ciphers") {
      rc = vorn_easy_setopt(h, VORNOPT_CIPHERS, v);
    } else if (a == "--curves") {
      rc = vorn_easy_setopt(h, VORNOPT_CURVES, v);
    } else if (a == "--sslversion") {
      rc = vorn_easy_setopt(h, VORNOPT_SSLVERSION, std::strtol(v ? v : "0", nullptr, 0));
    } else if (a == "--count") {
      count = std::strtol(v ? v : "1", nullptr, 10);
      vorn_easy_setopt(h, VORNOPT_FRESH_CONNECT, 1L);
    } else {
      takes_value = false;
      if (a == "--insecure") {
        rc = vorn_easy_setopt(h, VORNOPT_VERIFYPEER, 0L);
      } else if (a == "--no-verifyhost") {
        rc = vorn_easy_setopt(h, VORNOPT_VERIFYHOST, 0L);
      } else if (a == "--no-sessionid") {
        rc = vorn_easy_setopt(h, VORNOPT_SESSIONID, 0L);
      } else if (a == "--show-tls") {
        out.show_tls = true;
      } else if (a == "--verbose") {
        rc = vorn_easy_setopt(h, VORNOPT_VERBOSE, 1L);
      } else {
        url = argv[i];
      }
    }
    if (takes_value) {
      if (!v) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        return 2;
      }
      ++i;
    }
    if (rc != VORNE_OK) {
      std::fprintf(stderr, "vorn: (%d) option %s refused\n", static_cast<int>(rc), a.c_str());
      return static_cast<int>(rc);
    }
  }
  if (!url) {
    std::fprintf(stderr, "usage: drv_tls_get [options] URL\n");
    return 2;
  }
  vorn_easy_setopt(h, VORNOPT_URL, url);
  int result = 0;
  for (long n = 0; n < count; ++n) {
    errbuf[0] = '\0';
    out.shown = false;
    VornCode rc = vorn_easy_perform(h);
    std::fflush(stdout);
    if (rc != VORNE_OK) {
      std::fprintf(stderr, "vorn: (%d) %s\n", static_cast<int>(rc),
                   errbuf[0] ? errbuf : vorn_easy_strerror(rc));
      result = static_cast<int>(rc);
      break;
    }
  }
  vorn_easy_cleanup(h);
  vorn_global_cleanup();
  return result;
}
