// platform.h: the small layer that stands in for the C library, the TCP/IP
// kit and the terminal of the original platform, over POSIX/Linux. Library
// and tool code reach sockets, poll, the resolver, the clock, sleeping and
// the terminal only through here.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

using plat_socket_t = int;
constexpr plat_socket_t PLAT_BAD_SOCKET = -1;

// ---- Sockets (BSD style; results as the C library gives them, errno set) ----
plat_socket_t plat_socket(int family, int type, int protocol);
int plat_close_socket(plat_socket_t s);
int plat_bind(plat_socket_t s, const struct sockaddr *addr, socklen_t len);
int plat_connect(plat_socket_t s, const struct sockaddr *addr, socklen_t len);
int plat_listen(plat_socket_t s, int backlog);
plat_socket_t plat_accept(plat_socket_t s, struct sockaddr *addr, socklen_t *len);
// send never raises SIGPIPE.
ssize_t plat_send(plat_socket_t s, const void *buf, size_t len, int flags);
ssize_t plat_recv(plat_socket_t s, void *buf, size_t len, int flags);
ssize_t plat_sendto(plat_socket_t s, const void *buf, size_t len, int flags,
                    const struct sockaddr *to, socklen_t to_len);
ssize_t plat_recvfrom(plat_socket_t s, void *buf, size_t len, int flags, struct sockaddr *from,
                      socklen_t *from_len);
int plat_getsockname(plat_socket_t s, struct sockaddr *addr, socklen_t *len);
int plat_getpeername(plat_socket_t s, struct sockaddr *addr, socklen_t *len);
int plat_setsockopt(plat_socket_t s, int level, int name, const void *value, socklen_t len);
// The pending error of a socket (SO_ERROR); 0 when none. Returns -1 when the
// query itself fails.
int plat_socket_error(plat_socket_t s, int *out_error);
int plat_set_nonblocking(plat_socket_t s, bool on);
int plat_poll(struct pollfd *fds, nfds_t count, int timeout_ms);

// True for the errno values that mean "try again later" on send and receive.
bool plat_errno_is_again(int err);
// True for the errno values that mean a non-blocking connect is under way.
bool plat_errno_is_inprogress(int err);

// ---- Resolver (IPv4 only) and address text ----
// Resolves host (and service, may be NULL) to IPv4 addresses; results as
// getaddrinfo gives them. Free with plat_freeaddrinfo.
int plat_getaddrinfo(const char *host, const char *service, int socktype,
                     struct addrinfo **out);
void plat_freeaddrinfo(struct addrinfo *list);
const char *plat_gai_strerror(int code);
// inet_pton/inet_ntop still convert IPv6 text.
int plat_inet_pton(int family, const char *text, void *out);
const char *plat_inet_ntop(int family, const void *addr, char *out, socklen_t size);
int plat_gethostname(char *out, size_t size);
// Looks up the IPv4 address of a local interface by name; 0 on success,
// -1 when there is no such interface or it has no IPv4 address.
int plat_interface_address(const char *name, struct in_addr *out);

// ---- Error texts ----
// The C library's text for an errno value, into buf (always terminated for
// size >= 1). Returns 0 when the C library knew the number.
int plat_strerror(int err, char *buf, size_t size);

// ---- Clock and sleeping ----
struct PlatTime {
  int64_t seconds;
  int32_t microseconds;
};
// Wall clock (gettimeofday) plus the test offset.
PlatTime plat_time_now();
// Test hook: moves the clock by `ms` milliseconds (cumulative) without sleeping.
void plat_clock_advance_ms(int64_t ms);
void plat_clock_reset();
// Sleeps ms milliseconds; 0 on success.
int plat_sleep_ms(int64_t ms);

// ---- Terminal and user ----
// Width of the terminal: COLUMNS when set and usable, else the console's
// (TIOCGWINSZ on stderr, then stdout); 0 when unknown.
int plat_terminal_width();
// Turns echo on the terminal behind fd on or off; returns the previous state
// through out_was_on. -1 when fd is not a terminal.
int plat_terminal_echo(int fd, bool on, bool *out_was_on);
bool plat_is_terminal(int fd);
// The current user's home directory from the password database, or NULL.
// The text is static until the next call.
const char *plat_user_home();
// The process environment: "NAME=value" texts up to a NULL entry, as the C
// library keeps them (valid until the environment changes).
char **plat_environment();
// Kernel random bytes; 0 on success.
int plat_random_bytes(void *buf, size_t len);
