// progress_test.cpp: meter texts, time stamps, rate-limit waits, speeds,
// the progress callbacks and meter, and the low-speed check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "case_name.h"
#include "util/clock.h"
#include "engine/progress.h"
#include "engine/transfer.h"
#include "platform/platform.h"

namespace {

// Adds a non-negative number of milliseconds and carries whole seconds out of the microseconds,
// which must stay below 1000000. From {5000, 900000}, adding 1200 gives 1100000 microseconds, so
// the result is {5002, 100000}.
TimeValue at_ms(TimeValue base, int64_t ms) {
  int64_t us = base.microseconds + (ms % 1000) * 1000;
  TimeValue t{base.seconds + ms / 1000 + us / 1000000, static_cast<int32_t>(us % 1000000)};
  return t;
}

struct SizeCase {
  int64_t bytes;
  // Five characters wide, padded on the left, so that the meter's columns line up.
  const char *text;
};
class FormatSizeTest : public testing::TestWithParam<SizeCase> {};
// The rows sit on both sides of each change of unit. Values are cut, not rounded: 100000 / 1024 is
// 97.65 and prints as 97k, and 10240000 is 9.76 MiB and prints as 9.7M. M and G show a tenth below
// 100, while T and P are whole numbers, so 10000 GiB is just 9T.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatSizeTest,
    testing::Values(SizeCase{0, "    0"}, SizeCase{99999, "99999"}, SizeCase{100000, "  97k"},
                    SizeCase{10239999, "9999k"}, SizeCase{10240000, " 9.7M"},
                    SizeCase{1048576, "1024k"}, SizeCase{10485760, "10.0M"},
                    // just below 100 MiB: the tenth stops at 9 rather than print "99.10M"
                    SizeCase{104857599, "99.9M"}, SizeCase{104857600, " 100M"},
                    SizeCase{10000LL * 1048576 - 1, "9999M"},
                    SizeCase{10000LL * 1048576, " 9.7G"},
                    SizeCase{(100LL << 30) - 1, "99.9G"}, SizeCase{100LL << 30, " 100G"},
                    SizeCase{(10000LL << 30), "   9T"}, SizeCase{(10000LL << 40) - 1, "9999T"},
                    SizeCase{10000LL << 40, "   9P"}, SizeCase{INT64_MAX, "8191P"}),
    case_name::Field<&SizeCase::text>{});
TEST_P(FormatSizeTest, FitsFiveCharacters) {
  // Five characters and the terminator; a longer text would overrun the array.
  char out[6];
  progress_format_size(GetParam().bytes, out);
  EXPECT_STREQ(out, GetParam().text) << GetParam().bytes;
}

struct TimeCase {
  int64_t seconds;
  const char *text;
};
class FormatTimeTest : public testing::TestWithParam<TimeCase> {};
// Zero and negative times count as unknown. From 100 hours on the form changes to days and hours,
// 100 hours being 4 days and 4 hours, and from 1000 days the hours are dropped. The largest value
// has more day digits than fit, and just the first eight are kept.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatTimeTest,
    testing::Values(TimeCase{0, "--:--:--"}, TimeCase{-5, "--:--:--"}, TimeCase{59, " 0:00:59"},
                    TimeCase{99 * 3600 + 59 * 60 + 59, "99:59:59"},
                    TimeCase{100 * 3600, "  4d 04h"}, TimeCase{999LL * 86400 + 23 * 3600, "999d 23h"},
                    TimeCase{1000LL * 86400, "   1000d"},
                    TimeCase{INT64_MAX, "10675199"}),
    case_name::Field<&TimeCase::text>{});  // cut to the field, never past it
TEST_P(FormatTimeTest, FitsEightCharacters) {
  // Eight characters and the terminator.
  char out[9];
  progress_format_time(GetParam().seconds, out);
  EXPECT_STREQ(out, GetParam().text) << GetParam().seconds;
}

struct WaitCase {
  // The two byte counts are running totals, and their difference is what moved in the window. The
  // limit is in bytes per second, with 0 for no limit.
  int64_t now_bytes, start_bytes, limit, elapsed_us;
  int64_t wait_ms;
  const char *why;
};
class LimitWaitTest : public testing::TestWithParam<WaitCase> {};
// The wait is the time the bytes should have taken less the time that has passed: 5000 bytes at
// 1000/s need 5000 ms, so after 2000 ms there are 3000 left. With 2000500 us the elapsed time
// counts as 2001 ms, which leaves 2999. It never goes below 0, and the last row would overflow if
// the bytes were simply multiplied by 1000.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitWaitTest,
    testing::Values(WaitCase{5000, 0, 1000, 2000000, 3000, "5000 bytes at 1000/s, 2 s in"},
                    WaitCase{5000, 0, 0, 0, 0, "no limit"},
                    WaitCase{100, 100, 1000, 0, 0, "nothing moved in this window"},
                    WaitCase{5000, 0, 1000, 6000000, 0, "already slow enough"},
                    WaitCase{5000, 1000, 1000, 0, 4000, "counts from the window start"},
                    WaitCase{5000, 0, 1000, 2000500, 2999, "the elapsed time rounds up"},
                    WaitCase{INT64_MAX, 0, 1, 0, INT64_MAX, "saturates, never overflows"}),
    case_name::Field<&WaitCase::why>{});
TEST_P(LimitWaitTest, Waits) {
  const WaitCase &c = GetParam();
  TimeValue start{1000, 0};
  // Splits the elapsed time into seconds and a remainder, since the microsecond part has to stay
  // below one million.
  TimeValue now{1000 + c.elapsed_us / 1000000, static_cast<int32_t>(c.elapsed_us % 1000000)};
  EXPECT_EQ(progress_limit_wait_ms(c.now_bytes, c.start_bytes, c.limit, start, now), c.wait_ms)
      << c.why;
}

struct RateCase {
  int64_t bytes, us, rate;
};
class BytesPerSecondTest : public testing::TestWithParam<RateCase> {};
// An elapsed time of 0 counts as 1 us, so 1000 bytes give 1000000000 per second instead of a
// division by zero. The third row's true rate fits, although bytes times 1000000 would not, so the
// order of the arithmetic matters there.
INSTANTIATE_TEST_SUITE_P(
    Table, BytesPerSecondTest,
    testing::Values(RateCase{1000, 0, 1000000000}, RateCase{1000, 500000, 2000},
                    RateCase{INT64_MAX / 2, 4000000, INT64_MAX / 2 / 4},
                    RateCase{INT64_MAX / 2, 1000, INT64_MAX},
                    RateCase{INT64_MAX, 0, INT64_MAX}));  // saturates
TEST_P(BytesPerSecondTest, Rates) {
  EXPECT_EQ(progress_bytes_per_second(GetParam().bytes, GetParam().us), GetParam().rate);
}

// A zeroed transfer with no multi handle, its error stream in a temporary file.
class ProgressTest : public testing::Test {
 protected:
  void SetUp() override {
    // The tests move a clock shared by the whole process. It is reset before and after each test
    // so that an advance can't leak into the next one.
    plat_clock_reset();
    xfer_ = std::make_unique<TransferHandle>();
    x()->magic = TRANSFER_HANDLE_MAGIC;
    // Error messages land in the fixture's own array, which starts out empty, so an empty string
    // later means nothing was reported.
    x()->set.errorbuffer = errbuf_;
    err_ = std::tmpfile();
    x()->set.err = err_;
  }
  void TearDown() override {
    std::fclose(err_);
    plat_clock_reset();
  }
  TransferHandle *x() { return xfer_.get(); }
  ProgressState *p() { return &xfer_->progress; }
  // Returns everything drawn since the test began, not just the latest part, so callers compare
  // counts between calls. The loop reads to the end of the file, which is what allows the meter to
  // go on writing to the same stream afterwards.
  std::string meter_output() {
    std::fflush(err_);
    std::rewind(err_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) {
      s.append(buf, n);
    }
    return s;
  }

  std::unique_ptr<TransferHandle> xfer_;
  char errbuf_[256] = {};
  FILE *err_ = nullptr;
};

TEST_F(ProgressTest, StampsAccumulateOverRedirects) {
  TimeValue t0{5000, 0};
  progress_record_time(x(), PROGRESS_TIME_OPERATION_START, t0);
  progress_record_time(x(), PROGRESS_TIME_SINGLE_START, t0);
  progress_record_time(x(), PROGRESS_TIME_NAME_LOOKUP, at_ms(t0, 10));
  progress_record_time(x(), PROGRESS_TIME_CONNECT, at_ms(t0, 20));
  progress_record_time(x(), PROGRESS_TIME_START_TRANSFER, at_ms(t0, 50));
  progress_record_time(x(), PROGRESS_TIME_START_TRANSFER, at_ms(t0, 90));  // ignored
  // The redirect's own transfer, 1 s later.
  TimeValue t1 = at_ms(t0, 1000);
  progress_record_time(x(), PROGRESS_TIME_REDIRECT, t1);
  // Later stamps are measured from this new start, so the second name lookup adds 5 ms and not
  // 1005.
  progress_record_time(x(), PROGRESS_TIME_SINGLE_START, t1);
  progress_record_time(x(), PROGRESS_TIME_NAME_LOOKUP, at_ms(t1, 5));
  progress_record_time(x(), PROGRESS_TIME_CONNECT, t1);  // counts at least 1 us
  progress_record_time(x(), PROGRESS_TIME_START_TRANSFER, at_ms(t1, 30));
  // Each phase is the sum over both transfers, in microseconds: 10 + 5 ms for the lookup, and 20
  // ms plus the minimum of 1 us for the connect. The first response counts 50 + 30 ms, since the
  // repeated stamp at 90 ms changes nothing.
  EXPECT_EQ(p()->t_name_lookup, 15000);
  EXPECT_EQ(p()->t_connect, 20001);
  EXPECT_EQ(p()->t_start_transfer, 80000);
  EXPECT_EQ(p()->t_redirect, 1000000);
}

TEST_F(ProgressTest, SizesKnownAndUnknown) {
  progress_set_download_size(x(), 500);
  // An empty upload has a known size of 0. Only a negative size means unknown, and that stores 0
  // with the flag cleared, so the flag is what tells the two apart.
  progress_set_upload_size(x(), 0);
  EXPECT_TRUE(p()->flags & PROGRESS_FLAG_DL_SIZE_KNOWN);
  EXPECT_TRUE(p()->flags & PROGRESS_FLAG_UL_SIZE_KNOWN);
  progress_set_download_size(x(), -1);
  EXPECT_EQ(p()->size_download, 0);
  EXPECT_FALSE(p()->flags & PROGRESS_FLAG_DL_SIZE_KNOWN);
  progress_reset_sizes(x());
  EXPECT_FALSE(p()->flags & PROGRESS_FLAG_UL_SIZE_KNOWN);
}

TEST_F(ProgressTest, StartKeepsOnlyTheHiddenAndHeaderBits) {
  // Sets two bits that must survive the start and one that must not, along with counts left over
  // from an earlier transfer.
  p()->flags = PROGRESS_FLAG_HIDE | PROGRESS_FLAG_HEADERS_OUT | PROGRESS_FLAG_DL_SIZE_KNOWN;
  p()->downloaded = 10;
  p()->ring_count = 4;
  progress_start(x());
  EXPECT_EQ(p()->flags, kProgressKeptFlags);
  EXPECT_EQ(p()->downloaded, 0);
  EXPECT_EQ(p()->ring_count, 0u);
  EXPECT_EQ(p()->recv_window.bytes_at_start, 0);
}

TEST_F(ProgressTest, RateLimitWaitFollowsTheClock) {
  x()->set.max_recv_speed = 1000;
  progress_start(x());
  p()->downloaded = 5000;
  // Copied before the window is moved, so the waits below are measured from the original start.
  TimeValue start = p()->recv_window.start;
  EXPECT_EQ(progress_recv_wait_ms(x(), at_ms(start, 2000)), 3000);
  EXPECT_EQ(progress_send_wait_ms(x(), at_ms(start, 2000)), 0);  // no send limit
  // The window restarts only once 3 s have passed, at the current count.
  progress_limit_window_update(x(), at_ms(start, 2999));
  EXPECT_EQ(p()->recv_window.bytes_at_start, 0);
  // The window began at the current time of the real clock, so moving that clock by 3 s makes
  // time_now() reach the restart point without sleeping.
  plat_clock_advance_ms(3000);
  TimeValue later = time_now();
  progress_limit_window_update(x(), later);
  EXPECT_EQ(p()->recv_window.bytes_at_start, 5000);
  // The window now begins at the present count of 5000, so no bytes have moved in it and nothing
  // is left to wait for.
  EXPECT_EQ(progress_recv_wait_ms(x(), later), 0);
}

// Both callbacks record into these globals. The test sets the count and the answer before each
// run, but g_seen keeps old values, so it may be read only when a call was made.
int g_calls = 0;
int g_answer = 0;
int64_t g_seen[4];
int xferinfo(void *, vorn_off_t dt, vorn_off_t dn, vorn_off_t ut, vorn_off_t un) {
  ++g_calls;
  // The order is download total, download so far, upload total, upload so far. The older callback
  // stores its doubles in the same order, so one set of checks serves both.
  g_seen[0] = dt, g_seen[1] = dn, g_seen[2] = ut, g_seen[3] = un;
  return g_answer;
}
int old_progress(void *, double dt, double dn, double ut, double un) {
  ++g_calls;
  g_seen[0] = static_cast<int64_t>(dt), g_seen[1] = static_cast<int64_t>(dn);
  g_seen[2] = static_cast<int64_t>(ut), g_seen[3] = static_cast<int64_t>(un);
  return g_answer;
}

struct CallbackCase {
  bool hidden;
  bool old_style;
  int answer;
  int want;          // progress_update's answer
  int calls;         // callback calls
  bool meter;        // the built-in meter drew
  const char *error; // message reported
};
class ProgressCallbackTest : public ProgressTest,
                             public testing::WithParamInterface<CallbackCase> {};
// A callback of either kind takes over the drawing, so an answer of 0 leaves the meter out.
// VORN_PROGRESS_CONTINUE asks for the built-in meter as well, and any other answer is handed back
// unchanged as the abort result. The hidden row has a callback that would abort, so a result of 0
// confirms it was not asked.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgressCallbackTest,
    testing::Values(CallbackCase{false, false, 0, 0, 1, false, ""},  // 0 suppresses the meter
                    CallbackCase{false, false, 1, 1, 1, false, "Callback aborted"},
                    CallbackCase{false, false, VORN_PROGRESS_CONTINUE, 0, 1, true, ""},
                    CallbackCase{false, true, 0, 0, 1, false, ""},
                    CallbackCase{false, true, 7, 7, 1, false, "Callback aborted"},
                    CallbackCase{true, false, 1, 0, 0, false, ""}));  // hidden: no callback
TEST_P(ProgressCallbackTest, Answers) {
  const CallbackCase &c = GetParam();
  g_calls = 0;
  g_answer = c.answer;
  if (c.old_style) {
    x()->set.fprogress = old_progress;
  } else {
    x()->set.fxferinfo = xferinfo;
  }
  // This has to come before progress_start, which keeps the hidden bit as it finds it. The sizes
  // are set after it, because it clears their flags.
  p()->flags = c.hidden ? unsigned{PROGRESS_FLAG_HIDE} : 0u;
  progress_start(x());
  progress_set_download_size(x(), 200);
  progress_set_downloaded(x(), 50);
  progress_set_upload_size(x(), 0);
  EXPECT_EQ(progress_update(x()), c.want);
  EXPECT_EQ(g_calls, c.calls);
  if (c.calls) {
    EXPECT_EQ(g_seen[0], 200);
    EXPECT_EQ(g_seen[1], 50);
    EXPECT_EQ(g_seen[3], 0);
  }
  // "Dload" occurs in the meter's heading, so finding it shows that the meter was drawn.
  EXPECT_EQ(meter_output().find("Dload") != std::string::npos, c.meter);
  EXPECT_STREQ(errbuf_, c.error);
}

TEST_F(ProgressTest, MeterDrawsOncePerSecondAndEndsItsLine) {
  p()->flags = 0;
  x()->set.set_resume_from = 100;
  progress_start(x());
  progress_set_download_size(x(), 1000);
  progress_set_downloaded(x(), 250);
  ASSERT_EQ(progress_update(x()), 0);
  std::string first = meter_output();
  EXPECT_EQ(first.rfind("** Resuming transfer from byte position 100\n", 0), 0u) << first;
  EXPECT_NE(first.find("  % Total    % Received % Xferd  Average Speed   Time    Time     Time  "
                       "Current\n"
                       "                                 Dload  Upload   Total   Spent    Left  "
                       "Speed\n"),
            std::string::npos);
  // 250 of 1000 bytes is 25 percent, for the total as well as for the received part.
  EXPECT_NE(first.find("\r 25  1000   25   250    0     0"), std::string::npos) << first;

  // Within the same second nothing more is drawn; a new second draws again,
  // without the header.
  size_t lines = std::count(first.begin(), first.end(), '\r');
  // The clock keeps running by itself, and a new second may have begun since the first drawing.
  // The check is made only if it has not, as a redraw would then be correct.
  if (time_now().seconds == p()->last_second) {
    ASSERT_EQ(progress_update(x()), 0);
    std::string same = meter_output();
    EXPECT_EQ(std::count(same.begin(), same.end(), '\r'), static_cast<long>(lines));
  }
  plat_clock_advance_ms(1000);
  progress_set_downloaded(x(), 1000);
  ASSERT_EQ(progress_update(x()), 0);
  std::string second = meter_output();
  EXPECT_EQ(std::count(second.begin(), second.end(), '\r'), static_cast<long>(lines + 1));
  // The first and the last occurrence are at the same place, so there is just one.
  EXPECT_EQ(second.find("Dload"), second.rfind("Dload"));  // the header once
  EXPECT_NE(second.find("\r100  1000  100  1000"), std::string::npos) << second;

  // The last update draws whatever second it is, and ends the line.
  ASSERT_EQ(progress_done(x()), 0);
  std::string done = meter_output();
  EXPECT_EQ(done.back(), '\n');
  // Two more than at first: one drawing for the new second and one for the end, though both may
  // fall in the same second.
  EXPECT_EQ(std::count(done.begin(), done.end(), '\r'), static_cast<long>(lines + 2));
}

TEST_F(ProgressTest, CurrentSpeedComesFromTheSampleRing) {
  p()->flags = PROGRESS_FLAG_HIDE;
  progress_start(x());
  progress_set_downloaded(x(), 0);
  ASSERT_EQ(progress_update(x()), 0);  // the first sample
  // Each step adds one sample at a steady 2000 bytes a second, which with the one taken at the
  // start makes nine.
  for (int second = 1; second <= 8; ++second) {
    plat_clock_advance_ms(1000);
    progress_set_downloaded(x(), second * 2000);
    ASSERT_EQ(progress_update(x()), 0);
  }
  // Eight seconds at 2000 bytes/s: the ring compares with a sample five
  // seconds back and gives the same speed.
  EXPECT_NEAR(static_cast<double>(p()->current_speed), 2000.0, 10.0);
  EXPECT_EQ(p()->ring_count, 9u);
}

TEST_F(ProgressTest, LowSpeedCheckFiresAfterTheSpeedTime) {
  x()->set.low_speed_limit = 100;
  x()->set.low_speed_time = 2;
  // The speed is written directly, without samples, so the check depends only on this value and on
  // the times passed in.
  p()->current_speed = 10;
  TimeValue t0{7000, 0};
  // The first slow check only notes when the slowness began. The limit of 2 s runs from here, so
  // 1999 ms still passes and 2000 ms fails.
  EXPECT_EQ(speedcheck_check(x(), t0), VORNE_OK);
  EXPECT_EQ(speedcheck_check(x(), at_ms(t0, 1999)), VORNE_OK);
  EXPECT_EQ(speedcheck_check(x(), at_ms(t0, 2000)), VORNE_OPERATION_TIMEDOUT);
  EXPECT_STREQ(errbuf_,
               "Operation too slow. Less than 100 bytes/sec transferred the last 2 seconds");
}

TEST_F(ProgressTest, LowSpeedCheckForgetsWhenFastOrPausedOrReset) {
  x()->set.low_speed_limit = 100;
  x()->set.low_speed_time = 2;
  TimeValue t0{7000, 0};
  p()->current_speed = 10;
  EXPECT_EQ(speedcheck_check(x(), t0), VORNE_OK);
  p()->current_speed = 100;  // at the limit is fast enough
  EXPECT_EQ(speedcheck_check(x(), at_ms(t0, 1000)), VORNE_OK);
  p()->current_speed = 10;
  EXPECT_EQ(speedcheck_check(x(), at_ms(t0, 2000)), VORNE_OK);  // slowness starts again
  x()->req.keepon |= KEEP_RECV_PAUSE;  // paused receiving is not slow
  // Receiving was already slow at 2000 ms, 7 s earlier, so without the pause this check would time
  // out.
  EXPECT_EQ(speedcheck_check(x(), at_ms(t0, 9000)), VORNE_OK);
  x()->req.keepon = 0;
  speedcheck_reset(x());
  // After the reset this call starts a new slow period at 9000 ms. The next one is 1999 ms into it
  // and passes; the last is exactly 2000 ms in and fails.
  EXPECT_EQ(speedcheck_check(x(), at_ms(t0, 9000)), VORNE_OK);
  EXPECT_EQ(speedcheck_check(x(), at_ms(t0, 10999)), VORNE_OK);
  EXPECT_EQ(speedcheck_check(x(), at_ms(t0, 11000)), VORNE_OPERATION_TIMEDOUT);
}

}  // namespace
