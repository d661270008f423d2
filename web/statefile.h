// statefile.h: what the cookie, HSTS and alt-svc stores share: the clock,
// the expiry dates of their files (blanks in their texts are skipped with
// util/charclass.h), the cap on reading them and their loading and saving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/charclass.h"
#include "util/syshelp.h"
#include "vorn/vorn.h"

// Seconds since the epoch, from the library's clock.
int64_t statefile_now();
// now + seconds, the latest time when that would not fit.
int64_t statefile_expiry_after(int64_t seconds);

// Room for "YYYYMMDD HH:MM:SS" and its NUL.
inline constexpr size_t kStateDateSize = 18;

// Reads a date text as an expiry. True for a date: *out is its time, the
// latest time (INT64_MAX) for a date past the parser's range, 0 for one
// before 1970. False for a text that is not a date (*out untouched).
bool statefile_read_date(const char *text, int64_t *out);

// Writes t as "YYYYMMDD HH:MM:SS" (UTC). Times past the end of year 9999,
// which the parser reads back as the latest time anyway, are written as its
// last second, so that every expiry can be saved.
void statefile_format_date(int64_t t, char out[kStateDateSize]);

// Cache-file fields. A word: after any white space, a run of at most max
// characters without white space, into out (max + 1 bytes); false for an
// empty or longer one. A quoted text: at *pp, '"', 1 to max characters on
// the line, '"'; out as for a word. Both leave *pp after what they read.
bool statefile_take_word(const char **pp, char *out, size_t max);
bool statefile_take_quoted(const char **pp, char *out, size_t max);

// The most of a cookie, HSTS or alt-svc file that is read: far beyond any
// real one, and the end of a device, a FIFO or a runaway file that never
// ends.
inline constexpr size_t kStateFileMax = 64 * 1024 * 1024;

// A budget of kStateFileMax bytes for reading one state file.
inline ReadBudget statefile_budget() { return ReadBudget{kStateFileMax, false}; }
// After a state file was read: when the budget ran out, the warning
// "Stopped reading the WHAT file FILE after 64 MiB" (warning_report).
void statefile_budget_report(TransferHandle *xfer, const char *what, const char *file,
                             const ReadBudget &budget);

// Loads a store's file: *remembered becomes a copy of the name, then every
// line (read into a buffer of line_size bytes; longer lines are skipped) goes
// to add_line, which may end the reading with a failure it returns. At most
// kStateFileMax bytes are read, with the warning above for `what` ("HSTS").
// A file that cannot be opened is no error. VORNE_OUT_OF_MEMORY for the copy
// or the buffer (the remembered name is dropped then).
using StatefileLineReader = VornCode (*)(void *store, const char *line);
VornCode statefile_load(TransferHandle *xfer, const char *what, char **remembered,
                        const char *file, size_t line_size, void *store,
                        StatefileLineReader add_line);

// Saves a store's file through a temporary file beside it that replaces it
// only once `write` succeeded and everything reached the disk: on any
// failure (returned) the old file stays whole.
using StatefileWriter = VornCode (*)(const void *store, FILE *out);
VornCode statefile_save(TransferHandle *xfer, const char *file, const void *store,
                        StatefileWriter write);
