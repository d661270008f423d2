// raw_get.cpp: the floor for a plain HTTP download: connect, send one GET,
// recv to end of file into a reused buffer, count the bytes. No parsing.
//
//   raw_get [--buffer N] [--out FILE] IP PORT PATH
//                                   one GET, read to end of file in reads of
//                                   at most N bytes (default and most 1 MiB);
//                                   with --out each read is written to FILE
//                                   (created anew) in one call, head and all
//   raw_get IP PORT PREFIX COUNT    GETs of PREFIX0..PREFIX<COUNT-1> one after
//                                   the other on one kept-alive connection;
//                                   the only parsing is finding the end of
//                                   each head and its Content-Length
//   --via PROXYPORT (first)         through a CONNECT tunnel of the HTTP
//                                   proxy on 127.0.0.1:PROXYPORT: the floor
//                                   for a client behind that proxy
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char g_buf[1 << 20];

bool send_get(int s, const char *path, long index, const char *ip, const char *port,
              bool close) {
  char req[1024];
  char target[512];
  if (index >= 0) {
    std::snprintf(target, sizeof(target), "%s%ld", path, index);
  } else {
    std::snprintf(target, sizeof(target), "%s", path);
  }
  int n = std::snprintf(req, sizeof(req), "GET %s HTTP/1.1\r\nHost: %s:%s\r\n%s\r\n", target, ip,
                        port, close ? "Connection: close\r\n" : "");
  return send(s, req, static_cast<size_t>(n), 0) == n;
}

// Reads one response of a kept-alive connection: the head up to its blank
// line, then Content-Length body bytes. Answers the body length or -1.
long long read_response(int s) {
  size_t have = 0;
  const char *end = nullptr;
  while (!end) {
    ssize_t got = recv(s, g_buf + have, sizeof(g_buf) - 1 - have, 0);
    if (got <= 0) {
      return -1;
    }
    have += static_cast<size_t>(got);
    g_buf[have] = '\0';
    end = std::strstr(g_buf, "\r\n\r\n");
    if (!end && have == sizeof(g_buf) - 1) {
      return -1;
    }
  }
  const char *cl = strcasestr(g_buf, "\r\ncontent-length:");
  if (!cl || cl > end) {
    return -1;
  }
  long long length = std::atoll(cl + 17);
  long long left = length - static_cast<long long>(have - static_cast<size_t>(end + 4 - g_buf));
  while (left > 0) {
    ssize_t got = recv(s, g_buf, sizeof(g_buf), 0);
    if (got <= 0) {
      return -1;
    }
    left -= got;
  }
  return left == 0 ? length : -1;  // nothing is pipelined, so nothing more may come
}

// Asks the proxy for a tunnel to ip:port and reads its answer up to the
// blank line (it sends nothing more before the request goes).
bool open_tunnel(int s, const char *ip, const char *port) {
  char req[256];
  int n = std::snprintf(req, sizeof(req), "CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\n\r\n", ip,
                        port, ip, port);
  if (send(s, req, static_cast<size_t>(n), 0) != n) {
    return false;
  }
  size_t have = 0;
  while (have < sizeof(g_buf) - 1) {
    ssize_t got = recv(s, g_buf + have, 1, 0);
    if (got <= 0) {
      return false;
    }
    ++have;
    g_buf[have] = '\0';
    if (have >= 4 && std::memcmp(g_buf + have - 4, "\r\n\r\n", 4) == 0) {
      return std::strncmp(g_buf + 8, " 200", 4) == 0;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  size_t read_size = sizeof(g_buf);
  int via = 0;
  if (argc > 2 && std::strcmp(argv[1], "--via") == 0) {
    via = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc > 2 && std::strcmp(argv[1], "--buffer") == 0) {
    long n = std::atol(argv[2]);
    if (n > 0 && static_cast<size_t>(n) < read_size) {
      read_size = static_cast<size_t>(n);
    }
    argc -= 2;
    argv += 2;
  }
  int out = -1;
  if (argc > 2 && std::strcmp(argv[1], "--out") == 0) {
    out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
      std::perror(argv[2]);
      return 1;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: raw_get [--via PROXYPORT] [--buffer N] [--out FILE] IP PORT PATH | "
                 "raw_get IP PORT PREFIX COUNT\n");
    return 2;
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(via ? via : std::atoi(argv[2])));
  inet_pton(AF_INET, via ? "127.0.0.1" : argv[1], &sa.sin_addr);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    std::perror("connect");
    return 1;
  }
  if (via && !open_tunnel(s, argv[1], argv[2])) {
    std::fprintf(stderr, "the proxy gave no tunnel\n");
    return 1;
  }
  long long total = 0;
  if (argc == 5) {
    long count = std::atol(argv[4]);
    for (long i = 0; i < count; ++i) {
      long long got = -1;
      if (send_get(s, argv[3], i, argv[1], argv[2], false)) {
        got = read_response(s);
      }
      if (got < 0) {
        std::fprintf(stderr, "request %ld failed\n", i);
        return 1;
      }
      total += got;
    }
  } else {
    if (!send_get(s, argv[3], -1, argv[1], argv[2], true)) {
      std::perror("send");
      return 1;
    }
    for (;;) {
      ssize_t got = recv(s, g_buf, read_size, 0);
      if (got <= 0) {
        break;
      }
      if (out >= 0 && write(out, g_buf, static_cast<size_t>(got)) != got) {
        std::perror("write");
        return 1;
      }
      total += got;
    }
  }
  if (out >= 0 && close(out) != 0) {
    std::perror("close");
    return 1;
  }
  close(s);
  std::printf("%lld\n", total);
  return 0;
}
