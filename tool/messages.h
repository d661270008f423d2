// messages.h: every message of the tool goes through here. Each function adds
// its prefix, honours "--silent" and "--show-error", wraps long lines and
// writes to the one message stream (standard error unless "--stderr" moved
// it). Also the tool's small system helpers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct RunOptions;

// The message stream; standard error until message_stream_set moves it.
FILE *message_stream();
// Makes standard error the message stream (first thing at start). From then
// on the message stream is a layer over its target that notices a progress
// line left open (a meter's or the bar's, drawn after a carriage return).
void message_stream_init();
// "--stderr": "-" makes standard output the message stream; any other name is
// opened for writing and standard error is reopened onto it. When the file
// cannot be opened: the warning "Failed to open %s" and nothing changes.
void message_stream_set(RunOptions *run, const char *file_name);
// At the end of the run: when a "--stderr" file lost messages, the warning
// "Failed writing messages to %s" goes to standard error as the run found
// it. The exit status stays the transfers' own.
void message_stream_finish(RunOptions *run);
// When stream is the message stream and a progress line is open on it, ends
// that line, so that a message starts a line of its own; the progress
// output's next drawing then starts on a fresh line too. Every message
// printer calls it before it writes.
void message_line_end(FILE *stream);

// Formats the message and writes it in lines of at most 79 - strlen(prefix)
// characters after the prefix, cutting after the last blank that fits (or
// hard at the width when there is none). An empty message prints nothing.
void message_write_wrapped(RunOptions *run, const char *prefix, const char *format,
                           va_list args);
// "Note: ", shown only with a trace kind set and not silent.
void note_message(RunOptions *run, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// "Warning: ", unless silent.
void warning_message(RunOptions *run, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// "vorn: ", unless silent without "--show-error".
void error_message(RunOptions *run, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// With a format: "vorn: " and the text; then always the line suggesting
// "--help". Unwrapped, to the given stream, never silenced.
void help_hint_message(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Switches the stream to binary mode (no line-end translation; nothing to do
// on this platform, where text and binary streams are the same).
void set_binary_mode(FILE *stream);
// Named apart from the library's own helper, which links into the same program.
void tool_sleep_ms(int64_t ms);

struct ToolTime {
  int64_t seconds;
  int32_t microseconds;
};
ToolTime tool_clock_now();
// Milliseconds from older to newer, in 32 bits, without saturation.
int32_t tool_clock_diff_ms(ToolTime newer, ToolTime older);

// Caseless comparison: both NULL 0, only a NULL -1, only b NULL 1.
int string_compare_caseless(const char *a, const char *b);
// For qsort over an array of text pointers.
int string_sort_compare(const void *a, const void *b);
// The text begins with "pkcs11:" in any case.
bool is_pkcs11_uri(const char *text);
