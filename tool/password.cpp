// password.cpp: asking for a missing password on the terminal, with echo off.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "tool/messages.h"
#include "tool/params.h"
#include "tool/toolbuf.h"

bool terminal_echo(int fd, bool on, bool *saved) {
  if (!on) {
    return plat_terminal_echo(fd, false, saved) == 0;
  }
  // Restoring puts back what was there before, which may be "off".
  return plat_terminal_echo(fd, *saved, nullptr) == 0;
}

void password_read(const char *prompt, char *buf, size_t size) {
  if (size == 0) {
    return;
  }
  buf[0] = '\0';
  int fd = ::open("/dev/tty", O_RDONLY);
  bool opened = fd >= 0;
  if (!opened) {
    fd = 0;
  }
  bool saved = true;
  bool echo_off = terminal_echo(fd, false, &saved);
  FILE *out = message_stream();
  std::fputs(prompt, out);
  std::fflush(out);
  ssize_t n = ::read(fd, buf, size - 1);
  size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  // Only a line end is removed: a password that filled the buffer, or one
  // ended by the end of input, keeps its last character.
  if (len > 0 && buf[len - 1] == '\n') {
    --len;
    if (len > 0 && buf[len - 1] == '\r') {
      --len;
    }
  }
  buf[len] = '\0';
  std::fputs("\n", out);
  std::fflush(out);
  if (echo_off) {
    terminal_echo(fd, true, &saved);
  }
  if (opened) {
    ::close(fd);
  }
}

int password_prompt(const char *kind, size_t index, bool is_last, char **credential) {
  char *text = *credential;
  if (!text || std::strchr(text, ':') || text[0] == ';') {
    return 0;
  }
  // The login options after ';' are not part of the user name shown.
  char *options = std::strchr(text, ';');
  if (options) {
    *options = '\0';
  }
  char *prompt = (index == 0 && is_last)
                     ? vorn_aprintf("Enter %s password for user '%s':", kind, text)
                     : vorn_aprintf("Enter %s password for user '%s' on URL #%zu:", kind, text,
                                    index + 1);
  if (options) {
    *options = ';';
  }
  if (!prompt) {
    return 27;
  }
  char password[2048];
  password_read(prompt, password, sizeof(password));
  vorn_free(prompt);
  ToolBuffer buf;
  toolbuf_init(&buf, 102400);
  bool ok = toolbuf_printf(&buf, "%s:%s", text, password);
  std::memset(password, 0, sizeof(password));
  if (!ok) {
    return 27;
  }
  std::free(*credential);
  *credential = toolbuf_take(&buf);
  return 0;
}
