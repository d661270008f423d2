// share_test.cpp: the share handle, its options and lock callbacks, and
// transfers joining and leaving it.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_fail.h"
#include "engine/share.h"
#include "engine/transfer.h"
#include "web/webstate.h"

namespace {

// One entry for each callback call. Locks and unlocks go into the same vector, told apart by the
// flag, so a test can check their order as well as their number.
struct LockCall {
  bool lock;
  TransferHandle *xfer;
  VornLockData data;
  VornLockAccess access;
};

struct Locks {
  std::vector<LockCall> calls;
};

// The cast holds because share_with_locks registers a Locks pointer as the user data; a test that
// sets other user data must not use these callbacks.
void on_lock(TransferHandle *x, VornLockData d, VornLockAccess a, void *user) {
  static_cast<Locks *>(user)->calls.push_back({true, x, d, a});
}
// An unlock is told no access mode, so VORN_LOCK_ACCESS_NONE fills that field of the record.
void on_unlock(TransferHandle *x, VornLockData d, void *user) {
  static_cast<Locks *>(user)->calls.push_back({false, x, d, VORN_LOCK_ACCESS_NONE});
}

// The callbacks write through the pointer given here, and vorn_share_cleanup calls them too, so
// the Locks object has to outlive the share.
ShareHandle *share_with_locks(Locks *locks) {
  ShareHandle *s = vorn_share_init();
  vorn_share_setopt(s, VORNSHOPT_LOCK_CALLBACK, on_lock);
  vorn_share_setopt(s, VORNSHOPT_UNLOCK_CALLBACK, on_unlock);
  vorn_share_setopt(s, VORNSHOPT_USER_DATA, locks);
  return s;
}

TEST(Share, BadHandlesAreInvalid) {
  EXPECT_EQ(vorn_share_setopt(nullptr, VORNSHOPT_SHARE, VORN_LOCK_DATA_DNS), VORNSHE_INVALID);
  EXPECT_EQ(vorn_share_cleanup(nullptr), VORNSHE_INVALID);
  // A zeroed struct is not null, so refusing it takes a look at the contents of the handle and not
  // just at the pointer.
  ShareHandle fake{};
  EXPECT_EQ(vorn_share_setopt(&fake, VORNSHOPT_SHARE, VORN_LOCK_DATA_DNS), VORNSHE_INVALID);
  EXPECT_EQ(vorn_share_cleanup(&fake), VORNSHE_INVALID);
}

TEST(Share, KindsAndRefusals) {
  ShareHandle *s = vorn_share_init();
  ASSERT_NE(s, nullptr);
  // The share's own kind is on from the start, before any option is set.
  EXPECT_TRUE(share_has(s, VORN_LOCK_DATA_SHARE));
  for (VornLockData k : {VORN_LOCK_DATA_COOKIE, VORN_LOCK_DATA_DNS, VORN_LOCK_DATA_TLS_SESSION,
                         VORN_LOCK_DATA_CONNECT, VORN_LOCK_DATA_HSTS}) {
    EXPECT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, k), VORNSHE_OK) << k;
    EXPECT_TRUE(share_has(s, k));
  }
  // Sharing a kind creates its store at once, not when the first transfer joins. DNS has no
  // pointer to check because hostcache is a member of the handle itself.
  EXPECT_NE(s->cookies, nullptr);
  EXPECT_NE(s->tls_sessions, nullptr);
  EXPECT_EQ(s->num_tls_sessions, 8u);
  EXPECT_NE(s->conn_cache, nullptr);
  EXPECT_NE(s->hsts, nullptr);
  // A known kind that this build lacks gets its own code, while numbers outside the known kinds
  // get VORNSHE_BAD_OPTION, when unsharing as well as when sharing.
  EXPECT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, VORN_LOCK_DATA_PSL), VORNSHE_NOT_BUILT_IN);
  EXPECT_FALSE(share_has(s, VORN_LOCK_DATA_PSL));
  EXPECT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, 99), VORNSHE_BAD_OPTION);
  EXPECT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, -1), VORNSHE_BAD_OPTION);
  EXPECT_EQ(vorn_share_setopt(s, VORNSHOPT_UNSHARE, 40), VORNSHE_BAD_OPTION);
  EXPECT_EQ(vorn_share_setopt(s, static_cast<VornShareOption>(77), 0), VORNSHE_BAD_OPTION);
  EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
}

TEST(Share, UnsharingCookiesFreesTheJarSharingAgainStartsEmpty) {
  ShareHandle *s = vorn_share_init();
  ASSERT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, VORN_LOCK_DATA_COOKIE), VORNSHE_OK);
  // Counted while the jar exists, so the drop after unsharing shows that its memory was given back
  // and not merely that the pointer was cleared.
  long with_jar = alloc_test::live_blocks();
  ASSERT_EQ(vorn_share_setopt(s, VORNSHOPT_UNSHARE, VORN_LOCK_DATA_COOKIE), VORNSHE_OK);
  EXPECT_EQ(s->cookies, nullptr);
  EXPECT_LT(alloc_test::live_blocks(), with_jar);
  EXPECT_FALSE(share_has(s, VORN_LOCK_DATA_COOKIE));
  ASSERT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, VORN_LOCK_DATA_COOKIE), VORNSHE_OK);
  EXPECT_NE(s->cookies, nullptr);
  EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
}

TEST(Share, InUseRefusesChangesAndCleanUp) {
  Locks locks;
  ShareHandle *s = share_with_locks(&locks);
  TransferHandle *h = vorn_easy_init();
  // From here until the handle leaves, the share refuses both new options and its own clean-up.
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_SHARE, s), VORNE_OK);
  EXPECT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, VORN_LOCK_DATA_DNS), VORNSHE_IN_USE);
  // Joining has already locked and unlocked the share; clearing leaves just the calls made by the
  // clean-up attempt.
  locks.calls.clear();
  EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_IN_USE);
  ASSERT_EQ(locks.calls.size(), 2u);  // locked and unlocked once
  EXPECT_TRUE(locks.calls[0].lock);
  // No transfer is behind a share clean-up, so the callback gets a null handle here, and a lock
  // callback must cope with that.
  EXPECT_EQ(locks.calls[0].xfer, nullptr);
  EXPECT_EQ(locks.calls[0].data, VORN_LOCK_DATA_SHARE);
  EXPECT_EQ(locks.calls[0].access, VORN_LOCK_ACCESS_SINGLE);
  EXPECT_FALSE(locks.calls[1].lock);
  vorn_easy_cleanup(h);  // leaves the share
  EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
}

TEST(Share, JoiningTakesTheSharedStoresUnderTheShareLock) {
  Locks locks;
  ShareHandle *s = share_with_locks(&locks);
  // The kinds have to be chosen before the handle joins, since a share in use refuses changes.
  for (VornLockData k : {VORN_LOCK_DATA_COOKIE, VORN_LOCK_DATA_DNS, VORN_LOCK_DATA_TLS_SESSION,
                         VORN_LOCK_DATA_HSTS}) {
    ASSERT_EQ(vorn_share_setopt(s, VORNSHOPT_SHARE, k), VORNSHE_OK);
  }
  TransferHandle *h = vorn_easy_init();
  // Own stores first: joining must not leak them. (Made directly: a jar
  // file option would be written to at clean-up.)
  h->cookies = cookie_jar_create_or_load(h, nullptr, nullptr, false);
  h->hsts = hsts_store_create();
  ASSERT_NE(h->cookies, nullptr);
  ASSERT_NE(h->hsts, nullptr);
  locks.calls.clear();
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_SHARE, s), VORNE_OK);
  ASSERT_EQ(locks.calls.size(), 2u);
  EXPECT_EQ(locks.calls[0].xfer, h);
  EXPECT_EQ(locks.calls[0].data, VORN_LOCK_DATA_SHARE);
  // Equal pointers mean the handle now borrows the share's stores in place of the two it made
  // above.
  EXPECT_EQ(h->cookies, s->cookies);
  EXPECT_EQ(h->hsts, s->hsts);
  EXPECT_EQ(h->tls_sessions, s->tls_sessions);
  // The size follows the eight session slots of the share, whatever the handle had before.
  EXPECT_EQ(h->set.tls_session_cache_size, 8);
  EXPECT_EQ(h->dns_cache, &s->hostcache);
  EXPECT_EQ(h->dns_cache_kind, DNS_CACHE_SHARED);
  // One handle has joined, so the value is 1; leaving brings it back to 0 below.
  EXPECT_EQ(s->dirty, 1u);
  // Leaving forgets the shared stores without freeing them.
  ASSERT_EQ(vorn_easy_setopt(h, VORNOPT_SHARE, nullptr), VORNE_OK);
  EXPECT_EQ(h->share, nullptr);
  EXPECT_EQ(h->cookies, nullptr);
  EXPECT_EQ(h->hsts, nullptr);
  EXPECT_EQ(h->tls_sessions, nullptr);
  EXPECT_EQ(h->dns_cache_kind, DNS_CACHE_NONE);
  EXPECT_EQ(s->dirty, 0u);
  // The jar still belongs to the share, which releases it in vorn_share_cleanup; the handle's
  // pointer is null by then, so its own clean-up cannot free the jar a second time.
  EXPECT_NE(s->cookies, nullptr);
  vorn_easy_cleanup(h);
  EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
}

TEST(Share, LockHelpers) {
  TransferHandle *h = vorn_easy_init();
  // Without a share there is nothing to lock, and both helpers report that instead of answering
  // OK.
  EXPECT_EQ(share_lock_kind(h, VORN_LOCK_DATA_COOKIE, VORN_LOCK_ACCESS_SINGLE), VORNSHE_INVALID);
  EXPECT_EQ(share_unlock_kind(h, VORN_LOCK_DATA_COOKIE), VORNSHE_INVALID);
  Locks locks;
  ShareHandle *s = share_with_locks(&locks);
  vorn_share_setopt(s, VORNSHOPT_SHARE, VORN_LOCK_DATA_COOKIE);
  vorn_easy_setopt(h, VORNOPT_SHARE, s);
  locks.calls.clear();
  EXPECT_EQ(share_lock_kind(h, VORN_LOCK_DATA_COOKIE, VORN_LOCK_ACCESS_SINGLE), VORNSHE_OK);
  EXPECT_EQ(share_unlock_kind(h, VORN_LOCK_DATA_COOKIE), VORNSHE_OK);
  // A kind the share does not share takes no lock.
  EXPECT_EQ(share_lock_kind(h, VORN_LOCK_DATA_DNS, VORN_LOCK_ACCESS_SINGLE), VORNSHE_OK);
  // Three helper calls returned OK since the clear, yet there are two records: the cookie lock and
  // its unlock. The DNS call succeeded without reaching a callback.
  ASSERT_EQ(locks.calls.size(), 2u);
  EXPECT_EQ(locks.calls[0].data, VORN_LOCK_DATA_COOKIE);
  EXPECT_EQ(locks.calls[0].xfer, h);
  EXPECT_FALSE(locks.calls[1].lock);
  // Cookie commands take the cookie lock.
  locks.calls.clear();
  EXPECT_EQ(vorn_easy_setopt(h, VORNOPT_COOKIELIST, "SESS"), VORNE_OK);
  ASSERT_EQ(locks.calls.size(), 2u);
  EXPECT_EQ(locks.calls[0].data, VORN_LOCK_DATA_COOKIE);
  vorn_easy_cleanup(h);
  EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
}

TEST(Share, AllocationFailuresLeakNothing) {
  // The lambda answers VORNE_OUT_OF_MEMORY when an allocation failed and VORNE_OK when it got
  // through, releasing the share on each path where one was made.
  alloc_test::sweep(
      []() -> int {
        ShareHandle *s = vorn_share_init();
        if (!s) {
          return VORNE_OUT_OF_MEMORY;
        }
        int r = VORNE_OK;
        for (VornLockData k : {VORN_LOCK_DATA_COOKIE, VORN_LOCK_DATA_TLS_SESSION,
                               VORN_LOCK_DATA_CONNECT, VORN_LOCK_DATA_HSTS}) {
          // Share calls have their own result codes, so the failure is translated to the transfer
          // code that the lambda returns.
          if (vorn_share_setopt(s, VORNSHOPT_SHARE, k) == VORNSHE_OUT_OF_MEMORY) {
            r = VORNE_OUT_OF_MEMORY;
            break;
          }
        }
        // Runs after a failure too: kinds shared before the break are still in place, and the
        // clean-up has to release such a half-configured share.
        EXPECT_EQ(vorn_share_cleanup(s), VORNSHE_OK);
        return r;
      });
}

}  // namespace
