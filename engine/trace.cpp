// trace.cpp: trace output, the error reporter and the secret mask.
#include "engine/trace.h"

#include <cstdio>
#include <cstring>

#include "util/memory.h"
#include "engine/multi.h"
#include "util/text.h"
#include "engine/transfer.h"

namespace {

// The names whose values are secrets, with their colon.
constexpr const char *kSecretHeaders[] = {"Authorization:", "Proxy-Authorization:"};
constexpr uint8_t kAllCandidates = 0x3;

enum MaskPhase : uint8_t {
  PHASE_LINE_START = 0,  // nothing of the line seen yet
  PHASE_NAME,            // matching a secret header name
  PHASE_PLAIN,           // a line without secret, up to its LF
  PHASE_VALUE_SPACE,     // blanks after the colon
  PHASE_WORD,            // the first word of the value, held back
  PHASE_WORD_SPACE,      // blanks after the scheme word
  PHASE_SECRET,          // masked up to the line end
};

bool is_line_end(char c) { return c == '\r' || c == '\n'; }
bool is_word_char(char c) { return char_is_alnum(c) || c == '-' || c == '_'; }

struct MaskOut {
  char *p;
  void put(char c) { *p++ = c; }
  void put(const char *s, size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
  void mask() { put(kTraceMask, sizeof(kTraceMask) - 1); }
};

// A line end seen: CR keeps the line open until its LF (shown plainly).
void mask_line_end(TraceMaskState *st, MaskOut *out, char c) {
  out->put(c);
  st->phase = c == '\n' ? PHASE_LINE_START : PHASE_PLAIN;
}

void mask_step(TraceMaskState *st, MaskOut *out, char c) {
  switch (st->phase) {
    case PHASE_LINE_START:
      st->matched = 0;
      st->candidates = kAllCandidates;
      st->word_len = 0;
      st->phase = PHASE_NAME;
      [[fallthrough]];
    case PHASE_NAME: {
      out->put(c);
      uint8_t still = 0;
      bool complete = false;
      for (uint8_t i = 0; i < 2; ++i) {
        const char *name = kSecretHeaders[i];
        if ((st->candidates & (1u << i)) && char_to_lower(name[st->matched]) == char_to_lower(c)) {
          still |= static_cast<uint8_t>(1u << i);
          complete = complete || name[st->matched + 1] == '\0';
        }
      }
      st->matched++;
      st->candidates = still;
      if (complete) {
        st->phase = PHASE_VALUE_SPACE;
      } else if (!still) {
        st->phase = c == '\n' ? PHASE_LINE_START : PHASE_PLAIN;
      }
      return;
    }
    case PHASE_PLAIN:
      out->put(c);
      if (c == '\n') {
        st->phase = PHASE_LINE_START;
      }
      return;
    case PHASE_VALUE_SPACE:
      if (char_is_blank(c)) {
        out->put(c);
      } else if (is_line_end(c)) {
        mask_line_end(st, out, c);
      } else if (is_word_char(c)) {
        st->word[0] = c;
        st->word_len = 1;
        st->phase = PHASE_WORD;
      } else {
        out->mask();
        st->phase = PHASE_SECRET;
      }
      return;
    case PHASE_WORD:
      if (char_is_blank(c)) {
        // The held word was the scheme name: show it.
        out->put(st->word, st->word_len);
        out->put(c);
        st->word_len = 0;
        st->phase = PHASE_WORD_SPACE;
      } else if (is_word_char(c) && st->word_len < kMaskWordMax) {
        st->word[st->word_len++] = c;
      } else {
        // A lone token, a long one or one with other characters: all secret.
        st->word_len = 0;
        out->mask();
        if (is_line_end(c)) {
          mask_line_end(st, out, c);
        } else {
          st->phase = PHASE_SECRET;
        }
      }
      return;
    case PHASE_WORD_SPACE:
      if (char_is_blank(c)) {
        out->put(c);
      } else if (is_line_end(c)) {
        mask_line_end(st, out, c);
      } else {
        out->mask();
        st->phase = PHASE_SECRET;
      }
      return;
    case PHASE_SECRET:
    default:
      if (is_line_end(c)) {
        mask_line_end(st, out, c);
      }
      return;
  }
}

// Hands one piece to the debug callback or the error stream.
void trace_deliver(TransferHandle *xfer, VornInfoType kind, const char *data, size_t len) {
  const OptionBlock &s = xfer->set;
  if (s.fdebug) {
    CallbackMark mark(xfer);  // traces also come from inside other callbacks
    s.fdebug(xfer, kind, const_cast<char *>(data), len, s.debugdata);
    return;
  }
  static constexpr const char kPrefix[3][3] = {"* ", "< ", "> "};
  if (kind > VORN_DEBUG_HEADER_OUT || !s.err) {
    return;
  }
  // A failing write to the error stream is not the transfer's failure.
  (void)std::fwrite(kPrefix[kind], 2, 1, s.err);
  if (len) {
    (void)std::fwrite(data, len, 1, s.err);
  }
}

// Runs `fill` into a scratch block large enough for `bound` bytes and
// delivers the result. Small pieces stay on the stack; when a large block
// cannot be had the piece is dropped rather than shown unmasked.
template <typename Fill>
void deliver_rewritten(TransferHandle *xfer, VornInfoType kind, size_t bound, Fill fill) {
  char local[1024] = {};  // zeroed only to keep the compiler sure of it
  char *buf = bound <= sizeof(local) ? local : static_cast<char *>(mem_malloc(bound));
  if (!buf) {
    return;
  }
  size_t n = fill(buf);
  trace_deliver(xfer, kind, buf, n);
  if (buf != local) {
    mem_free(buf);
  }
}

}  // namespace

size_t trace_mask_headers(TraceMaskState *state, const char *data, size_t len, char *out) {
  MaskOut o{out};
  for (size_t i = 0; i < len; ++i) {
    mask_step(state, &o, data[i]);
  }
  return static_cast<size_t>(o.p - out);
}

void debug_output(TransferHandle *xfer, VornInfoType kind, const char *data, size_t len) {
  if (!xfer || !xfer->set.verbose) {
    return;
  }
  if (kind != VORN_DEBUG_HEADER_OUT) {
    trace_deliver(xfer, kind, data, len);
    return;
  }
  deliver_rewritten(xfer, kind, trace_mask_bound(len), [&](char *buf) {
    return trace_mask_headers(&xfer->trace.mask, data, len, buf);
  });
}

void debug_output_secret(TransferHandle *xfer, VornInfoType kind, const char *data, size_t len,
                         size_t public_len) {
  if (!xfer || !xfer->set.verbose) {
    return;
  }
  if (public_len >= len) {
    trace_deliver(xfer, kind, data, len);
    return;
  }
  size_t end = len;
  while (end > public_len && is_line_end(data[end - 1])) {
    --end;
  }
  deliver_rewritten(xfer, kind, len + sizeof(kTraceMask), [&](char *buf) {
    MaskOut o{buf};
    o.put(data, public_len);
    if (end > public_len) {
      o.mask();
    }
    o.put(data + end, len - end);
    return static_cast<size_t>(o.p - buf);
  });
}

void debug_state_change(TransferHandle *xfer, const char *machine, const char *from,
                        const char *to) {
  if (!xfer || !xfer->set.verbose || std::strcmp(from, to) == 0) {
    return;
  }
  char line[128];
  int n = vorn_snprintf(line, sizeof(line), "%s state %s to %s\n", machine, from, to);
  trace_deliver(xfer, VORN_DEBUG_TEXT, line, n > 0 ? static_cast<size_t>(n) : 0);
}

void error_report_v(TransferHandle *xfer, const char *format, va_list args) {
  if (!xfer || (!xfer->set.verbose && !xfer->set.errorbuffer)) {
    return;
  }
  char message[kErrorBufferSize + 1];  // room for the newline of the trace
  int n = vorn_vsnprintf(message, kErrorBufferSize, format, args);
  size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  if (xfer->set.errorbuffer && !xfer->trace.error_written) {
    std::memcpy(xfer->set.errorbuffer, message, len + 1);
    xfer->trace.error_written = true;
  }
  message[len] = '\n';
  debug_output(xfer, VORN_DEBUG_TEXT, message, len + 1);
}

void error_report(TransferHandle *xfer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  error_report_v(xfer, format, args);
  va_end(args);
}

void warning_report(TransferHandle *xfer, const char *format, ...) {
  if (!xfer || (!xfer->set.verbose && xfer->set.hide_progress)) {
    return;
  }
  char line[kErrorBufferSize + 1];
  int n = vorn_snprintf(line, kErrorBufferSize, "Warning: ");
  va_list args;
  va_start(args, format);
  int m = vorn_vsnprintf(line + n, kErrorBufferSize - static_cast<size_t>(n), format, args);
  va_end(args);
  size_t len = static_cast<size_t>(n) + (m > 0 ? static_cast<size_t>(m) : 0);
  len = len < kErrorBufferSize - 1 ? len : kErrorBufferSize - 1;
  line[len++] = '\n';
  line[len] = '\0';
  if (xfer->set.verbose) {
    debug_output(xfer, VORN_DEBUG_TEXT, line, len);
  } else {
    std::fputs(line, xfer->set.err ? xfer->set.err : stderr);
  }
}

void error_report_rearm(TransferHandle *xfer) {
  if (xfer) {
    xfer->trace.error_written = false;
  }
}

int trace_global_init() { return 0; }
