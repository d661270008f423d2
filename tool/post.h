// post.h: what happens after every attempt of a job: the failure message,
// "--fail-with-body", the empty output file of a transfer without data,
// flushing and closing the outputs, the retry decision and its delay, the
// file time, the write-out, and releasing the job's handle and texts.
#pragma once

#include "tool/jobs.h"
#include "tool/settings.h"

// Finishes one attempt of the job with the transfer's result and returns
// the job's final code.
// - With *retry true (only when may_retry) the result is 0, the job keeps its
//   handle and its outputs, and the caller runs it again after *delay_ms.
// - Otherwise the handle is cleaned up and the job's texts freed; the caller
//   frees the record.
// A job without handle or section is left alone and the result returned.
int transfer_job_finish(RunOptions *run, TransferJob *job, int result, bool may_retry, bool *retry,
                        long *delay_ms);

// The reason text for "Problem %s. Will retry ..." when the result is worth
// a retry, or NULL. `scheme` and
// `response_code` come from the transfer; `os_errno` is its system error.
// Exposed for the tests.
const char *retry_reason(const SectionOptions *section, int result, const char *scheme,
                         long response_code, long os_errno);
// The wait a Retry-After value of `seconds` asks for, in milliseconds: a
// value in the past means at once, a huge one is capped.
long retry_after_delay_ms(long long seconds);
