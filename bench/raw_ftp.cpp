// raw_ftp.cpp: the floor for an FTP download: an anonymous login, EPSV,
// RETR, recv to end of file on the data connection into one reused buffer,
// the final reply. Replies are read only as far as their code (and the
// port of EPSV).
//
//   raw_ftp [--buffer N] IP PORT PATH   reads of at most N bytes (default and
//                                       most 64 KiB); prints the byte count
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char g_buf[1 << 16];
char g_in[4096];  // control bytes not yet taken
size_t g_have = 0;
char g_last[sizeof(g_in) + 1];  // the last line of the latest reply

int connect_to(const char *ip, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  if (s < 0 || inet_pton(AF_INET, ip, &sin.sin_addr) != 1 ||
      connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return s;
}

// The code of the next complete reply; its last line is left in g_last.
int reply(int s) {
  for (;;) {
    char *nl;
    while ((nl = static_cast<char *>(std::memchr(g_in, '\n', g_have)))) {
      size_t len = static_cast<size_t>(nl - g_in) + 1;
      bool last = len >= 4 && g_in[3] == ' ';
      if (last) {
        std::memcpy(g_last, g_in, len);
        g_last[len] = '\0';
      }
      std::memmove(g_in, g_in + len, g_have - len);
      g_have -= len;
      if (last) {
        return std::atoi(g_last);
      }
    }
    if (g_have == sizeof(g_in)) {
      g_have = 0;  // an overlong line: dropped
    }
    ssize_t got = recv(s, g_in + g_have, sizeof(g_in) - g_have, 0);
    if (got <= 0) {
      std::fprintf(stderr, "control connection closed\n");
      std::exit(1);
    }
    g_have += static_cast<size_t>(got);
  }
}

void command(int s, const char *text) {
  char line[1024];
  int n = std::snprintf(line, sizeof(line), "%s\r\n", text);
  if (send(s, line, static_cast<size_t>(n), 0) != n) {
    std::perror("send");
    std::exit(1);
  }
}

int expect(int s, const char *text, int want) {
  command(s, text);
  int code = reply(s);
  if (code != want) {
    std::fprintf(stderr, "%s: %s", text, g_last);
    std::exit(1);
  }
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  size_t chunk = sizeof(g_buf);
  int i = 1;
  if (argc > 2 && std::strcmp(argv[1], "--buffer") == 0) {
    chunk = static_cast<size_t>(std::atol(argv[2]));
    if (chunk == 0 || chunk > sizeof(g_buf)) {
      chunk = sizeof(g_buf);
    }
    i = 3;
  }
  if (argc - i != 3) {
    std::fprintf(stderr, "usage: raw_ftp [--buffer N] IP PORT PATH\n");
    return 2;
  }
  const char *ip = argv[i];
  int c = connect_to(ip, std::atoi(argv[i + 1]));
  if (reply(c) != 220) {
    return 1;
  }
  command(c, "USER anonymous");
  int code = reply(c);
  if (code == 331) {
    code = expect(c, "PASS bench@", 230);
  }
  if (code != 230) {
    return 1;
  }
  expect(c, "TYPE I", 200);
  expect(c, "EPSV", 229);
  const char *p = std::strstr(g_last, "(|||");
  if (!p) {
    return 1;
  }
  int d = connect_to(ip, std::atoi(p + 4));
  char retr[600];
  std::snprintf(retr, sizeof(retr), "RETR %s", argv[i + 2]);
  command(c, retr);
  code = reply(c);
  if (code != 150 && code != 125) {
    std::fprintf(stderr, "RETR: %s", g_last);
    return 1;
  }
  long long total = 0;
  for (;;) {
    ssize_t got = recv(d, g_buf, chunk, 0);
    if (got < 0) {
      std::perror("recv");
      return 1;
    }
    if (got == 0) {
      break;
    }
    total += got;
  }
  close(d);
  if (reply(c) != 226) {
    std::fprintf(stderr, "after the data: %s", g_last);
    return 1;
  }
  command(c, "QUIT");
  close(c);
  std::printf("%lld\n", total);
  return 0;
}
