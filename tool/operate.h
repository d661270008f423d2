// operate.h: carrying out the planned transfers, one after another (serial
// run) or many at once through a multi handle (parallel run, "--parallel").
// Jobs are made lazily from the sections by the job set-up and finished by
// transfer_job_finish, which also decides about retries.
#pragma once

#include "tool/jobs.h"
#include "tool/settings.h"
#include "vorn/vorn.h"

// Results that end a run at once (serial) or wind it down (parallel): failed
// initialisation, out of memory, 41, a bad function argument and an unknown
// option.
bool result_is_fatal(int result);

// Makes the next job from the current section, moving on to the next
// section while one yields none. 0 with *added true when a job was made;
// 0 with *added false when every section is used up; else the failure.
int transfer_job_next(RunOptions *run, ShareHandle *share, bool *added);

// Opens the job's upload file (not standard input) and gives the library its
// size when it is a regular file; takes the job's start time last. 26 after
// "Can't open '%s'" when the file cannot be opened or read.
int transfer_job_open_upload(RunOptions *run, TransferJob *job);

// The two drivers; each returns the run's result.
int serial_run(RunOptions *run, ShareHandle *share);
int parallel_run(RunOptions *run, ShareHandle *share);

// Frees the section's job-making state (globs, the output-name and upload
// name copies, the "--get" query), leaving each NULL.
void section_glob_cleanup(SectionOptions *section);
// Frees every URL entry of the section, then its job-making state.
void section_url_list_free(SectionOptions *section);
