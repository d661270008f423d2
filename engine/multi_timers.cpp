// multi_timers.cpp: the timers of the transfers in a multi handle. Each
// transfer keeps its pending timers in a list, earliest first, and sits in
// the multi's splay tree once, keyed by the earliest of them.
#include "engine/multi_timers.h"

#include <climits>

#include "util/clock.h"
#include "util/splay.h"
#include "engine/multi.h"

namespace {

// A zero time doubles as a marker: timers.expire holds it while the transfer has no node in the
// tree, and timer_lastcall while the timer callback has no time-out running.
bool time_is_zero(TimeValue t) { return t.seconds == 0 && t.microseconds == 0; }

// The smallest key in the tree (splayed to the root), or NULL.
SplayNode *timetree_first(MultiHandle *m) {
  if (!m->timetree) {
    return nullptr;
  }
  m->timetree = splay_tree_splay(TimeValue{0, 0}, m->timetree);
  return m->timetree;
}

// Relies on expire to know whether the node is linked, so it has to run before expire is
// overwritten; with a zero expire the splay removal is skipped.
void timetree_remove(MultiHandle *m, TransferHandle *x) {
  if (time_is_zero(x->timers.expire)) {
    return;
  }
  SplayNode *root = m->timetree;
  splay_tree_remove(root, &x->timers.node, &root);
  m->timetree = root;
  x->timers.expire = TimeValue{0, 0};
}

void timetree_insert(MultiHandle *m, TransferHandle *x, TimeValue key) {
  x->timers.expire = key;
  x->timers.node.payload = x;
  m->timetree = splay_tree_insert(key, m->timetree, &x->timers.node);
}

// Carries between the two fields so that microseconds stay below one million: 5 s 900000 us plus
// 1250 ms makes 1150000 us and 6 s, which becomes 7 s 150000 us.
TimeValue time_add_ms(TimeValue t, int64_t ms) {
  int64_t us = static_cast<int64_t>(t.microseconds) + (ms % 1000) * 1000;
  t.seconds += ms / 1000;
  if (us >= 1000000) {
    us -= 1000000;
    t.seconds++;
  } else if (us < 0) {
    us += 1000000;
    t.seconds--;
  }
  t.microseconds = static_cast<int32_t>(us);
  return t;
}

}  // namespace

long multi_next_timeout_ms(MultiHandle *m) {
  if (m->flags & MULTI_FLAG_DEAD) {
    return 0;
  }
  SplayNode *first = timetree_first(m);
  if (!first) {
    return -1;
  }
  TimeValue now = time_now();
  if (splay_compare(first->key, now) <= 0) {
    return 0;
  }
  int64_t ms = time_diff_ms_ceil(first->key, now);
  // Where long has 32 bits a far-off timer would not fit, so the wait is cut to LONG_MAX; the
  // caller then asks again.
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

TransferHandle *multi_timer_take_due(MultiHandle *m, TimeValue now) {
  SplayNode *node = nullptr;
  m->timetree = splay_tree_take_earliest(now, m->timetree, &node);
  if (!node) {
    return nullptr;
  }
  auto *x = static_cast<TransferHandle *>(node->payload);
  x->timers.expire = TimeValue{0, 0};  // the node is out of the tree
  return x;
}

void transfer_expire(TransferHandle *x, int64_t ms, int id) {
  MultiHandle *m = x->multi;
  if (!m || id < 0 || id >= kTimerIdCount) {
    return;
  }
  TimeValue when = time_add_ms(time_now(), ms < 0 ? 0 : ms);
  // The entry of an id is reused, so it must leave the pending list before its time changes and it
  // is linked again.
  transfer_timer_cancel(x, id);
  TimerEntry *entry = &x->timers.entries[id];
  entry->time = when;
  entry->id = id;
  // After every entry not later in whole milliseconds: equal ones keep order.
  ListElement *after = nullptr;
  for (ListElement *e = x->timers.pending.head; e; e = e->next) {
    const auto *t = static_cast<const TimerEntry *>(e->payload);
    if (time_diff_ms(t->time, when) > 0) {
      break;
    }
    after = e;
  }
  list_insert_after(&x->timers.pending, after, entry, &entry->node);
  if (!time_is_zero(x->timers.expire)) {
    // With the key 50 ms away, a new timer at 200 ms leaves the tree alone, while one at 10 ms
    // takes the node out and puts it back under its own time.
    if (time_diff_ms(when, x->timers.expire) > 0) {
      return;  // an earlier timer already wakes the transfer
    }
    timetree_remove(m, x);
  }
  timetree_insert(m, x, when);
}

void transfer_timer_cancel(TransferHandle *x, int id) {
  if (id < 0 || id >= kTimerIdCount) {
    return;
  }
  ListElement *node = &x->timers.entries[id].node;
  if (node->payload) {  // linked while it carries its payload
    list_remove(&x->timers.pending, node, nullptr);
  }
}

void transfer_timers_clear(TransferHandle *x) {
  if (x->multi) {
    timetree_remove(x->multi, x);
  }
  x->timers.expire = TimeValue{0, 0};
  while (x->timers.pending.head) {
    list_remove(&x->timers.pending, x->timers.pending.head, nullptr);
  }
}

void transfer_timers_reschedule(TimeValue now, MultiHandle *m, TransferHandle *x) {
  // Done first, while expire still tells that the node is linked; the insertion below gives it a
  // new key.
  timetree_remove(m, x);
  while (x->timers.pending.head) {
    const auto *t = static_cast<const TimerEntry *>(x->timers.pending.head->payload);
    if (time_diff_ms(t->time, now) > 0) {
      break;
    }
    list_remove(&x->timers.pending, x->timers.pending.head, nullptr);
  }
  if (x->timers.pending.head) {
    const auto *t = static_cast<const TimerEntry *>(x->timers.pending.head->payload);
    timetree_insert(m, x, t->time);
  }
}

VornMCode multi_update_timer_callback(MultiHandle *m) {
  if (!m->timer_cb || (m->flags & MULTI_FLAG_DEAD)) {
    return VORNM_OK;
  }
  long ms = multi_next_timeout_ms(m);
  long tell = 0;
  if (ms < 0) {
    // Nothing was running, so there is nothing to stop: -1 is told once and not at every call with
    // an empty tree.
    if (time_is_zero(m->timer_lastcall)) {
      return VORNM_OK;
    }
    m->timer_lastcall = TimeValue{0, 0};
    tell = -1;
  } else {
    // multi_next_timeout_ms has just splayed the earliest node to the root, so the root's key is
    // the first expiry. The absolute key is compared, since the remaining milliseconds shrink from
    // call to call even when no timer changed.
    TimeValue key = m->timetree->key;
    if (splay_compare(key, m->timer_lastcall) == 0) {
      return VORNM_OK;
    }
    m->timer_lastcall = key;
    tell = ms;
  }
  int rc;
  {
    CallbackMark mark(m);
    rc = m->timer_cb(m, tell, m->timer_userp);
  }
  if (rc == -1) {
    m->flags |= MULTI_FLAG_DEAD;
    return VORNM_ABORTED_BY_CALLBACK;
  }
  return VORNM_OK;
}
