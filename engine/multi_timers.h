// multi_timers.h: the timers of the transfers in a multi handle. A transfer
// has up to kTimerIdCount timers, one per id (a new one replaces the old);
// the multi's splay tree holds each transfer once, keyed by its earliest
// timer, and the timer callback is told when the tree's first key changes.
// A transfer wakes when its key is due; the timers then due are dropped and
// it goes back into the tree by the next one.
#pragma once

#include <cstdint>

#include "util/timevalue.h"
#include "vorn/vorn.h"

// Arms timer id to fire ms from now (replacing one of the same id). Nothing
// when the transfer is in no multi handle.
void transfer_expire(TransferHandle *xfer, int64_t ms, int id);
// Drops the pending timer of that id (the tree keeps its node: the transfer
// may wake once at the old time).
void transfer_timer_cancel(TransferHandle *xfer, int id);
// Takes the transfer out of the timer tree and drops all its timers.
void transfer_timers_clear(TransferHandle *xfer);
// Re-inserts the transfer into the timer tree by its earliest pending timer
// after every timer not later than now was dropped.
void transfer_timers_reschedule(TimeValue now, MultiHandle *multi, TransferHandle *xfer);

// The transfer whose tree key is not later than now, taken out of the tree
// (its key cleared), or NULL when none is due.
TransferHandle *multi_timer_take_due(MultiHandle *multi, TimeValue now);
// Milliseconds until the next timer: -1 none, 0 due (also once a callback
// killed the multi).
long multi_next_timeout_ms(MultiHandle *multi);
// Tells the timer callback about a changed next expiry: -1 once no timer is
// left, else the milliseconds to the first. A callback answering -1 kills
// the multi (VORNM_ABORTED_BY_CALLBACK).
VornMCode multi_update_timer_callback(MultiHandle *multi);
