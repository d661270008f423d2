// tool_writeout.cpp: fuzzes the write-out interpreter against a finished
// transfer record (no files are opened here). It checks that text
// without '%' and '\' comes out as it went in, that the output stays within
// what the format can ask for, and that the message stream holds only
// unknown-variable messages unless %{stderr} sends output there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/jobs.h"
#include "tool/settings.h"
#include "tool/writeout.h"
#include "vorn/vorn.h"

namespace {

struct Fixture {
  RunOptions run;
  TransferJob job;
  char error[kJobErrorBufferSize] = "";
  int result = 0;
  Fixture() {
    run_options_init(&run);
    run.silent = true;
    job = TransferJob{};
    job.handle = vorn_easy_init();
    job.url = strdup("http://user:pw@127.0.0.1:1/a/b?q=1#f");
    job.error_buffer = error;
    // A finished transfer: nothing listens on port 1, so it ends at once
    // with its times, addresses and error set.
    vorn_easy_setopt(job.handle, VORNOPT_URL, job.url);
    vorn_easy_setopt(job.handle, VORNOPT_ERRORBUFFER, error);
    vorn_easy_setopt(job.handle, VORNOPT_CONNECTTIMEOUT, 2000L);
    result = vorn_easy_perform(job.handle);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fixture *fx = new Fixture();
  if (!fx->job.handle || !fx->job.url) {
    return 0;
  }
  std::string format(reinterpret_cast<const char *>(data), std::min(size, size_t{2048}));
  format.resize(std::strlen(format.c_str()));
  // Either way round: as a success and as the failure it was.
  int result = !format.empty() && (format[0] & 1) ? fx->result : 0;

  char *out = nullptr, *msg = nullptr;
  size_t out_len = 0, msg_len = 0;
  FILE *out_stream = open_memstream(&out, &out_len);
  FILE *msg_stream = open_memstream(&msg, &msg_len);
  writeout_run(format.c_str(), &fx->run, &fx->job, result,
               WriteOutStreams{out_stream, msg_stream, false});
  std::fclose(out_stream);
  std::fclose(msg_stream);

  bool plain = format.find_first_of("%\\") == std::string::npos;
  if (plain && (out_len != format.size() || std::memcmp(out, format.data(), out_len) != 0)) {
    __builtin_trap();
  }
  // Nothing writes more than a few KiB per byte of the format (%{json} is
  // the largest value from seven bytes).
  if (out_len + msg_len > 4096 * (format.size() + 1)) {
    __builtin_trap();
  }
  // Names may hold line ends, so only the frame of the messages is checked;
  // %{stderr} sends anything there.
  static const char kPrefix[] = "vorn: unknown --write-out variable: '";
  if (msg_len && !strcasestr(format.c_str(), "stderr") && (std::strncmp(msg, kPrefix, sizeof kPrefix - 1) != 0 || msg_len < 2 ||
                  std::strcmp(msg + msg_len - 2, "'\n") != 0)) {
    __builtin_trap();
  }
  std::free(out);
  std::free(msg);
  return 0;
}
