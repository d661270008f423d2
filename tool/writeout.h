// writeout.h: "--write-out", the text printed after each finished transfer.
// The format mixes plain text, the escapes \n, \r and \t, and references:
// %{name} (facts about the transfer, %{json} for all of them as one JSON
// object, %{header_json} for the response headers), %header{Name} (one
// response header), %output{file} and %output{>>file} (later output to a
// file), %{stderr} and %{stdout} (later output to the message stream or
// standard output) and %{onerror} (the rest only for a failed transfer).
#pragma once

#include <cstddef>
#include <cstdio>

#include "tool/jobs.h"
#include "tool/settings.h"
#include "tool/toolbuf.h"

// Prints the section's write-out text for a finished job with the
// transfer's result. Output starts on standard output. Standard output and
// every "%output{...}" file this write-out went to are flushed at once;
// false (after an error naming the file) when any of them could not take it.
bool writeout_print(SectionOptions *section, TransferJob *job, int result);
// Closes the files "%output{...}" opened. Such a file is opened once per
// run, at the first write-out that names it, and every later write-out to
// the same name goes on in it; the run closes them at its end. False (after
// an error naming the file) when a close failed.
bool writeout_files_close(RunOptions *run);

// The interpreter itself, with the streams that standard output and the
// message stream stand for; without files_allowed "%output{...}" never
// opens a file and the output stays where it is. For tests and fuzzing.
struct WriteOutStreams {
  FILE *standard_out;
  FILE *messages;
  bool files_allowed;
};
void writeout_run(const char *format, RunOptions *run, TransferJob *job, int result,
                  const WriteOutStreams &streams);

// Appends text as the inside of a JSON string: backslash and '"' escaped,
// control bytes as \b, \f, \n, \r, \t or \u00XX, every other byte as it is;
// with `lowercase` ASCII capitals are lowered. False when the buffer's cap
// or memory ran out (the buffer is then empty).
bool json_quote_append(ToolBuffer *out, const char *text, size_t len, bool lowercase);
