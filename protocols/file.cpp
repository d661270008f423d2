// file.cpp: the FILE handler. A download reads a local file through the
// client writers, an upload writes the upload data into a local file. No
// socket is involved: the whole transfer runs inside the do operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/cwriter.h"
#include "engine/handlers.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/trace.h"
#include "engine/transfer.h"
#include "engine/transfer_loop.h"
#include "net/conncache.h"
#include "net/connect.h"
#include "util/clock.h"
#include "util/date.h"
#include "util/escape.h"
#include "util/memory.h"
#include "util/printf.h"
#include "util/text.h"

namespace {

// The per-transfer record, in the transfer's protocol-record slot.
struct FileRequest {
  char *path;  // the decoded path (owned)
  int fd;      // opened for reading by connect; -1 none
};

FileRequest *file_request_of(TransferHandle *x) { return static_cast<FileRequest *>(x->req.proto); }

// Closes the descriptor and frees the record. Runs from done and from
// disconnect, in either order and more than once.
void file_request_free(TransferHandle *x) {
  FileRequest *f = file_request_of(x);
  if (!f) {
    return;
  }
  if (f->fd != -1) {
    ::close(f->fd);
  }
  mem_free(f->path);
  mem_free_clear(x->req.proto);
}

VornCode file_setup_connection(TransferHandle *x, Connection *conn) {
  mem_free_clear(x->req.proto);
  auto *f = static_cast<FileRequest *>(mem_calloc(1, sizeof(FileRequest)));
  if (!f) {
    return VORNE_OUT_OF_MEMORY;
  }
  f->fd = -1;
  x->req.proto = f;
  // A file "connection" carries nothing another transfer could reuse; kept
  // in the cache it would later be taken down through a foreign transfer.
  conn_mark_close(conn, CONN_CLOSE);
  return VORNE_OK;
}

VornCode file_done(TransferHandle *x, VornCode, bool) {
  file_request_free(x);
  return VORNE_OK;
}

VornCode file_disconnect(TransferHandle *x, Connection *, bool) {
  file_request_free(x);
  return VORNE_OK;
}

int open_retrying(const char *path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

VornCode file_connect(TransferHandle *x, bool *done) {
  FileRequest *f = file_request_of(x);
  if (!f) {
    return VORNE_FAILED_INIT;
  }
  if (f->path) {
    *done = true;
    return VORNE_OK;
  }
  const char *url_path = x->up.path ? x->up.path : "";
  char *decoded = nullptr;
  // A decoded NUL would cut the path short: refused as a bad URL.
  VornCode rc = percent_decode(url_path, 0, &decoded, nullptr, UNESCAPE_REJECT_NUL);
  if (rc != VORNE_OK) {
    return rc;
  }
  f->path = decoded;
  // An upload opens the file itself; opening it for reading here would
  // block on a FIFO that has no writer.
  if (!x->req.upload) {
    f->fd = open_retrying(decoded, O_RDONLY, 0);
    if (f->fd == -1) {
      error_report(x, "Couldn't open file %s", url_path);
      file_request_free(x);
      return VORNE_FILE_READ_FAILED;
    }
  }
  *done = true;
  return VORNE_OK;
}

// After each piece: the progress callback may stop the transfer, and the
// low-speed limit applies as for network transfers.
VornCode progress_step(TransferHandle *x) {
  if (progress_update(x)) {
    return VORNE_ABORTED_BY_CALLBACK;
  }
  return speedcheck_check(x, time_now());
}

// Writes all of len bytes; false on a failed write.
bool write_all(int fd, const char *data, size_t len) {
  while (len) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

VornCode file_upload(TransferHandle *x, FileRequest *f) {
  const char *slash = std::strchr(f->path, '/');
  if (!slash || !slash[1]) {
    return VORNE_FILE_READ_FAILED;  // no file name to write to
  }
  RequestState &req = x->req;
  req.upload_fromhere = x->recv_buffer;
  int flags = O_WRONLY | O_CREAT | (req.resume_from == 0 ? O_TRUNC : O_APPEND);
  int fd = open_retrying(f->path, flags, static_cast<mode_t>(x->set.new_file_perms));
  if (fd == -1) {
    error_report(x, "Can't open %s for writing", f->path);
    return VORNE_WRITE_ERROR;
  }
  if (req.infilesize != -1) {
    progress_set_upload_size(x, req.infilesize);
  }
  if (req.resume_from < 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      error_report(x, "Can't get the size of %s", f->path);
      return VORNE_WRITE_ERROR;
    }
    req.resume_from = st.st_size;
  }
  // What the resumed file already holds is skipped in the upload data.
  int64_t skip = req.resume_from;
  int64_t uploaded = 0;
  VornCode result = VORNE_OK;
  for (;;) {
    size_t count = 0;
    result = upload_fill_buffer(x, x->recv_buffer_size, &count);
    if (result != VORNE_OK) {
      break;
    }
    if (count == 0) {
      if (progress_update(x)) {
        result = VORNE_ABORTED_BY_CALLBACK;
      }
      break;
    }
    const char *data = req.upload_fromhere;
    if (skip) {
      if (skip >= static_cast<int64_t>(count)) {
        skip -= static_cast<int64_t>(count);
        continue;
      }
      data += skip;
      count -= static_cast<size_t>(skip);
      skip = 0;
    }
    if (!write_all(fd, data, count)) {
      result = VORNE_SEND_ERROR;
      break;
    }
    uploaded += static_cast<int64_t>(count);
    progress_set_uploaded(x, uploaded);
    result = progress_step(x);
    if (result != VORNE_OK) {
      break;
    }
  }
  ::close(fd);
  return result;
}

// The header lines a download delivers before the body.
VornCode file_headers(TransferHandle *x, int64_t size, time_t mtime) {
  char line[80];
  if (size >= 0) {
    vorn_snprintf(line, sizeof line, "Content-Length: %lld\r\n", static_cast<long long>(size));
    VornCode rc = writers_write(x, WRITE_KIND_HEADER, line, std::strlen(line));
    if (rc == VORNE_OK) {
      static constexpr char kRanges[] = "Accept-ranges: bytes\r\n";
      rc = writers_write(x, WRITE_KIND_HEADER, kRanges, sizeof kRanges - 1);
    }
    if (rc != VORNE_OK) {
      return rc;
    }
  }
  struct tm tm {};
  VornCode rc = date_to_utc_fields(mtime, &tm);
  if (rc != VORNE_OK) {
    return rc;
  }
  char stamp[128];
  vorn_snprintf(stamp, sizeof stamp, "Last-Modified: %s, %02d %s %4d %02d:%02d:%02d GMT\r\n%s",
                date_weekday_abbrev(tm.tm_wday), tm.tm_mday, date_month_abbrev(tm.tm_mon),
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                x->req.no_body ? "" : "\r\n");
  return writers_write(x, WRITE_KIND_HEADER, stamp, std::strlen(stamp));
}

VornCode file_download(TransferHandle *x, FileRequest *f) {
  RequestState &req = x->req;
  int64_t expected = -1;
  bool stated = false;
  bool directory = false;
  time_t mtime = 0;
  struct stat st;
  if (::fstat(f->fd, &st) == 0) {
    directory = S_ISDIR(st.st_mode);
    // Only a regular file's size says how much it holds; a FIFO or device
    // reports 0 whatever comes.
    if (S_ISREG(st.st_mode)) {
      expected = st.st_size;
    }
    mtime = st.st_mtime;
    x->info.filetime = static_cast<int64_t>(mtime);
    stated = true;
    if (!req.range && x->set.timecondition && !time_condition_met(x, mtime)) {
      return VORNE_OK;
    }
  }
  if (stated) {
    VornCode rc = file_headers(x, expected, mtime);
    if (rc != VORNE_OK) {
      return rc;
    }
    progress_set_download_size(x, expected);
    if (req.no_body) {
      return VORNE_OK;
    }
  }
  VornCode rc = transfer_parse_range(x);
  if (rc != VORNE_OK) {
    return rc;
  }
  if (req.resume_from < 0) {
    if (!stated) {
      error_report(x, "Can't get the size of file.");
      return VORNE_READ_ERROR;
    }
    req.resume_from += expected;
  }
  if (req.resume_from > 0 && req.resume_from > expected) {
    error_report(x, "failed to resume file:// transfer");
    return VORNE_BAD_RESUME_OFFSET;
  }
  if (expected >= 0) {
    expected -= req.resume_from;
  }
  if (req.maxdownload > 0) {
    expected = req.maxdownload;
  }
  const bool size_known = stated && expected > 0;
  if (size_known) {
    progress_set_download_size(x, expected);
  }
  if (req.resume_from != 0 && ::lseek(f->fd, req.resume_from, SEEK_SET) != req.resume_from) {
    return VORNE_BAD_RESUME_OFFSET;
  }
  progress_stamp_now(x, PROGRESS_TIME_START_TRANSFER);

  char *buf = x->recv_buffer;
  const size_t buffer_size = static_cast<size_t>(x->set.buffer_size);
  VornCode result = VORNE_OK;
  for (;;) {
    size_t want = size_known ? buffer_size : buffer_size - 1;
    if (size_known) {
      if (expected == 0) {
        break;
      }
      if (expected < static_cast<int64_t>(want)) {
        want = static_cast<size_t>(expected);
      }
    }
    ssize_t n = ::read(f->fd, buf, want);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && !directory) {
      // A failed read is no end of the file: the body would be cut short.
      char text[128];
      error_report(x, "Failed reading %s: %s", f->path, system_error_text(errno, text, sizeof text));
      return VORNE_READ_ERROR;
    }
    if (n <= 0) {
      break;
    }
    buf[n] = '\0';
    if (size_known) {
      expected -= n;
    }
    rc = writers_write(x, WRITE_KIND_BODY, buf, static_cast<size_t>(n));
    if (rc != VORNE_OK) {
      return rc;
    }
    result = progress_step(x);
    if (result != VORNE_OK) {
      break;
    }
  }
  if (progress_update(x)) {
    result = VORNE_ABORTED_BY_CALLBACK;
  }
  return result;
}

VornCode file_do(TransferHandle *x, bool *done) {
  *done = true;
  FileRequest *f = file_request_of(x);
  if (!f || !f->path) {
    return VORNE_FAILED_INIT;
  }
  progress_start(x);
  return x->req.upload ? file_upload(x, f) : file_download(x, f);
}

}  // namespace

const ProtocolHandler kFileHandler = {
    .scheme = "FILE",
    .setup_connection = file_setup_connection,
    .do_request = file_do,  // the whole transfer happens here
    .done = file_done,
    .connect = file_connect,
    .disconnect = file_disconnect,
    .default_port = 0,
    .protocol = VORNPROTO_FILE,
    .family = VORNPROTO_FILE,
    .flags = PROTO_FLAG_NO_NETWORK | PROTO_FLAG_NO_QUERY,
    .traits = PROTO_TRAIT_NO_HOST,
};
