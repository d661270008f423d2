// progress.cpp: time stamps, byte counters, speeds, rate-limit waits, the
// low-speed check and the built-in progress meter.
#include "engine/progress.h"

#include <algorithm>
#include <climits>

#include "util/clock.h"
#include "engine/multi.h"
#include "engine/trace.h"
#include "engine/transfer.h"

namespace {

// A sum that saturates instead of overflowing.
int64_t add_saturating(int64_t a, int64_t b) {
  // The limit is compared with b already subtracted, because testing a + b itself would overflow,
  // which is undefined for signed integers. With a = INT64_MAX - 5 and b = 10 the test holds and
  // the result stays at INT64_MAX.
  if (b > 0 && a > INT64_MAX - b) {
    return INT64_MAX;
  }
  if (b < 0 && a < INT64_MIN - b) {
    return INT64_MIN;
  }
  return a + b;
}

// Microseconds since the single-transfer start, at least 1.
int64_t since_single_start(const ProgressState *p, TimeValue when) {
  return std::max<int64_t>(time_diff_us(when, p->single_start), 1);
}

// Progress in whole percent, not capped at 100 when more was moved than announced. Sizes above
// 10000 are divided first so that count is never multiplied by 100 for them: 5000 of 20000 gives
// 5000 / 200 = 25. Small sizes multiply first, since size / 100 would lose too much or be zero.
int64_t percent(int64_t count, int64_t size) {
  if (size <= 0) {
    return 0;
  }
  if (size > 10000) {
    return count / (size / 100);
  }
  return count * 100 / size;
}

// Seconds `size` bytes take at `speed` bytes per second; 0 when unknown.
int64_t seconds_for(int64_t size, int64_t speed) { return speed > 0 ? size / speed : 0; }

// Prints the column titles once, then rewrites a single status line: each line begins with a
// carriage return and has no newline, so progress_done has to end it.
void meter_draw(TransferHandle *xfer) {
  ProgressState *p = &xfer->progress;
  FILE *out = xfer->set.err ? xfer->set.err : stderr;
  if (!p->meter_header_shown) {
    if (xfer->set.set_resume_from) {
      vorn_fprintf(out, "** Resuming transfer from byte position %lld\n",
                   static_cast<long long>(xfer->set.set_resume_from));
    }
    vorn_fprintf(out,
                 "  %% Total    %% Received %% Xferd  Average Speed   Time    Time     Time  "
                 "Current\n"
                 "                                 Dload  Upload   Total   Spent    Left  "
                 "Speed\n");
    p->meter_header_shown = true;
    p->flags |= PROGRESS_FLAG_HEADERS_OUT;
  }

  // The flags decide whether a size is known, not the size itself: a known size may be 0, and an
  // unknown one is stored as 0 too.
  bool dl_known = p->flags & PROGRESS_FLAG_DL_SIZE_KNOWN;
  bool ul_known = p->flags & PROGRESS_FLAG_UL_SIZE_KNOWN;
  // A direction of unknown size counts with what it moved so far.
  int64_t total_expected = add_saturating(ul_known ? p->size_upload : p->uploaded,
                                          dl_known ? p->size_download : p->downloaded);
  int64_t total_now = add_saturating(p->downloaded, p->uploaded);

  int64_t dl_estimate = dl_known ? seconds_for(p->size_download, p->speed_download) : 0;
  int64_t ul_estimate = ul_known ? seconds_for(p->size_upload, p->speed_upload) : 0;
  // The direction that needs longer sets the total: a download of 10 seconds beside an upload of 3
  // gives 10. An unknown direction contributes 0.
  int64_t total_estimate = std::max(dl_estimate, ul_estimate);
  int64_t spent = p->time_spent_us / 1000000;
  // This turns negative once the transfer outlasts its estimate; progress_format_time shows zero
  // and negative values as dashes.
  int64_t left = total_estimate ? total_estimate - spent : 0;

  // Five characters plus the terminator for sizes and eight plus the terminator for times. The
  // formatters write these exact widths, which keeps the columns under their titles.
  char total_size[6], dl_size[6], ul_size[6], dl_speed[6], ul_speed[6], current[6];
  char est_text[9], spent_text[9], left_text[9];
  progress_format_size(total_expected, total_size);
  progress_format_size(p->downloaded, dl_size);
  progress_format_size(p->uploaded, ul_size);
  progress_format_size(p->speed_download, dl_speed);
  progress_format_size(p->speed_upload, ul_speed);
  progress_format_size(p->current_speed, current);
  progress_format_time(total_estimate, est_text);
  progress_format_time(spent, spent_text);
  progress_format_time(left, left_text);

  // With neither size known, total_expected equals total_now and percent would report 100 for any
  // data moved, so 0 is printed instead.
  vorn_fprintf(out, "\r%3lld %s  %3lld %s  %3lld %s  %s  %s %s %s %s %s",
               static_cast<long long>((dl_known || ul_known) ? percent(total_now, total_expected)
                                                             : 0),
               total_size,
               static_cast<long long>(dl_known ? percent(p->downloaded, p->size_download) : 0),
               dl_size,
               static_cast<long long>(ul_known ? percent(p->uploaded, p->size_upload) : 0),
               ul_size, dl_speed, ul_speed, est_text, spent_text, left_text, current);
  // The line has no newline, so a buffered stream could hold it back without the flush.
  fflush(out);
  p->meter_shown = true;
}

// The body of progress_update; `force` draws the meter even within the same
// clock second, so the last line shows the final counts.
int progress_update_core(TransferHandle *xfer, bool force) {
  ProgressState *p = &xfer->progress;
  TimeValue now = time_now();
  // Both speeds are averages since progress_start, recomputed on each call; current_speed below
  // covers only the recent samples in the ring.
  p->time_spent_us = time_diff_us(now, p->start);
  p->speed_download = progress_bytes_per_second(p->downloaded, p->time_spent_us);
  p->speed_upload = progress_bytes_per_second(p->uploaded, p->time_spent_us);

  // At most one sample is taken per clock second, however often the function is called. Between
  // samples current_speed keeps its last value.
  bool new_second = now.seconds != p->last_second;
  if (new_second) {
    p->last_second = now.seconds;
    int64_t moved = add_saturating(p->downloaded, p->uploaded);
    p->ring[p->ring_count % kSpeedRingSize] = SpeedSample{moved, now};
    ++p->ring_count;
    // A single sample has nothing to be compared with, so the averages since the start stand in.
    if (p->ring_count == 1) {
      p->current_speed = add_saturating(p->speed_download, p->speed_upload);
    } else {
      // ring_count has already been incremented, so in a full ring its remainder names the slot to
      // be overwritten next, which holds the oldest sample. In a ring of 6, a count of 7 means
      // slot 1. Until the ring is full, slot 0 is the oldest.
      const SpeedSample &oldest =
          p->ring[p->ring_count >= kSpeedRingSize ? p->ring_count % kSpeedRingSize : 0];
      // At least 1 ms, so that neither division below can divide by zero.
      int64_t span_ms = std::max<int64_t>(time_diff_ms(now, oldest.time), 1);
      int64_t bytes = moved - oldest.bytes;
      // Large amounts go through double so that multiplying by 1000 cannot overflow. The result is
      // capped before the cast, as converting a double outside the int64_t range is undefined.
      // Smaller amounts stay in integers: 3000 bytes in 1500 ms give 2000 bytes per second.
      if (bytes >= 4294968) {
        double speed = static_cast<double>(bytes) / static_cast<double>(span_ms) * 1000.0;
        p->current_speed = speed >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(speed);
      } else {
        p->current_speed = bytes * 1000 / span_ms;
      }
    }
  }

  // Hiding skips the callbacks as well as the meter, but comes after the speeds are updated,
  // because speedcheck_check relies on current_speed.
  if (p->flags & PROGRESS_FLAG_HIDE) {
    return 0;
  }

  const OptionBlock &set = xfer->set;
  // When both callbacks are set, only fxferinfo is called. The block around the call ends the life
  // of the mark before the answer is handled.
  if (set.fxferinfo || set.fprogress) {
    int answer;
    {
      CallbackMark mark(xfer);
      if (set.fxferinfo) {
        answer = set.fxferinfo(set.progress_client, p->size_download, p->downloaded,
                               p->size_upload, p->uploaded);
      } else {
        answer = set.fprogress(set.progress_client, static_cast<double>(p->size_download),
                               static_cast<double>(p->downloaded),
                               static_cast<double>(p->size_upload),
                               static_cast<double>(p->uploaded));
      }
    }
    // Zero continues without the built-in meter, VORN_PROGRESS_CONTINUE continues and lets the
    // meter be drawn below, and any other answer is reported and handed to the caller as an abort.
    if (answer == 0) {
      return 0;
    }
    if (answer != VORN_PROGRESS_CONTINUE) {
      error_report(xfer, "Callback aborted");
      return answer;
    }
  }

  if (new_second || force) {
    meter_draw(xfer);
  }
  return 0;
}

}  // namespace

// Phase times are added up across single starts: a name lookup of 20 ms in one and 5 ms in the
// next leaves 25000 microseconds. PROGRESS_TIME_SINGLE_START must therefore be recorded before the
// phases that are measured from it.
void progress_record_time(TransferHandle *xfer, int id, TimeValue when) {
  ProgressState *p = &xfer->progress;
  switch (id) {
    case PROGRESS_TIME_OPERATION_START:
      p->operation_start = when;
      break;
    case PROGRESS_TIME_SINGLE_START:
      p->single_start = when;
      p->start_transfer_recorded = false;
      break;
    case PROGRESS_TIME_NAME_LOOKUP:
      p->t_name_lookup = add_saturating(p->t_name_lookup, since_single_start(p, when));
      break;
    case PROGRESS_TIME_CONNECT:
      p->t_connect = add_saturating(p->t_connect, since_single_start(p, when));
      break;
    case PROGRESS_TIME_APP_CONNECT:
      p->t_app_connect = add_saturating(p->t_app_connect, since_single_start(p, when));
      break;
    case PROGRESS_TIME_PRE_TRANSFER:
      p->t_pre_transfer = add_saturating(p->t_pre_transfer, since_single_start(p, when));
      break;
    case PROGRESS_TIME_START_TRANSFER:
      // Only the first byte of a transfer counts; later calls wait for the
      // next single start.
      if (!p->start_transfer_recorded) {
        p->start_transfer_recorded = true;
        p->t_start_transfer = add_saturating(p->t_start_transfer, since_single_start(p, when));
      }
      break;
    case PROGRESS_TIME_ACCEPT_START:
      p->accept_start = when;
      break;
    case PROGRESS_TIME_REDIRECT:
      // Assigned rather than added, since it spans everything from the operation start and a later
      // redirect already includes the earlier ones.
      p->t_redirect = time_diff_us(when, p->operation_start);
      break;
    default:
      break;
  }
}

// Returns the very time it recorded, so a caller can go on with the same instant.
TimeValue progress_stamp_now(TransferHandle *xfer, int id) {
  TimeValue now = time_now();
  progress_record_time(xfer, id, now);
  return now;
}

// A negative size means unknown: the flag is cleared and callbacks see 0. Zero is a valid known
// size.
void progress_set_download_size(TransferHandle *xfer, int64_t size) {
  ProgressState *p = &xfer->progress;
  if (size < 0) {
    p->size_download = 0;
    p->flags &= ~PROGRESS_FLAG_DL_SIZE_KNOWN;
    return;
  }
  p->size_download = size;
  p->flags |= PROGRESS_FLAG_DL_SIZE_KNOWN;
}

void progress_set_upload_size(TransferHandle *xfer, int64_t size) {
  ProgressState *p = &xfer->progress;
  if (size < 0) {
    p->size_upload = 0;
    p->flags &= ~PROGRESS_FLAG_UL_SIZE_KNOWN;
    return;
  }
  p->size_upload = size;
  p->flags |= PROGRESS_FLAG_UL_SIZE_KNOWN;
}

void progress_reset_sizes(TransferHandle *xfer) {
  progress_set_download_size(xfer, -1);
  progress_set_upload_size(xfer, -1);
}

void progress_set_downloaded(TransferHandle *xfer, int64_t count) {
  xfer->progress.downloaded = count;
}

void progress_set_uploaded(TransferHandle *xfer, int64_t count) {
  xfer->progress.uploaded = count;
}

void progress_start(TransferHandle *xfer) {
  ProgressState *p = &xfer->progress;
  TimeValue now = time_now();
  // Resetting the count is enough to empty the ring, since old samples are overwritten before they
  // can be read.
  p->ring_count = 0;
  p->start = now;
  p->start_transfer_recorded = false;
  // Both windows begin at byte 0, matching the counters cleared just below; a leftover base above
  // the new count would suppress waiting.
  p->recv_window = RateWindow{now, 0};
  p->send_window = RateWindow{now, 0};
  p->downloaded = 0;
  p->uploaded = 0;
  p->flags &= kProgressKeptFlags;
  progress_limit_window_update(xfer, now);
}

// The wait is the time the moved bytes should have taken at the limit, less the time that has
// passed. With a limit of 1000 bytes per second, 3000 bytes after 1200 ms give 3000 - 1200 = 1800
// ms. A limit of zero or below means no limit.
int64_t progress_limit_wait_ms(int64_t bytes_now, int64_t bytes_at_start, int64_t limit,
                               TimeValue window_start, TimeValue now) {
  if (limit <= 0 || bytes_now <= bytes_at_start) {
    return 0;
  }
  // The product may pass 64 bits: compute in 128 and saturate.
  __int128 moved = static_cast<__int128>(bytes_now) - bytes_at_start;
  __int128 should = moved * 1000 / limit;
  int64_t should_ms = should > static_cast<__int128>(INT64_MAX)
                          ? INT64_MAX
                          : static_cast<int64_t>(should);
  // A clock that went back does not lengthen the wait.
  int64_t elapsed_ms = std::max<int64_t>(time_diff_ms_ceil(now, window_start), 0);
  int64_t wait = should_ms - elapsed_ms;
  return wait > 0 ? wait : 0;
}

int64_t progress_recv_wait_ms(TransferHandle *xfer, TimeValue now) {
  const ProgressState *p = &xfer->progress;
  return progress_limit_wait_ms(p->downloaded, p->recv_window.bytes_at_start,
                                xfer->set.max_recv_speed, p->recv_window.start, now);
}

int64_t progress_send_wait_ms(TransferHandle *xfer, TimeValue now) {
  const ProgressState *p = &xfer->progress;
  return progress_limit_wait_ms(p->uploaded, p->send_window.bytes_at_start,
                                xfer->set.max_send_speed, p->send_window.start, now);
}

// Moves the base of a limited direction forward once its window is old enough. With a fixed base,
// idle time would pile up as credit and let a later burst run far above the limit.
void progress_limit_window_update(TransferHandle *xfer, TimeValue now) {
  ProgressState *p = &xfer->progress;
  if (xfer->set.max_recv_speed > 0 && time_diff_ms(now, p->recv_window.start) >= kRateWindowMs) {
    p->recv_window = RateWindow{now, p->downloaded};
  }
  if (xfer->set.max_send_speed > 0 && time_diff_ms(now, p->send_window.start) >= kRateWindowMs) {
    p->send_window = RateWindow{now, p->uploaded};
  }
}

// Unlike the update above, this moves both bases at once, whatever their age and whether or not a
// limit is set.
void progress_limit_window_restart(TransferHandle *xfer, TimeValue now) {
  ProgressState *p = &xfer->progress;
  p->recv_window = RateWindow{now, p->downloaded};
  p->send_window = RateWindow{now, p->uploaded};
}

int64_t progress_bytes_per_second(int64_t bytes, int64_t microseconds) {
  if (microseconds < 1) {
    // Sub-microsecond spans only happen at the very start; saturate rather
    // than overflow for a large count.
    return bytes > INT64_MAX / 1000000 ? INT64_MAX : bytes * 1000000;
  }
  // Multiplying first keeps the precision while the product fits: 1500 bytes in 500000
  // microseconds give 3000. Larger counts are divided by whole seconds, so 2.9 seconds count as 2,
  // and within less than one second they saturate.
  if (bytes < INT64_MAX / 1000000) {
    return bytes * 1000000 / microseconds;
  }
  if (microseconds >= 1000000) {
    return bytes / (microseconds / 1000000);
  }
  return INT64_MAX;
}

int progress_update(TransferHandle *xfer) { return progress_update_core(xfer, false); }

// Forces a last drawing, then ends the meter's line. The newline is left out if no line was drawn,
// and an abort answer is still returned after it.
int progress_done(TransferHandle *xfer) {
  int answer = progress_update_core(xfer, true);
  ProgressState *p = &xfer->progress;
  if (p->meter_shown && !(p->flags & PROGRESS_FLAG_HIDE)) {
    FILE *out = xfer->set.err ? xfer->set.err : stderr;
    vorn_fprintf(out, "\n");
    fflush(out);
    p->meter_shown = false;
  }
  return answer;
}

void speedcheck_reset(TransferHandle *xfer) {
  xfer->progress.slow = false;
  xfer->progress.slow_since = TimeValue{};
}

// Fails only when each check over low_speed_time seconds found the speed below the limit. With a
// time of 30, slow checks from second 10 on time out at second 40, but one fast enough check at
// second 25 clears the mark and the count begins again. The speed is the one progress_update last
// stored.
VornCode speedcheck_check(TransferHandle *xfer, TimeValue now) {
  if (xfer->req.keepon & KEEP_RECV_PAUSE) {
    return VORNE_OK;
  }
  ProgressState *p = &xfer->progress;
  const long limit = xfer->set.low_speed_limit;
  const long seconds = xfer->set.low_speed_time;
  if (seconds > 0 && p->current_speed < limit) {
    if (!p->slow) {
      p->slow = true;
      p->slow_since = now;
    } else {
      int64_t allowed_ms =
          seconds > INT64_MAX / 1000 ? INT64_MAX : static_cast<int64_t>(seconds) * 1000;
      if (time_diff_ms(now, p->slow_since) >= allowed_ms) {
        error_report(xfer,
                     "Operation too slow. Less than %ld bytes/sec transferred the last %ld "
                     "seconds",
                     limit, seconds);
        return VORNE_OPERATION_TIMEDOUT;
      }
    }
  } else {
    p->slow = false;
  }
  // Rearmed on each passing check, so that a transfer in which nothing arrives is still judged.
  if (limit) {
    transfer_expire(xfer, 1000, TIMER_SPEED_CHECK);
  }
  return VORNE_OK;
}

// Fills eight characters, switching units as the value grows: 3725 gives " 1:02:05", and 360000,
// which is 100 hours, gives "  4d 04h".
void progress_format_time(int64_t seconds, char out[9]) {
  if (seconds <= 0) {
    vorn_snprintf(out, 9, "--:--:--");
    return;
  }
  int64_t hours = seconds / 3600;
  if (hours < 100) {
    vorn_snprintf(out, 9, "%2lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>((seconds % 3600) / 60),
                  static_cast<long long>(seconds % 60));
    return;
  }
  int64_t days = seconds / 86400;
  if (days < 1000) {
    vorn_snprintf(out, 9, "%3lldd %02lldh", static_cast<long long>(days),
                  static_cast<long long>((seconds % 86400) / 3600));
    return;
  }
  vorn_snprintf(out, 9, "%7lldd", static_cast<long long>(days));
}

// Fits a count into five characters. Each bound is where the next value would need another digit:
// 10239999 is the last that shows as 9999k. 13107200 bytes show as 12.5M.
void progress_format_size(int64_t bytes, char out[6]) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kMiB = kKiB * 1024;
  constexpr int64_t kGiB = kMiB * 1024;
  constexpr int64_t kTiB = kGiB * 1024;
  constexpr int64_t kPiB = kTiB * 1024;
  // The decimal of "x.yM" and "x.yG" is the remainder in tenths; the last
  // few bytes below the next unit would round to a tenth of 10, which does
  // not fit the field, so it stops at 9.
  auto tenth = [](int64_t rest, int64_t divisor) {
    return static_cast<long long>(std::min<int64_t>(rest / divisor, 9));
  };
  if (bytes <= 99999) {
    vorn_snprintf(out, 6, "%5lld", static_cast<long long>(bytes));
  } else if (bytes <= 10239999) {
    vorn_snprintf(out, 6, "%4lldk", static_cast<long long>(bytes / kKiB));
  } else if (bytes <= 104857599) {
    vorn_snprintf(out, 6, "%2lld.%0lldM", static_cast<long long>(bytes / kMiB),
                  tenth(bytes % kMiB, 104857));
  } else if (bytes <= 10000 * kMiB - 1) {
    vorn_snprintf(out, 6, "%4lldM", static_cast<long long>(bytes / kMiB));
  } else if (bytes < 100 * kGiB) {
    vorn_snprintf(out, 6, "%2lld.%0lldG", static_cast<long long>(bytes / kGiB),
                  tenth(bytes % kGiB, 107374182));
  } else if (bytes < 10000 * kGiB) {
    vorn_snprintf(out, 6, "%4lldG", static_cast<long long>(bytes / kGiB));
  } else if (bytes < 10000 * kTiB) {
    vorn_snprintf(out, 6, "%4lldT", static_cast<long long>(bytes / kTiB));
  } else {
    // No int64_t can overflow this field, as INT64_MAX is just under 8192 of these units.
    vorn_snprintf(out, 6, "%4lldP", static_cast<long long>(bytes / kPiB));
  }
}
