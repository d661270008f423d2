// raw_get.cpp: the floor for a plain HTTP download: connect, send one GET,
// recv to end of file into a reused buffer, count the bytes. No parsing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: raw_get IP PORT PATH\n");
    return 2;
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &sa.sin_addr);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    std::perror("connect");
    return 1;
  }
  char req[1024];
  int n = std::snprintf(req, sizeof(req),
                        "GET %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n", argv[3],
                        argv[1], argv[2]);
  if (send(s, req, static_cast<size_t>(n), 0) != n) {
    std::perror("send");
    return 1;
  }
  static char buf[1 << 16];
  long long total = 0;
  for (;;) {
    ssize_t got = recv(s, buf, sizeof(buf), 0);
    if (got <= 0) {
      break;
    }
    total += got;
  }
  close(s);
  std::printf("%lld\n", total);
  return 0;
}
