// declscan_scan.cpp: runs the declaration scanner over two in-memory files and
// compares everything it does with a plain rule-table model that sees each
// whole file at once. The input's first byte sets the read size (so matches
// straddle refills), the second the input buffer's first size (so compaction
// and growth run), the third where the first file ends.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <iterator>

#include "scanner.h"

namespace {

// ---- The model: longest match over the whole file, first rule on a tie. ----

enum Action {
  kIgnore, kLine, kEnterComment, kEnterExport, kLeaveComment, kNested,
  kOpenArgs, kSpace, kOutputLf, kAppend, kNestIn, kCloseParen,
};

// state indexes kRuleSets: 0 plain text, 1 inside a comment, 2 after the marker, 3 inside the
// parentheses. Everything but line carries over from one file to the next.
struct Model {
  int state = 0;
  int nesting = 0;
  std::string decl;
  long line = 0;
  std::string out;
  std::string notes;
};

using Matcher = size_t (*)(std::string_view at);

// Closes each rule set, so some rule matches at least one byte and the loop in model_scan moves
// forward.
size_t m_any(std::string_view) { return 1; }
// A lone carriage return gives 0 and falls through to m_any as an ordinary byte.
size_t m_line_end(std::string_view at) {
  if (at.starts_with("\n")) {
    return 1;
  }
  return at.starts_with("\r\n") ? 2 : 0;
}
size_t m_lf(std::string_view at) { return at.starts_with("\n") ? 1 : 0; }
size_t m_blanks(std::string_view at) {
  size_t n = 0;
  while (n < at.size() && (at[n] == ' ' || at[n] == '\t')) {
    ++n;
  }
  return n;
}
size_t m_open_comment(std::string_view at) { return at.starts_with("/*") ? 2 : 0; }
size_t m_close_comment(std::string_view at) { return at.starts_with("*/") ? 2 : 0; }
size_t m_line_comment(std::string_view at) {
  if (!at.starts_with("//")) {
    return 0;
  }
  size_t lf = at.find('\n', 2);
  return lf == std::string_view::npos ? 0 : lf + 1;
}
// At least one blank must follow: "_EXPORT  int" gives 9, "_EXPORT" before a line feed gives 0.
// What stands before the marker is not checked, so "MY_EXPORT " matches from its underscore.
size_t m_marker(std::string_view at) {
  if (!at.starts_with("_EXPORT")) {
    return 0;
  }
  size_t b = m_blanks(at.substr(7));
  return b ? 7 + b : 0;
}
size_t m_lparen(std::string_view at) { return at.starts_with("(") ? 1 : 0; }
size_t m_rparen(std::string_view at) { return at.starts_with(")") ? 1 : 0; }
size_t m_comma(std::string_view at) { return at.starts_with(",") ? 1 : 0; }

struct Rule {
  Matcher match;
  Action action;
};
struct RuleSet {
  const Rule *rules;
  size_t num_rules;
};

const Rule kInitial[] = {{m_open_comment, kEnterComment}, {m_line_comment, kLine},
                         {m_line_end, kLine}, {m_marker, kEnterExport}, {m_any, kIgnore}};
const Rule kComment[] = {{m_line_end, kLine}, {m_close_comment, kLeaveComment},
                         {m_open_comment, kNested}, {m_any, kIgnore}};
// Only here does a line feed go to the output without raising the line count. A carriage return
// before it is appended to the declaration.
const Rule kExport[] = {{m_lparen, kOpenArgs}, {m_blanks, kSpace}, {m_lf, kOutputLf},
                        {m_any, kAppend}};
const Rule kArgs[] = {{m_comma, kAppend}, {m_lparen, kNestIn}, {m_rparen, kCloseParen},
                      {m_line_end, kLine}, {m_blanks, kSpace}, {m_any, kAppend}};
// The order must follow the state numbers that model_scan sets.
const RuleSet kRuleSets[] = {{kInitial, std::size(kInitial)}, {kComment, std::size(kComment)},
                             {kExport, std::size(kExport)}, {kArgs, std::size(kArgs)}};

// Keeps one byte free for the scanner's closing NUL, so the text holds at most kDeclBufferSize - 1
// characters. On overflow it stays as it was.
ScanResult model_append(Model *m, char c) {
  if (m->decl.size() >= kDeclBufferSize - 1) {
    return ScanResult::BUFFER_OVERFLOW;
  }
  m->decl.push_back(c);
  return ScanResult::OK;
}

ScanResult model_scan(Model *m, const char *name, std::string_view file) {
  m->line = 1;
  size_t p = 0;
  while (p < file.size()) {
    std::string_view at = file.substr(p);
    const RuleSet &set = kRuleSets[m->state];
    size_t best = 0;
    Action action = kIgnore;
    for (size_t i = 0; i < set.num_rules; ++i) {
      size_t len = set.rules[i].match(at);
      // Strictly greater, so a line feed in state 0, where m_line_end and m_any both give 1, stays
      // with the earlier m_line_end.
      if (len > best) {
        best = len;
        action = set.rules[i].action;
      }
    }
    p += best;
    ScanResult r = ScanResult::OK;
    switch (action) {
      case kIgnore:
        break;
      case kLine:
        ++m->line;
        break;
      case kEnterComment:
        m->state = 1;
        break;
      case kLeaveComment:
        m->state = 0;
        break;
      case kEnterExport:
        m->decl.clear();
        m->state = 2;
        break;
      case kNested:
        return ScanResult::NESTED_COMMENT;
      case kOpenArgs:
        // The outer parenthesis is not counted. In "(a(b))" the inner one raises nesting to 1, the
        // first close lowers it to 0, and the second finds 0 and ends the declaration.
        m->nesting = 0;
        m->state = 3;
        r = model_append(m, '(');
        break;
      case kSpace:
        r = model_append(m, ' ');
        break;
      case kOutputLf:
        m->out.push_back('\n');
        break;
      case kAppend:
        r = model_append(m, at[0]);
        break;
      case kNestIn:
        ++m->nesting;
        r = model_append(m, '(');
        break;
      case kCloseParen:
        r = model_append(m, ')');
        // Overflow on the closing parenthesis leaves before the note is written.
        if (r != ScanResult::OK) {
          break;
        }
        if (m->nesting > 0) {
          --m->nesting;
          break;
        }
        // The note prints the buffer as a C string: it ends at a NUL byte.
        m->notes += std::string(name) + " (" + std::to_string(m->line) + "): buf: `" +
                    std::string(m->decl.c_str()) + "'\n";
        m->decl.clear();
        m->state = 0;
        break;
    }
    if (r != ScanResult::OK) {
      return r;
    }
  }
  // A file that ends inside a comment or a declaration is an error.
  return m->state == 0 ? ScanResult::OK : ScanResult::UNEXPECTED_EOF;
}

// ---- The scanner under test, fed in pieces. ----

struct Chunks {
  std::string_view rest;
  size_t piece;
};

// Gives 0 once rest is empty; piece itself is never 0.
long chunk_read(void *ctx, unsigned char *buf, size_t len) {
  auto *c = static_cast<Chunks *>(ctx);
  size_t n = std::min({len, c->piece, c->rest.size()});
  std::memcpy(buf, c->rest.data(), n);
  c->rest.remove_prefix(n);
  return static_cast<long>(n);
}

void check_formatters(const uint8_t *data, size_t size) {
  uint64_t bits = 0;
  std::memcpy(&bits, data, std::min(size, sizeof bits));
  long value = static_cast<long>(bits);
  // Room for the 20 characters of the lowest 64-bit value and its NUL.
  char got[21];
  char want[32];
  std::snprintf(want, sizeof want, "%ld", value);
  if (declscan_format_long(got, value) != std::strlen(want) || std::strcmp(got, want) != 0) {
    __builtin_trap();
  }
  // The top five bits choose a shift of 0 to 31, which makes the four valid states easy to reach:
  // 0x60000000 shifted by 29 gives 3. Negative values keep their sign.
  int state = static_cast<int>(static_cast<uint32_t>(bits)) >> (bits >> 59);
  char spare[16];
  const char *name = declscan_state_name(state, spare);
  static const char *const kNames[] = {"INITIAL", "DO_COMMENT", "DO_EXPORT", "DO_ARGS"};
  if (state >= 0 && state < 4) {
    std::snprintf(want, sizeof want, "%s", kNames[state]);
  } else {
    std::snprintf(want, sizeof want, "?? %d", state);
  }
  if (std::strcmp(name, want) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_formatters(data, size);
  if (size < 3) {
    return 0;
  }
  // A zero byte means no limit on a read here, and the default buffer size below.
  size_t piece = data[0] ? data[0] : SIZE_MAX;
  size_t first_cap = data[1] ? data[1] : kInputBufferSize;
  std::string_view input(reinterpret_cast<const char *>(data + 3),
                         std::min(size - 3, size_t{4096}));
  // 0 leaves the first file empty and 255 leaves the second empty; 128 cuts 100 bytes at 50.
  size_t split = input.size() * data[2] / 255;
  std::string_view files[2] = {input.substr(0, split), input.substr(split)};
  const char *names[2] = {"a.c", "b.c"};

  char *out_text = nullptr;
  size_t out_len = 0;
  char *notes_text = nullptr;
  size_t notes_len = 0;
  FILE *out = open_memstream(&out_text, &out_len);
  FILE *notes = open_memstream(&notes_text, &notes_len);
  if (!out || !notes) {
    std::abort();
  }
  DeclScanner sc;
  declscan_init(&sc, out, notes, true);
  sc.in_first_cap = first_cap;
  Model m;
  ScanResult got = ScanResult::OK;
  ScanResult want = ScanResult::OK;
  // One scanner and one model serve both files, so state left by the first shows up in the second.
  // An error ends the run.
  for (int i = 0; i < 2 && got == ScanResult::OK && want == ScanResult::OK; ++i) {
    Chunks chunks{files[i], piece};
    got = declscan_scan(&sc, names[i], ByteSource{chunk_read, &chunks});
    want = model_scan(&m, names[i], files[i]);
    if (got != want || sc.line.load() != m.line) {
      __builtin_trap();
    }
    // Holds after a failed scan too. The length is tested first because it indexes the buffer.
    if (sc.decl_len >= kDeclBufferSize || sc.decl[sc.decl_len] != '\0') {
      __builtin_trap();
    }
    // A scan that succeeds ends in INITIAL, having read the whole file.
    if (got == ScanResult::OK &&
        (sc.state.load() != 0 || m.state != 0 || !chunks.rest.empty())) {
      __builtin_trap();
    }
  }
  declscan_cleanup(&sc);
  // Closing flushes the memory streams and settles their text and length, so it must come before
  // the comparison. The buffers then belong to the caller, who frees them.
  std::fclose(out);
  std::fclose(notes);
  // Compared after errors as well: whatever was written before the failure must match.
  if (std::string_view(out_text, out_len) != m.out ||
      std::string_view(notes_text, notes_len) != m.notes) {
    __builtin_trap();
  }
  std::free(out_text);
  std::free(notes_text);
  return 0;
}
