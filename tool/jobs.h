// jobs.h: one planned transfer (TransferJob) with the records it holds by
// value: the three output targets, the header callback's context and the
// progress bar's state; and the tool's job list.
//
// Everything here is allocated with the C library (the tool's memory is its
// own, not the transfer library's). A job is made zeroed by the job set-up,
// linked at the tail of the list, run by the serial or parallel run and
// finished by transfer_job_finish, then freed by transfer_job_free.
//
// Flags that describe one transfer live in the job, never in the RunOptions
// or the SectionOptions: whether its body goes to a terminal, whether its
// progress output is off, whether binary output to the terminal is allowed,
// whether the tool itself already reported its failure, and whether its
// upload source is waiting for data. One job's state thus never leaks into
// the next job of the same run or section.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tool/messages.h"
#include "tool/settings.h"
#include "vorn/vorn.h"

// One destination of a job: the body, the "--dump-header" output or the
// "--etag-save" output.
struct OutputTarget {
  char *name;                     // file name, or NULL (standard output)
  bool name_owned;                // the job frees `name` when it ends
  bool content_disposition_name;  // `name` came from a Content-disposition header
  bool regular_file;              // a file the tool creates or opens, not a standard stream
  bool opened_here;               // the tool opened `stream` and closes it
  FILE *stream;                   // NULL until the file exists
  char *stream_buffer;            // the stdio buffer output_stream_buffer gave `stream`, or NULL
  bool buffer_settled;            // the stream's buffer was chosen at its first body write
  bool direct;                    // a large body to a device or pipe: pieces go straight to the
                                  // descriptor, without a copy into the stdio buffer
  bool discard;                   // a large body to the null device: nothing to write at all
  int64_t bytes_written;          // body bytes written through the write callback
  int64_t start_size;             // file size when the job began writing; a retry cuts back to it
};

// What the header callback needs besides the job.
struct HeaderCallbackContext {
  RunOptions *run;
  SectionOptions *section;
  bool honour_content_disposition;  // "--remote-header-name" with "--remote-name"
};

// The '#' progress bar of one job; zeroed by progress_bar_init.
struct BarState {
  int calls;             // drawings so far
  int64_t last_point;    // amount done at the last drawing
  ToolTime last_time;    // time of the last drawing
  int width;             // line width in columns
  FILE *stream;          // the message stream at set-up time
  int64_t initial_size;  // bytes present before the transfer ("--continue-at")
  unsigned tick;         // animation phase, 0 to 199
  int mark_position;     // column of the moving mark
  int mark_direction;    // +1 or -1
};

// The size of every job's error text buffer.
inline constexpr size_t kJobErrorBufferSize = 256;

struct TransferJob {
  TransferJob *next;  // job list, in creation order
  TransferJob *previous;
  SectionOptions *section;        // the group the job was made from
  const void *certificate_chain;  // not owned; read by the write-out; NULL until then
  TransferHandle *handle;         // made by the job set-up; cleaned up by transfer_job_finish
  long retries_left;
  long retry_delay_default_ms;  // "--retry-delay" in ms, else 1000
  long retry_delay_ms;          // the wait before the next retry
  ToolTime start;               // set when the upload source is opened, before each attempt
  ToolTime retry_start;         // set when the job is made; "--retry-max-time" counts from here
  char *url;                    // owned; the URL after globbing
  unsigned url_number;          // running number of the UrlEntry it came from
  char *output_name;            // owned; after "#N" substitution, or NULL
  bool upload_open;             // the tool opened upload_fd and closes it
  int upload_fd;
  bool no_progress;  // progress output is off for this job
  BarState bar;
  OutputTarget body;
  OutputTarget header_dump;
  OutputTarget etag;
  HeaderCallbackContext header_context;
  long header_count;       // headers of the current block (write-out "num_headers")
  bool last_header_empty;  // the previous header line ended a block
  bool added;              // the handle is in the multi handle (parallel run)
  int64_t not_before;      // calendar second before which a retried job is not re-added; 0 at once
  bool aborted;            // another transfer's fatal error asked this one to stop
  int64_t download_total, download_now, upload_total, upload_now;  // for the parallel meter
  int64_t upload_size;  // size of the upload file, -1 when unknown
  bool download_total_counted, upload_total_counted;
  char *upload_name;   // owned; "-T" name or NULL
  char *error_buffer;  // kJobErrorBufferSize bytes; the job's own in a parallel run,
                       // the run's shared one in a serial run
  // Per-transfer flags (see the top of this file).
  bool is_tty;              // the body goes to a terminal
  bool terminal_binary_ok;  // "--output -" was given: binary output to a terminal is fine
  bool synthetic_error;     // the tool already printed this failure's message
  bool read_busy;           // the upload read found no data yet and paused the transfer
  bool parallel;            // the job runs in a parallel run (owns its error buffer)
  bool set_up;              // the job set-up completed; the job can run
  bool attempted;           // a transfer of this job was started
  // What the job set-up made for this job alone.
  int64_t resume_from;  // the job's resume offset (-1: ask the server)
  StringList *headers;  // the section's headers plus this job's own, or NULL (use the
                        // section's); freed with vorn_strlist_free_all after the handle
  Mime *mime;           // the job's form tree for "--form", or NULL
};

// The tool's job list: one for the whole program.
struct JobList {
  TransferJob *head;
  TransferJob *tail;
  int64_t live;        // jobs made and not yet freed
  int64_t added;       // jobs whose handle is in the multi handle
  int64_t total_made;  // every job ever made (the meter's "Xfers" column)
};
extern JobList g_jobs;

// A zeroed job linked at the tail of the list and counted, with its upload
// descriptor -1 and its upload size -1; NULL when out of memory.
TransferJob *transfer_job_new();
// Unlinks the job, frees the record (not what it points to) and lowers the
// live count. Returns the job that followed it.
TransferJob *transfer_job_free(TransferJob *job);
