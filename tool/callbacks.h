// callbacks.h: the functions through which the library hands a job's data to
// the tool and takes upload data from it. Each takes the TransferJob as its
// user pointer. The write and header callbacks fail a transfer by answering a
// count other than the one offered (the library then ends it with
// VORNE_WRITE_ERROR); the read callback fails one with VORN_READ_ABORT.
//
// A job's body file is made as late as possible: on the first body byte, on
// the first header "--include" writes, when a Content-disposition header was
// handled, or after a transfer that succeeded without data. A transfer that
// fails before any data arrives leaves no empty file behind.
#pragma once

#include <cstddef>

#include "tool/jobs.h"
#include "tool/settings.h"
#include "vorn/vorn.h"

// The count a callback answers to fail the transfer.
inline constexpr size_t kCallbackFail = ~size_t{0};

// Makes the file of a target the first time it is needed. True on success:
// the target then holds the stream with regular_file and opened_here set and
// both sizes 0. On failure a warning or error was printed and nothing is open.
// Clobber rules (section->file_clobber_mode): 2 always truncates; 0 truncates
// a URL-derived name but never replaces an existing Content-disposition name;
// 1 ("--no-clobber") never replaces anything and tries "name.1" .. "name.99"
// instead, the target keeping the last name tried.
bool output_file_create(OutputTarget *target, SectionOptions *section);
// Gives a body file the tool opened, before anything is written to it, a
// stdio buffer of its own of `size` bytes: several pieces for a large body
// (with the default one of a few KiB every 16 KiB piece costs two writes),
// the default size for a small one (so that stdio does not look the file
// up for it). Without memory for it the stream keeps the default.
void output_stream_buffer(OutputTarget *target, size_t size);
// Closes the stream of a target the tool opened and frees its buffer;
// answers what fclose answered.
int output_stream_close(OutputTarget *target);

// The body write callback: refuses binary data bound for a terminal unless
// "--output -" was given (the job's own flags decide).
size_t body_write_callback(char *data, size_t size, size_t count, void *job);
// The header callback: once per header line, line end included. Header dump,
// etag save, the Content-disposition name, the write-out header count and
// "--include". The header dump and the etag file are flushed line by line; a
// write or flush of either that fails prints an error naming the file and
// fails the transfer (VORNE_WRITE_ERROR), as a failed body write does.
size_t header_callback(char *data, size_t size, size_t count, void *job);
// The upload read callback for a descriptor. A read error is reported as
// VORN_READ_ABORT, never as the end of the data; no data yet on a descriptor
// that would block pauses the transfer (VORN_READ_PAUSE).
size_t upload_read_callback(char *buffer, size_t size, size_t count, void *job);
// Repositions the upload descriptor: VORN_SEEK_OK, VORN_SEEK_FAIL or
// VORN_SEEK_CANTSEEK.
int upload_seek_callback(void *job, vorn_off_t offset, int origin);
// Progress callback for uploads from "." without a progress bar: unpauses a
// transfer the read callback paused.
int read_busy_callback(void *job, vorn_off_t dl_total, vorn_off_t dl_now, vorn_off_t ul_total,
                       vorn_off_t ul_now);

// Internal pieces, exposed for the tests.

// The name a "Content-disposition:" header line offers, or NULL: only the
// last path element of the "filename=" value, made safe as a single file
// name. The result is malloc'd.
char *content_disposition_file_name(const char *line, size_t len);
