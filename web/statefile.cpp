// statefile.cpp: expiry dates, loading and saving of the web-state files.
#include "web/statefile.h"

#include <cstring>
#include <ctime>

#include "engine/trace.h"
#include "util/clock.h"
#include "util/date.h"
#include "util/memory.h"
#include "util/syshelp.h"
#include "vorn/vorn.h"

namespace {
// 9999-12-31 23:59:59 UTC.
constexpr int64_t kLastWritable = 253402300799;
}  // namespace

int64_t statefile_now() { return time_now().seconds; }

// The test subtracts instead of adding, so the sum is never formed when it would overflow: with
// now at 1000, any seconds above INT64_MAX - 1000 give INT64_MAX.
int64_t statefile_expiry_after(int64_t seconds) {
  int64_t now = statefile_now();
  return seconds > INT64_MAX - now ? INT64_MAX : now + seconds;
}

bool statefile_read_date(const char *text, int64_t *out) {
  time_t t = 0;
  switch (date_parse_core(text, &t)) {
    case DATE_RESULT_OK:
      *out = t > 0 ? static_cast<int64_t>(t) : 0;
      return true;
    case DATE_RESULT_TOO_LATE:
      *out = INT64_MAX;
      return true;
    case DATE_RESULT_TOO_EARLY:
      *out = 0;
      return true;
    default:
      return false;
  }
}

void statefile_format_date(int64_t t, char out[kStateDateSize]) {
  // The clamp keeps the year at four digits, so the text is 8 + 1 + 8 = 17 characters and its NUL
  // fills kStateDateSize exactly; a five-digit year would not fit.
  time_t when = static_cast<time_t>(t < 0 ? 0 : t > kLastWritable ? kLastWritable : t);
  struct tm tm {};
  if (date_to_utc_fields(when, &tm) != VORNE_OK) {
    tm = {};  // cannot happen within the clamped range
    // tm_year counts from 1900 and tm_mday from 1, so this gives 19700101 00:00:00; a zeroed day
    // would print as 00.
    tm.tm_year = 70;
    tm.tm_mday = 1;
  }
  vorn_snprintf(out, kStateDateSize, "%d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool statefile_take_word(const char **pp, char *out, size_t max) {
  const char *p = *pp;
  while (char_is_space(*p)) {
    ++p;
  }
  size_t n = 0;
  while (p[n] && !char_is_space(p[n])) {
    // Reached only when a character beyond max is waiting: with max 3, "abc" passes and "abcd"
    // fails at the d. *pp has not moved then, and out is left without its NUL.
    if (n == max) {
      return false;
    }
    out[n] = p[n];
    ++n;
  }
  out[n] = '\0';
  *pp = p + n;
  return n > 0;
}

bool statefile_take_quoted(const char **pp, char *out, size_t max) {
  const char *p = *pp;
  if (*p != '"') {
    return false;
  }
  ++p;
  // Stops at the closing quote, a newline or the NUL; the check of p[n] below refuses the last
  // two. There are no escapes, so a backslash does not protect a quote.
  size_t n = std::strcspn(p, "\"\n");
  if (!n || n > max || p[n] != '"') {
    return false;
  }
  std::memcpy(out, p, n);
  out[n] = '\0';
  *pp = p + n + 1;
  return true;
}

void statefile_budget_report(TransferHandle *xfer, const char *what, const char *file,
                             const ReadBudget &budget) {
  if (budget.exceeded) {
    warning_report(xfer, "Stopped reading the %s file %s after %zu MiB", what, file,
                   kStateFileMax >> 20);
  }
}

VornCode statefile_load(TransferHandle *xfer, const char *what, char **remembered,
                        const char *file, size_t line_size, void *store,
                        StatefileLineReader add_line) {
  // Copied before the old name is freed, so a failure here leaves *remembered as it was.
  char *name = mem_strdup(file);
  if (!name) {
    return VORNE_OUT_OF_MEMORY;
  }
  mem_free(*remembered);
  *remembered = name;
  FILE *in = std::fopen(file, "r");
  if (!in) {
    // The new name stays remembered although nothing could be opened.
    return VORNE_OK;  // nothing kept yet
  }
  char *buf = static_cast<char *>(mem_malloc(line_size));
  if (!buf) {
    std::fclose(in);
    mem_free_clear(*remembered);
    return VORNE_OUT_OF_MEMORY;
  }
  VornCode rc = VORNE_OK;
  ReadBudget budget = statefile_budget();
  // One budget runs through all the lines, so the cap holds for the whole file. When add_line
  // fails, the lines added before it stay in the store.
  while (rc == VORNE_OK && file_read_line(buf, line_size, in, &budget)) {
    rc = add_line(store, buf);
  }
  mem_free(buf);
  std::fclose(in);
  // Only warns: a file cut off by the budget still returns the rc of its last line.
  statefile_budget_report(xfer, what, file, budget);
  return rc;
}

VornCode statefile_save(TransferHandle *xfer, const char *file, const void *store,
                        StatefileWriter write) {
  FILE *out = nullptr;
  char *tempname = nullptr;
  VornCode rc = file_open_for_save(xfer, file, &out, &tempname);
  if (rc != VORNE_OK) {
    return rc;
  }
  // write runs first, as an argument; its result goes to file_finish_save with the stream and both
  // names, and that answer is returned.
  return file_finish_save(out, tempname, file, write(store, out));
}
