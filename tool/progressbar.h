// progressbar.h: the two progress displays of the tool, both on the message
// stream. The bar ("--progress-bar") is one line of '#' per transfer with a
// percentage, or a small animation while the total is unknown. The parallel
// meter is one line for all transfers of a parallel run together.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tool/jobs.h"
#include "tool/messages.h"
#include "tool/settings.h"
#include "vorn/vorn.h"

// Zeroes the bar, takes the "--continue-at" offset as already done, and picks
// the width: COLUMNS when it is a whole number above 20 and at most 9999,
// else the terminal's width when above 20, else 79; never more than 256.
void progress_bar_init(BarState *bar, SectionOptions *section);
// VORNOPT_PROGRESSFUNCTION of a serial job with "--progress-bar"; the user
// pointer is the job. Always 0.
int progress_bar_callback(void *job, vorn_off_t dl_total, vorn_off_t dl_now, vorn_off_t ul_total,
                          vorn_off_t ul_now);
// VORNOPT_PROGRESSFUNCTION of every job of a parallel run: keeps the counters
// in the job for the meter. 1 (abort) once the job was marked aborted.
int parallel_progress_callback(void *job, vorn_off_t dl_total, vorn_off_t dl_now,
                               vorn_off_t ul_total, vorn_off_t ul_now);
// Draws the parallel meter from the job list (at most every 500 ms unless
// final). True when a line was written.
bool meter_draw(RunOptions *run, ToolTime start, bool final);
// The same onto a given stream; for tests.
bool meter_draw_stream(FILE *out, RunOptions *run, ToolTime start, bool final);
// Adds a finished job's counters to the meter's sums.
void meter_job_done(TransferJob *job);
// Forgets the meter's program-wide state; for tests.
void meter_reset();

// A byte count in at most five characters, always with its unit except for
// counts below 100000 (plain bytes): "99999", "9999k", " 9.7M", " 150M",
// "50.0G", ...
char *size_format5(int64_t bytes, char out[6]);
// Seconds as "HH:MM:SS", "DDDd HHh" or "DDDDDDDd"; "--:--:--" for 0 or less.
char *duration_format(char out[9], int64_t seconds);
