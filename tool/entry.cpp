// entry.cpp: the program's start and the run step: configuration, the
// command line, help and version answers, the share handle and the runs.
#include "tool/entry.h"

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tool/cmdline.h"
#include "tool/config.h"
#include "tool/help.h"
#include "tool/jobs.h"
#include "tool/messages.h"
#include "tool/operate.h"
#include "tool/setup.h"
#include "tool/params.h"
#include "tool/post.h"
#include "tool/settings.h"
#include "tool/tracecb.h"
#include "tool/variables.h"
#include "tool/writeout.h"
#include "vorn/vorn.h"

int option_result_exit_status(int result) {
  switch (result) {
    case OPTION_OK:
      return 0;
    case OPTION_PROTOCOL_UNSUPPORTED:
      return 1;
    case OPTION_READ_ERROR:
      return 26;
    default:
      return 2;
  }
}

int tool_run(RunOptions *run, int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  bool skip_default = false;
  if (argc > 1) {
    const char *first = argv[1];
    skip_default = std::strncmp(first, "-q", 2) == 0 || vorn_strcase_equal(first, "--disable");
  }
  if (!skip_default) {
    config_file_read(nullptr, run);
    if (argc <= 1 && !section_has_url(run->first)) {
      help_hint_message(message_stream(), nullptr);
      variables_free(run);
      return 2;
    }
  }
  int result = cmdline_parse(run, argc, argv);
  switch (result) {
    case OPTION_OK:
      break;
    case OPTION_HELP_REQUESTED:
      help_show(run->help_category);
      variables_free(run);
      return 0;
    case OPTION_MANUAL_REQUESTED:
      variables_free(run);
      return 0;
    case OPTION_VERSION_REQUESTED:
      version_show();
      variables_free(run);
      return 0;
    case OPTION_ENGINES_REQUESTED:
      engines_show();
      variables_free(run);
      return 0;
    default:
      variables_free(run);
      return option_result_exit_status(result);
  }
  ShareHandle *share = vorn_share_init();
  if (!share) {
    variables_free(run);
    return VORNE_OUT_OF_MEMORY;
  }
  // Every transfer of the run shares these; the library refuses the
  // public-suffix kind, which is not available, and that is fine.
  for (int kind = VORN_LOCK_DATA_COOKIE; kind <= VORN_LOCK_DATA_HSTS; ++kind) {
    vorn_share_setopt(share, VORNSHOPT_SHARE, kind);
  }
  int status = 0;
  size_t index = 0;
  for (SectionOptions *s = run->first; s; s = s->next, ++index) {
    status = section_finish_args(s, index);
    if (status != 0) {
      break;
    }
  }
  run->current = run->first;
  bool saved_no_progress = run->no_progress;
  bool saved_is_tty = run->is_tty;
  if (status == 0) {
    status = run->parallel ? parallel_run(run, share) : serial_run(run, share);
  }
  // Jobs left when a run ends are still finished: their messages, outputs
  // and handles. There are no retries any more. A job that was ready but
  // never ran did not fail: the run's failure is not reported for it again.
  for (TransferJob *job = g_jobs.head; job;) {
    if (job->set_up && !job->attempted) {
      job->synthetic_error = true;
    }
    bool retry = false;
    long delay = 0;
    int r = transfer_job_finish(run, job, status, false, &retry, &delay);
    if (status == 0) {
      status = r;
    }
    if (job->section) {
      section_url_list_free(job->section);
    }
    job = transfer_job_free(job);
  }
  for (SectionOptions *s = run->first; s; s = s->next) {
    section_template_free(s);  // before the share the templates' handles never joined
    section_cookies_release(s, true);  // before the share, which its handle joined
  }
  if (!writeout_files_close(run) && status == 0) {
    status = VORNE_WRITE_ERROR;
  }
  run->no_progress = saved_no_progress;
  run->is_tty = saved_is_tty;
  vorn_share_cleanup(share);
  trace_stream_close(run);
  variables_free(run);
  return status;
}

int tool_main(int argc, char **argv) {
  RunOptions run;
  run_options_init(&run);
  message_stream_init();
  std::signal(SIGPIPE, SIG_IGN);
  run.show_error = false;
  auto *first = static_cast<SectionOptions *>(std::calloc(1, sizeof(SectionOptions)));
  if (!first) {
    error_message(&run, "error initializing vorn");
    return 2;
  }
  int status = vorn_global_init(3);
  if (status != 0) {
    error_message(&run, "error initializing vorn library");
    std::free(first);
    return status;
  }
  status = library_info_probe();
  if (status != 0) {
    error_message(&run, "error retrieving vorn library information");
    vorn_global_cleanup();
    std::free(first);
    return status;
  }
  section_init(first);
  first->run = &run;
  run.first = first;
  run.last = first;
  status = tool_run(&run, argc, argv);
  vorn_global_cleanup();
  run_options_free_texts(&run);
  message_stream_finish(&run);
  section_free(run.last);
  return status;
}
