// net.cpp: sockets, poll and the IPv4 resolver over POSIX.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include "platform/platform.h"

plat_socket_t plat_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int plat_close_socket(plat_socket_t s) { return ::close(s); }

int plat_bind(plat_socket_t s, const struct sockaddr *addr, socklen_t len) {
  return ::bind(s, addr, len);
}

int plat_connect(plat_socket_t s, const struct sockaddr *addr, socklen_t len) {
  return ::connect(s, addr, len);
}

int plat_listen(plat_socket_t s, int backlog) { return ::listen(s, backlog); }

plat_socket_t plat_accept(plat_socket_t s, struct sockaddr *addr, socklen_t *len) {
  return ::accept4(s, addr, len, SOCK_CLOEXEC);
}

ssize_t plat_send(plat_socket_t s, const void *buf, size_t len, int flags) {
  return ::send(s, buf, len, flags | MSG_NOSIGNAL);
}

ssize_t plat_recv(plat_socket_t s, void *buf, size_t len, int flags) {
  return ::recv(s, buf, len, flags);
}

ssize_t plat_sendto(plat_socket_t s, const void *buf, size_t len, int flags,
                    const struct sockaddr *to, socklen_t to_len) {
  return ::sendto(s, buf, len, flags | MSG_NOSIGNAL, to, to_len);
}

ssize_t plat_recvfrom(plat_socket_t s, void *buf, size_t len, int flags, struct sockaddr *from,
                      socklen_t *from_len) {
  return ::recvfrom(s, buf, len, flags, from, from_len);
}

int plat_getsockname(plat_socket_t s, struct sockaddr *addr, socklen_t *len) {
  return ::getsockname(s, addr, len);
}

int plat_getpeername(plat_socket_t s, struct sockaddr *addr, socklen_t *len) {
  return ::getpeername(s, addr, len);
}

int plat_setsockopt(plat_socket_t s, int level, int name, const void *value, socklen_t len) {
  return ::setsockopt(s, level, name, value, len);
}

int plat_socket_error(plat_socket_t s, int *out_error) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    *out_error = errno;
    return -1;
  }
  *out_error = err;
  return 0;
}

int plat_set_nonblocking(plat_socket_t s, bool on) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) {
    return flags;
  }
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags);
}

int plat_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}

bool plat_errno_is_again(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

bool plat_errno_is_inprogress(int err) {
  return err == EINPROGRESS || err == EWOULDBLOCK || err == EAGAIN;
}

int plat_getaddrinfo(const char *host, const char *service, int socktype,
                     struct addrinfo **out) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;  // the system speaks IPv4 only
  hints.ai_socktype = socktype;
  return ::getaddrinfo(host, service, &hints, out);
}

void plat_freeaddrinfo(struct addrinfo *list) {
  if (list) {
    ::freeaddrinfo(list);
  }
}

const char *plat_gai_strerror(int code) { return ::gai_strerror(code); }

int plat_inet_pton(int family, const char *text, void *out) {
  return ::inet_pton(family, text, out);
}

const char *plat_inet_ntop(int family, const void *addr, char *out, socklen_t size) {
  return ::inet_ntop(family, addr, out, size);
}

int plat_gethostname(char *out, size_t size) { return ::gethostname(out, size); }

int plat_interface_address(const char *name, struct in_addr *out) {
  struct ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return -1;
  }
  int rc = -1;
  for (struct ifaddrs *it = list; it; it = it->ifa_next) {
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET && it->ifa_name &&
        std::strcmp(it->ifa_name, name) == 0) {
      *out = reinterpret_cast<struct sockaddr_in *>(it->ifa_addr)->sin_addr;
      rc = 0;
      break;
    }
  }
  ::freeifaddrs(list);
  return rc;
}
