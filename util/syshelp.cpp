// syshelp.cpp: wrappers around the C library and the socket layer.
#include "util/syshelp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/charclass.h"
#include "util/growbuf.h"
#include "util/memory.h"
#include "util/pattern.h"
#include "util/random.h"

namespace {

// The longest temporary file name we build.
constexpr size_t kTempNameCap = 8000000;
// Random letters in a temporary file name.
constexpr size_t kTempRandomLen = 40;

// Opens an existing non-regular target for writing in place. NULL with
// *is_regular set when it turned out to be a regular file after all.
FILE *open_in_place(const char *filename, bool *is_regular) {
  *is_regular = false;
  // No O_TRUNC: nothing is cut before we know what the file is.
  int fd = ::open(filename, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    *is_regular = true;
    ::close(fd);
    return nullptr;
  }
  FILE *stream = ::fdopen(fd, "w");
  if (!stream) {
    ::close(fd);
  }
  return stream;
}

// "<directory>/<40 random letters>.tmp" beside filename, or the bare name
// when filename has no directory part.
VornCode make_temp_name(TransferHandle *handle, const char *filename, char **out) {
  char letters[kTempRandomLen + 1];
  VornCode rc = random_alnum(handle, letters, sizeof(letters));
  if (rc != VORNE_OK) {
    return rc;
  }
  const char *slash = std::strrchr(filename, '/');
  size_t dir_len = slash ? static_cast<size_t>(slash - filename) + 1 : 0;
  GrowBuffer name;
  growbuf_init(&name, kTempNameCap);
  if (growbuf_append(&name, filename, dir_len) != VORNE_OK ||
      growbuf_append_str(&name, letters) != VORNE_OK ||
      growbuf_append_str(&name, ".tmp") != VORNE_OK) {
    growbuf_free(&name);
    return VORNE_OUT_OF_MEMORY;
  }
  *out = growbuf_data(&name);
  return VORNE_OK;
}

}  // namespace

int socket_set_nonblocking(plat_socket_t s, bool on) { return plat_set_nonblocking(s, on); }

int offset_parse(const char *text, const char **end, int base, vorn_off_t *out) {
  errno = 0;
  *out = 0;
  const char *p = text;
  while (char_is_blank(*p)) {
    ++p;
  }
  // strtoll would skip these and take a minus sign; neither belongs here.
  if (*p == '-' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
    if (end) {
      *end = p;
    }
    return OFFSET_PARSE_INVALID;
  }
  char *stop = nullptr;
  long long value = std::strtoll(p, &stop, base);
  if (end) {
    *end = stop;
  }
  if (errno == ERANGE) {
    return OFFSET_PARSE_OVERFLOW;
  }
  if (stop == p) {
    return OFFSET_PARSE_INVALID;
  }
  *out = value;
  return OFFSET_PARSE_OK;
}

TimeValue timeval_from_ms(int64_t ms) {
  int64_t seconds = ms / 1000;
  return TimeValue{seconds > INT_MAX ? INT_MAX : seconds, static_cast<int32_t>(ms % 1000 * 1000)};
}

int sleep_ms(int64_t ms) {
  if (ms == 0) {
    return 0;
  }
  if (ms < 0) {
    errno = EINVAL;
    return -1;
  }
  return plat_sleep_ms(ms) == 0 ? 0 : -1;
}

int socket_poll(struct pollfd *records, unsigned num_records, int64_t timeout_ms) {
  bool any = false;
  for (unsigned i = 0; records && i < num_records; ++i) {
    if (records[i].fd != PLAT_BAD_SOCKET) {
      any = true;
      break;
    }
  }
  if (!any) {
    return sleep_ms(timeout_ms);
  }
  int timeout;
  if (timeout_ms < 0) {
    timeout = -1;
  } else if (timeout_ms > INT_MAX) {
    timeout = INT_MAX;
  } else {
    timeout = static_cast<int>(timeout_ms);
  }
  int r = plat_poll(records, num_records, timeout);
  if (r < 0) {
    return errno == EINTR ? 0 : r;
  }
  if (r == 0) {
    return 0;
  }
  for (unsigned i = 0; i < num_records; ++i) {
    if (records[i].fd == PLAT_BAD_SOCKET) {
      continue;
    }
    if (records[i].revents & POLLHUP) {
      records[i].revents |= POLLIN;
    }
    if (records[i].revents & POLLERR) {
      records[i].revents |= POLLIN | POLLOUT;
    }
  }
  return r;
}

int sockets_wait_ready(plat_socket_t read1, plat_socket_t read2, plat_socket_t write_s,
                       int64_t timeout_ms) {
  if (read1 == PLAT_BAD_SOCKET && read2 == PLAT_BAD_SOCKET && write_s == PLAT_BAD_SOCKET) {
    return sleep_ms(timeout_ms);
  }
  struct pollfd records[3];
  unsigned num = 0;
  int idx_read1 = -1;
  int idx_read2 = -1;
  int idx_write = -1;
  if (read1 != PLAT_BAD_SOCKET) {
    idx_read1 = static_cast<int>(num);
    records[num++] = pollfd{read1, POLLIN | POLLPRI, 0};
  }
  if (read2 != PLAT_BAD_SOCKET) {
    idx_read2 = static_cast<int>(num);
    records[num++] = pollfd{read2, POLLIN | POLLPRI, 0};
  }
  if (write_s != PLAT_BAD_SOCKET) {
    idx_write = static_cast<int>(num);
    records[num++] = pollfd{write_s, POLLOUT | POLLPRI, 0};
  }
  int r = socket_poll(records, num, timeout_ms);
  if (r < 0) {
    return -1;
  }
  if (r == 0) {
    return 0;
  }
  int bits = 0;
  const short readable = POLLIN | POLLERR | POLLHUP;
  if (idx_read1 >= 0) {
    short ev = records[idx_read1].revents;
    if (ev & readable) {
      bits |= VORN_CSELECT_IN;
    }
    if (ev & (POLLPRI | POLLNVAL)) {
      bits |= VORN_CSELECT_ERR;
    }
  }
  if (idx_read2 >= 0) {
    short ev = records[idx_read2].revents;
    if (ev & readable) {
      bits |= VORN_CSELECT_IN2;
    }
    if (ev & (POLLPRI | POLLNVAL)) {
      bits |= VORN_CSELECT_ERR;
    }
  }
  if (idx_write >= 0) {
    short ev = records[idx_write].revents;
    if (ev & POLLOUT) {
      bits |= VORN_CSELECT_OUT;
    }
    if (ev & (POLLPRI | POLLERR | POLLHUP | POLLNVAL)) {
      bits |= VORN_CSELECT_ERR;
    }
  }
  return bits;
}

int file_rename(const char *old_name, const char *new_name) {
  return std::rename(old_name, new_name) == 0 ? 0 : 1;
}

VornCode file_open_for_save(TransferHandle *handle, const char *filename, FILE **out_stream,
                            char **out_tempname) {
  *out_stream = nullptr;
  *out_tempname = nullptr;
  struct stat st;
  if (::stat(filename, &st) == 0 && !S_ISREG(st.st_mode)) {
    bool is_regular = false;
    FILE *stream = open_in_place(filename, &is_regular);
    if (stream) {
      *out_stream = stream;
      return VORNE_OK;
    }
    if (!is_regular) {
      return VORNE_WRITE_ERROR;
    }
    // Replaced by a regular file meanwhile: save through a temporary file.
  }
  char *tempname = nullptr;
  VornCode rc = make_temp_name(handle, filename, &tempname);
  if (rc != VORNE_OK) {
    return rc;
  }
  int fd = ::open(tempname, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    mem_free(tempname);
    return VORNE_WRITE_ERROR;
  }
  FILE *stream = ::fdopen(fd, "w");
  if (!stream) {
    ::close(fd);
    ::unlink(tempname);
    mem_free(tempname);
    return VORNE_WRITE_ERROR;
  }
  *out_stream = stream;
  *out_tempname = tempname;
  return VORNE_OK;
}

VornCode file_finish_save(FILE *stream, char *tempname, const char *target, VornCode result) {
  bool written = true;
  if (stream) {
    // A full disk shows up at the flush or the close, not at the write.
    written = std::fflush(stream) == 0 && !std::ferror(stream);
    written = std::fclose(stream) == 0 && written;
  }
  if (result == VORNE_OK && !written) {
    result = VORNE_WRITE_ERROR;
  }
  if (tempname) {
    if (result == VORNE_OK && file_rename(tempname, target) != 0) {
      result = VORNE_WRITE_ERROR;
    }
    if (result != VORNE_OK) {
      ::unlink(tempname);
    }
    mem_free(tempname);
  }
  return result;
}

namespace {

// file_read_byte for a stream the caller holds locked.
int budget_getc(FILE *stream, ReadBudget *budget) {
  if (budget->left == 0) {
    // One more byte tells a file that ends here from one that goes on.
    if (!budget->exceeded && getc_unlocked(stream) != EOF) {
      budget->exceeded = true;
    }
    return EOF;
  }
  int c = getc_unlocked(stream);
  if (c != EOF) {
    --budget->left;
  }
  return c;
}

// file_read_line for a stream the caller holds locked.
char *read_line_locked(char *buf, size_t size, FILE *stream, ReadBudget *budget) {
  for (;;) {
    // Like fgets, but counting the bytes, so a NUL byte in the line cannot
    // hide its end.
    size_t len = 0;
    int c = EOF;
    while (len + 1 < size && (c = budget_getc(stream, budget)) != EOF) {
      buf[len++] = static_cast<char>(c);
      if (c == '\n') {
        break;
      }
    }
    buf[len] = '\0';
    if (len == 0) {
      return nullptr;
    }
    if (buf[len - 1] == '\n') {
      return buf;
    }
    if (c == EOF) {
      // The last line without its line end: give it one when it fits. A line
      // the cap cut short is no line.
      if (budget->exceeded || len + 2 > size) {
        return nullptr;
      }
      buf[len] = '\n';
      buf[len + 1] = '\0';
      return buf;
    }
    // Longer than the buffer: drop the rest of it, then try the next line.
    do {
      c = budget_getc(stream, budget);
    } while (c != EOF && c != '\n');
    if (c == EOF) {
      return nullptr;
    }
  }
}

}  // namespace

int file_read_byte(FILE *stream, ReadBudget *budget) {
  flockfile(stream);
  int c = budget_getc(stream, budget);
  funlockfile(stream);
  return c;
}

char *file_read_line(char *buf, size_t size, FILE *stream, ReadBudget *budget) {
  if (size == 0) {
    return nullptr;
  }
  // One lock for the line rather than one per byte.
  flockfile(stream);
  char *line = read_line_locked(buf, size, stream, budget);
  funlockfile(stream);
  return line;
}

const void *mem_find_last(const void *bytes, int byte, size_t n) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  const auto wanted = static_cast<unsigned char>(byte);
  while (n > 0) {
    --n;
    if (p[n] == wanted) {
      return p + n;
    }
  }
  return nullptr;
}

int wildcard_fnmatch_default(void *, const char *pattern, const char *name) {
  return pattern_match(pattern, name);
}

VornCode range_parse(const char *text, vorn_off_t *resume_from, vorn_off_t *download_limit) {
  vorn_off_t from = 0;
  vorn_off_t to = 0;
  const char *p = text;
  int from_rc = offset_parse(p, &p, 10, &from);
  if (from_rc == OFFSET_PARSE_OVERFLOW) {
    return VORNE_RANGE_ERROR;
  }
  while (char_is_blank(*p) || *p == '-') {
    ++p;
  }
  int to_rc = offset_parse(p, &p, 10, &to);
  if (to_rc == OFFSET_PARSE_OVERFLOW) {
    return VORNE_RANGE_ERROR;
  }
  if (from_rc == OFFSET_PARSE_OK && to_rc != OFFSET_PARSE_OK) {
    *resume_from = from;  // open at the end
    return VORNE_OK;
  }
  if (from_rc != OFFSET_PARSE_OK && to_rc == OFFSET_PARSE_OK) {
    *download_limit = to;  // the last `to` bytes
    *resume_from = -to;
    return VORNE_OK;
  }
  if (from > to || to - from == INT64_MAX) {
    return VORNE_RANGE_ERROR;
  }
  *download_limit = to - from + 1;
  *resume_from = from;
  return VORNE_OK;
}
