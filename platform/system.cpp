// system.cpp: error texts, the clock, sleeping, the terminal and the user.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// glibc offers the GNU strerror_r (returns a pointer that may or may not be
// buf); other C libraries the XSI one (returns an int). Both are handled.
[[maybe_unused]] int strerror_result(int rc, char *, size_t) { return rc == 0 ? 0 : -1; }
[[maybe_unused]] int strerror_result(char *text, char *buf, size_t size) {
  if (!text) {
    return -1;
  }
  if (text != buf) {
    std::snprintf(buf, size, "%s", text);
  }
  // The GNU form hands back "Unknown error N" for numbers it does not know.
  return std::strncmp(text, "Unknown error", 13) == 0 ? -1 : 0;
}

int64_t g_clock_offset_us = 0;

}  // namespace

int plat_strerror(int err, char *buf, size_t size) {
  if (size == 0) {
    return -1;
  }
  buf[0] = '\0';
  int rc = strerror_result(::strerror_r(err, buf, size), buf, size);
  buf[size - 1] = '\0';
  return rc;
}

PlatTime plat_time_now() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + g_clock_offset_us;
  return PlatTime{us / 1000000, static_cast<int32_t>(us % 1000000)};
}

void plat_clock_advance_ms(int64_t ms) { g_clock_offset_us += ms * 1000; }

void plat_clock_reset() { g_clock_offset_us = 0; }

int plat_sleep_ms(int64_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  while (::nanosleep(&ts, &ts) != 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return 0;
}

int plat_terminal_width() {
  const char *columns = std::getenv("COLUMNS");
  if (columns && *columns) {
    char *end = nullptr;
    long n = std::strtol(columns, &end, 10);
    if (end && *end == '\0' && n > 0 && n < 10000) {
      return static_cast<int>(n);
    }
  }
  struct winsize ws;
  for (int fd : {STDERR_FILENO, STDOUT_FILENO}) {
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
      return ws.ws_col;
    }
  }
  return 0;
}

int plat_terminal_echo(int fd, bool on, bool *out_was_on) {
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) {
    return -1;
  }
  if (out_was_on) {
    *out_was_on = (t.c_lflag & ECHO) != 0;
  }
  if (on) {
    t.c_lflag |= ECHO;
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  return ::tcsetattr(fd, TCSAFLUSH, &t);
}

bool plat_is_terminal(int fd) { return ::isatty(fd) == 1; }

const char *plat_user_home() {
  struct passwd *pw = ::getpwuid(::geteuid());
  return (pw && pw->pw_dir && *pw->pw_dir) ? pw->pw_dir : nullptr;
}

char **plat_environment() { return environ; }

int plat_random_bytes(void *buf, size_t len) {
  auto *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}
