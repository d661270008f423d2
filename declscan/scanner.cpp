// scanner.cpp: the declaration scanner. In each start condition the longest
// matching rule wins, the first listed on a tie; every rule needs at most a
// few bytes of lookahead except "//", which matches only once its line end
// arrives and otherwise falls back to a single ignored "/".
#include "scanner.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kEnd = -1;  // peek's answer past the end of the input or after a failure

long file_read(void *ctx, unsigned char *buf, size_t len) {
  FILE *f = static_cast<FILE *>(ctx);
  size_t n = 0;
  // Stops after a LF: the next getc could block on a pipe, and the bytes
  // read so far should be scanned first.
  while (n < len) {
    int c = getc(f);
    if (c == EOF) {
      break;
    }
    buf[n++] = static_cast<unsigned char>(c);
    if (c == '\n') {
      break;
    }
  }
  if (n == 0 && ferror(f)) {
    return -1;
  }
  return static_cast<long>(n);
}

// Makes `need` unconsumed bytes available unless the input ends first. A
// failure is kept in in_status and looks like the end of the input.
bool fill(DeclScanner *sc, size_t need) {
  while (sc->in_end - sc->in_pos < need) {
    if (sc->in_eof || sc->in_status != ScanResult::OK) {
      return false;
    }
    if (sc->in_end == sc->in_cap) {
      if (sc->in_pos > 0) {
        std::memmove(sc->in, sc->in + sc->in_pos, sc->in_end - sc->in_pos);
        sc->in_end -= sc->in_pos;
        sc->in_pos = 0;
      } else {
        // The pending match fills the buffer: with the normal size only a
        // "//" line gets here, all of which may still be rescanned.
        if (sc->in_cap > SIZE_MAX / 2) {
          sc->in_status = ScanResult::OUT_OF_MEMORY;
          return false;
        }
        void *grown = std::realloc(sc->in, sc->in_cap * 2);
        if (!grown) {
          sc->in_status = ScanResult::OUT_OF_MEMORY;
          return false;
        }
        sc->in = static_cast<unsigned char *>(grown);
        sc->in_cap *= 2;
      }
    }
    long n = sc->src.read(sc->src.ctx, sc->in + sc->in_end, sc->in_cap - sc->in_end);
    if (n < 0) {
      sc->in_status = ScanResult::READ_ERROR;
      return false;
    }
    if (n == 0) {
      sc->in_eof = true;
      return false;
    }
    sc->in_end += static_cast<size_t>(n);
  }
  return true;
}

// The byte `k` places past the current position, or kEnd.
int peek(DeclScanner *sc, size_t k) {
  if (!fill(sc, k + 1)) {
    return kEnd;
  }
  return sc->in[sc->in_pos + k];
}

void consume(DeclScanner *sc, size_t n) { sc->in_pos += n; }

bool is_blank(int c) { return c == ' ' || c == '\t'; }

void count_line(DeclScanner *sc) {
  sc->line.store(sc->line.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void enter(DeclScanner *sc, StartCondition s) {
  sc->state.store(static_cast<int>(s), std::memory_order_relaxed);
}

void clear_decl(DeclScanner *sc) {
  sc->decl_len = 0;
  sc->decl[0] = '\0';
}

ScanResult append(DeclScanner *sc, char c) {
  if (sc->decl_len >= kDeclBufferSize - 1) {
    return ScanResult::BUFFER_OVERFLOW;
  }
  sc->decl[sc->decl_len++] = c;
  sc->decl[sc->decl_len] = '\0';
  return ScanResult::OK;
}

// Consumes a run of blanks starting at the current position. Once the first
// blank has matched, a longer run only lengthens the match, so each blank can
// go as soon as it is seen.
void skip_blanks(DeclScanner *sc) {
  while (is_blank(peek(sc, 0))) {
    consume(sc, 1);
  }
}

// Consumes a line end (LF or CR LF) at the current position and counts it;
// false, consuming nothing, when there is none.
bool take_line_end(DeclScanner *sc, int c) {
  if (c == '\n') {
    consume(sc, 1);
    count_line(sc);
    return true;
  }
  if (c == '\r' && peek(sc, 1) == '\n') {
    consume(sc, 2);
    count_line(sc);
    return true;
  }
  return false;
}

// "//", any bytes, a line end: consumes through the first LF after the "//".
// Without one before the end of the input the rule does not match.
bool take_line_comment(DeclScanner *sc) {
  size_t k = 2;
  for (;;) {
    size_t avail = sc->in_end - sc->in_pos;
    if (k < avail) {
      const void *lf = std::memchr(sc->in + sc->in_pos + k, '\n', avail - k);
      if (lf) {
        consume(sc, static_cast<size_t>(static_cast<const unsigned char *>(lf) -
                                        (sc->in + sc->in_pos)) + 1);
        count_line(sc);
        return true;
      }
      k = avail;
    }
    if (!fill(sc, k + 1)) {
      return false;
    }
  }
}

bool at_export_marker(DeclScanner *sc) {
  static const char kMarker[] = "_EXPORT";
  for (size_t i = 0; i < sizeof(kMarker) - 1; ++i) {
    if (peek(sc, i) != kMarker[i]) {
      return false;
    }
  }
  return is_blank(peek(sc, sizeof(kMarker) - 1));
}

ScanResult step_initial(DeclScanner *sc, int c) {
  if (c == '/') {
    int next = peek(sc, 1);
    if (next == '*') {
      consume(sc, 2);
      enter(sc, StartCondition::DO_COMMENT);
      return ScanResult::OK;
    }
    if (next == '/' && take_line_comment(sc)) {
      return ScanResult::OK;
    }
    consume(sc, 1);
    return ScanResult::OK;
  }
  if (take_line_end(sc, c)) {
    return ScanResult::OK;
  }
  if (c == '_' && at_export_marker(sc)) {
    consume(sc, 7);
    skip_blanks(sc);
    clear_decl(sc);
    enter(sc, StartCondition::DO_EXPORT);
    return ScanResult::OK;
  }
  consume(sc, 1);
  return ScanResult::OK;
}

ScanResult step_comment(DeclScanner *sc, int c) {
  if (take_line_end(sc, c)) {
    return ScanResult::OK;
  }
  if (c == '*' && peek(sc, 1) == '/') {
    consume(sc, 2);
    enter(sc, StartCondition::INITIAL);
    return ScanResult::OK;
  }
  if (c == '/' && peek(sc, 1) == '*') {
    return ScanResult::NESTED_COMMENT;
  }
  consume(sc, 1);
  return ScanResult::OK;
}

ScanResult step_export(DeclScanner *sc, int c) {
  if (c == '(') {
    consume(sc, 1);
    sc->nesting = 0;
    enter(sc, StartCondition::DO_ARGS);
    return append(sc, '(');
  }
  if (is_blank(c)) {
    skip_blanks(sc);
    return append(sc, ' ');
  }
  consume(sc, 1);
  if (c == '\n') {
    // Keeps the generated output's line count in step with the header's.
    std::fputc('\n', sc->out);
    return ScanResult::OK;
  }
  return append(sc, static_cast<char>(c));
}

ScanResult step_args(DeclScanner *sc, int c) {
  if (take_line_end(sc, c)) {
    return ScanResult::OK;
  }
  if (is_blank(c)) {
    skip_blanks(sc);
    return append(sc, ' ');
  }
  consume(sc, 1);
  if (c == '(') {
    ++sc->nesting;
    return append(sc, '(');
  }
  ScanResult r = append(sc, static_cast<char>(c));
  if (r != ScanResult::OK || c != ')') {
    return r;
  }
  if (sc->nesting > 0) {
    --sc->nesting;
    return ScanResult::OK;
  }
  if (sc->verbose) {
    declscan_note(sc, "buf: `%s'\n", sc->decl);
  }
  clear_decl(sc);
  enter(sc, StartCondition::INITIAL);
  return ScanResult::OK;
}

}  // namespace

ByteSource declscan_file_source(FILE *f) { return ByteSource{file_read, f}; }

void declscan_init(DeclScanner *sc, FILE *out, FILE *notes, bool verbose) {
  sc->file_name.store(nullptr, std::memory_order_relaxed);
  sc->line.store(0, std::memory_order_relaxed);
  enter(sc, StartCondition::INITIAL);
  sc->verbose = verbose;
  sc->out = out;
  sc->notes = notes;
  sc->nesting = 0;
  clear_decl(sc);
  sc->in = nullptr;
  sc->in_cap = sc->in_pos = sc->in_end = 0;
  sc->in_eof = false;
  sc->in_status = ScanResult::OK;
  sc->src = ByteSource{nullptr, nullptr};
  sc->in_first_cap = kInputBufferSize;
}

void declscan_cleanup(DeclScanner *sc) {
  std::free(sc->in);
  sc->in = nullptr;
  sc->in_cap = sc->in_pos = sc->in_end = 0;
}

ScanResult declscan_scan(DeclScanner *sc, const char *file_name, ByteSource src) {
  sc->file_name.store(file_name, std::memory_order_relaxed);
  sc->line.store(1, std::memory_order_relaxed);
  sc->src = src;
  sc->in_pos = sc->in_end = 0;  // nothing of the previous file carries over
  sc->in_eof = false;
  sc->in_status = ScanResult::OK;
  if (!sc->in) {
    size_t cap = sc->in_first_cap > 0 ? sc->in_first_cap : 1;
    sc->in = static_cast<unsigned char *>(std::malloc(cap));
    if (!sc->in) {
      return ScanResult::OUT_OF_MEMORY;
    }
    sc->in_cap = cap;
  }
  for (;;) {
    int c = peek(sc, 0);
    if (sc->in_status != ScanResult::OK) {
      return sc->in_status;
    }
    auto state = static_cast<StartCondition>(sc->state.load(std::memory_order_relaxed));
    if (c == kEnd) {
      return state == StartCondition::INITIAL ? ScanResult::OK : ScanResult::UNEXPECTED_EOF;
    }
    ScanResult r = ScanResult::OK;
    switch (state) {
      case StartCondition::INITIAL:
        r = step_initial(sc, c);
        break;
      case StartCondition::DO_COMMENT:
        r = step_comment(sc, c);
        break;
      case StartCondition::DO_EXPORT:
        r = step_export(sc, c);
        break;
      case StartCondition::DO_ARGS:
        r = step_args(sc, c);
        break;
    }
    // A failure in a rule's lookahead ends the scan as well.
    if (r == ScanResult::OK) {
      r = sc->in_status;
    }
    if (r != ScanResult::OK) {
      return r;
    }
  }
}

void declscan_note(const DeclScanner *sc, const char *format, ...) {
  const char *name = sc->file_name.load(std::memory_order_relaxed);
  std::fprintf(sc->notes, "%s (%ld): ", name ? name : "(null)",
               sc->line.load(std::memory_order_relaxed));
  va_list ap;
  va_start(ap, format);
  std::vfprintf(sc->notes, format, ap);
  va_end(ap);
}

size_t declscan_format_long(char *out, long value) {
  char digits[20];
  size_t n = 0;
  // Works on the negative side so the most negative value needs no special case.
  long v = value < 0 ? value : -value;
  do {
    digits[n++] = static_cast<char>('0' - v % 10);
    v /= 10;
  } while (v != 0);
  size_t len = 0;
  if (value < 0) {
    out[len++] = '-';
  }
  while (n > 0) {
    out[len++] = digits[--n];
  }
  out[len] = '\0';
  return len;
}

const char *declscan_state_name(int state, char (&spare)[16]) {
  switch (state) {
    case static_cast<int>(StartCondition::INITIAL):
      return "INITIAL";
    case static_cast<int>(StartCondition::DO_COMMENT):
      return "DO_COMMENT";
    case static_cast<int>(StartCondition::DO_EXPORT):
      return "DO_EXPORT";
    case static_cast<int>(StartCondition::DO_ARGS):
      return "DO_ARGS";
    default:
      break;
  }
  char number[21];
  size_t len = declscan_format_long(number, state);
  spare[0] = '?';
  spare[1] = '?';
  spare[2] = ' ';
  for (size_t i = 0; i <= len; ++i) {  // an int has at most 11 characters
    spare[3 + i] = number[i];
  }
  return spare;
}
