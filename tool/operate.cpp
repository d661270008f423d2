// operate.cpp: the serial and the parallel run.
#include "tool/operate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tool/filenames.h"
#include "tool/glob.h"
#include "tool/messages.h"
#include "tool/post.h"
#include "tool/progressbar.h"
#include "tool/setup.h"

namespace {

// Upper limit of one poll in milliseconds. The parallel loop therefore comes round about once a
// second even with no traffic, which redraws the meter and lets a retried job's waiting time be
// noticed.
constexpr int kParallelWaitMs = 1000;

int64_t calendar_now() { return static_cast<int64_t>(std::time(nullptr)); }

// The fatal results stop a run whatever the options say; any other failure does so only with
// fail_early set.
bool stops_run(const RunOptions *run, int result) {
  return result_is_fatal(result) || (result != 0 && run->fail_early);
}

// Adds waiting jobs to the multi handle up to the parallel maximum, making
// new jobs ahead of need. *more is set when jobs are left waiting (the
// maximum was reached, or a retried job waits for its time); *added when a
// job was added or made.
int parallel_add_jobs(RunOptions *run, MultiHandle *multi, ShareHandle *share, bool *more,
                      bool *added) {
  *more = false;
  *added = false;
  // Keeps a stock of up to twice the parallel maximum: with a maximum of 50, one job is made here
  // while fewer than 100 are live. The loop below makes one more for each job it starts.
  if (g_jobs.live < 2 * static_cast<int64_t>(run->parallel_max)) {
    if (int r = transfer_job_next(run, share, added); r != 0) {
      return r;
    }
  }
  bool waiting = false;
  bool full = false;
  int64_t now = calendar_now();
  for (TransferJob *job = g_jobs.head; job; job = job->next) {
    // Tested before looking at the job itself, so *more can be set when the rest of the list is
    // already running. That only keeps the driver looping until a completion brings it back here.
    if (g_jobs.added >= run->parallel_max) {
      full = true;
      break;
    }
    if (job->added) {
      continue;
    }
    if (job->not_before > now) {
      waiting = true;
      continue;
    }
    if (int r = transfer_job_open_upload(run, job); r != 0) {
      return r;
    }
    // A retried job keeps the buffer it had.
    if (!job->error_buffer) {
      job->error_buffer = static_cast<char *>(std::malloc(kJobErrorBufferSize));
      if (!job->error_buffer) {
        return VORNE_OUT_OF_MEMORY;
      }
    }
    TransferHandle *h = job->handle;
    vorn_easy_setopt(h, VORNOPT_PIPEWAIT, run->parallel_immediate ? 0L : 1L);
    // The way back from a handle to its job: parallel_run reads this pointer when the transfer's
    // message arrives.
    vorn_easy_setopt(h, VORNOPT_PRIVATE, static_cast<void *>(job));
    vorn_easy_setopt(h, VORNOPT_PROGRESSDATA, static_cast<void *>(job));
    vorn_easy_setopt(h, VORNOPT_PROGRESSFUNCTION,
                     reinterpret_cast<void (*)(void)>(parallel_progress_callback));
    vorn_easy_setopt(h, VORNOPT_NOPROGRESSMETER, 0L);
    // Emptied on every start, so a retry doesn't show the text of the attempt before it.
    job->error_buffer[0] = '\0';
    vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, job->error_buffer);
    if (vorn_multi_add_handle(multi, h) != VORNM_OK) {
      return VORNE_OUT_OF_MEMORY;
    }
    // The flag and g_jobs.added change together, here and in parallel_run; the limit test above
    // depends on the count matching the flags.
    job->added = true;
    job->attempted = true;
    ++g_jobs.added;
    *added = true;
    bool made = false;
    if (int r = transfer_job_next(run, share, &made); r != 0) {
      return r;
    }
  }
  *more = full || waiting;
  return 0;
}

}  // namespace

bool result_is_fatal(int result) {
  switch (result) {
    case VORNE_FAILED_INIT:
    case VORNE_OUT_OF_MEMORY:
    case 41:
    case VORNE_BAD_FUNCTION_ARGUMENT:
    case VORNE_UNKNOWN_OPTION:
      return true;
    default:
      return false;
  }
}

// run->current stays on the section that yielded a job, so the next call asks that section again.
// It also stays there on failure, which lets serial_run free that section's state.
int transfer_job_next(RunOptions *run, ShareHandle *share, bool *added) {
  *added = false;
  while (run->current) {
    int r = transfer_job_create(run, share, run->current, added);
    if (r != 0 || *added) {
      return r;
    }
    run->current = run->current->next;
  }
  return 0;
}

int transfer_job_open_upload(RunOptions *, TransferJob *job) {
  // Stands for an unknown size and stays so for standard input and for anything but a regular
  // file. It is set anew because a retry comes through here again.
  job->upload_size = -1;
  const char *name = job->upload_name;
  if (name && !is_stdin_name(name)) {
    int fd = open(name, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      // The job doesn't hold the descriptor yet, so it has to be closed here when only fstat
      // failed.
      if (fd >= 0) {
        close(fd);
      }
      help_hint_message(message_stream(), "Can't open '%s'", name);
      job->synthetic_error = true;  // the message is out; finishing adds none
      return VORNE_READ_ERROR;
    }
    job->upload_fd = fd;
    job->upload_open = true;
    // Only a regular file's st_size tells how much will be read; a pipe's does not.
    if (S_ISREG(st.st_mode)) {
      job->upload_size = st.st_size;
      VornCode r =
          vorn_easy_setopt(job->handle, VORNOPT_INFILESIZE, static_cast<vorn_off_t>(st.st_size));
      if (r != VORNE_OK) {
        job->start = tool_clock_now();
        return r;
      }
    }
  }
  job->start = tool_clock_now();
  return 0;
}

int serial_run(RunOptions *run, ShareHandle *share) {
  bool added = false;
  if (int r = transfer_job_next(run, share, &added); r != 0) {
    return r;
  }
  if (!added) {
    error_message(run, "no transfer performed");
    return VORNE_READ_ERROR;
  }
  int final_code = 0;
  int other = 0;
  TransferJob *job = g_jobs.head;
  // A retry goes back to the top with the same job, so its upload file is opened again and read
  // from the start.
  for (;;) {
    other = transfer_job_open_upload(run, job);
    if (other != 0) {
      break;
    }
    ToolTime started = tool_clock_now();
    job->attempted = true;
    VornCode code = vorn_easy_perform(job->handle);
    bool retry = false;
    long delay = 0;
    // Overwritten by every job, so the run's result is the last job's: 22 followed by 0 gives 0.
    // parallel_run keeps the latest failure instead.
    final_code = transfer_job_finish(run, job, code, true, &retry, &delay);
    if (retry) {
      tool_sleep_ms(delay);
      continue;
    }
    bool stop = stops_run(run, final_code);
    if (!stop) {
      // The next job is made while this one still exists, so that a header
      // dump shared by the section is appended to, not started afresh.
      bool made = false;
      if (int r = transfer_job_next(run, share, &made); r != 0) {
        final_code = r;
        stop = true;
      }
    }
    job = transfer_job_free(job);
    if (stop || !job) {
      break;
    }
    if (run->ms_per_transfer) {
      int32_t took = tool_clock_diff_ms(tool_clock_now(), started);
      // With 500 ms per transfer, one that took 120 ms is followed by a wait of 380 ms. The time
      // runs from the last attempt's start and includes making the next job.
      if (took < run->ms_per_transfer) {
        long wait = run->ms_per_transfer - took;
        note_message(run, "Transfer took %ld ms, waits %ldms as set by --rate",
                     static_cast<long>(took), wait);
        tool_sleep_ms(wait);
      }
    }
  }
  // An upload file that could not be opened counts only when the job before it left no failure of
  // its own.
  int result = final_code ? final_code : other;
  if (result != 0 && run->current) {
    section_glob_cleanup(run->current);
  }
  return result;
}

// Fills the multi handle, then loops: wait, move data, collect finished jobs, refill. A stopping
// result switches to winding down, where nothing new starts and the loop runs until no transfer is
// left.
int parallel_run(RunOptions *run, ShareHandle *share) {
  ToolTime start = tool_clock_now();
  int64_t last_second = calendar_now();
  MultiHandle *multi = vorn_multi_init();
  if (!multi) {
    return VORNE_OUT_OF_MEMORY;
  }
  bool more = false;
  bool added = false;
  int result = parallel_add_jobs(run, multi, share, &more, &added);
  VornMCode mcode = VORNM_OK;
  if (result == 0) {
    // No perform call has counted the transfers yet; starting at 1 gets the loop into its first
    // pass.
    int running = 1;
    bool winding_down = false;
    bool aborts_marked = false;
    while (running || more) {
      if (winding_down) {
        if (!running) {
          break;
        }
        // Running jobs are marked, not removed, so that each still ends through a message and
        // transfer_job_finish. Once is enough, as no job is added after this.
        if (!aborts_marked) {
          aborts_marked = true;
          for (TransferJob *j = g_jobs.head; j; j = j->next) {
            if (j->added) {
              j->aborted = true;
            }
          }
        }
      }
      mcode = vorn_multi_poll(multi, nullptr, 0, kParallelWaitMs, nullptr);
      if (mcode == VORNM_OK) {
        mcode = vorn_multi_perform(multi, &running);
      }
      meter_draw(run, start, false);
      if (mcode != VORNM_OK) {
        break;
      }
      bool completed = false;
      int remaining = 0;
      while (VornMsg *msg = vorn_multi_info_read(multi, &remaining)) {
        if (msg->kind != VORNMSG_DONE) {
          continue;
        }
        // The message lives in the handle: take what it says before the
        // handle leaves the multi handle.
        TransferHandle *h = msg->handle;
        int code = msg->result;
        char *priv = nullptr;
        vorn_easy_getinfo(h, VORNINFO_PRIVATE, &priv);
        auto *job = reinterpret_cast<TransferJob *>(priv);
        vorn_multi_remove_handle(multi, h);
        if (!job) {
          continue;
        }
        if (job->aborted && code == VORNE_ABORTED_BY_CALLBACK && job->error_buffer) {
          std::snprintf(job->error_buffer, kJobErrorBufferSize, "%s",
                        "Transfer aborted due to critical error in another transfer");
        }
        bool retry = false;
        long delay = 0;
        int final_code = transfer_job_finish(run, job, code, !winding_down, &retry, &delay);
        meter_job_done(job);
        // The place is given back before the retry is looked at, so a retried job counts as
        // waiting and parallel_add_jobs can start it again.
        job->added = false;
        --g_jobs.added;
        completed = true;
        if (retry) {
          // Milliseconds become whole seconds, rounded down: 2500 waits until now + 2. Zero means
          // the job may start at the next refill.
          job->not_before = delay ? calendar_now() + delay / 1000 : 0;
          continue;
        }
        // A job aborted because of another's failure must not replace the result that caused the
        // winding down.
        if (final_code != 0 && !(job->aborted && result != 0)) {
          result = final_code;
        }
        if (stops_run(run, result)) {
          winding_down = true;
        }
        transfer_job_free(job);
      }
      if (winding_down) {
        continue;
      }
      int64_t now = calendar_now();
      // Refilling is worthwhile after a completion, or when the second has changed and a retried
      // job may have come due.
      if (completed || now != last_second) {
        last_second = now;
        int r = parallel_add_jobs(run, multi, share, &more, &added);
        if (r != 0) {
          result = r;
        }
        // The last perform call did not count these jobs; without this the loop could end with
        // running at 0 before they had begun.
        if (added) {
          running = 1;
        }
      }
      if (stops_run(run, result)) {
        winding_down = true;
      }
    }
  }
  meter_draw(run, start, true);
  if (mcode != VORNM_OK) {
    result = mcode == VORNM_OUT_OF_MEMORY ? VORNE_OUT_OF_MEMORY : VORNE_BAD_FUNCTION_ARGUMENT;
  }
  // Jobs still in the multi handle leave it before it goes; the run's end
  // finishes them.
  for (TransferJob *j = g_jobs.head; j; j = j->next) {
    if (j->added) {
      vorn_multi_remove_handle(multi, j->handle);
      j->added = false;
      --g_jobs.added;
    }
  }
  vorn_multi_cleanup(multi);
  return result;
}

// Both serial_run and section_url_list_free can reach the same section, so the pointers are
// cleared to keep a second pass from freeing them again.
void section_glob_cleanup(SectionOptions *section) {
  glob_free(section->state_url_glob);
  section->state_url_glob = nullptr;
  std::free(section->state_outfile);
  section->state_outfile = nullptr;
  std::free(section->state_get_query);
  section->state_get_query = nullptr;
  std::free(section->state_upload_name);
  section->state_upload_name = nullptr;
  glob_free(section->state_upload_glob);
  section->state_upload_glob = nullptr;
}

void section_url_list_free(SectionOptions *section) {
  section_url_entries_free(section);
  section_glob_cleanup(section);
}
