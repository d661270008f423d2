// easy_test.cpp: global initialisation, the transfer handle's life cycle,
// the blocking perform, pause, connect-only use, upkeep and range texts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "alloc_fail.h"
#include "case_name.h"
#include "util/clock.h"
#include "net/conncache.h"
#include "engine/global.h"
#include "util/memory.h"
#include "engine/multi.h"
#include "engine/options.h"
#include "engine/transfer.h"
#include "fakes.h"
#include "platform/platform.h"
#include "vorn/vorn.h"

namespace {

// Drives the public easy calls on real handles, then looks into the handle's fields, the
// allocation hooks and the fake transport's counters for the effects. Tests that need a peer open
// a fake::Scope first, set the response, build the handle with fake::make_handle and read the
// outcome from the body string and both scripts. The library's use count and allocator hooks are
// process-wide, so the global tests are written to end with the count they found. The allocation
// sweeps run a whole scenario as a lambda that returns a result code.
void *no_malloc(size_t) { return nullptr; }
// An empty body is enough, because the allocating stubs beside it return null and so never hand
// out a block to release.
void no_free(void *) {}
void *no_realloc(void *, size_t) { return nullptr; }
char *no_strdup(const char *) { return nullptr; }
void *no_calloc(size_t, size_t) { return nullptr; }

TEST(GlobalInit, NestedCallsOnlyCount) {
  // Counts are compared with this starting value and not with fixed numbers. With a base of 1 the
  // count goes to 2 and back to 1, so the inner cleanup drops only the use taken here.
  int base = global_use_count();
  ASSERT_GE(base, 1);  // the test main initialised the library
  EXPECT_EQ(vorn_global_init(0), VORNE_OK);
  EXPECT_EQ(global_use_count(), base + 1);
  vorn_global_cleanup();
  EXPECT_EQ(global_use_count(), base);
}

struct HookCase {
  vorn_malloc_callback m;
  vorn_free_callback f;
  vorn_realloc_callback r;
  vorn_strdup_callback s;
  vorn_calloc_callback c;
};

TEST(GlobalInit, AnyMissingHookIsRefused) {
  // Each row leaves out exactly one of the five hooks, so a check that forgot one of them would
  // accept that row and fail here.
  const HookCase cases[] = {
      {nullptr, no_free, no_realloc, no_strdup, no_calloc},
      {no_malloc, nullptr, no_realloc, no_strdup, no_calloc},
      {no_malloc, no_free, nullptr, no_strdup, no_calloc},
      {no_malloc, no_free, no_realloc, nullptr, no_calloc},
      {no_malloc, no_free, no_realloc, no_strdup, nullptr},
  };
  int base = global_use_count();
  for (const HookCase &c : cases) {
    EXPECT_EQ(vorn_global_init_mem(0, c.m, c.f, c.r, c.s, c.c), VORNE_FAILED_INIT);
    // A refused call must not take a use, or a caller that skips cleanup after the failure would
    // leave the count too high.
    EXPECT_EQ(global_use_count(), base);
  }
}

TEST(GlobalInit, LaterHooksAreIgnoredOnceInitialised) {
  // The library is already in use, so the call below succeeds as one more use but must not swap
  // the hooks. Blocks allocated so far would otherwise be released by a different allocator's
  // free.
  AllocHooks before = g_alloc_hooks;
  int base = global_use_count();
  EXPECT_EQ(vorn_global_init_mem(0, no_malloc, no_free, no_realloc, no_strdup, no_calloc),
            VORNE_OK);
  EXPECT_EQ(global_use_count(), base + 1);
  EXPECT_EQ(g_alloc_hooks.malloc_fn, before.malloc_fn);
  EXPECT_EQ(g_alloc_hooks.calloc_fn, before.calloc_fn);
  // Balances the call above, which counted as a use although its hooks were ignored.
  vorn_global_cleanup();
}

TEST(GlobalInit, EasyInitInitialisesAnIdleLibraryWithFlagsThree) {
  int base = global_use_count();
  // Gives back every use, the test main's included, to reach the uninitialised state that
  // vorn_easy_init has to deal with by itself.
  for (int i = 0; i < base; ++i) {
    vorn_global_cleanup();
  }
  ASSERT_EQ(global_use_count(), 0);
  TransferHandle *h = vorn_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(global_use_count(), 1);
  EXPECT_EQ(global_init_flags(), 3);
  vorn_easy_cleanup(h);
  // The implicit initialisation counts as an ordinary use and needs its own global cleanup.
  vorn_global_cleanup();
  EXPECT_EQ(global_use_count(), 0);
  EXPECT_EQ(global_init_flags(), 0);
  // Back to the counting hooks of the test main.
  alloc_test::install_hooks();
  // Starts at 1 because install_hooks accounts for one use itself. With a base of 1 the loop does
  // not run and the count must still come out as 1.
  for (int i = 1; i < base; ++i) {
    vorn_global_init(0);
  }
  EXPECT_EQ(global_use_count(), base);
}

TEST(EasyHandle, NewHandleStartsWithoutIdsAndWithTheMeterHidden) {
  TransferHandle *h = vorn_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->magic, TRANSFER_HANDLE_MAGIC);
  EXPECT_EQ(h->id, -1);
  EXPECT_EQ(h->last_conn_id, -1);
  EXPECT_EQ(h->prev_conn_id, -1);
  EXPECT_TRUE(h->progress.flags & PROGRESS_FLAG_HIDE);
  EXPECT_EQ(h->header_buf.cap, kHeaderBufferCap);
  EXPECT_EQ(h->set.maxredirs, 30);
  EXPECT_EQ(h->set.buffer_size, 16384);
  EXPECT_EQ(h->set.upload_buffer_size, 65536);
  vorn_easy_cleanup(h);
}

TEST(EasyHandle, StaleOrNullHandlesAreRefused) {
  // Calls that return a code report a bad argument and duplicate answers null. Cleanup and reset
  // return nothing, so for them the check is only that they come back.
  EXPECT_EQ(vorn_easy_perform(nullptr), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(vorn_easy_pause(nullptr, VORNPAUSE_ALL), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(vorn_easy_upkeep(nullptr), VORNE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(vorn_easy_duplicate(nullptr), nullptr);
  vorn_easy_cleanup(nullptr);
  vorn_easy_reset(nullptr);
  // A record on the stack must be turned down by perform and left alone by cleanup, since freeing
  // stack memory would corrupt the heap.
  TransferHandle fake_record{};  // never had the magic word
  EXPECT_EQ(vorn_easy_perform(&fake_record), VORNE_BAD_FUNCTION_ARGUMENT);
  vorn_easy_cleanup(&fake_record);
}

TEST(EasyHandle, DuplicateCopiesOwnedOptionsButNotSlot78OrTheShare) {
  TransferHandle *h = vorn_easy_init();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_URL, "fake://a.test/x"), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_USERAGENT, "agent/1"), VORNE_OK);
  // The NUL in the middle would stop a strlen-based copy after two bytes, so only a copy that
  // honours the size of 5 passes the memcmp below.
  const char body[] = {'a', 'b', '\0', 'c', 'd'};
  // Set before COPYPOSTFIELDS, so that the length is known when that option makes its copy.
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_POSTFIELDSIZE, static_cast<vorn_off_t>(5)), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_COPYPOSTFIELDS, body), VORNE_OK);
  // The slot is filled directly so that the duplicate has something it could wrongly carry over.
  // With an empty slot the null check on d would prove nothing.
  h->set.str[STRING_UNUSED_78] = mem_strdup("never copied");
  ShareHandle *share = vorn_share_init();
  ASSERT_NE(share, nullptr);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_SHARE, share), VORNE_OK);

  TransferHandle *d = vorn_easy_duplicate(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->magic, TRANSFER_HANDLE_MAGIC);
  EXPECT_EQ(d->id, -1);
  EXPECT_EQ(d->multi, nullptr);
  EXPECT_EQ(d->share, nullptr);
  EXPECT_EQ(d->set.str[STRING_UNUSED_78], nullptr);
  ASSERT_NE(d->set.str[STRING_SET_URL], nullptr);
  // Same text at another address means a deep copy. A shared pointer would be freed twice by the
  // two cleanups at the end.
  EXPECT_NE(d->set.str[STRING_SET_URL], h->set.str[STRING_SET_URL]);
  EXPECT_STREQ(d->set.str[STRING_SET_URL], "fake://a.test/x");
  EXPECT_STREQ(d->set.str[STRING_USERAGENT], "agent/1");
  // The POST copy holds exactly the five bytes, NUL included, on its own.
  ASSERT_NE(d->set.str[STRING_COPYPOSTFIELDS], nullptr);
  EXPECT_NE(d->set.str[STRING_COPYPOSTFIELDS], h->set.str[STRING_COPYPOSTFIELDS]);
  EXPECT_EQ(std::memcmp(d->set.str[STRING_COPYPOSTFIELDS], body, sizeof(body)), 0);
  // postfields must point into the duplicate's own copy. Left on the original's buffer, it would
  // dangle as soon as h was cleaned up first.
  EXPECT_EQ(d->set.postfields, d->set.str[STRING_COPYPOSTFIELDS]);

  vorn_easy_cleanup(d);
  vorn_easy_cleanup(h);
  // Comes after both handles are gone, because h was still attached to the share until its
  // cleanup.
  EXPECT_EQ(vorn_share_cleanup(share), VORNSHE_OK);
}

TEST(EasyHandle, ResetRestoresDefaultsAndKeepsThePrivateMulti) {
  fake::Scope scope;
  fake::transport().response = "data";
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  // The first perform creates this multi and leaves it on the handle, so it can be compared after
  // the reset.
  MultiHandle *private_multi = h->multi_easy;
  ASSERT_NE(private_multi, nullptr);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_BUFFERSIZE, 1024L), VORNE_OK);
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_USERAGENT, "x"), VORNE_OK);

  vorn_easy_reset(h);
  EXPECT_EQ(h->set.str[STRING_SET_URL], nullptr);
  EXPECT_EQ(h->set.str[STRING_USERAGENT], nullptr);
  EXPECT_EQ(h->set.buffer_size, 16384);
  EXPECT_TRUE(h->progress.flags & PROGRESS_FLAG_HIDE);
  // Reset clears options and request state but leaves the private multi, and with it the
  // connection cache that later performs can draw on.
  EXPECT_EQ(h->multi_easy, private_multi);
  EXPECT_EQ(h->url, nullptr);
  vorn_easy_cleanup(h);
}

TEST(EasyHandle, CreateDuplicateAndCleanupLeakNothingWhenMemoryRunsOut) {
  long points = alloc_test::sweep([] {
    TransferHandle *h = vorn_easy_init();
    if (!h) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    int rc = vorn_easy_setopt(h, VORNOPT_URL, "fake://a.test/");
    if (rc == VORNE_OK) {
      rc = vorn_easy_setopt(h, VORNOPT_USERAGENT, "agent");
    }
    if (rc == VORNE_OK) {
      rc = vorn_easy_setopt(h, VORNOPT_COPYPOSTFIELDS, "post body");
    }
    if (rc == VORNE_OK) {
      TransferHandle *d = vorn_easy_duplicate(h);
      rc = d ? VORNE_OK : VORNE_OUT_OF_MEMORY;
      // d is null here when the duplication failed, which relies on cleanup accepting null.
      vorn_easy_cleanup(d);
    }
    vorn_easy_cleanup(h);
    return rc;
  });
  // Without a lower bound, a sweep that met hardly any allocation would pass while showing
  // nothing.
  EXPECT_GT(points, 5);
}

TEST(EasyPerform, RunsAWholeFakeTransferAndEmptiesTheErrorBuffer) {
  fake::Scope scope;
  fake::transport().response = "hello, fake world";
  // Matches the 17 bytes of the response, so the end of the body is known without waiting for the
  // stream to end.
  fake::handler().size = 17;
  std::string body;
  char errbuf[256];
  // Stale text makes the later check meaningful: perform has to empty the buffer even when nothing
  // goes wrong.
  std::strcpy(errbuf, "left over");
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(body, "hello, fake world");
  EXPECT_STREQ(errbuf, "");
  EXPECT_EQ(h->multi, nullptr);  // removed from the private multi again
  vorn_easy_cleanup(h);
}

TEST(EasyPerform, ASecondPerformReusesTheCachedConnection) {
  fake::Scope scope;
  fake::transport().response = "0123456789";
  fake::handler().size = 10;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  // The digits appear twice because the string is not cleared between performs and each request
  // starts the response again from its first byte.
  EXPECT_EQ(body, "01234567890123456789");
  EXPECT_EQ(fake::transport().connections, 1);
  vorn_easy_cleanup(h);
  // The connection stays in the private multi's cache after both performs and goes only with the
  // handle's cleanup.
  EXPECT_EQ(fake::transport().destroyed, 1);
}

TEST(EasyPerform, AHandleInAMultiIsRefused) {
  fake::Scope scope;
  std::string body;
  char errbuf[256] = "";
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_FAILED_INIT);
  // The text pins down the cause, which the general VORNE_FAILED_INIT alone would not.
  EXPECT_STREQ(errbuf, "easy handle already used in multi handle");
  // The handle leaves the multi before either is cleaned up, so neither cleanup meets a link to an
  // object already gone.
  vorn_multi_remove_handle(m, h);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(h);
}

TEST(EasyPerform, ConnectFailureIsTheResultAndNothingIsCached) {
  fake::Scope scope;
  fake::transport().connect_result = VORNE_COULDNT_CONNECT;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  EXPECT_EQ(vorn_easy_perform(h), VORNE_COULDNT_CONNECT);
  // Checked before the handle's cleanup: a cached connection would still be alive at this point,
  // as it is after a successful perform.
  EXPECT_EQ(fake::transport().destroyed, 1);
  ASSERT_EQ(fake::handler().done_premature.size(), 1u);
  // The handler's done runs although connecting failed, and the premature flag tells it that the
  // transfer did not run to its end.
  EXPECT_TRUE(fake::handler().done_premature[0]);
  vorn_easy_cleanup(h);
}

TEST(EasyPerform, WholeTransferLeaksNothingWhenMemoryRunsOut) {
  fake::Scope scope;
  long points = alloc_test::sweep([] {
    // Both scripts start afresh on every run, since the Scope outside the lambda resets them only
    // once and counters would carry over.
    fake::transport() = fake::TransportScript{};
    fake::transport().response = "abcdef";
    fake::handler() = fake::HandlerScript{};
    fake::handler().size = 6;
    std::string body;
    TransferHandle *h = fake::make_handle(&body);
    if (!h) {
      return static_cast<int>(VORNE_OUT_OF_MEMORY);
    }
    // make_handle does not report failed options, so a URL copy that ran out of memory shows only
    // as a null slot. It is turned into the out-of-memory code here instead of performing without
    // a URL.
    int rc = h->set.str[STRING_SET_URL] ? vorn_easy_perform(h) : VORNE_OUT_OF_MEMORY;
    // Success with a wrong body becomes an error, so that data lost quietly to a failed allocation
    // does not pass.
    if (rc == VORNE_OK && body != "abcdef") {
      rc = VORNE_WRITE_ERROR;
    }
    vorn_easy_cleanup(h);
    return rc;
  });
  EXPECT_GT(points, 20);
}

// ---- Pause ----

struct PauseState {
  std::string body;
  // Includes the call that answers with a pause.
  int calls = 0;
  bool pause_first = true;
};

// Refuses the first chunk without storing it and takes every later one. A paused chunk counts as
// not consumed, so the library has to keep those bytes and offer them again.
size_t pausing_write(char *data, size_t size, size_t count, void *user) {
  auto *st = static_cast<PauseState *>(user);
  st->calls++;
  if (st->pause_first) {
    st->pause_first = false;
    return VORN_WRITE_PAUSE;
  }
  st->body.append(data, size * count);
  return size * count;
}

TEST(EasyPause, ResumingDeliversTheHeldDataBeforeReturning) {
  fake::Scope scope;
  fake::transport().response = "hello world";
  // Splits the 11 bytes into pieces of 3, 3, 3 and 2, which makes "hel" the chunk that is held
  // back.
  fake::transport().chunk = 3;
  fake::handler().size = 11;
  PauseState st;
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_URL, "fake://p.test/");
  vorn_easy_setopt(h, VORNOPT_WRITEFUNCTION, pausing_write);
  vorn_easy_setopt(h, VORNOPT_WRITEDATA, &st);
  EXPECT_EQ(vorn_easy_pause(h, VORNPAUSE_ALL), VORNE_BAD_FUNCTION_ARGUMENT);  // no connection

  MultiHandle *m = vorn_multi_init();
  ASSERT_EQ(vorn_multi_add_handle(m, h), VORNM_OK);
  // Steps until the pause bit shows. The limit of 50 passes keeps a lost pause from looping
  // forever, and the assert after the loop tells the two exits apart.
  for (int i = 0; i < 50 && !(h->req.keepon & KEEP_RECV_PAUSE); ++i) {
    int running = 0;
    vorn_multi_perform(m, &running);
  }
  ASSERT_TRUE(h->req.keepon & KEEP_RECV_PAUSE);
  EXPECT_EQ(st.calls, 1);
  EXPECT_EQ(st.body, "");
  // A few passes while paused move nothing.
  for (int i = 0; i < 5; ++i) {
    int running = 0;
    vorn_multi_perform(m, &running);
  }
  EXPECT_EQ(st.calls, 1);
  // The same bits again change nothing.
  EXPECT_EQ(vorn_easy_pause(h, VORNPAUSE_RECV), VORNE_OK);
  EXPECT_EQ(st.calls, 1);

  // Continuing clears the pause and passes the held chunk to pausing_write again. The other 8
  // bytes still need the loop, which drive supplies.
  EXPECT_EQ(vorn_easy_pause(h, VORNPAUSE_CONTINUE), VORNE_OK);
  EXPECT_EQ(st.body, "hel");  // delivered inside the call
  ASSERT_EQ(fake::drive(m), VORNM_OK);
  EXPECT_EQ(st.body, "hello world");
  int remaining = 0;
  // Through a multi, the transfer's own result arrives as a message. The code from drive only says
  // whether the multi calls worked.
  VornMsg *msg = vorn_multi_info_read(m, &remaining);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->result, VORNE_OK);
  vorn_multi_remove_handle(m, h);
  vorn_multi_cleanup(m);
  vorn_easy_cleanup(h);
}

// ---- Connect-only ----

TEST(EasyConnectOnly, SendAndReceiveUseTheConnectionThePerformMade) {
  fake::Scope scope;
  fake::transport().response = "pong";
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  // With this option perform stops once connected: the handler's do does not run, and the
  // connection stays available for send and receive.
  vorn_easy_setopt(h, VORNOPT_CONNECT_ONLY, 1L);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  EXPECT_EQ(fake::handler().do_calls, 0);

  char buf[16];
  size_t n = 99;
  EXPECT_EQ(vorn_easy_recv(h, buf, sizeof(buf), &n), VORNE_AGAIN);  // nothing asked yet
  size_t sent = 0;
  // The transport loads its response when it takes bytes, so "pong" becomes readable only after
  // this send.
  ASSERT_EQ(vorn_easy_send(h, "ping", 4, &sent), VORNE_OK);
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(fake::transport().sent, "ping");
  ASSERT_EQ(vorn_easy_recv(h, buf, sizeof(buf), &n), VORNE_OK);
  EXPECT_EQ(std::string(buf, n), "pong");

  fake::transport().send_error = VORNE_AGAIN;  // the peer takes nothing
  // A value other than 0 shows that send resets the count even when it answers VORNE_AGAIN.
  sent = 7;
  EXPECT_EQ(vorn_easy_send(h, "more", 4, &sent), VORNE_AGAIN);
  EXPECT_EQ(sent, 0u);
  vorn_easy_cleanup(h);
  EXPECT_EQ(fake::transport().destroyed, 1);
}

TEST(EasyConnectOnly, WithoutTheOptionSendIsRefused) {
  std::string body;
  char errbuf[256] = "";
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  size_t sent = 0;
  // This handle has neither the option nor a connection, and the text names the option, so that
  // check comes first.
  EXPECT_EQ(vorn_easy_send(h, "x", 1, &sent), VORNE_UNSUPPORTED_PROTOCOL);
  EXPECT_STREQ(errbuf, "CONNECT_ONLY is required");
  vorn_easy_cleanup(h);
}

TEST(EasyConnectOnly, WithoutAConnectionReceiveReportsNoSocket) {
  std::string body;
  char errbuf[256] = "";
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_ERRORBUFFER, errbuf);
  vorn_easy_setopt(h, VORNOPT_CONNECT_ONLY, 1L);
  char buf[4];
  size_t n = 0;
  // The code is the same as for the missing option, so the error text is what tells the two cases
  // apart.
  EXPECT_EQ(vorn_easy_recv(h, buf, sizeof(buf), &n), VORNE_UNSUPPORTED_PROTOCOL);
  EXPECT_STREQ(errbuf, "Failed to get recent socket");
  vorn_easy_cleanup(h);
}

// ---- Upkeep ----

TEST(EasyUpkeep, NothingToDoWithoutAPerform) {
  TransferHandle *h = vorn_easy_init();
  EXPECT_EQ(vorn_easy_upkeep(h), VORNE_OK);
  // Upkeep works on the private multi's connections. Without a perform there is none, and upkeep
  // must not create one.
  EXPECT_EQ(h->multi_easy, nullptr);
  vorn_easy_cleanup(h);
}

TEST(EasyUpkeep, RefreshesIdleConnectionsPastTheInterval) {
  fake::Scope scope;
  fake::transport().response = "x";
  fake::handler().size = 1;
  std::string body;
  TransferHandle *h = fake::make_handle(&body);
  vorn_easy_setopt(h, VORNOPT_UPKEEP_INTERVAL, 100L);
  ASSERT_EQ(vorn_easy_perform(h), VORNE_OK);
  // After the transfer the connection sits idle in the private multi's cache, which is where
  // upkeep looks.
  Connection *conn = conncache_first(&h->multi_easy->conn_cache);
  ASSERT_NE(conn, nullptr);
  TimeValue before = conn->keepalive;
  EXPECT_EQ(vorn_easy_upkeep(h), VORNE_OK);
  EXPECT_EQ(time_diff_ms(conn->keepalive, before), 0);  // not due yet
  // Moves the library's clock instead of sleeping. 150 ms is past the interval of 100, so the next
  // upkeep is due and must stamp the connection anew.
  plat_clock_advance_ms(150);
  EXPECT_EQ(vorn_easy_upkeep(h), VORNE_OK);
  EXPECT_GE(time_diff_ms(conn->keepalive, before), 150);
  // No transfer may stay attached after upkeep, or the idle connection would look busy.
  EXPECT_EQ(conn->transfers.count, 0u);
  plat_clock_reset();
  vorn_easy_cleanup(h);
}

// ---- SIGPIPE guard ----

TEST(SignalGuard, IgnoresSigpipeInsideUnlessNoSignalIsSet) {
  struct sigaction before {};
  // A null new action only reads the current disposition, which serves as the reference for both
  // rounds.
  sigaction(SIGPIPE, nullptr, &before);
  TransferHandle *h = vorn_easy_init();
  for (long no_signal : {0L, 1L}) {
    vorn_easy_setopt(h, VORNOPT_NOSIGNAL, no_signal);
    SignalGuard guard;
    signal_guard_enter(h, &guard);
    struct sigaction inside {};
    sigaction(SIGPIPE, nullptr, &inside);
    // With no_signal 0 the guard must ignore SIGPIPE. With 1 it must change nothing, so SIG_IGN is
    // right only if it was set beforehand, as under a runner that already ignores the signal.
    EXPECT_EQ(inside.sa_handler == SIG_IGN, no_signal == 0 || before.sa_handler == SIG_IGN);
    signal_guard_leave(&guard);
    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
  vorn_easy_cleanup(h);
}

// ---- Range texts ----

struct RangeCase {
  // 0 means no resume offset, which leaves the range text in charge.
  vorn_off_t resume;
  const char *range;
  const char *want_text;  // NULL: no range in use
  // A negative start counts back from the end: "-50" asks for the last 50 bytes.
  vorn_off_t want_from;
  // Bytes to download, or -1 for no limit. Both ends of a range are included, so "10-19" gives 19
  // - 10 + 1 = 10.
  vorn_off_t want_limit;
};

class RangeTextTest : public testing::TestWithParam<RangeCase> {};

INSTANTIATE_TEST_SUITE_P(Table, RangeTextTest,
                         testing::Values(RangeCase{0, nullptr, nullptr, 0, -1},
                                         RangeCase{100, nullptr, "100-", 100, -1},
                                         // The resume offset wins over a range text.
                                         RangeCase{7, "0-9", "7-", 7, -1},
                                         RangeCase{0, "10-19", "10-19", 10, 10},
                                         RangeCase{0, "-50", "-50", -50, 50}),
                         case_name::Field<&RangeCase::range>{});

TEST_P(RangeTextTest, BuildsAndParses) {
  const RangeCase &c = GetParam();
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_RESUME_FROM, c.resume);
  if (c.range) {
    vorn_easy_setopt(h, VORNOPT_RANGE, c.range);
  }
  // Set by hand because no perform runs here. The open-ended rows such as "100-" expect this -1 to
  // survive the parsing.
  h->req.maxdownload = -1;
  // Building picks the text, from the resume offset or the option, and parsing then turns that
  // text into numbers.
  ASSERT_EQ(request_build_range(h), VORNE_OK);
  if (!c.want_text) {
    EXPECT_FALSE(h->flags & XFER_FLAG_RANGE_IN_USE);
  } else {
    ASSERT_TRUE(h->flags & XFER_FLAG_RANGE_IN_USE);
    EXPECT_STREQ(h->req.range, c.want_text);
    ASSERT_EQ(transfer_parse_range(h), VORNE_OK);
    EXPECT_EQ(h->req.resume_from, c.want_from);
    EXPECT_EQ(h->req.maxdownload, c.want_limit);
  }
  vorn_easy_cleanup(h);
}

TEST(RangeText, ATextThatIsNoRangeIsARangeError) {
  TransferHandle *h = vorn_easy_init();
  vorn_easy_setopt(h, VORNOPT_RANGE, "9-1");
  // Building accepts the text as it stands. The end lying before the start is noticed only by the
  // parser.
  ASSERT_EQ(request_build_range(h), VORNE_OK);
  EXPECT_EQ(transfer_parse_range(h), VORNE_RANGE_ERROR);
  vorn_easy_cleanup(h);
}

TEST(EasyHandle, CloseLeavesTheResolveListToTheCaller) {
  StringList *list = vorn_strlist_append(nullptr, "a.test:80:127.0.0.1");
  ASSERT_NE(list, nullptr);
  TransferHandle *h = vorn_easy_init();
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_RESOLVE, list), VORNE_OK);
  TransferHandle *d = vorn_easy_duplicate(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->resolve, list);  // shared, not copied
  // Both handles point at the one list, so a cleanup that freed it would leave the other handle
  // and the caller with a dangling pointer.
  vorn_easy_cleanup(d);
  vorn_easy_cleanup(h);
  EXPECT_STREQ(list->data, "a.test:80:127.0.0.1");  // ASan: still ours
  vorn_strlist_free_all(list);
}

}  // namespace
