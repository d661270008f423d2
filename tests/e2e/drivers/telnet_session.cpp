// telnet_session.cpp: one TELNET session through the public interface with
// the library's own input handling: no read callback, so the session reads
// this program's standard input itself.
//
//   drv_telnet_session URL [TELNET-OPTION...]
//
// The session's data goes to standard output; "result=N" (and the error
// text) goes to standard error at the end. Exit status 0 on success.
#include <cstdio>

#include "vorn/vorn.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [TELNET-OPTION...]\n", argv[0]);
    return 2;
  }
  TransferHandle *h = vorn_easy_init();
  if (!h) {
    return 1;
  }
  StringList *options = nullptr;
  for (int i = 2; i < argc; ++i) {
    options = vorn_strlist_append(options, argv[i]);
  }
  char errbuf[256] = "";
  vorn_easy_setopt(h, VORNOPT_URL, argv[1]);
  vorn_easy_setopt(h, VORNOPT_TELNETOPTION, options);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  VornCode rc = vorn_easy_perform(h);
  std::fflush(stdout);
  std::fprintf(stderr, "result=%d %s\n", static_cast<int>(rc), errbuf);
  vorn_easy_cleanup(h);
  vorn_strlist_free_all(options);
  return rc == VORNE_OK ? 0 : 1;
}
