// progressbar.cpp: the '#' progress bar and the parallel progress meter.
#include "tool/progressbar.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// Draws transfer progress on the message stream in two independent ways. For a single job,
// progress_bar_init fills the job's BarState and progress_bar_callback then redraws a row of '#'
// marks, or a moving animation while the total is zero. For parallel jobs,
// parallel_progress_callback only stores each job's counters; meter_draw_stream later sums them
// over the job list into one status line. meter_job_done moves a finished job's bytes into the
// program-wide g_meter, so they still count after the job leaves the list.
constexpr int kMaxBarWidth = 256;
constexpr int kDefaultWidth = 79;
constexpr int64_t kLargest = INT64_MAX;

// The animation's sine wave over 0 to 1000000, starting just above the middle.
struct SineTable {
  // The step 0.031415 times 200 entries is about one full turn of the sine, so an index taken
  // modulo 200 runs on without a jump.
  int values[200];
  SineTable() {
    for (int i = 0; i < 200; ++i) {
      values[i] = static_cast<int>(500000 + 500000 * std::sin(0.031415 * (i + 1)));
    }
  }
};
const SineTable kSine;

// a + b + c, or the largest value when the sum would overflow.
int64_t sum_capped(int64_t a, int64_t b, int64_t c) {
  // The sums feed a fraction and comparisons, so sticking at the largest value keeps them ordered
  // where a wrapped negative sum would not.
  int64_t s = 0;
  if (__builtin_add_overflow(a, b, &s) || __builtin_add_overflow(s, c, &s)) {
    return kLargest;
  }
  return s;
}

// COLUMNS as the bar takes it: a whole number above 20 and at most 9999.
int columns_from_env() {
  // Returns 0 for unset, empty or refused text, which makes progress_bar_init ask the terminal
  // instead. "120" gives 120; "120x" is refused because reading stops before the end, and "20"
  // because the limit itself is excluded.
  const char *text = std::getenv("COLUMNS");
  if (!text || !*text) {
    return 0;
  }
  char *end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n <= 20 || n > 9999) {
    return 0;
  }
  return static_cast<int>(n);
}

void unpause_if_busy(TransferJob *job) {
  // The flag is cleared before the call, so a new setting of it made during the call is not lost.
  if (job->read_busy) {
    job->read_busy = false;
    vorn_easy_pause(job->handle, VORNPAUSE_CONTINUE);
  }
}

void draw_animation(BarState *bar, int64_t point) {
  // Holds up to 256 columns plus the '\r' at line[width]. There is no terminating NUL, so the line
  // is written by length, and the '\r' lets the next draw overwrite it.
  char line[kMaxBarWidth + 2];
  int width = bar->width;
  std::memset(line, ' ', static_cast<size_t>(width));
  line[width] = '\r';
  std::memcpy(line + bar->mark_position, "-=O=-", 5);
  // Scales the 0 to 1000000 wave to columns. With width 79 a column is 1000000 / 77 = 12987, so
  // the highest table value, 999999, lands in column 77, inside the line.
  int per_column = 1000000 / (width - 2);
  // Four '#' marks trail each other five table steps apart. They are drawn after the "-=O=-" mark
  // and so cover it where they meet.
  for (unsigned k = 0; k < 20; k += 5) {
    int col = kSine.values[(bar->tick + k) % 200] / per_column;
    if (col >= 0 && col < width) {
      line[col] = '#';
    }
  }
  std::fwrite(line, 1, static_cast<size_t>(width) + 1, bar->stream);
  bar->tick += 2;
  if (bar->tick >= 200) {
    bar->tick -= 200;
  }
  // The '#' marks move on every draw, but the "-=O=-" mark moves only when data has arrived. It
  // turns round at 0 and at width - 6, which keeps its five characters within the line.
  if (point != bar->last_point) {
    bar->mark_position += bar->mark_direction;
    if (bar->mark_position >= width - 6) {
      bar->mark_position = width - 6;
      bar->mark_direction = -1;
    } else if (bar->mark_position < 0) {
      bar->mark_position = 0;
      bar->mark_direction = 1;
    }
  }
}

// The meter's program-wide state.
struct SpeedSample {
  // Running sums over all jobs at the moment of one draw, not the amounts since the previous draw.
  int64_t downloaded;
  int64_t uploaded;
  ToolTime time;
};
struct MeterState {
  bool header_shown;
  ToolTime last_time;
  // Sums of the announced sizes; a per-job flag makes sure each job's size is added once. The two
  // done fields below hold the bytes of jobs that meter_job_done has already taken over.
  int64_t all_dl_total;
  int64_t all_ul_total;
  int64_t all_dl_done;
  int64_t all_ul_done;
  SpeedSample ring[10];
  // The slot written next. Once the ring has wrapped, this is also the oldest sample.
  unsigned ring_index;
  bool ring_wrapped;
};
MeterState g_meter = {};

int64_t speed_of(int64_t bytes, int32_t ms) {
  // Two draws can fall within the same millisecond; taking at least 1 ms avoids a division by
  // zero. 5000 bytes in 2000 ms give 2500 per second.
  if (ms <= 0) {
    ms = 1;
  }
  return static_cast<int64_t>(static_cast<double>(bytes) / (ms / 1000.0));
}

}  // namespace

// Must run before the first progress_bar_callback, which relies on the width and stream set here.
// Zeroing the record leaves calls at 0, so the first callback is not held back by the time limit.
void progress_bar_init(BarState *bar, SectionOptions *section) {
  std::memset(bar, 0, sizeof *bar);
  if (section->use_resume) {
    bar->initial_size = section->resume_from;
  }
  int width = columns_from_env();
  if (width == 0) {
    int term = plat_terminal_width();
    width = term > 20 ? term : kDefaultWidth;
  }
  // The cap protects the fixed line buffers: COLUMNS may be as large as 9999, but they hold only
  // 256 columns.
  bar->width = width > kMaxBarWidth ? kMaxBarWidth : width;
  bar->stream = message_stream();
  // Table entry 150 lies next to the wave's lowest point, so the animation starts at the left
  // edge.
  bar->tick = 150;
  bar->mark_direction = 1;
}

int progress_bar_callback(void *user, vorn_off_t dl_total, vorn_off_t dl_now, vorn_off_t ul_total,
                          vorn_off_t ul_now) {
  auto *job = static_cast<TransferJob *>(user);
  BarState *bar = &job->bar;
  ToolTime now = tool_clock_now();
  int64_t total;
  int64_t point;
  if (bar->initial_size < 0) {
    bool known = dl_total != 0 || ul_total != 0;
    total = known ? dl_total + ul_total : kLargest;
    point = known ? dl_now + ul_now : kLargest;
  } else {
    // The resumed part is added to both sides, so bytes already on disk count as done.
    total = sum_capped(dl_total, ul_total, bar->initial_size);
    point = sum_capped(dl_now, ul_now, bar->initial_size);
  }
  if (bar->calls > 0) {
    int32_t since = tool_clock_diff_ms(now, bar->last_time);
    if (total != 0) {
      // Nothing is redrawn without new data, nor within 100 ms of the last draw unless the total
      // is reached; the finished state therefore appears without waiting.
      if (point == bar->last_point || (since < 100 && point < total)) {
        return 0;
      }
    } else {
      if (since < 100) {
        return 0;
      }
      draw_animation(bar, point);
    }
  }
  ++bar->calls;
  if (total > 0 && point != bar->last_point) {
    if (point > total) {
      total = point;  // more arrived than announced
    }
    double fraction = static_cast<double>(point) / static_cast<double>(total);
    double percent = fraction * 100.0;
    // Seven columns are kept for a space, the five-character number and '%'. With width 79 the bar
    // has 72 columns, so 300 of 600 bytes give 36 marks and " 50.0%".
    int bar_width = bar->width - 7;
    int hashes = static_cast<int>(bar_width * fraction);
    if (hashes > kMaxBarWidth) {
      hashes = kMaxBarWidth;
    }
    if (hashes < 0) {
      hashes = 0;
    }
    char marks[kMaxBarWidth + 1];
    std::memset(marks, '#', static_cast<size_t>(hashes));
    marks[hashes] = '\0';
    char format[40];
    // The format is built first because the bar's width varies: 72 yields "\r%-72s %5.1f%%", whose
    // padding also wipes leftovers of a longer bar.
    vorn_snprintf(format, sizeof format, "\r%%-%ds %%5.1f%%%%", bar_width);
    vorn_fprintf(bar->stream, format, marks, percent);
  }
  std::fflush(bar->stream);
  bar->last_point = point;
  bar->last_time = now;
  unpause_if_busy(job);
  return 0;
}

int parallel_progress_callback(void *user, vorn_off_t dl_total, vorn_off_t dl_now,
                               vorn_off_t ul_total, vorn_off_t ul_now) {
  auto *job = static_cast<TransferJob *>(user);
  // Counters are stored even for an aborted job, since the meter sums them from the job record.
  job->download_total = dl_total;
  job->download_now = dl_now;
  job->upload_total = ul_total;
  job->upload_now = ul_now;
  if (job->aborted) {
    return 1;
  }
  unpause_if_busy(job);
  return 0;
}

// Each limit is picked so that the number and its unit fill exactly five characters: 99999 is
// shown as is, 100000 becomes "  97k". The largest 64-bit value gives "8191P", so no larger unit
// is needed.
char *size_format5(int64_t bytes, char out[6]) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kMiB = kKiB * 1024;
  constexpr int64_t kGiB = kMiB * 1024;
  constexpr int64_t kTiB = kGiB * 1024;
  constexpr int64_t kPiB = kTiB * 1024;
  auto ll = [](int64_t v) { return static_cast<long long>(v); };
  // The tenth shown after a decimal point; up to 9, so that the unit always
  // fits in the five characters.
  auto tenth = [](int64_t rest, int64_t step) {
    int64_t t = rest / step;
    // The step is rounded down, so a rest of 1048575 divided by 104857 gives 10, which would need
    // a sixth character.
    return t > 9 ? int64_t{9} : t;
  };
  if (bytes < 100000) {
    vorn_snprintf(out, 6, "%5lld", ll(bytes));
  } else if (bytes < 10000 * kKiB) {
    vorn_snprintf(out, 6, "%4lldk", ll(bytes / kKiB));
  } else if (bytes < 100 * kMiB) {
    vorn_snprintf(out, 6, "%2lld.%0lldM", ll(bytes / kMiB), ll(tenth(bytes % kMiB, 104857)));
  } else if (bytes < 10000 * kMiB) {
    vorn_snprintf(out, 6, "%4lldM", ll(bytes / kMiB));
  } else if (bytes < 100 * kGiB) {
    vorn_snprintf(out, 6, "%2lld.%0lldG", ll(bytes / kGiB), ll(tenth(bytes % kGiB, 107374182)));
  } else if (bytes < 10000 * kGiB) {
    vorn_snprintf(out, 6, "%4lldG", ll(bytes / kGiB));
  } else if (bytes < 10000 * kTiB) {
    vorn_snprintf(out, 6, "%4lldT", ll(bytes / kTiB));
  } else {
    vorn_snprintf(out, 6, "%4lldP", ll(bytes / kPiB));
  }
  return out;
}

char *duration_format(char out[9], int64_t seconds) {
  // Zero also serves callers as "unknown"; the nine bytes copied include the NUL.
  if (seconds <= 0) {
    std::memcpy(out, "--:--:--", 9);
    return out;
  }
  auto ll = [](int64_t v) { return static_cast<long long>(v); };
  // 359999 seconds give "99:59:59"; one second more switches to days, "  4d 04h". Every form is
  // padded to eight characters to keep the columns aligned.
  if (seconds < 100 * 3600) {
    vorn_snprintf(out, 9, "%2lld:%02lld:%02lld", ll(seconds / 3600), ll((seconds / 60) % 60),
                  ll(seconds % 60));
    return out;
  }
  int64_t days = seconds / 86400;
  if (days < 1000) {
    vorn_snprintf(out, 9, "%3lldd %02lldh", ll(days), ll((seconds % 86400) / 3600));
  } else {
    vorn_snprintf(out, 9, "%7lldd", ll(days));
  }
  return out;
}

bool meter_draw(RunOptions *run, ToolTime start, bool final) {
  return meter_draw_stream(message_stream(), run, start, final);
}

bool meter_draw_stream(FILE *out, RunOptions *run, ToolTime start, bool final) {
  if (run->no_progress || run->silent) {
    return false;
  }
  ToolTime now = tool_clock_now();
  if (!g_meter.header_shown) {
    g_meter.header_shown = true;
    // The first line comes half a second after the header at the earliest.
    g_meter.last_time = now;
    std::fputs("DL% UL%  Dled  Uled  Xfers  Live Total     Current  Left    Speed\n", out);
  }
  // The first call has just set last_time to now, so it stops here after the header unless it is
  // the final one.
  if (!final && tool_clock_diff_ms(now, g_meter.last_time) <= 500) {
    return false;
  }
  int64_t spent = tool_clock_diff_ms(now, start) / 1000;
  g_meter.last_time = now;

  int64_t downloaded = g_meter.all_dl_done;
  int64_t uploaded = g_meter.all_ul_done;
  bool dl_known = true;
  bool ul_known = true;
  int64_t live = 0;
  // Starts from the finished jobs' bytes and adds those of listed jobs. A single listed job
  // without an announced size makes that direction's percentage show "--", and for downloads the
  // time estimates too.
  for (TransferJob *job = g_jobs.head; job; job = job->next) {
    downloaded += job->download_now;
    uploaded += job->upload_now;
    if (job->download_total == 0) {
      dl_known = false;
    } else if (!job->download_total_counted) {
      g_meter.all_dl_total += job->download_total;
      job->download_total_counted = true;
    }
    if (job->upload_total == 0) {
      ul_known = false;
    } else if (!job->upload_total_counted) {
      g_meter.all_ul_total += job->upload_total;
      job->upload_total_counted = true;
    }
    if (job->added) {
      ++live;
    }
  }
  char dl_percent[8] = "--";
  char ul_percent[8] = "--";
  if (dl_known && g_meter.all_dl_total > 0) {
    vorn_snprintf(dl_percent, sizeof dl_percent, "%3lld",
                  static_cast<long long>(downloaded * 100 / g_meter.all_dl_total));
  }
  if (ul_known && g_meter.all_ul_total > 0) {
    vorn_snprintf(ul_percent, sizeof ul_percent, "%3lld",
                  static_cast<long long>(uploaded * 100 / g_meter.all_ul_total));
  }

  // After the store the index moves on to the oldest slot. From the tenth sample, speed is
  // measured against the one nine draws back, so it follows recent changes; before that it is the
  // average since start.
  g_meter.ring[g_meter.ring_index] = SpeedSample{downloaded, uploaded, now};
  g_meter.ring_index = (g_meter.ring_index + 1) % 10;
  if (g_meter.ring_index == 0) {
    g_meter.ring_wrapped = true;
  }
  int64_t dl_speed;
  int64_t ul_speed;
  if (g_meter.ring_wrapped) {
    const SpeedSample &oldest = g_meter.ring[g_meter.ring_index];
    int32_t ms = tool_clock_diff_ms(now, oldest.time);
    dl_speed = speed_of(downloaded - oldest.downloaded, ms);
    ul_speed = speed_of(uploaded - oldest.uploaded, ms);
  } else {
    int32_t ms = tool_clock_diff_ms(now, start);
    dl_speed = speed_of(downloaded, ms);
    ul_speed = speed_of(uploaded, ms);
  }
  int64_t speed = dl_speed > ul_speed ? dl_speed : ul_speed;

  char time_total[9];
  char time_spent[9];
  char time_left[9];
  // Both estimates divide by the speed of the faster direction; the check for zero also guards
  // that division.
  if (dl_known && speed != 0) {
    duration_format(time_total, g_meter.all_dl_total / speed);
    duration_format(time_left, (g_meter.all_dl_total - downloaded) / speed);
  } else {
    duration_format(time_total, 0);
    duration_format(time_left, 0);
  }
  duration_format(time_spent, spent);
  char dl_text[6];
  char ul_text[6];
  char speed_text[6];
  vorn_fprintf(out, "\r%-3s %-3s %s %s %5lld %5lld  %s %s %s %s %5s", dl_percent, ul_percent,
               size_format5(downloaded, dl_text), size_format5(uploaded, ul_text),
               static_cast<long long>(g_jobs.total_made), static_cast<long long>(live),
               time_total, time_spent, time_left, size_format5(speed, speed_text),
               final ? "\n" : "");
  std::fflush(out);
  return true;
}

void meter_job_done(TransferJob *job) {
  g_meter.all_dl_done += job->download_now;
  g_meter.all_ul_done += job->upload_now;
  // Counted once: a retried job stays listed until its next attempt starts.
  job->download_now = 0;
  job->upload_now = 0;
  // A job that finishes before any draw saw its size is added here; otherwise its bytes would
  // count as done without their total.
  if (!job->download_total_counted) {
    g_meter.all_dl_total += job->download_total;
    job->download_total_counted = true;
  }
  if (!job->upload_total_counted) {
    g_meter.all_ul_total += job->upload_total;
    job->upload_total_counted = true;
  }
}

// Clears only the shared state. The counted flags stay in the job records, so jobs already counted
// do not add their sizes again.
void meter_reset() { g_meter = MeterState{}; }
