// post.cpp: finishing one attempt of a job.
#include "tool/post.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/callbacks.h"
#include "tool/filenames.h"
#include "tool/forms.h"
#include "tool/messages.h"
#include "tool/writeout.h"

namespace {

constexpr const char *kCertHelpPage = "ssl-certificates.md";

// dir (absolute, without "." or ".." parts) joined with rel, whose leading
// "../" parts each take one folder off dir. False when it does not fit.
bool path_join_relative(char *out, size_t size, const char *dir, const char *rel) {
  size_t len = std::strlen(dir);
  while (std::strncmp(rel, "../", 3) == 0 || std::strcmp(rel, "..") == 0) {
    while (len > 0 && dir[len - 1] != '/') {
      --len;
    }
    if (len > 1) {
      --len;  // the slash, unless it is the root's
    }
    rel += rel[2] ? 3 : 2;
  }
  int n = std::snprintf(out, size, "%.*s%s%s", static_cast<int>(len), dir,
                        *rel && dir[len - 1] != '/' ? "/" : "", rel);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Where a user whose server certificate could not be verified learns more,
// found from where the running program lies: a program in the build tree's
// bin folder points to the source tree's docs/, any other to the documents
// folder of the tree it was installed into. When the program's place cannot
// be read, the documents folder the build was configured for.
const char *cert_help_address() {
  static char address[PATH_MAX + 32];
  if (address[0]) {
    return address;
  }
  const char *folder = VORN_DOCS_DIR;
  char dir[PATH_MAX];
  char docs[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", dir, sizeof(dir) - 1);
  if (n > 0 && dir[0] == '/') {
    dir[n] = '\0';
    char *slash = std::strrchr(dir, '/');
    slash[slash == dir ? 1 : 0] = '\0';  // the program's folder
    char build_bin[PATH_MAX];
    if (realpath(VORN_BUILD_BIN_DIR, build_bin) && std::strcmp(build_bin, dir) == 0) {
      folder = VORN_SOURCE_DOCS_DIR;
    } else if (path_join_relative(docs, sizeof(docs), dir, VORN_DOCS_FROM_BIN)) {
      folder = docs;
    }
  }
  std::snprintf(address, sizeof(address), "file://%s/%s", folder, kCertHelpPage);
  return address;
}

// The longest wait between attempts that the job's own delay doubles up to.
constexpr long kRetryDelayCapMs = 600000;

bool messages_silenced(const RunOptions *run) { return run->silent && !run->show_error; }

bool is_http_retry_code(long code) {
  switch (code) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool scheme_is(const char *scheme, const char *name) {
  return scheme && vorn_strcase_equal(scheme, name);
}

void error_report(TransferJob *job, int result) {
  FILE *out = message_stream();
  message_line_end(out);
  const char *text = job->error_buffer && job->error_buffer[0]
                         ? job->error_buffer
                         : vorn_easy_strerror(static_cast<VornCode>(result));
  std::fprintf(out, "vorn: (%d) %s\n", result, text);
  if (result == VORNE_PEER_VERIFY_FAILED) {
    std::fprintf(out,
                 "More details here: %s\n"
                 "\n"
                 "vorn failed to verify the legitimacy of the server and therefore could not\n"
                 "establish a secure connection to it. To learn more about this situation and\n"
                 "how to fix it, please visit the web page mentioned above.\n",
                 cert_help_address());
  }
}

void target_close(OutputTarget *t) {
  if (t->opened_here && t->stream) {
    output_stream_close(t);
  }
  t->stream = nullptr;
  t->buffer_settled = false;
  t->direct = false;
  t->discard = false;
  t->opened_here = false;
  if (t->name_owned) {
    std::free(t->name);
  }
  t->name = nullptr;
  t->name_owned = false;
}

// Closes a side output (header dump, etag file). Its lines were flushed as
// they came, so only the close itself is left to fail.
int side_output_close(RunOptions *run, OutputTarget *t, const char *what, int result) {
  if (t->opened_here && t->stream && output_stream_close(t) != 0 && result == 0) {
    error_message(run, "Failed writing %s to %s", what, t->name ? t->name : "standard output");
    result = VORNE_WRITE_ERROR;
  }
  target_close(t);
  return result;
}

// Cuts a partly written output back before the next attempt. Only a regular
// file can be cut: what went to a device or a pipe (/dev/null, a terminal)
// is gone, and the next attempt simply writes on. False after the message
// when cutting fails.
bool body_rewind(RunOptions *run, TransferJob *job) {
  OutputTarget *body = &job->body;
  if (!(body->bytes_written && body->name && body->stream)) {
    return true;
  }
  std::fflush(body->stream);
  struct stat st {};
  if (fstat(fileno(body->stream), &st) == 0 && !S_ISREG(st.st_mode)) {
    body->bytes_written = 0;
    return true;
  }
  note_message(run, "Throwing away %lld bytes", static_cast<long long>(body->bytes_written));
  if (ftruncate(fileno(body->stream), static_cast<off_t>(body->start_size)) != 0) {
    error_message(run, "Failed to truncate file");
    return false;
  }
  if (std::fseek(body->stream, 0, SEEK_END) != 0) {
    error_message(run, "Failed seeking to end of file");
    return false;
  }
  body->bytes_written = 0;
  return true;
}

// The retry step. True when the job is to run again after *delay_ms; false
// otherwise. *rewind_failed reports an output that could not be cut back.
bool retry_decide(RunOptions *run, TransferJob *job, int result, long *delay_ms,
                  bool *rewind_failed) {
  *rewind_failed = false;
  SectionOptions *sec = job->section;
  if (job->retries_left <= 0) {
    return false;
  }
  int32_t elapsed_ms = tool_clock_diff_ms(tool_clock_now(), job->retry_start);
  if (sec->retry_max_time_s &&
      static_cast<int64_t>(elapsed_ms) >= static_cast<int64_t>(sec->retry_max_time_s) * 1000) {
    return false;
  }
  const char *scheme = nullptr;
  long code = 0;
  long os_errno = 0;
  vorn_easy_getinfo(job->handle, VORNINFO_SCHEME, &scheme);
  vorn_easy_getinfo(job->handle, VORNINFO_RESPONSE_CODE, &code);
  vorn_easy_getinfo(job->handle, VORNINFO_OS_ERRNO, &os_errno);
  const char *reason = retry_reason(sec, result, scheme, code, os_errno);
  if (!reason) {
    return false;
  }
  long delay = job->retry_delay_ms;
  bool http_reason = (result == 0 || result == VORNE_HTTP_RETURNED_ERROR) &&
                     (scheme_is(scheme, "http") || scheme_is(scheme, "https")) &&
                     is_http_retry_code(code);
  if (http_reason) {
    vorn_off_t retry_after = 0;
    vorn_easy_getinfo(job->handle, VORNINFO_RETRY_AFTER, &retry_after);
    if (retry_after != 0) {
      delay = retry_after_delay_ms(retry_after);
      if (sec->retry_max_time_s && retry_after > 0) {
        int64_t elapsed_s = elapsed_ms / 1000;
        bool too_long =
            retry_after > INT64_MAX - elapsed_s || elapsed_s + retry_after > sec->retry_max_time_s;
        if (too_long) {
          warning_message(run,
                          "The Retry-After: time would make this command line exceed the "
                          "maximum allowed time for retries.");
          return false;
        }
      }
    }
  }
  warning_message(run, "Problem %s. Will retry in %ld seconds. %ld retries left.", reason,
                  delay / 1000, job->retries_left);
  --job->retries_left;
  if (!sec->retry_delay_s) {
    job->retry_delay_ms =
        job->retry_delay_ms > kRetryDelayCapMs / 2 ? kRetryDelayCapMs : job->retry_delay_ms * 2;
  }
  if (!body_rewind(run, job)) {
    *rewind_failed = true;
    return false;
  }
  *delay_ms = delay;
  return true;
}

}  // namespace

const char *retry_reason(const SectionOptions *sec, int result, const char *scheme,
                         long response_code, long os_errno) {
  switch (result) {
    case VORNE_COULDNT_RESOLVE_PROXY:
    case VORNE_COULDNT_RESOLVE_HOST:
    case VORNE_FTP_ACCEPT_TIMEOUT:
    case VORNE_OPERATION_TIMEDOUT:
      return ": timeout";
    default:
      break;
  }
  if (result == VORNE_COULDNT_CONNECT && sec->retry_connrefused && os_errno == ECONNREFUSED) {
    return ": connection refused";
  }
  bool http_result = result == 0 || (result == VORNE_HTTP_RETURNED_ERROR &&
                                     (sec->fail_on_error || sec->fail_with_body));
  if (http_result && (scheme_is(scheme, "http") || scheme_is(scheme, "https")) &&
      is_http_retry_code(response_code)) {
    return ": HTTP error";
  }
  if (result == 0) {
    return nullptr;
  }
  if ((scheme_is(scheme, "ftp") || scheme_is(scheme, "ftps")) && response_code / 100 == 4) {
    return ": FTP error";
  }
  return sec->retry_all_errors ? "(retrying all errors)" : nullptr;
}

long retry_after_delay_ms(long long seconds) {
  if (seconds < 0) {
    return 0;  // a date already past: at once, not after a wrapped-around wait
  }
  return seconds <= 2147483 ? static_cast<long>(seconds * 1000) : 2147483647L;
}

int transfer_job_finish(RunOptions *run, TransferJob *job, int result, bool may_retry, bool *retry,
                        long *delay_ms) {
  *retry = false;
  *delay_ms = 0;
  if (!job->handle || !job->section) {
    return result;
  }
  SectionOptions *sec = job->section;
  if (job->upload_open) {
    close(job->upload_fd);
    job->upload_open = false;
    job->upload_fd = -1;
  }

  if (!job->synthetic_error && result != 0 && !messages_silenced(run)) {
    error_report(job, result);
  } else {
    long code = 0;
    if (sec->fail_with_body &&
        vorn_easy_getinfo(job->handle, VORNINFO_RESPONSE_CODE, &code) == VORNE_OK && code > 399) {
      if (!messages_silenced(run)) {
        message_line_end(message_stream());
        std::fprintf(message_stream(), "vorn: (%d) The requested URL returned error: %ld\n",
                     VORNE_HTTP_RETURNED_ERROR, code);
      }
      result = VORNE_HTTP_RETURNED_ERROR;
    } else if (result == 0 && !job->body.stream && job->body.bytes_written == 0) {
      long unmet = 0;
      vorn_easy_getinfo(job->handle, VORNINFO_CONDITION_UNMET, &unmet);
      // A transfer without body data still leaves its (empty) file, unless a
      // time condition said there was nothing to get.
      if (unmet == 0 && !output_file_create(&job->body, sec)) {
        result = VORNE_WRITE_ERROR;
      }
    }
  }

  OutputTarget *body = &job->body;
  if (!(body->regular_file && body->opened_here) && body->stream) {
    if (std::fflush(body->stream) != 0 && result == 0) {
      error_message(run, "Failed writing body");
      result = VORNE_WRITE_ERROR;
    }
  }

  bool rewind_failed = false;
  if (may_retry && retry_decide(run, job, result, delay_ms, &rewind_failed)) {
    *retry = true;
    job->synthetic_error = false;  // the next attempt reports its own failure
    return 0;
  }
  if (rewind_failed) {
    result = VORNE_WRITE_ERROR;
  }

  if (run->progress_mode == 1 && job->bar.calls > 0 && job->bar.stream) {
    std::fputc('\n', job->bar.stream);
  }
  if (body->opened_here && body->stream) {
    int closed = output_stream_close(body);
    body->opened_here = false;
    if (closed != 0 && result == 0) {
      error_message(run, "(%d) Failed writing body", VORNE_WRITE_ERROR);
      result = VORNE_WRITE_ERROR;
    }
    if (result != 0 && sec->remove_on_error && body->name) {
      note_message(run, "Removing output file: %s", body->name);
      unlink(body->name);
    }
  }
  // After a failed cut-back the file holds a broken mix: no file time and no
  // write-out for it, but the job is still released in full.
  if (!rewind_failed) {
    if (result == 0 && sec->remote_time && body->regular_file && body->name) {
      vorn_off_t filetime = -1;
      if (vorn_easy_getinfo(job->handle, VORNINFO_FILETIME, &filetime) != VORNE_OK) {
        filetime = -1;
      }
      file_time_set(filetime, body->name, run);
    }
    if (sec->write_out && !writeout_print(sec, job, result) && result == 0) {
      result = VORNE_WRITE_ERROR;
    }
  }
  result = side_output_close(run, &job->header_dump, "the header dump", result);
  result = side_output_close(run, &job->etag, "the etag", result);
  // Closing the handle saves the cookie, HSTS and alt-svc files; a save
  // that fails leaves its message in the emptied error buffer.
  if (job->error_buffer) {
    job->error_buffer[0] = '\0';
  }
  vorn_easy_cleanup(job->handle);
  job->handle = nullptr;
  if (job->error_buffer && job->error_buffer[0]) {
    warning_message(run, "%s", job->error_buffer);
  }
  vorn_strlist_free_all(job->headers);
  job->headers = nullptr;
  form_mime_free(job->mime);
  job->mime = nullptr;
  target_close(body);
  std::free(job->url);
  job->url = nullptr;
  std::free(job->output_name);
  job->output_name = nullptr;
  std::free(job->upload_name);
  job->upload_name = nullptr;
  if (job->parallel) {
    std::free(job->error_buffer);
  }
  job->error_buffer = nullptr;
  return result;
}
