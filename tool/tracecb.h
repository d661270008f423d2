// tracecb.h: the tool's debug callback. It renders the library's trace calls
// as plain verbose lines ("--verbose"), a hex dump ("--trace") or a text dump
// ("--trace-ascii"), each optionally prefixed by the local time
// ("--trace-time") and the transfer and connection ids ("--trace-ids"), on
// the trace stream that RunOptions.trace_file names.
#pragma once

#include <cstddef>
#include <cstdio>

#include "tool/settings.h"
#include "vorn/vorn.h"

struct TransferJob;

// VORNOPT_DEBUGFUNCTION; the user pointer (VORNOPT_DEBUGDATA) is the job.
// Always answers 0.
int trace_callback(TransferHandle *handle, VornInfoType kind, char *data, size_t size,
                   void *job);

// Writes the time and ids texts (either may be empty) and the kind's marker
// ("* ", "< ", "> ", "{ ", "} ").
void trace_prefix_write(FILE *stream, const char *time_text, const char *ids_text, int kind);

// Flushes the trace stream and closes it when the tool opened it. A trace
// file or standard output that lost any of the trace, during the run or
// now, gets the warning "Failed writing the trace to %s: %s" (once); the
// exit status stays the transfers' own.
void trace_stream_close(RunOptions *run);

// Resets the state kept across calls (the open line, the data summary, the
// time text); for tests.
void trace_state_reset();
