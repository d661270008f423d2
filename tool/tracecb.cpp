// tracecb.cpp: the debug callback that writes "--verbose", "--trace" and
// "--trace-ascii" output.
#include "tool/tracecb.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "tool/jobs.h"
#include "tool/messages.h"

namespace {

// State kept across calls for the whole program: the trace is one stream,
// whatever transfer a call belongs to.
struct TraceState {
  bool line_open;        // the last plain output did not end its line
  bool data_summarised;  // a "[N bytes data]" line stands for the current run of data calls
  bool offset_fixed;
  int64_t last_second;
  int64_t clock_offset;  // calendar seconds minus clock seconds
  char time_text[12];
  bool write_failed;  // the trace's stream lost output, and that was said
};
TraceState g_trace = {false, false, false, -1, 0, {0}, false};

const char *const kMarkers[] = {"* ", "< ", "> ", "{ ", "} ", "{ ", "} "};
const char *const kTitles[] = {"",
                               "<= Recv header",
                               "=> Send header",
                               "<= Recv data",
                               "=> Send data",
                               "<= Recv SSL data",
                               "=> Send SSL data"};

void time_prefix(char *out, size_t size) {
  ToolTime now = tool_clock_now();
  if (now.seconds != g_trace.last_second) {
    if (!g_trace.offset_fixed) {
      g_trace.clock_offset = static_cast<int64_t>(std::time(nullptr)) - now.seconds;
      g_trace.offset_fixed = true;
    }
    std::time_t t = static_cast<std::time_t>(now.seconds + g_trace.clock_offset);
    struct tm parts;
    if (localtime_r(&t, &parts)) {
      vorn_snprintf(g_trace.time_text, sizeof g_trace.time_text, "%02d:%02d:%02d",
                    parts.tm_hour, parts.tm_min, parts.tm_sec);
    }
    g_trace.last_second = now.seconds;
  }
  vorn_snprintf(out, size, "%s.%06ld ", g_trace.time_text,
                static_cast<long>(now.microseconds));
}

void ids_prefix(TransferHandle *handle, char *out, size_t size) {
  vorn_off_t xfer_id = -1;
  vorn_off_t conn_id = -1;
  if (vorn_easy_getinfo(handle, VORNINFO_XFER_ID, &xfer_id) != VORNE_OK || xfer_id < 0) {
    return;
  }
  if (vorn_easy_getinfo(handle, VORNINFO_CONN_ID, &conn_id) == VORNE_OK && conn_id >= 0) {
    vorn_snprintf(out, size, "[%lld-%lld] ", static_cast<long long>(xfer_id),
                  static_cast<long long>(conn_id));
  } else {
    vorn_snprintf(out, size, "[%lld-x] ", static_cast<long long>(xfer_id));
  }
}

FILE *trace_stream(RunOptions *run) {
  if (run->trace_stream) {
    return run->trace_stream;
  }
  const char *name = run->trace_file;
  if (!name || std::strcmp(name, "%") == 0) {
    run->trace_stream = message_stream();
  } else if (std::strcmp(name, "-") == 0) {
    run->trace_stream = stdout;
  } else {
    run->trace_stream = std::fopen(name, "w");
    run->trace_opened = run->trace_stream != nullptr;
  }
  // A file that could not be opened: this call goes to the message stream,
  // the next one tries the file again.
  return run->trace_stream ? run->trace_stream : message_stream();
}

const char *trace_shown_name(const RunOptions *run) {
  return std::strcmp(run->trace_file, "-") == 0 ? "standard output" : run->trace_file;
}

// Once the trace's stream lost output, the warning names it (with the cause
// errno holds right after the failed call). A trace on the message stream has
// nowhere else to say so.
void trace_failure_say(RunOptions *run, FILE *out) {
  int err = errno;
  if (g_trace.write_failed || out == message_stream() || !run->trace_file) {
    return;
  }
  g_trace.write_failed = true;
  char text[128];
  plat_strerror(err, text, sizeof text);
  warning_message(run, "Failed writing the trace to %s: %s", trace_shown_name(run), text);
}

void prefix_unless_open(FILE *out, const char *time_text, const char *ids_text, int kind) {
  if (!g_trace.line_open) {
    trace_prefix_write(out, time_text, ids_text, kind);
  }
}

void plain_trace(TransferJob *job, FILE *out, int kind, const char *data, size_t size,
                 const char *time_text, const char *ids_text) {
  switch (kind) {
    case VORN_DEBUG_TEXT:
    case VORN_DEBUG_HEADER_IN:
      prefix_unless_open(out, time_text, ids_text, kind);
      std::fwrite(data, 1, size, out);
      break;
    case VORN_DEBUG_HEADER_OUT: {
      size_t start = 0;
      for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] == '\n') {
          prefix_unless_open(out, time_text, ids_text, kind);
          std::fwrite(data + start, 1, i - start + 1, out);
          start = i + 1;
          g_trace.line_open = false;
        }
      }
      prefix_unless_open(out, time_text, ids_text, kind);
      std::fwrite(data + start, 1, size - start, out);
      break;
    }
    case VORN_DEBUG_DATA_IN:
    case VORN_DEBUG_DATA_OUT:
    case VORN_DEBUG_TLS_DATA_IN:
    case VORN_DEBUG_TLS_DATA_OUT:
      if (g_trace.data_summarised) {
        return;
      }
      // A body on the terminal is not interleaved with summaries.
      if (job->is_tty && (out == message_stream() || out == stdout)) {
        return;
      }
      prefix_unless_open(out, time_text, ids_text, kind);
      vorn_fprintf(out, "[%zu bytes data]\n", size);
      g_trace.line_open = false;
      g_trace.data_summarised = true;
      return;
    default:
      g_trace.line_open = false;
      g_trace.data_summarised = false;
      return;
  }
  g_trace.line_open = size > 0 && data[size - 1] != '\n';
  g_trace.data_summarised = false;
}

// One dump row at a time into a buffer, so a long dump is not a stream call
// per byte. A row is at most 6 + 16 * 3 + 64 + 1 bytes.
void dump(FILE *out, const char *time_text, const char *ids_text, const char *title,
          const unsigned char *data, size_t size, bool text_mode) {
  vorn_fprintf(out, "%s%s%s, %zu bytes (0x%zx)\n", time_text, ids_text, title, size, size);
  const size_t width = text_mode ? 64 : 16;
  char row[160];
  size_t i = 0;
  while (i < size) {
    size_t n = static_cast<size_t>(vorn_snprintf(row, sizeof row, "%04zx: ", i));
    if (!text_mode) {
      for (size_t c = 0; c < width; ++c) {
        if (i + c < size) {
          n += static_cast<size_t>(vorn_snprintf(row + n, sizeof row - n, "%02x ", data[i + c]));
        } else {
          std::memcpy(row + n, "   ", 3);
          n += 3;
        }
      }
    }
    size_t next = i + width;
    for (size_t c = 0; c < width && i + c < size; ++c) {
      size_t at = i + c;
      // The text dump ends a row where a CR LF stood.
      if (text_mode && at + 1 < size && data[at] == '\r' && data[at + 1] == '\n') {
        next = at + 2;
        break;
      }
      unsigned char b = data[at];
      row[n++] = (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
      if (text_mode && at + 2 < size && data[at + 1] == '\r' && data[at + 2] == '\n') {
        next = at + 3;
        break;
      }
    }
    row[n++] = '\n';
    std::fwrite(row, 1, n, out);
    i = next;
  }
  std::fflush(out);
}

}  // namespace

void trace_prefix_write(FILE *stream, const char *time_text, const char *ids_text, int kind) {
  const char *marker = (kind >= 0 && kind <= 6) ? kMarkers[kind] : "";
  if (*time_text || *ids_text) {
    vorn_fprintf(stream, "%s%s%s", time_text, ids_text, marker);
  } else {
    std::fputs(marker, stream);
  }
}

void trace_state_reset() { g_trace = TraceState{false, false, false, -1, 0, {0}, false}; }

void trace_stream_close(RunOptions *run) {
  FILE *out = run->trace_stream;
  if (!out) {
    return;
  }
  bool ok = std::fflush(out) == 0 && !std::ferror(out);
  if (run->trace_opened) {
    ok = std::fclose(out) == 0 && ok;
  }
  if (!ok) {
    trace_failure_say(run, out);
  }
  run->trace_stream = nullptr;
  run->trace_opened = false;
}

int trace_callback(TransferHandle *handle, VornInfoType kind, char *data, size_t size,
                   void *user) {
  auto *job = static_cast<TransferJob *>(user);
  RunOptions *run = job->section->run;
  char time_text[24] = "";
  char ids_text[64] = "";
  if (run->trace_time) {
    time_prefix(time_text, sizeof time_text);
  }
  if (run->trace_ids && handle) {
    ids_prefix(handle, ids_text, sizeof ids_text);
  }
  FILE *out = trace_stream(run);
  int k = static_cast<int>(kind);
  if (run->trace_kind == TRACE_PLAIN) {
    plain_trace(job, out, k, data, size, time_text, ids_text);
  } else if (k == VORN_DEBUG_TEXT) {
    vorn_fprintf(out, "%s%s== Info: %.*s", time_text, ids_text, static_cast<int>(size), data);
  } else if (k >= 1 && k <= 6) {
    dump(out, time_text, ids_text, kTitles[k], reinterpret_cast<const unsigned char *>(data),
         size, run->trace_kind == TRACE_ASCII);
  }
  if (std::ferror(out)) {
    trace_failure_say(run, out);
  }
  return 0;
}
