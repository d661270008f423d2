// vorn_cookie_jar.cpp: the cookie jar under load. Writes a cookie file of
// COOKIES cookies (ten per site, each site under its own registered name),
// loads it into a jar, asks the jar for the cookies of REQUESTS requests to
// hosts of those sites, and saves the jar again.
//
//   bench_vorn_cookie_jar COOKIES [REQUESTS] [DIR]
//
// Prints "load_ms=... match_us=... save_ms=... sent=..." where match_us is
// the time per request: a request looks only at the cookies of the domains
// its host can match, so that time follows those, not the jar's size.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/transfer.h"
#include "web/cookie.h"

namespace {

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr long kPerSite = 10;

std::string site(long i) { return "site" + std::to_string(i) + ".example"; }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_vorn_cookie_jar COOKIES [REQUESTS] [DIR]\n");
    return 2;
  }
  long cookies = std::atol(argv[1]);
  long requests = argc > 2 ? std::atol(argv[2]) : 1000;
  std::string dir = argc > 3 ? argv[3] : "/tmp";
  if (cookies < kPerSite || requests < 1) {
    std::fprintf(stderr, "at least %ld cookies and one request\n", kPerSite);
    return 2;
  }
  long sites = cookies / kPerSite;
  std::string in = dir + "/bench-cookies-" + std::to_string(getpid()) + ".txt";
  std::string out = in + ".saved";
  FILE *f = std::fopen(in.c_str(), "w");
  if (!f) {
    std::perror(in.c_str());
    return 1;
  }
  std::fprintf(f, "# Netscape HTTP Cookie File\n\n");
  for (long s = 0; s < sites; ++s) {
    for (long k = 0; k < kPerSite; ++k) {
      // Half for the whole site, half for one host; paths of two depths.
      bool wide = k % 2 == 0;
      std::fprintf(f, "%s%s\t%s\t/%s\tFALSE\t4000000000\tc%ld\tvalue%ld-%ld\n", wide ? "." : "www.",
                   site(s).c_str(), wide ? "TRUE" : "FALSE", k % 3 ? "p" : "", k, s, k);
    }
  }
  std::fclose(f);

  vorn_global_init(0);
  TransferHandle *x = vorn_easy_init();
  double t0 = now_seconds();
  CookieJar *jar = cookie_jar_create_or_load(x, in.c_str(), nullptr, false);
  double t1 = now_seconds();
  if (!jar || jar->count != static_cast<size_t>(sites * kPerSite)) {
    std::fprintf(stderr, "loaded %zu cookies\n", jar ? jar->count : 0);
    return 1;
  }
  long sent = 0;
  // A spread of sites, never the same twice in a row.
  auto host_of = [&](long r) { return "www." + site((r * 7919) % sites); };
  for (long r = 0; r < requests; ++r) {
    Cookie *list = cookie_jar_match(x, jar, host_of(r).c_str(), "/p/index.html", false);
    for (Cookie *c = list; c; c = c->next) {
      ++sent;
    }
    cookie_chain_free(list);
  }
  double t2 = now_seconds();
  VornCode rc = cookie_jar_save(x, jar, out.c_str());
  double t3 = now_seconds();
  cookie_jar_destroy(jar);
  vorn_easy_cleanup(x);
  vorn_global_cleanup();
  std::remove(in.c_str());
  std::remove(out.c_str());
  if (rc != VORNE_OK) {
    std::fprintf(stderr, "save failed: %d\n", rc);
    return 1;
  }
  std::printf("load_ms=%.3f match_us=%.3f save_ms=%.3f sent=%.1f\n", (t1 - t0) * 1e3,
              (t2 - t1) * 1e6 / static_cast<double>(requests), (t3 - t2) * 1e3,
              static_cast<double>(sent) / static_cast<double>(requests));
  return 0;
}
