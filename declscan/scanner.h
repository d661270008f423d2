// scanner.h: finds declarations whose return type follows a word ending in
// "_EXPORT" and collects each one up to the end of its parameter list.
//
// The scanner never exits or prints a fatal message itself: every failure is
// a ScanResult for the caller to report, so a test can drive it on a buffer
// inside its own process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>

// The start conditions. Values outside this list only show up in
// declscan_state_name's "?? %d" form.
enum class StartCondition : int { INITIAL = 0, DO_COMMENT = 1, DO_EXPORT = 2, DO_ARGS = 3 };

enum class ScanResult {
  OK,               // the input ended in INITIAL
  NESTED_COMMENT,   // "/*" inside a comment
  BUFFER_OVERFLOW,  // a declaration longer than the buffer holds
  UNEXPECTED_EOF,   // the input ended inside a comment or a declaration
  READ_ERROR,       // the byte source failed
  OUT_OF_MEMORY,    // no memory for the input buffer
};

// Holds at most kDeclBufferSize - 1 collected bytes and the terminating NUL.
constexpr size_t kDeclBufferSize = 500;
// Initial size of the input buffer; it only grows for a "//" line that has
// not reached its line end yet, since that may still have to be rescanned.
constexpr size_t kInputBufferSize = 16384;

// A source of input bytes.
struct ByteSource {
  // Reads up to `len` bytes into `buf` and returns the count, 0 at the end of
  // the input or -1 on a read error. Short counts are fine; a source that can
  // block should return what it has rather than wait for `len` bytes.
  long (*read)(void *ctx, unsigned char *buf, size_t len);
  void *ctx;  // passed to read unchanged
};

// The file source reads `f` line by line, so the scanner acts on every
// complete line of a pipe without waiting for a full buffer.
ByteSource declscan_file_source(FILE *f);

struct DeclScanner {
  // Where the scanner is. The Ctrl-C handler reads these, hence lock-free
  // atomics. file_name is NULL and line 0 before the first file.
  std::atomic<const char *> file_name{nullptr};
  std::atomic<long> line{0};
  std::atomic<int> state{static_cast<int>(StartCondition::INITIAL)};

  bool verbose = false;
  FILE *out = nullptr;    // receives the LFs met before a declaration's "("
  FILE *notes = nullptr;  // receives the verbose notes
  int nesting = 0;        // parenthesis depth inside a parameter list
  char decl[kDeclBufferSize] = {};
  size_t decl_len = 0;

  // Input buffer: bytes in_pos..in_end are read but not yet consumed.
  unsigned char *in = nullptr;
  size_t in_cap = 0;
  size_t in_pos = 0;
  size_t in_end = 0;
  bool in_eof = false;
  ScanResult in_status = ScanResult::OK;  // a read or memory failure, once seen
  size_t in_first_cap = kInputBufferSize;  // tests shrink it to reach the refill paths
  ByteSource src = {nullptr, nullptr};
};

static_assert(std::atomic<const char *>::is_always_lock_free);
static_assert(std::atomic<long>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Prepares `sc` for its first file. `out` and `notes` must stay open while
// the scanner runs; `notes` is only written to when `verbose` is set.
void declscan_init(DeclScanner *sc, FILE *out, FILE *notes, bool verbose);

// Frees the input buffer. Safe to call more than once.
void declscan_cleanup(DeclScanner *sc);

// Scans one file from `src`: sets the file name and line 1, then runs until
// the input ends or a failure. The start condition carries over from the
// previous file. On failure, sc->line is the line the failure was found on.
// `file_name` must outlive the scanner (notes and the Ctrl-C handler use it).
ScanResult declscan_scan(DeclScanner *sc, const char *file_name, ByteSource src);

// Writes "<file> (<line>): " and the formatted message to sc->notes.
void declscan_note(const DeclScanner *sc, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Returns the name of a start condition, or "?? <n>" formatted into `spare`
// for any other number. Async-signal-safe: it calls nothing but itself.
const char *declscan_state_name(int state, char (&spare)[16]);

// Writes the decimal form of `value` and a NUL into `out` (at least 21 bytes)
// and returns its length. Async-signal-safe.
size_t declscan_format_long(char *out, long value);
