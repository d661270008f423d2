// vorn_get.cpp: downloads each URL given (or URL_PREFIX0..N-1 with --many N
// PREFIX) with one transfer handle, so connections are reused, and throws the
// bodies away. Prints the bytes received; exits with the first failure code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/vorn.h"

namespace {

long long g_total = 0;

size_t discard(char *, size_t size, size_t count, void *) {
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
  if (argc < 2) {
    std::fprintf(stderr, "usage: vorn_get URL... | --many N PREFIX\n");
    return 2;
  }
  vorn_global_init(3);
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, discard);
  int rc = 0;
  if (std::strcmp(argv[1], "--many") == 0 && argc == 4) {
    int n = std::atoi(argv[2]);
    std::string prefix = argv[3];
    for (int i = 0; i < n && rc == 0; ++i) {
      rc = fetch(h, (prefix + std::to_string(i)).c_str());
    }
  } else {
    for (int i = 1; i < argc && rc == 0; ++i) {
      rc = fetch(h, argv[i]);
    }
  }
  vorn_easy_cleanup(h);
  vorn_global_cleanup();
  std::printf("%lld\n", g_total);
  return rc;
}
