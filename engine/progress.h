// progress.h: a transfer's progress: time stamps, expected and moved byte
// counts, speeds, the windows of the rate limits, the low-speed check and the
// library's own progress meter on the error stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/timevalue.h"
#include "vorn/vorn.h"

// ProgressState.flags.
enum : unsigned {
  PROGRESS_FLAG_HIDE = 0x10,           // built-in meter hidden (VORNOPT_NOPROGRESSMETER)
  PROGRESS_FLAG_UL_SIZE_KNOWN = 0x20,  // expected upload size is known
  PROGRESS_FLAG_DL_SIZE_KNOWN = 0x40,  // expected download size is known
  PROGRESS_FLAG_HEADERS_OUT = 0x80,    // kept across a start, with HIDE
};
inline constexpr unsigned kProgressKeptFlags = PROGRESS_FLAG_HIDE | PROGRESS_FLAG_HEADERS_OUT;

// Ids of progress_record_time.
enum : int {
  PROGRESS_TIME_OPERATION_START = 1,
  PROGRESS_TIME_SINGLE_START = 2,
  PROGRESS_TIME_NAME_LOOKUP = 3,
  PROGRESS_TIME_CONNECT = 4,
  PROGRESS_TIME_APP_CONNECT = 5,  // TLS connect
  PROGRESS_TIME_PRE_TRANSFER = 6,
  PROGRESS_TIME_START_TRANSFER = 7,
  PROGRESS_TIME_ACCEPT_START = 9,
  PROGRESS_TIME_REDIRECT = 10,
};

// Rate limits measure in windows that restart after this long.
inline constexpr int64_t kRateWindowMs = 3000;
// Samples of the current-speed ring.
inline constexpr unsigned kSpeedRingSize = 6;

struct RateWindow {
  TimeValue start;
  int64_t bytes_at_start;
};

struct SpeedSample {
  int64_t bytes;  // downloaded + uploaded
  TimeValue time;
};

struct ProgressState {
  int64_t size_download;  // expected sizes; 0 while unknown
  int64_t size_upload;
  int64_t downloaded;
  int64_t uploaded;
  unsigned flags;  // PROGRESS_FLAG_*
  int64_t time_spent_us;
  int64_t speed_download;  // averages, bytes per second
  int64_t speed_upload;
  int64_t current_speed;
  TimeValue operation_start;  // PROGRESS_TIME_OPERATION_START
  TimeValue single_start;     // PROGRESS_TIME_SINGLE_START
  TimeValue start;            // start of the current pass (progress_start)
  TimeValue accept_start;
  // Durations in microseconds; 3 to 7 accumulate over redirects.
  int64_t t_name_lookup;
  int64_t t_connect;
  int64_t t_app_connect;
  int64_t t_pre_transfer;
  int64_t t_start_transfer;
  int64_t t_redirect;
  RateWindow recv_window;
  RateWindow send_window;
  SpeedSample ring[kSpeedRingSize];
  unsigned ring_count;
  int64_t last_second;       // clock second of the previous update
  TimeValue slow_since;      // first moment of low speed
  bool slow;                 // slow_since is set
  bool start_transfer_recorded;
  bool meter_header_shown;
  bool meter_shown;          // the meter drew a line that progress_done ends
};

void progress_record_time(TransferHandle *xfer, int id, TimeValue when);
TimeValue progress_stamp_now(TransferHandle *xfer, int id);
// A negative size stores 0 and marks the size unknown.
void progress_set_download_size(TransferHandle *xfer, int64_t size);
void progress_set_upload_size(TransferHandle *xfer, int64_t size);
void progress_reset_sizes(TransferHandle *xfer);
void progress_set_downloaded(TransferHandle *xfer, int64_t count);
void progress_set_uploaded(TransferHandle *xfer, int64_t count);
// Starts a pass: counters and rate windows from zero, speed ring emptied.
void progress_start(TransferHandle *xfer);

// Milliseconds to wait so that the bytes moved since the window start do not
// exceed `limit` bytes per second; 0 when no wait is needed.
int64_t progress_limit_wait_ms(int64_t bytes_now, int64_t bytes_at_start, int64_t limit,
                               TimeValue window_start, TimeValue now);
// The waits of both directions for the transfer (0 without a limit).
int64_t progress_recv_wait_ms(TransferHandle *xfer, TimeValue now);
int64_t progress_send_wait_ms(TransferHandle *xfer, TimeValue now);
// Restarts a limited direction's window once kRateWindowMs have passed.
void progress_limit_window_update(TransferHandle *xfer, TimeValue now);
// Restarts both windows at now with the current counts (leaving a rate wait).
void progress_limit_window_restart(TransferHandle *xfer, TimeValue now);
int64_t progress_bytes_per_second(int64_t bytes, int64_t microseconds);

// Recomputes the speeds, calls the progress callback and draws the meter.
// 0 to go on, else the callback's non-zero answer (the caller turns it into
// VORNE_ABORTED_BY_CALLBACK; "Callback aborted" is already reported).
int progress_update(TransferHandle *xfer);
// A last update; a shown meter gets its line ended.
int progress_done(TransferHandle *xfer);

// The low-speed check. Forgets the first moment of slowness.
void speedcheck_reset(TransferHandle *xfer);
// VORNE_OPERATION_TIMEDOUT once the speed stayed below VORNOPT_SPEEDLIMIT for
// VORNOPT_SPEEDTIME seconds; arms TIMER_SPEED_CHECK while a limit is set.
VornCode speedcheck_check(TransferHandle *xfer, TimeValue now);

// Fixed-width texts of the meter; out must hold 9 and 6 bytes.
void progress_format_time(int64_t seconds, char out[9]);
void progress_format_size(int64_t bytes, char out[6]);
