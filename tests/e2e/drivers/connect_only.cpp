// connect_only.cpp: drives connection set-up through the public interface.
//
//   drv_connect_only [options] echo URL BYTES   connect-only, send BYTES bytes
//                                              and read them back byte-exact
//   drv_connect_only [options] connect URL      connect-only, nothing sent
//   drv_connect_only [options] connect2 URL     two connect-only performs on one handle
//   drv_connect_only [options] get2 URL         two plain performs on one handle
//
// options: --resolve ENTRY (repeatable), --connect-timeout MS, --verbose.
// Prints "result=N", the error buffer as "error=TEXT", the connection id of
// each perform as "conn_id=N" and "remote_ip=TEXT", and "echo=ok" when the
// bytes came back as sent. Exit status 0 when every step succeeded.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace {

size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

void report(TransferHandle *h, VornCode rc, const char *errbuf) {
  std::printf("result=%d\n", static_cast<int>(rc));
  if (errbuf[0]) {
    std::printf("error=%s\n", errbuf);
  }
  long long id = -1;
  vorn_easy_getinfo(h, VORNINFO_CONN_ID, &id);
  std::printf("conn_id=%lld\n", id);
  char *ip = nullptr;
  if (vorn_easy_getinfo(h, VORNINFO_REMOTE_IP, &ip) == VORNE_OK && ip) {
    std::printf("remote_ip=%s\n", ip);
  }
  std::fflush(stdout);
}

// Waits until the socket is ready for what is wanted (or a second passed).
void wait_socket(TransferHandle *h, bool want_out) {
  int sock = -1;
  vorn_easy_getinfo(h, VORNINFO_ACTIVESOCKET, &sock);
  if (sock < 0) {
    return;
  }
  struct pollfd p = {sock, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0};
  poll(&p, 1, 1000);
}

// Sends `total` pattern bytes and reads them back, interleaved so that
// neither direction's buffers fill up.
bool echo(TransferHandle *h, size_t total) {
  std::vector<unsigned char> out(total);
  for (size_t i = 0; i < total; ++i) {
    out[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xff);
  }
  std::vector<unsigned char> in;
  in.reserve(total);
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (in.size() < total) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::printf("echo=timeout sent=%zu received=%zu\n", sent, in.size());
      return false;
    }
    bool progress = false;
    if (sent < total) {
      size_t n = 0;
      VornCode rc = vorn_easy_send(h, out.data() + sent, total - sent, &n);
      if (rc == VORNE_OK) {
        sent += n;
        progress = n > 0;
      } else if (rc != VORNE_AGAIN) {
        std::printf("send_result=%d\n", static_cast<int>(rc));
        return false;
      }
    }
    unsigned char buf[16384];
    size_t got = 0;
    VornCode rc = vorn_easy_recv(h, buf, sizeof(buf), &got);
    if (rc == VORNE_OK) {
      if (got == 0) {
        std::printf("echo=closed received=%zu\n", in.size());
        return false;
      }
      in.insert(in.end(), buf, buf + got);
      progress = true;
    } else if (rc != VORNE_AGAIN) {
      std::printf("recv_result=%d\n", static_cast<int>(rc));
      return false;
    }
    if (!progress) {
      wait_socket(h, sent < total);
    }
  }
  if (in != out) {
    std::printf("echo=mismatch\n");
    return false;
  }
  std::printf("echo=ok bytes=%zu\n", total);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  StringList *resolve = nullptr;
  long connect_timeout = 0;
  bool verbose = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (!std::strcmp(argv[i], "--resolve") && i + 1 < argc) {
      resolve = vorn_strlist_append(resolve, argv[++i]);
    } else if (!std::strcmp(argv[i], "--connect-timeout") && i + 1 < argc) {
      connect_timeout = std::atol(argv[++i]);
    } else if (!std::strcmp(argv[i], "--verbose")) {
      verbose = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: %s [options] echo|connect|connect2|get2 URL [BYTES]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[i];
  const char *url = argv[i + 1];
  size_t bytes = argc - i > 2 ? std::strtoul(argv[i + 2], nullptr, 10) : 0;

  vorn_global_init(0);
  TransferHandle *h = vorn_easy_init();
  char errbuf[256] = "";
  vorn_easy_setopt(h, VORNOPT_URL, url);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, discard);
  if (resolve) {
    vorn_easy_setopt(h, VORNOPT_RESOLVE, resolve);
  }
  if (connect_timeout) {
    vorn_easy_setopt(h, VORNOPT_CONNECTTIMEOUT, connect_timeout);
  }
  if (verbose) {
    vorn_easy_setopt(h, VORNOPT_VERBOSE, 1L);
  }
  bool ok = true;
  if (mode == "get2" || mode == "connect2") {
    if (mode == "connect2") {
      vorn_easy_setopt(h, VORNOPT_CONNECT_ONLY, 1L);
    }
    for (int n = 0; n < 2 && ok; ++n) {
      errbuf[0] = '\0';
      VornCode rc = vorn_easy_perform(h);
      report(h, rc, errbuf);
      ok = rc == VORNE_OK;
    }
  } else {
    vorn_easy_setopt(h, VORNOPT_CONNECT_ONLY, 1L);
    VornCode rc = vorn_easy_perform(h);
    report(h, rc, errbuf);
    ok = rc == VORNE_OK;
    if (ok && mode == "echo") {
      ok = echo(h, bytes);
    }
  }
  vorn_easy_cleanup(h);
  vorn_strlist_free_all(resolve);
  vorn_global_cleanup();
  return ok ? 0 : 1;
}
