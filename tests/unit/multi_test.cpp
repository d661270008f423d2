// multi_test.cpp: the multi handle: adding and removing, completion
// messages, time-outs, the socket and timer callbacks and a dead multi,
// waiting, pending transfers and clean-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "engine/multi.h"
#include "engine/transfer.h"
#include "fakes.h"
#include "vorn/vorn.h"

namespace {

// Each handle is tied to the address of its own string, so bodies gets its full size at once and
// must not grow later. Declare this after fake::Scope, so that the handles are cleaned up while
// the scope still stands.
struct Transfers {
  std::vector<std::string> bodies;
  std::vector<TransferHandle *> handles;

  explicit Transfers(size_t n) : bodies(n) {
    for (std::string &b : bodies) {
      handles.push_back(fake::make_handle(&b));
    }
  }
  ~Transfers() {
    for (TransferHandle *h : handles) {
      vorn_easy_cleanup(h);
    }
  }
};

// What a wait found holds for one perform pass and is used once.
TEST(MultiReadiness, NotedForOnePassAndTakenOnce) {
  MultiHandle *m = vorn_multi_init();
  TransferHandle *h = vorn_easy_init();
  int bits = -1;
  transfer_note_readiness(h, VORN_CSELECT_IN);  // outside a multi: nothing is kept
  EXPECT_FALSE(transfer_take_readiness(h, &bits));
  ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  transfer_note_readiness(h, VORN_CSELECT_IN);
  ASSERT_TRUE(transfer_take_readiness(h, &bits));
  EXPECT_EQ(bits, VORN_CSELECT_IN);
  EXPECT_FALSE(transfer_take_readiness(h, &bits));
  transfer_note_readiness(h, 0);
  // A note counts only under the pass number it was made in, so readiness nobody took can't reach
  // a later pass.
  m->pass++;  // as the end of a perform pass does
  EXPECT_FALSE(transfer_take_readiness(h, &bits));
  vorn_multi_remove_handle(m, h);
  vorn_easy_cleanup(h);
  vorn_multi_cleanup(m);
}

// A finished transfer's receive buffer waits in its multi for the next
// transfer that asks for the same size.
TEST(MultiBuffers, AFinishedTransfersReceiveBufferIsUsedAgain) {
  fake::Scope scope;
  fake::transport().response = "abc";
  fake::handler().size = 3;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  // The easy call runs the transfer in a multi that stays attached to the handle, and this is
  // where the buffer survives between the two performs.
  ASSERT_NE(h->multi_easy, nullptr);
  char *kept = h->multi_easy->spare_buffers[0].data;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(h->recv_buffer, nullptr);  // the handle itself holds none between transfers
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(h->multi_easy->spare_buffers[0].data, kept);
  // The same pointer in slot 0 and an empty slot 1 together show that the second transfer took the
  // spare and gave it back, without a second buffer being added.
  EXPECT_EQ(h->multi_easy->spare_buffers[1].data, nullptr);
  EXPECT_EQ(body, "abcabc");
  vorn_easy_cleanup(h);
}

TEST(MultiApi, BadHandlesAreRefusedByEveryCall) {
  int running = 0;
  long ms = 0;
  int ready = 0;
  EXPECT_EQ(vorn_multi_add_handle(nullptr, nullptr), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_remove_handle(nullptr, nullptr), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_perform(nullptr, &running), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_socket_action(nullptr, 3, 0, &running), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_socket_all(nullptr, &running), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_timeout(nullptr, &ms), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_wait(nullptr, nullptr, 0, 0, &ready), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_poll(nullptr, nullptr, 0, 0, &ready), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_assign(nullptr, 3, nullptr), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_setopt(nullptr, VORNMOPT_MAX_CACHED_CONNECTIONS, 1L), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_wakeup(nullptr), VORNM_BAD_HANDLE);
  EXPECT_EQ(vorn_multi_cleanup(nullptr), VORNM_BAD_HANDLE);
  // These two return pointers, so their refusal is a null result instead of a code.
  EXPECT_EQ(vorn_multi_info_read(nullptr, &running), nullptr);
  EXPECT_EQ(vorn_multi_get_handles(nullptr), nullptr);

  MultiHandle *m = vorn_multi_init();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(vorn_multi_add_handle(m, nullptr), VORNM_BAD_EASY_HANDLE);
  // The multi is valid here, yet a wakeup still reports failure, with a code different from the
  // one for a bad handle.
  EXPECT_EQ(vorn_multi_wakeup(m), VORNM_WAKEUP_FAILURE);
  // A pointer can be assigned only to a socket the multi already knows, and an idle one knows
  // none.
  EXPECT_EQ(vorn_multi_assign(m, 12345, nullptr), VORNM_BAD_SOCKET);
  EXPECT_EQ(vorn_multi_cleanup(m), VORNM_OK);
}

// The option is a plain int so that the table can hold numbers outside the known options; the cast
// happens at the call.
struct SetoptCase {
  int option;
  long value;
  VornMCode want;
};

TEST(MultiApi, SetoptStoresKnownOptionsAndRefusesOthers) {
  const SetoptCase cases[] = {
      {VORNMOPT_MAX_CACHED_CONNECTIONS, 7, VORNM_OK},
      {VORNMOPT_MAX_HOST_CONNECTIONS, 2, VORNM_OK},
      {VORNMOPT_MAX_TOTAL_CONNECTIONS, 9, VORNM_OK},
      {VORNMOPT_MAX_CONCURRENT_STREAMS, 0, VORNM_OK},  // below 1 becomes 100
      {8, 5, VORNM_OK},                                 // accepted and ignored
      {VORNMOPT_MULTIPLEXING, 0, VORNM_OK},
      {4, 1, VORNM_UNKNOWN_OPTION},
      {99999, 1, VORNM_UNKNOWN_OPTION},
  };
  MultiHandle *m = vorn_multi_init();
  for (const SetoptCase &c : cases) {
    EXPECT_EQ(vorn_multi_setopt(m, static_cast<VornMoption>(c.option), c.value), c.want)
        << c.option;
  }
  // The return codes alone don't show that a value was kept, so the fields are read back, among
  // them the 0 that turned into 100.
  EXPECT_EQ(m->maxconnects, 7);
  EXPECT_EQ(m->max_host_connections, 2);
  EXPECT_EQ(m->max_total_connections, 9);
  EXPECT_EQ(m->max_concurrent_streams, 100);
  EXPECT_FALSE(multi_multiplexing_allowed(m));
  vorn_multi_cleanup(m);
}

TEST(MultiApi, TimeoutIsMinusOneWhenIdleAndZeroRightAfterAnAdd) {
  fake::Scope scope;
  Transfers t(1);
  MultiHandle *m = vorn_multi_init();
  // Starting from 5 shows that the call really writes -1 for "no timer set".
  long ms = 5;
  ASSERT_EQ(vorn_multi_timeout(m, &ms), VORNM_OK);
  EXPECT_EQ(ms, -1);
  ASSERT_EQ(vorn_multi_add_handle(m, t.handles[0]), VORNM_OK);
  ASSERT_EQ(vorn_multi_timeout(m, &ms), VORNM_OK);
  // A fresh transfer is due at once: without that zero, a caller that sleeps for the reported time
  // would never start it.
  EXPECT_EQ(ms, 0);
  vorn_multi_cleanup(m);
}

TEST(MultiApi, AddRemoveAndMessagesInOrder) {
  fake::Scope scope;
  fake::transport().response = "abc";
  fake::handler().size = 3;
  Transfers t(3);
  MultiHandle *m = vorn_multi_init();
  for (TransferHandle *h : t.handles) {
    ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  }
  // The second add is refused and changes nothing: the array fetched below still ends after three
  // handles.
  EXPECT_EQ(vorn_multi_add_handle(m, t.handles[0]), VORNM_ADDED_ALREADY);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.handles[i]->id, i);  // from the connection cache's counter
  }
  // The array belongs to the caller, ends with a null entry and has to be released with vorn_free.
  TransferHandle **all = vorn_multi_get_handles(m);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all[0], t.handles[0]);
  EXPECT_EQ(all[2], t.handles[2]);
  EXPECT_EQ(all[3], nullptr);
  vorn_free(all);

  ASSERT_EQ(fake::drive(m), VORNM_OK);
  for (int i = 0; i < 3; ++i) {
    int remaining = -1;
    VornMsg *msg = vorn_multi_info_read(m, &remaining);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->kind, VORNMSG_DONE);
    EXPECT_EQ(msg->handle, t.handles[i]);
    EXPECT_EQ(msg->result, VORNE_OK);
    // The count is what is left after this message was taken: 2, 1, then 0.
    EXPECT_EQ(remaining, 2 - i);
    EXPECT_EQ(t.bodies[i], "abc");
  }
  int remaining = -1;
  EXPECT_EQ(vorn_multi_info_read(m, &remaining), nullptr);
  EXPECT_EQ(remaining, 0);

  MultiHandle *other = vorn_multi_init();
  // Removing through the wrong multi is refused, and the handle stays where it was, as the removal
  // from m below succeeds.
  EXPECT_EQ(vorn_multi_remove_handle(other, t.handles[1]), VORNM_BAD_EASY_HANDLE);
  vorn_multi_cleanup(other);
  for (TransferHandle *h : t.handles) {
    EXPECT_EQ(vorn_multi_remove_handle(m, h), VORNM_OK);
    // Removing a handle that is in no multi is not an error, so clean-up code may do it twice.
    EXPECT_EQ(vorn_multi_remove_handle(m, h), VORNM_OK);  // in no multi now
  }
  EXPECT_EQ(m->num_easy, 0);
  EXPECT_EQ(vorn_multi_cleanup(m), VORNM_OK);
}

TEST(MultiApi, RemovingARunningTransferEndsItPrematurely) {
  fake::Scope scope;
  fake::transport().response = "partial";
  fake::transport().hold_open = true;
  Transfers t(1);
  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, t.handles[0]), VORNM_OK);
  // A fixed number of passes, because the connection is held open and the transfer would never
  // finish. The assertion after the loop makes sure that it got as far as receiving.
  for (int i = 0; i < 20; ++i) {
    int running = 0;
    vorn_multi_perform(m, &running);
  }
  ASSERT_EQ(t.handles[0]->mstate, TransferState::XFER_TRANSFER);
  EXPECT_EQ(vorn_multi_remove_handle(m, t.handles[0]), VORNM_OK);
  ASSERT_EQ(fake::handler().done_premature.size(), 1u);
  // The handler has to learn that the transfer was cut short; a connection with an unfinished
  // response can't serve another request.
  EXPECT_TRUE(fake::handler().done_premature[0]);
  EXPECT_EQ(fake::transport().destroyed, 1);  // not kept
  EXPECT_EQ(m->num_alive, 0);
  vorn_multi_cleanup(m);
}

// ---- Callbacks ----

struct SocketLog {
  std::vector<std::pair<int, int>> calls;  // socket, action
  std::set<int> watched;
  // Returned from every call. A value of -1 is how the tests make the multi dead.
  int answer = 0;
  void *seen_socketp = nullptr;
};

// The user pointer is the one set for the whole multi, while socketp belongs to a single socket
// and comes from vorn_multi_assign.
int log_socket(MultiHandle *, int s, int action, void *user, void *socketp) {
  auto *log = static_cast<SocketLog *>(user);
  log->calls.emplace_back(s, action);
  if (action == VORN_POLL_REMOVE) {
    log->watched.erase(s);
  } else {
    log->watched.insert(s);
  }
  // Null is skipped, so calls made before or without an assignment don't wipe out the last pointer
  // seen.
  if (socketp) {
    log->seen_socketp = socketp;
  }
  return log->answer;
}

struct TimerLog {
  std::vector<long> calls;
  int answer = 0;
};

int log_timer(MultiHandle *, long ms, void *user) {
  auto *log = static_cast<TimerLog *>(user);
  log->calls.push_back(ms);
  return log->answer;
}

// Event style: the timer, then every watched socket as readable, until the
// transfers end.
VornMCode drive_events(MultiHandle *m, SocketLog *log) {
  VornMCode rc = VORNM_OK;
  // The bound turns a transfer that never ends into a failed test instead of a hang.
  for (int i = 0; i < 1000; ++i) {
    int running = 0;
    rc = vorn_multi_socket_action(m, VORN_SOCKET_TIMEOUT, 0, &running);
    // A copy is needed because the actions below call log_socket, which inserts into and erases
    // from watched; looping over the live set could leave an invalid iterator. A socket dropped
    // during the round still gets its call.
    std::set<int> ready = log->watched;
    for (int s : ready) {
      // After the first error the other sockets are skipped, so that error is the one returned.
      if (rc == VORNM_OK) {
        rc = vorn_multi_socket_action(m, s, VORN_CSELECT_IN, &running);
      }
    }
    if (rc != VORNM_OK || running == 0) {
      break;
    }
  }
  return rc;
}

TEST(MultiCallbacks, SocketCallbackSeesTheSocketComeAndGo) {
  fake::Scope scope;
  fake::transport().response = "event style";
  // Eleven bytes in chunks of four arrive as 4, 4 and 3, with a pause between them.
  fake::transport().chunk = 4;
  fake::transport().again_between = true;  // so the transfer waits on its socket
  fake::handler().size = 11;
  SocketLog log;
  TimerLog timers;
  Transfers t(1);
  MultiHandle *m = vorn_multi_init();
  // The callbacks are set before the add, because the add itself already calls the timer callback.
  vorn_multi_setopt(m, VORNMOPT_SOCKET_CALLBACK, log_socket);
  vorn_multi_setopt(m, VORNMOPT_SOCKET_DATA, &log);
  vorn_multi_setopt(m, VORNMOPT_TIMER_CALLBACK, log_timer);
  vorn_multi_setopt(m, VORNMOPT_TIMER_DATA, &timers);
  ASSERT_EQ(vorn_multi_add_handle(m, t.handles[0]), VORNM_OK);
  ASSERT_EQ(timers.calls.size(), 1u);
  EXPECT_EQ(timers.calls[0], 0);  // run at once
  ASSERT_EQ(drive_events(m, &log), VORNM_OK);
  EXPECT_EQ(t.bodies[0], "event style");
  ASSERT_GE(log.calls.size(), 2u);
  int sock = log.calls.front().first;
  EXPECT_NE(log.calls.front().second, VORN_POLL_REMOVE);
  // The last call has to be the removal of the very socket that was announced first; otherwise an
  // event loop would go on watching a descriptor that is no longer in use.
  EXPECT_EQ(log.calls.back(), std::make_pair(sock, static_cast<int>(VORN_POLL_REMOVE)));
  vorn_multi_remove_handle(m, t.handles[0]);
  vorn_multi_cleanup(m);
}

TEST(MultiCallbacks, AssignedPointerComesBackToTheSocketCallback) {
  fake::Scope scope;
  fake::transport().response = "xy";
  fake::transport().hold_open = true;
  SocketLog log;
  Transfers t(1);
  MultiHandle *m = vorn_multi_init();
  vorn_multi_setopt(m, VORNMOPT_SOCKET_CALLBACK, log_socket);
  vorn_multi_setopt(m, VORNMOPT_SOCKET_DATA, &log);
  ASSERT_EQ(vorn_multi_add_handle(m, t.handles[0]), VORNM_OK);
  // The loop stops at the first socket callback, since a pointer can be assigned only once the
  // multi watches the socket.
  for (int i = 0; i < 10 && log.calls.empty(); ++i) {
    int running = 0;
    vorn_multi_socket_action(m, VORN_SOCKET_TIMEOUT, 0, &running);
  }
  ASSERT_FALSE(log.calls.empty());
  int marker = 0;
  EXPECT_EQ(vorn_multi_assign(m, log.calls.back().first, &marker), VORNM_OK);
  // The held-open transfer is still running, so removing it is what triggers the last callback,
  // and that call carries the marker.
  vorn_multi_remove_handle(m, t.handles[0]);  // tells the socket's removal
  EXPECT_EQ(log.calls.back().second, VORN_POLL_REMOVE);
  EXPECT_EQ(log.seen_socketp, &marker);
  vorn_multi_cleanup(m);
}

TEST(MultiCallbacks, DeadMultiEndsEveryTransferWithAbortedByCallback) {
  fake::Scope scope;
  fake::transport().hold_open = true;
  SocketLog log;
  // The callback fails from its first call on, which is what kills the multi during drive_events.
  log.answer = -1;
  Transfers t(2);
  MultiHandle *m = vorn_multi_init();
  vorn_multi_setopt(m, VORNMOPT_SOCKET_CALLBACK, log_socket);
  vorn_multi_setopt(m, VORNMOPT_SOCKET_DATA, &log);
  ASSERT_EQ(vorn_multi_add_handle(m, t.handles[0]), VORNM_OK);
  ASSERT_EQ(vorn_multi_add_handle(m, t.handles[1]), VORNM_OK);
  int running = 0;
  EXPECT_EQ(drive_events(m, &log), VORNM_ABORTED_BY_CALLBACK);
  long ms = -1;
  vorn_multi_timeout(m, &ms);
  EXPECT_EQ(ms, 0);  // a dead multi always has something due
  // A dead multi with running transfers takes no new ones.
  std::string body;
  // This handle is outside Transfers, so the test has to clean it up itself, after the multi and
  // before body goes out of scope.
  TransferHandle *late = fake::make_handle(&body);
  EXPECT_EQ(vorn_multi_add_handle(m, late), VORNM_ABORTED_BY_CALLBACK);

  // The perform itself succeeds on a dead multi. It ends both transfers, and the failure is told
  // through their messages instead.
  ASSERT_EQ(vorn_multi_perform(m, &running), VORNM_OK);
  EXPECT_EQ(running, 0);
  for (int i = 0; i < 2; ++i) {
    int remaining = 0;
    VornMsg *msg = vorn_multi_info_read(m, &remaining);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->result, VORNE_ABORTED_BY_CALLBACK);
  }
  // Nothing runs any more, so an add brings it back to life.
  log.answer = 0;
  EXPECT_EQ(vorn_multi_add_handle(m, late), VORNM_OK);
  EXPECT_FALSE(m->flags & MULTI_FLAG_DEAD);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(late);
}

TEST(MultiCallbacks, AnAddWhoseTimerCallbackFailsLeavesAConsistentTransfer) {
  fake::Scope scope;
  fake::transport().response = "ok";
  fake::handler().size = 2;
  // Both ways out are tried: an explicit removal, and leaving the transfer for the multi's
  // clean-up.
  for (bool remove_first : {true, false}) {
    TimerLog timers;
    timers.answer = -1;
    Transfers t(1);
    MultiHandle *m = vorn_multi_init();
    vorn_multi_setopt(m, VORNMOPT_TIMER_CALLBACK, log_timer);
    vorn_multi_setopt(m, VORNMOPT_TIMER_DATA, &timers);
    // The error comes after the transfer was linked in, and the add isn't rolled back. A caller
    // that sees this code still has to remove the handle or clean up the multi.
    EXPECT_EQ(vorn_multi_add_handle(m, t.handles[0]), VORNM_ABORTED_BY_CALLBACK);
    EXPECT_EQ(t.handles[0]->multi, m);  // it counts as added
    if (remove_first) {
      EXPECT_EQ(vorn_multi_remove_handle(m, t.handles[0]), VORNM_OK);
      EXPECT_EQ(m->num_easy, 0);
      EXPECT_EQ(m->num_alive, 0);
      // The timer callback goes on failing during the removal, which must still succeed and leave
      // the list and both counters empty.
      EXPECT_EQ(m->first, nullptr);
    }
    EXPECT_EQ(vorn_multi_cleanup(m), VORNM_OK);
    EXPECT_EQ(t.handles[0]->multi, nullptr);
  }
}

// Globals carry the multi in and the answer out, because the write callback ignores its user
// pointer. The answer stays -1 until the callback has run.
int g_recursive_answer = -1;
MultiHandle *g_recursive_multi = nullptr;

size_t reentering_write(char *, size_t size, size_t count, void *) {
  int running = 0;
  g_recursive_answer = vorn_multi_perform(g_recursive_multi, &running);
  // Claiming all the bytes keeps the transfer going, so the refused nested call is the only
  // unusual thing in the test.
  return size * count;
}

TEST(MultiCallbacks, CallsFromInsideACallbackAreRefused) {
  fake::Scope scope;
  fake::transport().response = "z";
  fake::handler().size = 1;
  Transfers t(1);
  MultiHandle *m = vorn_multi_init();
  g_recursive_multi = m;
  vorn_easy_setopt(t.handles[0], VORNOPT_WRITEFUNCTION, reentering_write);
  ASSERT_EQ(vorn_multi_add_handle(m, t.handles[0]), VORNM_OK);
  fake::drive(m);
  EXPECT_EQ(g_recursive_answer, VORNM_RECURSIVE_API_CALL);
  vorn_multi_cleanup(m);
}

// A resume from inside the progress callback delivers the held piece
// through the write callback; the progress callback is still marked after.
struct ResumeInCallback {
  MultiHandle *multi = nullptr;
  TransferHandle *handle = nullptr;
  int writes = 0;
  bool resumed = false;
  int answer_after = -1;
};
ResumeInCallback g_resume;

size_t pause_first_write(char *, size_t size, size_t count, void *) {
  // The count goes up even when the answer is a pause, so writes is 1 while the piece is held and
  // 2 once it has been delivered.
  return g_resume.writes++ == 0 ? VORN_WRITE_PAUSE : size * count;
}

int resume_in_progress(void *, vorn_off_t, vorn_off_t, vorn_off_t, vorn_off_t) {
  // Before the first write there is nothing to resume, and after the resume there is nothing left
  // to do, so the body runs once.
  if (g_resume.writes == 1 && !g_resume.resumed) {
    // Set before the resume, so a progress call nested inside it would not resume again.
    g_resume.resumed = true;
    vorn_easy_pause(g_resume.handle, VORNPAUSE_CONTINUE);
    int running = 0;
    // The write callback has just started and ended inside this one. If its end cleared the "in a
    // callback" mark instead of restoring it, this perform would be let in.
    g_resume.answer_after = vorn_multi_perform(g_resume.multi, &running);
  }
  return 0;
}

TEST(MultiCallbacks, ACallbackRunFromInsideAnotherLeavesItMarked) {
  fake::Scope scope;
  fake::transport().response = "z";
  fake::handler().size = 1;
  Transfers t(1);
  // The global is reset, so counts from an earlier run in the same process can't keep the first
  // write from pausing.
  g_resume = ResumeInCallback{};
  g_resume.multi = vorn_multi_init();
  g_resume.handle = t.handles[0];
  vorn_easy_setopt(t.handles[0], VORNOPT_WRITEFUNCTION, pause_first_write);
  vorn_easy_setopt(t.handles[0], VORNOPT_PROGRESSFUNCTION, resume_in_progress);
  // The progress callback runs only when the meter isn't switched off, so without this line
  // nothing would ever resume the transfer.
  vorn_easy_setopt(t.handles[0], VORNOPT_NOPROGRESSMETER, 0L);
  ASSERT_EQ(vorn_multi_add_handle(g_resume.multi, t.handles[0]), VORNM_OK);
  fake::drive(g_resume.multi);
  ASSERT_TRUE(g_resume.resumed);
  EXPECT_EQ(g_resume.writes, 2);  // the held piece went out inside the progress callback
  EXPECT_EQ(g_resume.answer_after, VORNM_RECURSIVE_API_CALL);
  vorn_multi_cleanup(g_resume.multi);
}

// ---- Waiting ----

long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

TEST(MultiWait, WaitReturnsAtOnceWithNothingToWaitOnAndPollSleeps) {
  MultiHandle *m = vorn_multi_init();
  int ready = 7;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(vorn_multi_wait(m, nullptr, 0, 1000, &ready), VORNM_OK);
  // The limit lies well below the 1000 ms asked for, which leaves room for a slow machine and
  // still tells an immediate return from a full wait.
  EXPECT_LT(elapsed_ms(start), 500);
  EXPECT_EQ(ready, 0);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(vorn_multi_poll(m, nullptr, 0, 60, &ready), VORNM_OK);
  // Slightly under the 60 ms asked for, so that rounding in the timer or the conversion doesn't
  // fail the test.
  EXPECT_GE(elapsed_ms(start), 50);
  EXPECT_EQ(vorn_multi_wait(m, nullptr, 0, -1, &ready), VORNM_BAD_FUNCTION_ARGUMENT);
  vorn_multi_cleanup(m);
}

TEST(MultiWait, ExtraDescriptorsGetTheirReadiness) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The byte in the pipe makes the read end readable before the wait starts, and the nearly empty
  // pipe leaves the write end writable, so both count and ready is 2.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  MultiHandle *m = vorn_multi_init();
  WaitFd extra[2] = {{fds[0], VORN_WAIT_POLLIN, 0}, {fds[1], VORN_WAIT_POLLOUT, 0}};
  int ready = 0;
  // The multi holds no transfers, so the two extra descriptors alone are enough to wait on.
  ASSERT_EQ(vorn_multi_wait(m, extra, 2, 1000, &ready), VORNM_OK);
  EXPECT_EQ(ready, 2);
  EXPECT_EQ(extra[0].revents, VORN_WAIT_POLLIN);
  EXPECT_EQ(extra[1].revents, VORN_WAIT_POLLOUT);
  vorn_multi_cleanup(m);
  close(fds[0]);
  close(fds[1]);
}

TEST(MultiWait, FdsetMarksTheSocketsTransfersWaitOn) {
  fake::Scope scope;
  fake::transport().response = "w";
  fake::transport().hold_open = true;
  Transfers t(1);
  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, t.handles[0]), VORNM_OK);
  for (int i = 0; i < 5; ++i) {
    int running = 0;
    vorn_multi_perform(m, &running);
  }
  ASSERT_EQ(t.handles[0]->mstate, TransferState::XFER_TRANSFER);
  int sock = t.handles[0]->conn->sock_read;
  fd_set rd, wr, ex;
  // Local fd_set objects start with undefined content, so they have to be cleared before any bit
  // is tested.
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  // Neither a descriptor nor the usual -1 for "none", so a value left unwritten would be noticed.
  int max_fd = -2;
  ASSERT_EQ(vorn_multi_fdset(m, &rd, &wr, &ex, &max_fd), VORNM_OK);
  EXPECT_EQ(max_fd, sock);
  EXPECT_TRUE(FD_ISSET(sock, &rd));
  // The transfer is only receiving by now. Marking the socket for writing too would wake the
  // caller over and over, since an idle socket is nearly always writable.
  EXPECT_FALSE(FD_ISSET(sock, &wr));
  vorn_multi_cleanup(m);
}

// ---- Pending transfers and clean-up ----

TEST(MultiPending, ATotalLimitQueuesTransfersThatThenRunInTurn) {
  fake::Scope scope;
  fake::transport().response = "done";
  fake::handler().size = 4;
  Transfers t(3);
  MultiHandle *m = vorn_multi_init();
  vorn_multi_setopt(m, VORNMOPT_MAX_TOTAL_CONNECTIONS, 1L);
  for (TransferHandle *h : t.handles) {
    ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  }
  int running = 0;
  vorn_multi_perform(m, &running);
  // One perform is enough to see the limit work: the first transfer has the only connection
  // allowed, and the second is parked until it comes free.
  EXPECT_EQ(t.handles[1]->mstate, TransferState::XFER_WAIT_CONNECTION);
  ASSERT_EQ(fake::drive(m), VORNM_OK);
  for (const std::string &b : t.bodies) {
    EXPECT_EQ(b, "done");
  }
  // The waiting transfers took over the existing connection one after the other; a new one for
  // each would have made this 3.
  EXPECT_EQ(fake::transport().connections, 1);  // the one connection served all
  vorn_multi_cleanup(m);
}

TEST(MultiPending, CleanupReleasesEveryPendingTransfer) {
  fake::Scope scope;
  fake::transport().hold_open = true;
  Transfers t(4);
  MultiHandle *m = vorn_multi_init();
  vorn_multi_setopt(m, VORNMOPT_MAX_TOTAL_CONNECTIONS, 1L);
  for (TransferHandle *h : t.handles) {
    ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  }
  for (int i = 0; i < 5; ++i) {
    int running = 0;
    vorn_multi_perform(m, &running);
  }
  // Four were added and one holds the only connection, so three are waiting when the clean-up
  // starts.
  ASSERT_EQ(m->pending.count, 3u);
  EXPECT_EQ(vorn_multi_cleanup(m), VORNM_OK);
  // Both the running and the waiting transfers must be cut loose, because the handles outlive the
  // multi and a pointer left behind would dangle.
  for (TransferHandle *h : t.handles) {
    EXPECT_EQ(h->multi, nullptr);
    EXPECT_EQ(h->conn, nullptr);
  }
  // ~Transfers cleans the handles up; ASan watches that nothing is touched.
}

TEST(MultiCleanup, LeaksNothingWhenMemoryRunsOut) {
  // Running out of memory while the multi is created shows as a null result and is turned into its
  // error code. Both returns are cast to int because a lambda without a declared return type needs
  // them to agree.
  alloc_test::sweep([] {
    MultiHandle *m = vorn_multi_init();
    if (!m) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    vorn_multi_cleanup(m);
    return static_cast<int>(VORNE_OK);
  });
}

}  // namespace
