// jobs.cpp: the job records and the tool's job list.
#include "tool/jobs.h"

#include <unistd.h>

#include <cstdlib>

#include "tool/setup.h"

JobList g_jobs = {};

TransferJob *transfer_job_new() {
  auto *job = static_cast<TransferJob *>(std::calloc(1, sizeof(TransferJob)));
  if (!job) {
    return nullptr;
  }
  // Without an upload file the read callback reads standard input: the
  // input of a TELNET session.
  job->upload_fd = STDIN_FILENO;
  job->upload_size = -1;
  job->previous = g_jobs.tail;
  if (g_jobs.tail) {
    g_jobs.tail->next = job;
  } else {
    g_jobs.head = job;
  }
  g_jobs.tail = job;
  ++g_jobs.live;
  ++g_jobs.total_made;
  return job;
}

TransferJob *transfer_job_free(TransferJob *job) {
  if (!job) {
    return nullptr;
  }
  TransferJob *next = job->next;
  if (job->previous) {
    job->previous->next = next;
  } else {
    g_jobs.head = next;
  }
  if (next) {
    next->previous = job->previous;
  } else {
    g_jobs.tail = job->previous;
  }
  --g_jobs.live;
  SectionOptions *section = job->section;
  std::free(job);
  if (section) {
    section_cookies_release(section, false);
  }
  return next;
}
