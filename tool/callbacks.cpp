// callbacks.cpp: the write, header, read and seek callbacks and the output
// files they make.
#include "tool/callbacks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/platform.h"
#include "tool/filenames.h"
#include "tool/help.h"
#include "tool/messages.h"
#include "util/charclass.h"

namespace {

constexpr unsigned char kEsc = 27;
// A seek moves at most this far in one step (a 32-bit offset).
constexpr vorn_off_t kSeekStepMax = 2147483646;
// Stdio buffer of a large body's file: what one of the library's reads of a
// large body gives (a quarter megabyte, handed over in sixteen full
// pieces), so that a file takes each read in one write.
constexpr size_t kOutputBufferSize = 262144;
// Stdio buffer of a small body's file: what stdio would pick itself, given
// before the first write so that stdio need not ask the system for it.
constexpr size_t kSmallOutputBufferSize = 4096;
constexpr size_t kFullPiece = 16384;

// A body at least a full piece long: the piece offered is a full one, or the
// announced length says so.
bool body_is_large(TransferJob *job, size_t piece) {
  vorn_off_t length = -1;
  return piece >= kFullPiece ||
         (vorn_easy_getinfo(job->handle, VORNINFO_CONTENT_LENGTH_DOWNLOAD, &length) == VORNE_OK &&
          length >= static_cast<vorn_off_t>(kFullPiece));
}

TransferJob *as_job(void *p) { return static_cast<TransferJob *>(p); }

void error_text(int err, char *buf, size_t size) { plat_strerror(err, buf, size); }

int open_exclusive(const char *name) {
  int fd;
  do {
    fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Replaces the target's name by an owned one.
void target_name_take(OutputTarget *target, char *name) {
  if (target->name_owned) {
    std::free(target->name);
  }
  target->name = name;
  target->name_owned = true;
}

bool is_scheme(const char *scheme, const char *known) {
  return scheme && known && protocol_lookup(scheme) == known;
}

// The value of a Location header made a terminal hyperlink to the address it
// resolves to. False when any step fails; the caller then writes the value
// unchanged (nothing was written yet).
bool write_location_link(TransferJob *job, FILE *out, const char *value, size_t len) {
  size_t blanks = 0;
  while (blanks < len && char_is_blank(value[blanks])) {
    ++blanks;
  }
  size_t end = len;
  while (end > blanks && (value[end - 1] == '\r' || value[end - 1] == '\n')) {
    --end;
  }
  char *location = static_cast<char *>(std::malloc(end - blanks + 1));
  if (!location) {
    return false;
  }
  std::memcpy(location, value + blanks, end - blanks);
  location[end - blanks] = '\0';

  const char *effective = nullptr;
  UrlHandle *u = vorn_url_new();
  char *full = nullptr;
  char *scheme = nullptr;
  bool ok = u && vorn_easy_getinfo(job->handle, VORNINFO_URL_EFFECTIVE, &effective) == VORNE_OK &&
            effective && vorn_url_set(u, VORNUPART_URL, effective, 0) == VORNUE_OK &&
            vorn_url_set(u, VORNUPART_URL, location, 0) == VORNUE_OK &&
            vorn_url_get(u, VORNUPART_URL, &full, VORNU_NO_DEFAULT_PORT) == VORNUE_OK &&
            vorn_url_get(u, VORNUPART_SCHEME, &scheme, 0) == VORNUE_OK;
  if (ok) {
    ok = vorn_strcase_equal(scheme, "http") || vorn_strcase_equal(scheme, "https") ||
         vorn_strcase_equal(scheme, "ftp") || vorn_strcase_equal(scheme, "ftps");
  }
  if (ok) {
    std::fwrite(value, 1, blanks, out);
    std::fprintf(out, "%c]8;;%s%c\\", kEsc, full, kEsc);
    std::fwrite(value + blanks, 1, len - blanks, out);
    std::fprintf(out, "%c]8;;%c\\", kEsc, kEsc);
  }
  vorn_free(full);
  vorn_free(scheme);
  vorn_url_free(u);
  std::free(location);
  return ok;
}

// VTE_VERSION from 1 to 4801 names a terminal that shows the link escape
// literally.
bool terminal_lacks_links() {
  const char *vte = std::getenv("VTE_VERSION");
  if (!vte) {
    return false;
  }
  char *end = nullptr;
  long v = std::strtol(vte, &end, 10);
  return end != vte && v >= 1 && v <= 4801;
}

// "--include": one header line into the body output.
size_t include_header(TransferJob *job, const char *data, size_t len) {
  FILE *out = job->body.stream;
  const char *colon = static_cast<const char *>(std::memchr(data, ':', len));
  RunOptions *run = job->header_context.run;
  if (!(job->is_tty && run && run->styled_output && colon)) {
    return std::fwrite(data, 1, len, out);
  }
  size_t name_len = static_cast<size_t>(colon - data);
  std::fprintf(out, "%c[1m", kEsc);
  std::fwrite(data, 1, name_len, out);
  std::fprintf(out, "%c[0m:", kEsc);
  const char *value = colon + 1;
  size_t value_len = len - name_len - 1;
  bool is_location = name_len <= 8 && vorn_strcase_equal_n(data, "Location", name_len);
  if (!is_location || terminal_lacks_links() || !write_location_link(job, out, value, value_len)) {
    std::fwrite(value, 1, value_len, out);
  }
  return std::ferror(out) ? 0 : len;
}

// A write to one of the header callback's own outputs failed: the message
// names the file and the cause, and the transfer fails as with a failed
// write of the body.
size_t side_output_failed(TransferJob *job, const OutputTarget *target, const char *what) {
  int err = errno;
  char text[128];
  error_text(err, text, sizeof text);
  error_message(job->header_context.run, "Failed writing %s to %s: %s", what,
                target->name ? target->name : "standard output", text);
  job->synthetic_error = true;
  return kCallbackFail;
}

// Writes and flushes at once, so that a full disk shows while the
// transfer can still fail for it. False when any of it failed.
bool side_output_write(FILE *out, const char *data, size_t len) {
  return std::fwrite(data, 1, len, out) == len && std::fflush(out) == 0;
}

// False when the tag was to be saved and could not be.
bool etag_save(TransferJob *job, const char *data, size_t len) {
  if (len < 6 || !vorn_strcase_equal_n(data, "etag:", 5) || data[len - 1] != '\n') {
    return true;
  }
  size_t start = 5;
  while (start < len && char_is_blank(data[start])) {
    ++start;
  }
  size_t end = len;
  while (end > start && std::strchr(" \t\r\n\v\f", data[end - 1])) {
    --end;
  }
  if (end == start) {
    return true;
  }
  FILE *out = job->etag.stream;
  return std::fwrite(data + start, 1, end - start, out) == end - start &&
         side_output_write(out, "\n", 1);
}

}  // namespace

char *content_disposition_file_name(const char *line, size_t len) {
  constexpr size_t kPrefixLen = 20;  // "Content-disposition:"
  if (len <= kPrefixLen) {
    return nullptr;
  }
  const char *p = line + kPrefixLen;
  const char *end = line + len;
  for (;;) {
    while (p < end && !char_is_alpha(*p)) {
      ++p;
    }
    if (end - p < 9) {
      return nullptr;
    }
    if (std::memcmp(p, "filename=", 9) == 0) {
      p += 9;
      break;
    }
    while (p < end && *p != ';') {
      ++p;
    }
    if (p == end) {
      return nullptr;
    }
  }
  char stop = ';';
  if (p < end && (*p == '"' || *p == '\'')) {
    stop = *p++;
  }
  const char *name_end = p;
  while (name_end < end && *name_end != stop) {
    ++name_end;
  }
  // Only the last path element: a name never climbs out of the directory
  // it is written to, nor names an absolute path.
  for (const char *s = p; s < name_end; ++s) {
    if (*s == '/') {
      p = s + 1;
    }
  }
  for (const char *s = p; s < name_end; ++s) {
    if (*s == '\\') {
      p = s + 1;
    }
  }
  if (p == name_end && name_end > line && (name_end[-1] == '/' || name_end[-1] == '\\')) {
    return nullptr;  // ends with a separator: no usable name
  }
  for (const char *s = p; s < name_end; ++s) {
    if (*s == '\r' || *s == '\n') {
      name_end = s;
      break;
    }
  }
  size_t n = static_cast<size_t>(name_end - p);
  char *raw = static_cast<char *>(std::malloc(n + 1));
  if (!raw) {
    return nullptr;
  }
  std::memcpy(raw, p, n);
  raw[n] = '\0';
  char *name = nullptr;
  int r = sanitize_file_name(&name, raw, SANITIZE_FILE_NAME);
  std::free(raw);
  if (r != SANITIZE_OK || !name || !*name) {
    std::free(name);
    return nullptr;
  }
  return name;
}

bool output_file_create(OutputTarget *target, SectionOptions *section) {
  RunOptions *run = section->run;
  if (!target->name || !*target->name) {
    warning_message(run, "Remote filename has no length");
    return false;
  }
  // The name as the user knows it, for the messages.
  const char *shown = target->name;
  char *path = nullptr;  // owned copy of the name to open
  if (section->output_dir && *section->output_dir && target->content_disposition_name) {
    path = vorn_aprintf("%s/%s", section->output_dir, target->name);
    if (path) {
      char *copy = strdup(path);
      vorn_free(path);
      path = copy;
    }
  } else {
    path = strdup(target->name);
  }
  if (!path) {
    error_message(run, "out of memory");
    return false;
  }

  FILE *stream = nullptr;
  int mode = section->file_clobber_mode;
  int err = 0;
  if (mode == 2 || (mode == 0 && !target->content_disposition_name)) {
    stream = std::fopen(path, "wb");
    err = errno;
  } else {
    int fd = open_exclusive(path);
    err = errno;
    if (fd < 0 && mode == 1) {
      size_t len = std::strlen(path);
      if (len > SIZE_MAX - 13) {
        error_message(run, "overflow in filename generation");
        std::free(path);
        return false;
      }
      char *numbered = static_cast<char *>(std::malloc(len + 13));
      if (!numbered) {
        error_message(run, "out of memory");
        std::free(path);
        return false;
      }
      for (int n = 1; n < 100 && fd < 0 && (err == EEXIST || err == EISDIR); ++n) {
        std::snprintf(numbered, len + 13, "%s.%d", path, n);
        fd = open_exclusive(numbered);
        err = errno;
      }
      std::free(path);
      path = numbered;  // the last name tried, worked or not
    }
    if (fd >= 0) {
      stream = ::fdopen(fd, "wb");
      err = errno;
      if (!stream) {
        ::close(fd);
      }
    }
  }
  if (!stream) {
    char text[128];
    error_text(err, text, sizeof text);
    warning_message(run, "Failed to open the file %s: %s", shown, text);
    if (mode == 1) {
      target_name_take(target, path);
    } else {
      std::free(path);
    }
    return false;
  }
  // The target names the file actually made, so that later steps (file time,
  // "--remove-on-error") act on it and on nothing else.
  target_name_take(target, path);
  target->regular_file = true;
  target->opened_here = true;
  target->stream = stream;
  target->bytes_written = 0;
  target->start_size = 0;
  return true;
}

void output_stream_buffer(OutputTarget *target, size_t size) {
  if (!target->stream || target->stream_buffer) {
    return;
  }
  // setvbuf is only allowed before the first output on the stream.
  char *buffer = static_cast<char *>(std::malloc(size));
  if (buffer && std::setvbuf(target->stream, buffer, _IOFBF, size) == 0) {
    target->stream_buffer = buffer;
    return;
  }
  std::free(buffer);
}

namespace {

// Chooses how the first body write and those after it reach the stream.
void output_stream_settle(TransferJob *job, OutputTarget *out, size_t first_piece) {
  SectionOptions *section = job->section;
  bool large = body_is_large(job, first_piece);
  if (large) {
    struct stat st;
    if (fstat(fileno(out->stream), &st) == 0 && !S_ISREG(st.st_mode)) {
      // A device or pipe takes each piece as it comes at no extra cost; the
      // null device takes nothing, so its writes are left out altogether.
      out->direct = true;
      out->discard = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
      return;
    }
  }
  // Only before the stream's first output: "--include" writes headers first.
  if (out->opened_here && !section->show_headers) {
    output_stream_buffer(out, large ? kOutputBufferSize : kSmallOutputBufferSize);
  }
}

// Writes all of data to the stream's descriptor, after what stdio holds.
size_t write_direct(FILE *stream, const char *data, size_t bytes) {
  if (std::fflush(stream) != 0) {
    return 0;
  }
  int fd = fileno(stream);
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::write(fd, data + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

int output_stream_close(OutputTarget *target) {
  int closed = target->stream ? std::fclose(target->stream) : 0;
  target->stream = nullptr;
  std::free(target->stream_buffer);  // only once the stream no longer uses it
  target->stream_buffer = nullptr;
  target->buffer_settled = false;
  target->direct = false;
  target->discard = false;
  return closed;
}

size_t body_write_callback(char *data, size_t size, size_t count, void *user) {
  TransferJob *job = as_job(user);
  size_t bytes = size * count;
  OutputTarget *out = &job->body;
  SectionOptions *section = job->section;
  if (!out->stream && !output_file_create(out, section)) {
    return kCallbackFail;
  }
  if (!out->buffer_settled) {
    out->buffer_settled = true;
    output_stream_settle(job, out, bytes);
  }
  if (job->is_tty && out->bytes_written < 2000 && !job->terminal_binary_ok &&
      std::memchr(data, 0, bytes)) {
    warning_message(section->run,
                    "Binary output can mess up your terminal. Use \"--output -\" to tell vorn to "
                    "output it to your terminal anyway, or consider \"--output <FILE>\" to save "
                    "to a file.");
    job->synthetic_error = true;
    return kCallbackFail;
  }
  size_t written = 0;
  if (bytes) {
    written = out->discard  ? bytes
              : out->direct ? write_direct(out->stream, data, bytes)
                            : std::fwrite(data, 1, bytes, out->stream);
  }
  if (written == bytes) {
    out->bytes_written += static_cast<int64_t>(bytes);
  }
  if (job->read_busy) {
    job->read_busy = false;
    vorn_easy_pause(job->handle, VORNPAUSE_CONTINUE);
  }
  if (section->no_buffer && std::fflush(out->stream) != 0) {
    return kCallbackFail;
  }
  return written;
}

size_t header_callback(char *data, size_t size, size_t count, void *user) {
  TransferJob *job = as_job(user);
  size_t bytes = size * count;
  SectionOptions *section = job->header_context.section;
  if (!section) {
    return kCallbackFail;
  }
  if (section->header_file && job->header_dump.stream &&
      !side_output_write(job->header_dump.stream, data, bytes)) {
    return side_output_failed(job, &job->header_dump, "the header dump");
  }
  if (section->etag_save_file && job->etag.stream && !etag_save(job, data, bytes)) {
    return side_output_failed(job, &job->etag, "the etag");
  }

  const char *scheme = nullptr;
  if (vorn_easy_getinfo(job->handle, VORNINFO_SCHEME, &scheme) != VORNE_OK) {
    scheme = nullptr;
  }
  bool web = is_scheme(scheme, g_protocols.http) || is_scheme(scheme, g_protocols.https);

  if (job->header_context.honour_content_disposition && bytes > 20 &&
      vorn_strcase_equal_n(data, "Content-disposition:", 20) && web) {
    char *name = content_disposition_file_name(data, bytes);
    if (name) {
      if (job->body.stream) {
        std::free(name);  // body data was written under another name already
        return kCallbackFail;
      }
      target_name_take(&job->body, name);
      job->body.content_disposition_name = true;
      job->body.regular_file = true;
      job->header_context.honour_content_disposition = false;
      if (!output_file_create(&job->body, section)) {
        return kCallbackFail;
      }
    } else if (!job->body.stream && !output_file_create(&job->body, section)) {
      return kCallbackFail;
    }
  }

  if (section->write_out) {
    if (std::memchr(data, ':', bytes)) {
      if (job->last_header_empty) {
        job->header_count = 0;
        job->last_header_empty = false;
      }
      ++job->header_count;
    } else if (bytes > 0 && (data[0] == '\r' || data[0] == '\n')) {
      job->last_header_empty = true;
    }
  }

  if (section->show_headers &&
      (web || is_scheme(scheme, g_protocols.rtsp) || is_scheme(scheme, g_protocols.file))) {
    if (!job->body.stream && !output_file_create(&job->body, section)) {
      return kCallbackFail;
    }
    size_t n = include_header(job, data, bytes);
    if (n != bytes) {
      return n;
    }
  }
  return bytes;
}

size_t upload_read_callback(char *buffer, size_t size, size_t count, void *user) {
  TransferJob *job = as_job(user);
  SectionOptions *section = job->section;
  if (job->upload_size == 0) {
    return 0;
  }
  if (!job->upload_name && job->upload_fd == STDIN_FILENO) {
    // No upload file: standard input feeds an interactive session (TELNET),
    // which asks again shortly. Waiting here for the user would hold back
    // what the server sends meanwhile.
    struct pollfd pfd = {job->upload_fd, POLLIN, 0};
    int r = plat_poll(&pfd, 1, 0);
    if (r == 0) {
      return VORN_READ_PAUSE;
    }
    if (r > 0 && (pfd.revents & POLLNVAL)) {
      return 0;  // no standard input at all: no input
    }
  }
  if (section->timeout_ms > 0) {
    int32_t elapsed = tool_clock_diff_ms(tool_clock_now(), job->start);
    int32_t left = section->timeout_ms - elapsed;
    bool time_up = left < 0;
    if (!time_up) {
      struct pollfd pfd = {job->upload_fd, POLLIN, 0};
      int r = plat_poll(&pfd, 1, left);
      time_up = r == 0;
    }
    if (time_up) {
      // Out of time with data still to come. Not the end of the data: pause,
      // and the transfer's own time limit ends it as timed out.
      job->read_busy = true;
      return VORN_READ_PAUSE;
    }
  }
  size_t want = size * count;
  ssize_t got;
  do {
    got = ::read(job->upload_fd, buffer, want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int err = errno;
    if (plat_errno_is_again(err)) {
      errno = 0;
      job->read_busy = true;
      return VORN_READ_PAUSE;
    }
    // A failed read is no end of data: answer more than was asked for, which
    // the library reports as a read error.
    char text[128];
    error_text(err, text, sizeof text);
    error_message(section->run, "Failed reading the upload data: %s", text);
    job->synthetic_error = true;
    return kCallbackFail;
  }
  size_t n = static_cast<size_t>(got);
  if (job->upload_size > 0 && n > 0) {
    // The position after the read tells how much of the file was sent.
    off_t pos = ::lseek(job->upload_fd, 0, SEEK_CUR);
    if (pos > job->upload_size) {
      int64_t excess = static_cast<int64_t>(pos) - job->upload_size;
      int64_t before = static_cast<int64_t>(pos) - static_cast<int64_t>(n);
      if (before < job->upload_size) {
        warning_message(section->run,
                        "File size larger in the end than when started. Dropping at least %lld "
                        "bytes",
                        static_cast<long long>(excess));
      }
      n = excess >= static_cast<int64_t>(n) ? 0 : n - static_cast<size_t>(excess);
    }
  }
  job->read_busy = false;
  return n;
}

int upload_seek_callback(void *user, vorn_off_t offset, int origin) {
  TransferJob *job = as_job(user);
  int fd = job->upload_fd;
  if (offset <= kSeekStepMax) {
    return ::lseek(fd, static_cast<off_t>(offset), origin) == -1 ? VORN_SEEK_CANTSEEK
                                                                 : VORN_SEEK_OK;
  }
  if (origin != SEEK_SET) {
    return VORN_SEEK_FAIL;
  }
  if (::lseek(fd, 0, SEEK_SET) == -1) {
    return VORN_SEEK_FAIL;
  }
  vorn_off_t left = offset;
  while (left > 0) {
    vorn_off_t step = left > kSeekStepMax ? kSeekStepMax : left;
    if (::lseek(fd, static_cast<off_t>(step), SEEK_CUR) == -1) {
      return VORN_SEEK_FAIL;
    }
    left -= step;
  }
  return VORN_SEEK_OK;
}

int read_busy_callback(void *user, vorn_off_t, vorn_off_t, vorn_off_t, vorn_off_t) {
  TransferJob *job = as_job(user);
  if (job->read_busy) {
    job->read_busy = false;
    vorn_easy_pause(job->handle, VORNPAUSE_CONTINUE);
  }
  return job->no_progress ? 0 : VORN_PROGRESS_CONTINUE;
}
