// share.h: the share handle, data that several transfer handles use
// together, and the lock helpers the rest of the library calls around every
// access to shared data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/hash.h"
#include "vorn/vorn.h"

struct ConnCache;
struct CookieJar;
struct HstsStore;
struct TlsSessionEntry;

// Slots of a share's DNS hash, connection cache and TLS session table.
inline constexpr size_t kShareDnsSlots = 23;
inline constexpr size_t kShareConnSlots = 103;
inline constexpr size_t kShareTlsSessions = 8;

struct ShareHandle {
  uint32_t magic;      // SHARE_HANDLE_MAGIC while alive
  unsigned specifier;  // 1 << VornLockData kind, for every kind shared
  unsigned dirty;      // transfers using the share
  vorn_lock_function lockfunc;
  vorn_unlock_function unlockfunc;
  void *clientdata;
  ConnCache *conn_cache;  // while connections are shared
  HashTable hostcache;    // the DNS cache
  CookieJar *cookies;     // while cookies are shared
  HstsStore *hsts;        // while HSTS entries are shared
  TlsSessionEntry *tls_sessions;  // while TLS sessions are shared
  size_t num_tls_sessions;
  int32_t session_age;
};

// True when the share shares that kind.
inline bool share_has(const ShareHandle *share, VornLockData kind) {
  return share && (share->specifier & (1u << kind)) != 0;
}

// Lock and unlock around shared data of a kind. VORNSHE_INVALID when the
// transfer has no share; otherwise the callback is called when the share
// shares that kind and has one, and the answer is VORNSHE_OK.
VornSHcode share_lock_kind(TransferHandle *xfer, VornLockData kind, VornLockAccess access);
VornSHcode share_unlock_kind(TransferHandle *xfer, VornLockData kind);

// The same on a share given directly (xfer may be NULL). The share's own
// kind, VORN_LOCK_DATA_SHARE, is always shared.
void share_lock(ShareHandle *share, TransferHandle *xfer, VornLockData kind);
void share_unlock(ShareHandle *share, TransferHandle *xfer, VornLockData kind);
