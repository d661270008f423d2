/* A program built against an installed libvorn: one HTTP download from a
 * one-shot server this program forks on 127.0.0.1. Public header only. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vorn/vorn.h>

/* Checks an installed library by downloading one small text from a server in a forked child. The
   parent binds and listens before the fork, so its connection can queue even if the child has not
   reached accept yet. The child answers one request and reports through its exit status whether
   the request line was right. The parent compares body, status code and content type, then waits
   for the child, and both verdicts must be good for exit status 0. */
static const char kBody[] = "installed and working\n";

/* Reads one request head and answers it; the exit status tells whether the
 * request line was the expected one. */
static int serve_once(int listener) {
  alarm(20); /* never outlive a parent that failed */
  int conn = accept(listener, NULL, NULL);
  if (conn < 0) {
    return 1;
  }
  char head[4096];
  size_t used = 0;
  /* The head may arrive in pieces, so reading goes on until the blank line. One byte stays free
     for the terminator that strstr needs after each piece. */
  while (used < sizeof(head) - 1) {
    ssize_t n = recv(conn, head + used, sizeof(head) - 1 - used, 0);
    if (n <= 0) {
      break;
    }
    used += (size_t)n;
    head[used] = '\0';
    if (strstr(head, "\r\n\r\n")) {
      break;
    }
  }
  head[used] = '\0';
  char reply[256];
  int len = snprintf(reply, sizeof(reply),
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                     sizeof(kBody) - 1, kBody);
  ssize_t sent = send(conn, reply, (size_t)len, 0);
  close(conn);
  /* The 21 bytes compared are the whole request line with its line end, so a longer path or
     another HTTP version gives status 2. */
  return sent == len && strncmp(head, "GET /hello HTTP/1.1\r\n", 21) == 0 ? 0 : 2;
}

struct Sink {
  char data[256];
  size_t used;
};

static size_t collect(char *data, size_t size, size_t count, void *user) {
  struct Sink *sink = user;
  size_t n = size * count;
  /* Holds at most 255 bytes, keeping the last for the terminator. Subtracting on this side avoids
     a sum that could overflow. */
  if (n > sizeof(sink->data) - 1 - sink->used) {
    return 0; /* more than expected: fail the transfer */
  }
  memcpy(sink->data + sink->used, data, n);
  sink->used += n;
  sink->data[sink->used] = '\0';
  return n;
}

int main(void) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof(addr);
  /* The port was left 0, so the system picks a free one and getsockname writes it back into addr
     for the URL. */
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof(addr)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr *)&addr, &addr_len) != 0) {
    perror("listen");
    return 1;
  }
  pid_t server = fork();
  if (server < 0) {
    perror("fork");
    return 1;
  }
  if (server == 0) {
    /* _exit skips the exit handlers and stdio buffers copied from the parent. */
    _exit(serve_once(listener));
  }
  close(listener);

  char url[64];
  snprintf(url, sizeof(url), "http://127.0.0.1:%u/hello", (unsigned)ntohs(addr.sin_port));
  struct Sink sink = {{0}, 0};
  long code = 0;
  VornHeader *type = NULL;
  int failed = 1;
  TransferHandle *handle = NULL;
  if (vorn_global_init(0) == VORNE_OK && (handle = vorn_easy_init()) != NULL &&
      vorn_easy_setopt(handle, VORNOPT_URL, url) == VORNE_OK &&
      vorn_easy_setopt(handle, VORNOPT_WRITEFUNCTION, collect) == VORNE_OK &&
      vorn_easy_setopt(handle, VORNOPT_WRITEDATA, &sink) == VORNE_OK) {
    VornCode result = vorn_easy_perform(handle);
    vorn_easy_getinfo(handle, VORNINFO_RESPONSE_CODE, &code);
    VornHcode found = vorn_easy_header(handle, "content-type", 0, VORNH_HEADER, -1, &type);
    /* The order matters: type is read only once the header lookup has succeeded. */
    failed = result != VORNE_OK || code != 200 || strcmp(sink.data, kBody) != 0 ||
             found != VORNHE_OK || strcmp(type->value, "text/plain") != 0;
    if (failed) {
      fprintf(stderr, "transfer: result %d (%s), code %ld, body \"%s\"\n", (int)result,
              vorn_easy_strerror(result), code, sink.data);
    }
  }
  vorn_easy_cleanup(handle);
  vorn_global_cleanup();

  int status = 0;
  /* If the client never connected, the alarm ends the child by a signal; WIFEXITED is then false
     and the run fails. */
  if (waitpid(server, &status, 0) != server || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "transfer: the server saw an unexpected request\n");
    failed = 1;
  }
  if (!failed) {
    printf("%s: %s", vorn_version(), sink.data);
  }
  return failed;
}
