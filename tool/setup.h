// setup.h: the job set-up. Each call of transfer_job_create walks one section
// from where the previous call stopped, takes its next URL (and upload name),
// makes one TransferJob with a new transfer handle, prepares the job's
// outputs and upload, and turns the section's settings into library options
// on that handle.
#pragma once

#include "tool/jobs.h"
#include "tool/settings.h"
#include "vorn/vorn.h"

// VORNE_OK with *made true: a job was made, linked at the tail of the job
// list with its handle configured. VORNE_OK with *made false: the section has
// no URL left. Anything else is the failure's result, after its message; the
// section's job-making state is then released, and a job that was already
// linked stays in the list for the run to finish and free.
VornCode transfer_job_create(RunOptions *run, ShareHandle *share, SectionOptions *section,
                             bool *made);

// The error buffer that every job of a serial run shares.
char *serial_error_buffer();

// Frees the section's template handle (the copy its jobs start from), once
// the section makes no more jobs. Nothing when there is none.
void section_template_free(SectionOptions *section);

// The section's cookie files are read into the run's shared jar once,
// before its first transfer, by a handle of the section's own, whose
// clean-up writes the jar file. This closes that handle (saving the jar
// file, a failure warned about) once no job of the section is left that
// could still change the jar: when the section makes no more jobs, or
// whatever its state when `run_ends`. Nothing when the section has none.
void section_cookies_release(SectionOptions *section, bool run_ends);

// Sets the library options of one job from its section (the table of library
// options in the order the handle wants them). `scheme` is the URL's scheme
// (NULL when it could not be read), `kind` the job's request kind. VORNE_OK,
// or the result of the first option whose failure counts, after its message.
VornCode job_options_set(RunOptions *run, TransferJob *job, const char *scheme, int32_t kind);

// For tests: told about every library option the job set-up sets, with its
// value (numbers in `number`, pointers in `pointer`) and the library's
// answer. NULL stops the reports.
using SetupOptionObserver = void (*)(void *user, int option, long long number, const void *pointer,
                                     int result);
void setup_observer_set(SetupOptionObserver observer, void *user);
// For tests: forgets that "Got more output options than URLs" was printed.
void setup_reset_warnings();
